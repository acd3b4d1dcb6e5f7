#pragma once
// FitsDecoderProcess: decodes a tile-compressed FITS image in the decoder program (qb-fits-decoder,
// src/image/decoder/), one process per image, so that no file can take the application down
// through CFITSIO's tile decoders.
//
// The pixels come back through shared memory (a memfd the program maps and fills; the caller maps
// the same pages): 16-bit samples are copied once into the frame's own plane, wider samples (at
// their own width: 4 bytes a float) are used where they lie. Either way the program says each band
// of rows as it is written, and the samples count only when every row of every plane was said once.
// The program is held to limits of its own work, set from the image size the header claims (which
// FitsFile's header check has already compared with the file's size): address space and processor
// time. The wall clock only catches a program that makes no progress (uses no processor time and
// hands over no band for a stretch), so a busy machine slows a decoder down but never refuses its
// image. A program that crashes, overruns its limits or refuses gives a refusal in words ("the
// compressed image is damaged: its decoder stopped (segmentation fault)"); one killed from outside
// (by the kernel's out-of-memory killer, say) is said as stopped, not as a damaged file. The program
// leads a process group of its own, which is ended with it: nothing it started outlives it.
//
// The program is found, in this order: the environment variable QB_FITS_DECODER (a path); beside
// the running executable; in ../libexec/quillbarrow/ from the running executable (the installed
// layout: `cmake --install` puts it there); the path it was built at in this build tree (tests,
// benchmarks and scripts/run start executables of the tree that built the program).
//
// Thread-safe: each call starts its own process; descriptors are made close-on-exec, so a program
// started by another thread at the same moment holds none of them.

#include "image/decoder/FitsTileDecoder.h"

#include <QString>

#include <chrono>

#include <cstdint>
#include <memory>

class FitsDecoderProcess {
public:
    struct Request {
        QString path;
        // An open plain file to decode in place of `path` (an unzipped copy of a gzipped file): the
        // program reads it through its own copy of the descriptor. -1 for `path`.
        int fileDescriptor = -1;
        int hdu = 0; // CFITSIO's 1-based HDU number
        // UShort for images of 8 and 16 bits, Float for 32-bit floating point, else Double.
        FitsTileDecoder::Samples samples = FitsTileDecoder::Samples::UShort;
        int planes = 1;
        int64_t width = 0, height = 0;
        // For UShort samples: the planes (width x height samples each) the samples are written into,
        // band by band as the program decodes them; they hold the image only when decode() says it
        // was decoded (a refused image leaves them partly written: the caller must not show them).
        uint16_t *const *planesOut = nullptr;
    };
    // The samples while the mapping lives. The shared memory is kept for the next image of the same
    // size when this goes (one region, as the plane pool keeps planes): a new region costs a page
    // fault and a zeroed page for every 4 KB in the program and a mapping in this process, which on a
    // virtual machine took longer than the copy of the samples. Only the region of an image that
    // loaded is kept, and it stays mapped here with every page read, so it counts in this process's
    // resident size; a refusal lets go of it.
    class Samples {
    public:
        Samples(int fd, void *data, size_t bytes) : _fd(fd), _data(data), _bytes(bytes) {}
        ~Samples();
        Samples(const Samples &) = delete;
        Samples &operator=(const Samples &) = delete;
        const uint16_t *ushorts() const { return static_cast<const uint16_t *>(_data); }
        const double *doubles() const { return static_cast<const double *>(_data); }
        const float *floats() const { return static_cast<const float *>(_data); }
        size_t bytes() const { return _bytes; }
        // The least and greatest finite sample of all planes (floats and doubles), found band by
        // band while the program decoded the next; low > high when there is none.
        double low = 0, high = -1;

    private:
        int _fd;
        void *_data;
        size_t _bytes;
    };
    // Lets go of the kept shared memory (for tests and when memory is short).
    static void releaseKeptMemory();
    // Bytes of shared memory kept for the next image (0 when none).
    static int64_t keptBytes();
    struct Outcome {
        bool decoded = false;             // false on a refusal
        std::unique_ptr<Samples> samples; // the samples, unless they went to Request::planesOut
        QString refusal;                  // why, in words, when there are no samples
        // The program's peak resident memory (kilobytes), processor and wall time (seconds).
        long peakKilobytes = 0;
        double cpuSeconds = 0, wallSeconds = 0;
    };

    static Outcome decode(const Request &request);
    // Bytes of shared memory decode() makes for an image of these samples and size: for 16-bit
    // samples written into the caller's planes a ring of two bands, else the whole image's samples.
    static int64_t sharedBytes(FitsTileDecoder::Samples samples, int planes, int64_t width, int64_t height,
                               bool intoPlanes);

    // What the last decode() of the calling thread cost (for the tests' bounds): whether it ran, the
    // program's peak resident memory (kilobytes), processor and wall time. Taken once: a load
    // that did not start the program then reads as not run, not as the cost of an earlier one.
    struct Cost {
        bool ran = false;
        long peakKilobytes = 0;
        double cpuSeconds = 0, wallSeconds = 0;
    };
    static Cost takeLastCost();

    // The limits a request gets (exposed for the tests): address space, processor time, and the
    // stretch of wall-clock time without progress after which the program is stopped.
    static int64_t memoryLimitBytes(const Request &request);
    static int cpuLimitSeconds(const Request &request);
    static double stallLimitSeconds();

    // The decoder program's path as found by the order above; empty when there is none.
    static QString programPath();

    // Judges, look by look, whether the program has stopped making progress. Time counts toward
    // the stall limit only while the program could have run and did not: never while it waits for
    // a processor (it is runnable, or its wait on the run queue grew), never while a band it handed
    // over waits for the reader (the reader looks for a stall only when nothing is ready to read),
    // and never for more than `maxCountedGap` of a stretch in which the reader itself did not get
    // to look (the machine ran other work; the program was as unseen as it was unserved).
    class StallWatch {
    public:
        using Clock = std::chrono::steady_clock;
        // What one look at the program saw. Counters that cannot be read are -1.
        struct Look {
            Clock::time_point at;
            long long processorTicks = -1;    // user and system, all its threads
            long long ranNanoseconds = -1;    // on a processor
            long long queuedNanoseconds = -1; // runnable, waiting for a processor
            bool runnable = false;
        };
        StallWatch(double limitSeconds, std::chrono::nanoseconds maxCountedGap, Clock::time_point start);
        // The program handed over a band or said something.
        void progressed(Clock::time_point at);
        // One look; true once the time counted without progress has reached the limit.
        bool stalled(const Look &look);

    private:
        std::chrono::duration<double> limit_;
        Clock::duration maxGap_;
        Clock::time_point lastLook_;
        Clock::duration idle_{};
        long long ticks_ = -1, ran_ = -1, queued_ = -1;
    };
};
