#include "image/decoder/FitsTileDecoder.h"

#include <fitsio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

// CFITSIO's own decoders, as its internal header declares them; exported by the library but not by
// fitsio.h.
extern "C" {
int fits_rdecomp(unsigned char *c, int clen, unsigned int array[], int nx, int nblock);
int fits_rdecomp_short(unsigned char *c, int clen, unsigned short array[], int nx, int nblock);
int fits_rdecomp_byte(unsigned char *c, int clen, unsigned char array[], int nx, int nblock);
int fits_hdecompress(unsigned char *input, int smooth, int *a, int *ny, int *nx, int *scale, int *status);
int fits_hdecompress64(unsigned char *input, int smooth, LONGLONG *a, int *ny, int *nx, int *scale,
                       int *status);
}

namespace FitsTileDecoder {
namespace {

constexpr int64_t kBlockBytes = 2880;
constexpr int64_t kChunkBytes = 64 * 1024;
// CFITSIO's quantize_level of a floating-point image kept without quantisation (fitsio2.h).
constexpr float kNoQuantize = 9999;

std::string number(int64_t value) {
    return std::to_string(value);
}

// Unpacks one GZIP tile of `count` bytes at `at` (from the HDU's data start) without keeping what it
// unpacks; null when it unpacks whole to exactly `expected` bytes, otherwise why not. Streams are in
// gzip form as CFITSIO reads them. CFITSIO takes the unpacked size for the sample type (2 bytes a
// pixel a short, 8 a double...): a stream of another size is read as samples it does not hold.
const char *gzipTileProblem(fitsfile *f, int64_t at, int64_t count, int64_t expected,
                            std::vector<unsigned char> &packed) {
    if (count > std::numeric_limits<unsigned>::max())
        return "is too large";
    packed.resize(size_t(count));
    int status = 0;
    if (fits_read_ext(f, at, count, packed.data(), &status)) {
        fits_clear_errmsg();
        return "cannot be read";
    }
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return "cannot be unpacked";
    std::array<unsigned char, kChunkBytes> out;
    stream.next_in = packed.data();
    stream.avail_in = unsigned(count);
    int64_t unpacked = 0;
    int result = Z_OK;
    while (result == Z_OK && unpacked <= expected) {
        stream.next_out = out.data();
        stream.avail_out = unsigned(out.size());
        result = inflate(&stream, Z_NO_FLUSH);
        unpacked += int64_t(out.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    if (unpacked > expected)
        return "unpacks to more bytes than its pixels";
    if (result != Z_STREAM_END)
        return "is damaged";
    return unpacked == expected ? nullptr : "unpacks to fewer bytes than its pixels";
}

// A PLIO tile is a line list of 16-bit words: a header (its length and where its instructions
// start) and instructions, some of which take the next word too. CFITSIO's decoder trusts the
// header: a length past the words read reads past them, a start before the list reads before it,
// and a length of 0 or less returns without writing a pixel. Null when the list may be decoded.
const char *plioTileProblem(const std::vector<short> &words) {
    const int64_t count = int64_t(words.size());
    if (count < 7)
        return "is shorter than its header";
    // The decoder counts words from 1: words[i - 1] is its ll_src[i].
    int64_t length = 0, first = 0;
    if (words[2] > 0) {
        length = words[2];
        first = 4;
    } else {
        length = (int64_t(words[4]) << 15) + words[3];
        first = int64_t(words[1]) + 1;
    }
    if (length < 1 || length > count)
        return "has a length word outside its words";
    if (first < 4 || first > length + 1)
        return "has a start word outside its words";
    bool skip = false;
    for (int64_t ip = first; ip <= length; ++ip) {
        if (skip) {
            skip = false;
            continue;
        }
        // Instruction 1 (a new value) takes the next word too.
        if (words[size_t(ip - 1)] / 4096 == 1) {
            if (ip + 1 > count)
                return "ends inside an instruction";
            skip = true;
        }
    }
    return nullptr;
}

// An HCOMPRESS tile starts with its magic bytes and its own sizes (two 32-bit integers, big-endian),
// which the decoder writes by: sizes other than the tile's write past its buffer. Its bit planes (one
// byte for each of three quadrants) are shifts of an integer of 32 bits (64 for 32-bit images).
const char *hcompressTileProblem(const std::vector<unsigned char> &bytes, int64_t tilePixels, int maxPlanes) {
    // Magic (2), the two sizes (8), scale (4), sum (8), bit planes (3).
    if (bytes.size() < 25)
        return "is shorter than its header";
    if (bytes[0] != 0xDD || bytes[1] != 0x99)
        return "does not start as HCOMPRESS data";
    auto int32At = [&](size_t at) {
        return int32_t(uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 |
                       uint32_t(bytes[at + 2]) << 8 | uint32_t(bytes[at + 3]));
    };
    const int64_t nx = int32At(2), ny = int32At(6);
    if (nx < 1 || ny < 1 || nx * ny != tilePixels)
        return "gives sizes other than its tile's";
    for (size_t at = 22; at < 25; ++at) {
        if (bytes[at] > maxPlanes)
            return "gives more bit planes than its samples hold";
    }
    return nullptr;
}

// CFITSIO's HCOMPRESS decoder reads its bits without a bound, as many as the tile's header sizes and
// bit planes ask for: a tile cut short is read past. At most about 16 bytes a pixel and 64 a row or
// column (each bit plane of each quadrant: a nybble code, then a direct or quadtree bit map) and a
// sign bit a pixel. So the tile is decoded twice here, from copies followed by that many bytes of
// zeros and of ones: a tile whose bytes suffice decodes the same from both. Null when it did.
const char *hcompressDecodeProblem(const std::vector<unsigned char> &bytes, int64_t count, int64_t tilePixels,
                                   int64_t nx, int64_t ny, int smooth, bool wide) {
    const int64_t padding = 16 * tilePixels + 64 * (nx + ny) + 4096;
    // Larger tiles are left to the decoder program's limits (the fuzz target's images are small).
    if (padding > (int64_t(32) << 20))
        return nullptr;
    std::vector<unsigned char> zeros(size_t(count + padding), 0), ones(size_t(count + padding), 0xff);
    std::copy(bytes.begin(), bytes.begin() + count, zeros.begin());
    std::copy(bytes.begin(), bytes.begin() + count, ones.begin());
    std::vector<LONGLONG> a(static_cast<size_t>(tilePixels)), b(static_cast<size_t>(tilePixels));
    int rows = 0, columns = 0, scale = 0, statusA = 0, statusB = 0;
    if (wide) {
        fits_hdecompress64(zeros.data(), smooth, a.data(), &rows, &columns, &scale, &statusA);
        fits_hdecompress64(ones.data(), smooth, b.data(), &rows, &columns, &scale, &statusB);
    } else {
        fits_hdecompress(zeros.data(), smooth, reinterpret_cast<int *>(a.data()), &rows, &columns, &scale,
                         &statusA);
        fits_hdecompress(ones.data(), smooth, reinterpret_cast<int *>(b.data()), &rows, &columns, &scale,
                         &statusB);
    }
    fits_clear_errmsg();
    if (statusA || statusB)
        return "is damaged";
    return a == b ? nullptr : "is cut short (its decoder reads past its bytes)";
}

} // namespace

std::string tilesProblem(void *file) {
    fitsfile *const f = static_cast<fitsfile *>(file);
    FITSfile *const shared = f->Fptr;
    LONGLONG head = 0, start = 0, end = 0;
    int status = 0;
    if (fits_get_hduaddrll(f, &head, &start, &end, &status)) {
        fits_clear_errmsg();
        return "its place in the file is unknown";
    }
    LONGLONG pcount = 0;
    if (fits_read_key_lnglng(f, "PCOUNT", &pcount, nullptr, &status)) {
        fits_clear_errmsg();
        return "its heap size is unknown";
    }
    const int64_t rows = shared->numrows;
    const int64_t heapStart = start + shared->heapstart;
    // The heap ends where the table's data unit does by its header (NAXIS1 x NAXIS2 + PCOUNT), and
    // no later than the whole blocks the file really holds (CFITSIO reads nothing of a block cut short).
    const int64_t heapEnd = std::min<int64_t>(start + shared->rowlength * rows + pcount,
                                              shared->logfilesize / kBlockBytes * kBlockBytes);
    if (heapEnd < heapStart)
        return "its heap lies outside the data the file holds";
    const int type = shared->compress_type;
    const bool rice = type == RICE_1;
    if (rice && (shared->rice_blocksize < 1 || shared->rice_blocksize > 1024))
        return "its Rice block size " + number(shared->rice_blocksize) + " is not from 1 to 1024";
    // What a GZIP tile unpacks to: CFITSIO's integers of the sample size, or 4-byte integers of a
    // quantised floating-point image, or the floating-point samples themselves.
    const bool quantised = shared->zbitpix < 0 && shared->quantize_level != kNoQuantize;
    const int64_t gzipBytesPerPixel = quantised ? 4 : std::abs(shared->zbitpix) / 8;

    // Tiles are numbered as the table's rows, the first axis fastest; a tile at an image edge
    // holds only the pixels inside the image.
    auto tileShape = [&](int64_t row, int64_t *first) {
        int64_t pixels = 1, index = row - 1;
        for (int k = 0; k < shared->zndim; ++k) {
            const int64_t tile = shared->tilesize[k], axis = shared->znaxis[k];
            const int64_t across = (axis + tile - 1) / tile;
            const int64_t at = (index % across) * tile;
            index /= across;
            const int64_t size = std::min(tile, axis - at);
            if (k == 0 && first)
                *first = size;
            pixels *= size;
        }
        return pixels;
    };

    std::vector<unsigned char> packed;
    std::vector<unsigned char> pixels;
    std::vector<short> words;
    for (const int column : {shared->cn_compressed, shared->cn_gzip_data, shared->cn_uncompressed}) {
        if (column <= 0)
            continue;
        int columnType = 0;
        LONGLONG repeat = 0, width = 0;
        fits_get_coltypell(f, column, &columnType, &repeat, &width, &status);
        if (status || columnType >= 0) {
            fits_clear_errmsg();
            return "its column " + number(column) + " holds no tiles";
        }
        // Bytes of one element of a variable-length array: B 1, I 2, J and E 4, K and D 8.
        const int64_t element = -columnType == TBYTE                                   ? 1
                                : -columnType == TSHORT                                ? 2
                                : (-columnType == TLONGLONG || -columnType == TDOUBLE) ? 8
                                                                                       : 4;
        for (int64_t row = 1; row <= rows; ++row) {
            LONGLONG count = 0, offset = 0;
            fits_read_descriptll(f, column, row, &count, &offset, &status);
            if (status) {
                fits_clear_errmsg();
                return "the place of tile " + number(row) + " cannot be read";
            }
            if (count == 0)
                continue;
            const std::string tile = "tile " + number(row) + " ";
            if (count < 0 || offset < 0 || count > (heapEnd - heapStart) / element ||
                offset > heapEnd - heapStart - count * element)
                return tile + "lies outside the data the file holds";
            if (column == shared->cn_uncompressed)
                continue;
            const int64_t at = heapStart + offset - start;
            const int64_t need = tileShape(row, nullptr);
            // Every algorithm but PLIO (16-bit words) is read by CFITSIO as bytes: a column of wider
            // elements would be cut to bytes one element at a time.
            if (element != 1 && (column == shared->cn_gzip_data || type != PLIO_1))
                return "its tiles are not stored as bytes";
            const bool gzip = column == shared->cn_gzip_data ||
                              (column == shared->cn_compressed && (type == GZIP_1 || type == GZIP_2));
            if (gzip) {
                // CFITSIO unpacks a GZIP tile into a buffer of the tile's size and, while the stream
                // goes on, grows it 28800 bytes at a time, copying it whole each time: a few kilobytes
                // of zeros take minutes. A stream that unpacks to other than the tile's pixels, or is
                // damaged, is refused here (CFITSIO would also lose its buffer on a damaged one).
                const int64_t bytes =
                    column == shared->cn_gzip_data ? std::abs(shared->zbitpix) / 8 : gzipBytesPerPixel;
                if (const char *problem = gzipTileProblem(f, at, count * element, need * bytes, packed))
                    return tile + problem;
                continue;
            }
            if (type == PLIO_1) {
                if (element != 2)
                    return "its PLIO tiles are not stored as 16-bit words";
                if (count > std::numeric_limits<int>::max())
                    return tile + "is too large";
                words.resize(size_t(count));
                if (fits_read_col(f, TSHORT, column, row, 1, count, nullptr, words.data(), nullptr,
                                  &status)) {
                    fits_clear_errmsg();
                    return tile + "cannot be read";
                }
                if (const char *problem = plioTileProblem(words))
                    return tile + problem;
                continue;
            }
            if (type == HCOMPRESS_1) {
                if (count > (int64_t(1) << 30))
                    return tile + "is too large";
                packed.resize(size_t(count));
                if (fits_read_ext(f, at, count, packed.data(), &status)) {
                    fits_clear_errmsg();
                    return tile + "cannot be read";
                }
                // 8 and 16-bit samples are decoded as 32-bit integers, the others as 64-bit ones.
                const bool wide = shared->zbitpix != 8 && shared->zbitpix != 16;
                if (const char *problem = hcompressTileProblem(packed, need, wide ? 64 : 32))
                    return tile + problem;
                int64_t across = 0;
                tileShape(row, &across);
                if (const char *problem = hcompressDecodeProblem(packed, count, need, across, need / across,
                                                                 shared->hcomp_smooth, wide))
                    return tile + problem;
                continue;
            }
            if (!rice)
                continue;
            // CFITSIO's Rice decoder checks its place in the packed bytes only at the end of each
            // block, and within a damaged block it reads on past them, as far as the bytes after
            // them let it. So each tile is decoded once here from a copy followed by bytes of all
            // ones, which end every code within a byte: a damaged tile stops in that padding and
            // the decoder says so, before the library decodes it from its own buffer.
            const int64_t padding = 8 * int64_t(shared->rice_blocksize) + 64;
            if (count > std::numeric_limits<int>::max() - padding ||
                need > std::numeric_limits<int>::max() / 4)
                return tile + "is too large";
            packed.assign(size_t(count + padding), 0xff);
            if (fits_read_ext(f, at, count, packed.data(), &status)) {
                fits_clear_errmsg();
                return tile + "cannot be read";
            }
            pixels.resize(size_t(need) * 4);
            const int bytes = shared->rice_bytepix;
            const int result =
                bytes == 1 ? fits_rdecomp_byte(packed.data(), int(count), pixels.data(), int(need),
                                               shared->rice_blocksize)
                : bytes == 2
                    ? fits_rdecomp_short(packed.data(), int(count),
                                         reinterpret_cast<unsigned short *>(pixels.data()), int(need),
                                         shared->rice_blocksize)
                    : fits_rdecomp(packed.data(), int(count), reinterpret_cast<unsigned int *>(pixels.data()),
                                   int(need), shared->rice_blocksize);
            fits_clear_errmsg();
            if (result != 0)
                return tile + "is damaged";
        }
    }
    return {};
}

namespace {

struct Closer {
    void operator()(fitsfile *f) const {
        int status = 0;
        fits_close_file(f, &status);
    }
};

std::string cfitsioProblem(const char *what, int status) {
    char text[FLEN_STATUS] = {0};
    fits_get_errstatus(status, text);
    fits_clear_errmsg();
    return std::string(what) + ": " + text + " (CFITSIO status " + number(status) + ")";
}

} // namespace

std::string decode(const Job &job) {
    if ((!job.out && !job.sink) || job.planes < 1 || job.width < 1 || job.height < 1)
        return "nothing to decode into";
    fitsfile *raw = nullptr;
    int status = 0;
    fits_open_diskfile(&raw, job.path.c_str(), READONLY, &status);
    const std::unique_ptr<fitsfile, Closer> file(raw);
    if (status)
        return cfitsioProblem("the decoder could not open the file", status);
    int type = 0;
    fits_movabs_hdu(raw, job.hdu, &type, &status);
    if (status)
        return cfitsioProblem("the decoder could not move to the image", status);
    return decodeOpen(raw, job);
}

std::string decodeOpen(void *file, const Job &job) {
    fitsfile *const raw = static_cast<fitsfile *>(file);
    int status = 0;
    if (!job.out && !(job.sink && job.sink->bandPixels() >= job.width))
        return "nothing to decode into";
    if (!fits_is_compressed_image(raw, &status) || status) {
        fits_clear_errmsg();
        return "the decoder found no compressed image there";
    }
    int bitpix = 0, naxis = 0;
    LONGLONG axes[3] = {0, 0, 0};
    fits_get_img_paramll(raw, 3, &bitpix, &naxis, axes, &status);
    if (status)
        return cfitsioProblem("the decoder could not read the image's size", status);
    // The sizes the caller made room for must be the image's own.
    const bool shape = axes[0] == job.width && axes[1] == job.height &&
                       (job.planes == 1 ? naxis == 2 : naxis == 3 && axes[2] >= job.planes);
    if (!shape)
        return "its size is not the one its header gave";
    if ((std::abs(bitpix) <= 16) != (job.samples == Samples::UShort) ||
        (job.samples == Samples::Float && bitpix != FLOAT_IMG))
        return "its sample type is not the one its header gave";
    if (std::string problem = tilesProblem(raw); !problem.empty())
        return problem;

    // A band of tile rows at a time (small enough to stay in the cache, and no tile decoded twice):
    // a damaged tile stops the read before the rest of the image is written.
    const int64_t n = job.width * job.height;
    FITSfile *const shared = raw->Fptr;
    const int64_t tileRows = shared->zndim >= 2 ? std::max<int64_t>(1, shared->tilesize[1]) : 1;
    const int64_t wanted = std::max<int64_t>(1, (int64_t(1) << 16) / job.width);
    int64_t bandRows = std::min<int64_t>(job.height, (wanted + tileRows - 1) / tileRows * tileRows);
    if (job.sink)
        bandRows = std::max<int64_t>(1, std::min(bandRows, job.sink->bandPixels() / job.width));
    const int64_t bytes = sampleBytes(job.samples);
    // 8 and 16-bit samples are clipped here, as CFITSIO's own unsigned 16-bit read clips them (below
    // 0 to 0, above 65535 to 65535, others cut to whole numbers). CFITSIO's unsigned read of a
    // compressed image stops at the first tile with a value out of range (a signed image's negative
    // pixels) and leaves the rest unwritten. Unscaled samples (BSCALE 1, a whole BZERO of at most
    // 2^16) are read as 32-bit integers, which they always fit; scaled ones as doubles, which any
    // scale fits.
    const bool narrow = job.samples == Samples::UShort;
    const bool integers = shared->cn_bscale == 1.0 && std::abs(shared->cn_bzero) <= 65536.0 &&
                          shared->cn_bzero == std::floor(shared->cn_bzero);
    std::vector<int> whole;
    std::vector<double> scaled;
    try {
        if (narrow)
            (integers ? whole.resize(size_t(bandRows * job.width))
                      : scaled.resize(size_t(bandRows * job.width)));
    } catch (const std::bad_alloc &) {
        return "the decoder ran out of memory";
    }
    double nullDouble = std::numeric_limits<double>::quiet_NaN();
    float nullFloat = std::numeric_limits<float>::quiet_NaN();
    unsigned char *out = static_cast<unsigned char *>(job.out);
    for (int k = 0; k < job.planes; ++k) {
        for (int64_t row = 1; row <= job.height; row += bandRows) {
            const int64_t rowsHere = std::min(bandRows, job.height - row + 1);
            const int64_t count = rowsHere * job.width;
            LONGLONG first[3] = {1, row, k + 1};
            int anyNull = 0;
            void *to =
                job.sink ? job.sink->begin(k, row, rowsHere) : out + (n * k + (row - 1) * job.width) * bytes;
            if (!to)
                return "the decoder's reader went away";
            if (job.samples == Samples::Double) {
                fits_read_pixll(raw, TDOUBLE, first, count, &nullDouble, to, &anyNull, &status);
            } else if (job.samples == Samples::Float) {
                fits_read_pixll(raw, TFLOAT, first, count, &nullFloat, to, &anyNull, &status);
            } else if (integers) {
                fits_read_pixll(raw, TINT, first, count, nullptr, whole.data(), &anyNull, &status);
                uint16_t *samples = static_cast<uint16_t *>(to);
                for (int64_t i = 0; i < count && !status; ++i)
                    samples[i] = uint16_t(std::clamp(whole[size_t(i)], 0, 65535));
            } else {
                fits_read_pixll(raw, TDOUBLE, first, count, nullptr, scaled.data(), &anyNull, &status);
                uint16_t *samples = static_cast<uint16_t *>(to);
                for (int64_t i = 0; i < count && !status; ++i) {
                    const double v = scaled[size_t(i)];
                    samples[i] = !(v > 0) ? 0 : v >= 65535 ? 65535 : uint16_t(v);
                }
            }
            if (status)
                return cfitsioProblem("the decoder could not read the pixels", status);
            if (job.sink && !job.sink->end())
                return "the decoder's reader went away";
        }
    }
    return {};
}

} // namespace FitsTileDecoder
