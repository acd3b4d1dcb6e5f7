// qb-fits-decoder: decodes one tile-compressed FITS image for Quillbarrow, in a process of its own,
// so that a file that makes CFITSIO's decoder crash, run wild or run on ends this program and not
// the application (see image/FitsDecoderProcess.h, which starts it). Linked with CFITSIO and zlib
// only.
//
//   qb-fits-decoder PATH HDU u16s|u16|f32|f64 PLANES WIDTH HEIGHT MEMORY_BYTES CPU_SECONDS
//
// The samples go to descriptor 3, shared memory the caller made and reads back. With u16, f32 or
// f64 it holds exactly PLANES x WIDTH x HEIGHT samples (2, 4 or 8 bytes each), written band by band
// of tile rows where they lie, each band said on descriptor 4 as it is done (see PlaceSink): its
// pages are touched only as tiles decode, so a damaged tile stops the program before the rest of
// the image costs memory. With u16s descriptor 3 is a ring of two slots (each half its size)
// through which bands of rows are handed over one at a time (descriptors 4 and 5; see RingSink), so
// the caller copies each into its frame while the next decodes. Before it opens the file the
// program holds itself to MEMORY_BYTES of address space (not under AddressSanitizer, whose shadow
// memory alone is terabytes of address space: the caller sets the sanitizer's own limit instead) and
// CPU_SECONDS of processor time, and makes no core file.
// Exit status: 0 decoded; 3 refused, with the reason in words on standard error; 2 bad arguments.

#include "image/decoder/FitsTileDecoder.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_DECODER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QB_DECODER_ASAN 1
#endif
// ThreadSanitizer's shadow memory, like AddressSanitizer's, cannot live under an address-space limit.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QB_DECODER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QB_DECODER_TSAN 1
#endif

namespace {
bool parse(const char *text, long long low, long long high, long long *out) {
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno || end == text || *end || value < low || value > high)
        return false;
    *out = value;
    return true;
}

// Bands of 16-bit samples handed over through a ring of two slots of shared memory (descriptor 3):
// a message on descriptor 4 says which slot holds which rows; the reader answers on descriptor 5
// with the slot's number once it has copied it, and only then is that slot written again.
class RingSink : public FitsTileDecoder::BandSink {
public:
    RingSink(uint16_t *ring, int64_t slotPixels) : _ring(ring), _slotPixels(slotPixels) {}
    int64_t bandPixels() const override { return _slotPixels; }
    void *begin(int plane, int64_t row, int64_t rows) override {
        // A slot lent to the reader is free again once the reader has said so.
        if (_lent[_slot]) {
            unsigned char done = 0;
            if (read(5, &done, 1) != 1 || done != _slot)
                return nullptr;
            _lent[_slot] = false;
        }
        _message[0] = _slot;
        _message[1] = plane;
        _message[2] = row;
        _message[3] = rows;
        return _ring + _slot * _slotPixels;
    }
    bool end() override {
        if (write(4, _message, sizeof _message) != ssize_t(sizeof _message))
            return false;
        _lent[_slot] = true;
        _slot ^= 1;
        return true;
    }

private:
    uint16_t *_ring;
    int64_t _slotPixels;
    int _slot = 0;
    bool _lent[2] = {false, false};
    int64_t _message[4] = {0, 0, 0, 0};
};

// Bands written where they lie in the whole image (descriptor 3), each said on descriptor 4 once it
// is written (slot 2: in place), so the caller knows every row was written and sees the program
// making progress.
class PlaceSink : public FitsTileDecoder::BandSink {
public:
    PlaceSink(unsigned char *image, int64_t width, int64_t height, int64_t sampleBytes)
        : _image(image), _width(width), _height(height), _sampleBytes(sampleBytes) {}
    int64_t bandPixels() const override { return _width * _height; }
    void *begin(int plane, int64_t row, int64_t rows) override {
        _message[0] = 2;
        _message[1] = plane;
        _message[2] = row;
        _message[3] = rows;
        unsigned char *band = _image + ((plane * _height + row - 1) * _width) * _sampleBytes;
        // The band's pages made present and writable in one call just before it is written: a
        // shared mapping's pages otherwise fault in one by one, each a trap that costs more on a
        // virtual machine than the decoding of its samples. Only this band's: the rest of the
        // image is paid for as its tiles decode. Kernels before 5.14 refuse the advice; the writes
        // then fault.
        const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        const uintptr_t from = uintptr_t(band) / page * page;
        const uintptr_t to = uintptr_t(band + rows * _width * _sampleBytes);
        madvise(reinterpret_cast<void *>(from), size_t(to - from), MADV_POPULATE_WRITE);
        return band;
    }
    bool end() override { return write(4, _message, sizeof _message) == ssize_t(sizeof _message); }

private:
    unsigned char *_image;
    int64_t _width, _height, _sampleBytes;
    int64_t _message[4] = {0, 0, 0, 0};
};

int refuse(const std::string &why) {
    std::fputs(why.c_str(), stderr);
    std::fflush(stderr);
    return 3;
}
} // namespace

int main(int argc, char **argv) {
    long long hdu = 0, planes = 0, width = 0, height = 0, memory = 0, cpu = 0;
    const char *kind = argc == 9 ? argv[3] : "";
    const bool streamed = std::strcmp(kind, "u16s") == 0;
    const FitsTileDecoder::Samples samples = std::strcmp(kind, "f64") == 0 ? FitsTileDecoder::Samples::Double
                                             : std::strcmp(kind, "f32") == 0
                                                 ? FitsTileDecoder::Samples::Float
                                                 : FitsTileDecoder::Samples::UShort;
    if (argc != 9 ||
        (!streamed && std::strcmp(kind, "u16") != 0 && std::strcmp(kind, "f32") != 0 &&
         std::strcmp(kind, "f64") != 0) ||
        !parse(argv[2], 1, 100000, &hdu) || !parse(argv[4], 1, 3, &planes) ||
        !parse(argv[5], 1, 1LL << 31, &width) || !parse(argv[6], 1, 1LL << 31, &height) ||
        !parse(argv[7], 1, 1LL << 50, &memory) || !parse(argv[8], 1, 100000, &cpu)) {
        std::fputs("usage: qb-fits-decoder PATH HDU u16s|u16|f32|f64 PLANES WIDTH HEIGHT MEMORY_BYTES "
                   "CPU_SECONDS\n",
                   stderr);
        return 2;
    }
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // SIGXCPU at the soft limit, SIGKILL a second later.
    const rlimit processor{rlim_t(cpu), rlim_t(cpu + 1)};
    setrlimit(RLIMIT_CPU, &processor);
#if !defined(QB_DECODER_ASAN) && !defined(QB_DECODER_TSAN)
    const rlimit space{rlim_t(memory), rlim_t(memory)};
    if (setrlimit(RLIMIT_AS, &space) != 0)
        return refuse("the decoder could not limit its memory");
#endif

    FitsTileDecoder::Job job;
    job.path = argv[1];
    job.hdu = int(hdu);
    job.samples = samples;
    job.planes = int(planes);
    job.width = width;
    job.height = height;
    struct stat shared {};
    if (fstat(3, &shared) != 0)
        return refuse("the decoder was given no room for the pixels");
    // Streamed: a ring of two slots of at least one row each; else the whole image.
    const long long bytes = streamed ? (long long)shared.st_size
                                     : planes * width * height * FitsTileDecoder::sampleBytes(samples);
    if (shared.st_size != bytes || bytes <= 0 || (streamed && bytes < 4 * width))
        return refuse("the decoder was given no room for the pixels");
    void *out = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, 3, 0);
    if (out == MAP_FAILED)
        return refuse("the decoder ran out of memory for the pixels");
    RingSink ring(static_cast<uint16_t *>(out), bytes / 4);
    PlaceSink place(static_cast<unsigned char *>(out), width, height, FitsTileDecoder::sampleBytes(samples));
    if (streamed) {
        // The ring's two slots are written over and over: made present and writable in one call
        // (a shared mapping's pages are otherwise faulted in, then marked written, one by one).
        // Kernels before 5.14 refuse the advice; the writes then fault. The whole image is never
        // touched ahead: its pages are paid for as its tiles decode.
        madvise(out, size_t(bytes), MADV_POPULATE_WRITE);
        job.sink = &ring;
    } else {
        job.sink = &place;
    }
    const std::string problem = FitsTileDecoder::decode(job);
    if (!problem.empty())
        return refuse(problem);
    return 0;
}
