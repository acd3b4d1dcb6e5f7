// qb-fits-decoder: decodes one tile-compressed FITS image for Quillbarrow, in a process of its own,
// so that a file that makes CFITSIO's decoder crash, run wild or run on ends this program and not
// the application (see image/FitsDecoderProcess.h, which starts it). Linked with CFITSIO and zlib
// only.
//
//   qb-fits-decoder PATH HDU u16|f64 PLANES WIDTH HEIGHT MEMORY_BYTES CPU_SECONDS
//
// The samples go to descriptor 3, shared memory of exactly PLANES x WIDTH x HEIGHT samples (2 bytes
// each for u16, 8 for f64) that the caller made and reads back. Before it opens the file the program
// holds itself to MEMORY_BYTES of address space (not under AddressSanitizer, whose shadow memory
// alone is terabytes of address space: the caller sets the sanitizer's own limit instead) and
// CPU_SECONDS of processor time, and makes no core file.
// With u16s in place of u16, descriptor 3 is a ring of two slots (each half its size) through which
// bands of rows are handed over one at a time (descriptors 4 and 5; see RingSink), so the caller
// copies each into its frame while the next decodes.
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
    uint16_t *begin(int plane, int64_t row, int64_t rows) override {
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

int refuse(const std::string &why) {
    std::fputs(why.c_str(), stderr);
    std::fflush(stderr);
    return 3;
}
} // namespace

int main(int argc, char **argv) {
    long long hdu = 0, planes = 0, width = 0, height = 0, memory = 0, cpu = 0;
    const bool doubles = argc == 9 && std::strcmp(argv[3], "f64") == 0;
    const bool streamed = argc == 9 && std::strcmp(argv[3], "u16s") == 0;
    if (argc != 9 || (!doubles && !streamed && std::strcmp(argv[3], "u16") != 0) ||
        !parse(argv[2], 1, 100000, &hdu) || !parse(argv[4], 1, 3, &planes) ||
        !parse(argv[5], 1, 1LL << 31, &width) || !parse(argv[6], 1, 1LL << 31, &height) ||
        !parse(argv[7], 1, 1LL << 50, &memory) || !parse(argv[8], 1, 100000, &cpu)) {
        std::fputs("usage: qb-fits-decoder PATH HDU u16|f64 PLANES WIDTH HEIGHT MEMORY_BYTES CPU_SECONDS\n",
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
    job.samples = doubles ? FitsTileDecoder::Samples::Double : FitsTileDecoder::Samples::UShort;
    job.planes = int(planes);
    job.width = width;
    job.height = height;
    struct stat shared {};
    if (fstat(3, &shared) != 0)
        return refuse("the decoder was given no room for the pixels");
    // Streamed: a ring of two slots of at least one row each; else the whole image.
    const long long bytes = streamed ? (long long)shared.st_size
                                     : planes * width * height * FitsTileDecoder::sampleBytes(job.samples);
    if (shared.st_size != bytes || bytes <= 0 || (streamed && bytes < 4 * width))
        return refuse("the decoder was given no room for the pixels");
    void *out = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, 3, 0);
    if (out == MAP_FAILED)
        return refuse("the decoder ran out of memory for the pixels");
    // Every page made present and writable in one call: a shared mapping's pages are otherwise
    // faulted in, and then marked written, one by one as the decoder first writes them, which on a
    // virtual machine cost more than the decoding (MAP_POPULATE maps shared pages read-only, so each
    // first write still faults). Kernels before 5.14 refuse the advice; the writes then fault.
    madvise(out, size_t(bytes), MADV_POPULATE_WRITE);
    RingSink ring(static_cast<uint16_t *>(out), bytes / 4);
    if (streamed)
        job.sink = &ring;
    else
        job.out = out;
    const std::string problem = FitsTileDecoder::decode(job);
    if (!problem.empty())
        return refuse(problem);
    return 0;
}
