#pragma once
// FitsTileDecoder: CFITSIO's decoding of one tile-compressed image HDU, with no Qt, so that it can
// run in the small decoder program (qb-fits-decoder, started for each compressed image and held to
// limits of memory and time: see image/FitsDecoderProcess.h) and in-process where a test or the
// fuzz target wants the sanitizers to see every byte the decoder touches.
//
// CFITSIO trusts a compressed image's tile descriptors and packed bytes. Before its first pixel
// read every tile is checked here: its place (count and offset in the heap) against the heap and
// the file; a Rice tile decoded once from a copy followed by bytes of all ones (CFITSIO's Rice
// decoder reads on past a damaged tile's bytes); a GZIP tile unpacked once with zlib, which must
// give exactly the tile's pixels; a PLIO tile's header and length words walked; an HCOMPRESS tile's
// header sizes compared with the tile. A refused tile is a refusal in words ("tile 3 is damaged").
//
// The header cards CFITSIO reads when it moves to the HDU are checked before, by FitsFile's header
// check (in the application, before its own move); this file trusts them.

#include <cstdint>
#include <string>

namespace FitsTileDecoder {

enum class Samples {
    UShort, // 8 and 16-bit images: each sample clipped to 0 ... 65535 as CFITSIO's TUSHORT read does
    Double, // any other sample type; undefined (blank) pixels as NaN
    Float,  // 32-bit floating-point samples as they are; undefined (blank) pixels as NaN
};

// Where samples go band by band, when not into Job::out: the decoder program hands each band of
// rows over as soon as it is decoded, 16-bit samples through a small ring of shared memory (the
// caller copies each into its frame while the next band decodes, so the frame is written once),
// wider ones written where they lie in the image's shared memory, so its pages are touched only as
// tiles decode and a damaged tile stops the work before the rest of the image is paid for.
class BandSink {
public:
    virtual ~BandSink() = default;
    // The most samples a band may hold (at least one row).
    virtual int64_t bandPixels() const = 0;
    // Room for `rows` rows of plane `plane` (0-based) from row `row` (1-based), samples of the
    // job's kind; null to stop.
    virtual void *begin(int plane, int64_t row, int64_t rows) = 0;
    // The band begun last is written; false to stop.
    virtual bool end() = 0;
};

struct Job {
    std::string path; // a plain disk file (no CFITSIO extended name syntax)
    int hdu = 0;      // 1-based CFITSIO HDU number of the compressed image
    Samples samples = Samples::UShort;
    int planes = 1; // 1, or 3 (the first three planes of a cube)
    int64_t width = 0, height = 0;
    void *out = nullptr;      // planes x width x height samples of the kind asked for
    BandSink *sink = nullptr; // in place of `out`
};

inline int64_t sampleBytes(Samples samples) {
    return samples == Samples::UShort ? 2 : samples == Samples::Double ? 8 : 4;
}

// Decodes the image into job.out. Empty on success; otherwise why the image was refused, in words
// ("tile 3 is damaged", "the decoder could not read the pixels: ... (CFITSIO status 414)"). On a
// refusal job.out may hold part of the image: the caller must not show it.
std::string decode(const Job &job);

// The same on a CFITSIO file (a fitsfile*) already open at the compressed image HDU (job.path and
// job.hdu unused): the fuzz target decodes through the file its header checks opened.
std::string decodeOpen(void *fitsfile, const Job &job);

// The tile check alone, on an open CFITSIO file (a fitsfile*) positioned at a compressed image HDU.
// Empty when every tile may be given to CFITSIO.
std::string tilesProblem(void *fitsfile);

} // namespace FitsTileDecoder
