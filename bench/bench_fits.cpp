// FITS write and read of one gray 16-bit frame, beside CFITSIO used directly on the same plane
// (create, USHORT image, write / open, read), which is the floor for our writer and reader. Our
// read also computes the frame's statistics (every image built from planes does), so the read
// floor builds an image over the plane it read, which runs the same statistics pass.
// Target: our write within 1.2x of the raw CFITSIO write. The write does not use the parallel
// loop, so it has one-thread rows only; the reads have both.
// Tile-compressed reads (RICE_1, fpack's default, tiles of one row): ours opens the file through the
// decoder program (a process started for each image, its samples handed back in shared memory,
// the start included); its floor is the same decoding in this process (FitsTileDecoder::decode, the
// tile checks and CFITSIO's read) into a plane from the pool, with the image built over it. Target:
// ours within 1.2x of the floor. A 1280 x 1024 row stands for a small INDI frame.
// Floating-point compressed reads (quantised float samples in GZIP_1 and RICE_1 tiles of one row, as
// fpack and astropy write them): ours through the decoder program, which hands the samples back at
// their own width (4 bytes) in shared memory, stretched to 16 bits; the floor the same decoding in
// this process (FitsTileDecoder::decode of float samples into a new block) and the same stretch into
// a plane from the pool, with the image built over it. Target: ours within 1.2x of the floor.
// bzip2-wrapped reads (".fits.bz2" of the 16-bit frame, as `bzip2 -9` writes it): ours unzips it
// once as it judges it, into a memfd that CFITSIO then reads as a plain file; the floor is CFITSIO
// opening the same file itself, which unzips it whole into its own memory, and the same read and
// statistics. Both unzip in this process, so each row's `all_cpu_ms` is this process's processor
// time across the call. Target: ours within 1.2x of the floor.
// Long headers: a small RICE image whose header holds 30,000, 100,000 or 350,000 cards more, opened
// by ours (every card checked, then CFITSIO's conversion of the image's header, the decoder); the
// floor is CFITSIO alone opening the file, moving to the image and reading every card of its header.
// Target: linear in the cards, 100,000 within about a second.
// No cold rows: every read already makes a new image in new memory, and every write a new file;
// the files' pages stay in the page cache (dropping it would disturb the machine's other users).
#include "BenchFrames.h"

#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"
#include "image/FitsDecoderProcess.h"
#include "image/decoder/FitsTileDecoder.h"

#include <bzlib.h>
#include <fitsio.h>

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <QFile>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <unistd.h>

using namespace qbbench;

namespace {

// The files go to a private folder under the system's temporary folder (TMPDIR), removed at exit.
const QTemporaryDir &workDir() {
    static QTemporaryDir dir(QDir::tempPath() + "/qb-bench-fits-XXXXXX");
    return dir;
}

std::string filePath(const char *what, const FrameSize &size) {
    return workDir().filePath(QString("%1-%2.fits").arg(what, size.label)).toStdString();
}

uint16_t *mallocCopy(const std::vector<uint16_t> &plane) {
    auto *copy = static_cast<uint16_t *>(std::malloc(plane.size() * sizeof(uint16_t)));
    std::memcpy(copy, plane.data(), plane.size() * sizeof(uint16_t));
    return copy;
}

// The raw CFITSIO write: what any writer of a 16-bit unsigned plane has to do at least.
bool rawWrite(const std::string &path, const FrameSize &size, const uint16_t *plane) {
    ::unlink(path.c_str());
    fitsfile *file = nullptr;
    int status = 0;
    long axes[2] = {size.width, size.height};
    fits_create_diskfile(&file, path.c_str(), &status);
    fits_create_img(file, USHORT_IMG, 2, axes, &status);
    fits_write_img(file, TUSHORT, 1, long(size.pixels()), const_cast<uint16_t *>(plane), &status);
    fits_close_file(file, &status);
    return status == 0;
}

bool rawRead(const std::string &path, uint16_t *plane, const FrameSize &size) {
    fitsfile *file = nullptr;
    int status = 0, anynul = 0, bitpix = 0, naxis = 0;
    long axes[2] = {0, 0};
    uint16_t nulval = 0;
    fits_open_diskfile(&file, path.c_str(), READONLY, &status);
    fits_get_img_param(file, 2, &bitpix, &naxis, axes, &status);
    if (status == 0 && (axes[0] != size.width || axes[1] != size.height))
        status = BAD_NAXES;
    fits_read_img(file, TUSHORT, 1, long(size.pixels()), &nulval, plane, &anynul, &status);
    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    return status == 0;
}

// Our save to a name that does not exist yet, the usual case of a capture run; the earlier file is
// removed first as in the raw write, so both do the same file-system work besides the writing.
// With `overwrite` the earlier file is left in place and replaced (saved under a temporary name
// and renamed over it).
// Reads `path` as the application does. A read that gives no image (or fewer header cards than
// `cards`) ends the benchmark with an error, said once (`failed`).
std::shared_ptr<FITSImage> readChecked(benchmark::State &state, const QString &path, bool &failed,
                                       qsizetype cards = 0) {
    std::shared_ptr<FITSImage> image = FITSImage::initWithPath(path);
    if ((!image || !image->gray() || image->header().size() < cards) && !failed) {
        failed = true;
        state.SkipWithError("read failed");
    }
    return image;
}

void writeOurs(benchmark::State &state, FrameSize size, int threads, bool overwrite) {
    auto image =
        FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, mallocCopy(starField(size)));
    const std::string target = filePath(overwrite ? "replaced" : "ours", size);
    const QString path = QString::fromStdString(target);
    bool failed = false;
    runTimed(state, size, threads, [&] {
        if (!overwrite)
            ::unlink(target.c_str());
        FITSSaveResult result = image->saveToReplace(path, true);
        if (!result && !failed) {
            failed = true;
            state.SkipWithError(("save failed: " + result.error.toStdString()).c_str());
        }
    });
}

void writeFloor(benchmark::State &state, FrameSize size, int threads) {
    const std::vector<uint16_t> &plane = starField(size);
    const std::string path = filePath("raw", size);
    bool failed = false;
    runTimed(state, size, threads, [&] {
        if (!rawWrite(path, size, plane.data()) && !failed) {
            failed = true;
            state.SkipWithError("raw CFITSIO write failed");
        }
    });
}

void readOurs(benchmark::State &state, FrameSize size, int threads) {
    const std::string path = filePath("read", size);
    if (!rawWrite(path, size, starField(size).data())) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    const QString qpath = QString::fromStdString(path);
    bool failed = false;
    runTimed(state, size, threads, [&] {
        std::shared_ptr<FITSImage> image = readChecked(state, qpath, failed);
        benchmark::DoNotOptimize(image);
    });
}

void readFloor(benchmark::State &state, FrameSize size, int threads) {
    const std::string path = filePath("read", size);
    if (!rawWrite(path, size, starField(size).data())) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    bool failed = false;
    runTimed(state, size, threads, [&] {
        // A fresh plane per read, as a reader that hands out a new image must allocate one; the
        // image built over it computes the same statistics as our reader.
        auto *plane = static_cast<uint16_t *>(std::malloc(size.bytes()));
        if (!rawRead(path, plane, size) && !failed) {
            failed = true;
            state.SkipWithError("raw CFITSIO read failed");
        }
        std::shared_ptr<FITSImage> image =
            FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, plane);
        benchmark::DoNotOptimize(image);
    });
}

// A RICE_1 file of the frame (CFITSIO's default tiles: one row each), made once per size.
std::string riceFile(const FrameSize &size) {
    const std::string path = filePath("rice", size) + ".fz";
    if (::access(path.c_str(), R_OK) == 0)
        return path;
    const std::vector<uint16_t> &plane = starField(size);
    fitsfile *file = nullptr;
    int status = 0;
    long axes[2] = {size.width, size.height};
    fits_create_diskfile(&file, path.c_str(), &status);
    fits_create_img(file, USHORT_IMG, 0, nullptr, &status);
    fits_set_compression_type(file, RICE_1, &status);
    fits_create_img(file, USHORT_IMG, 2, axes, &status);
    fits_write_img(file, TUSHORT, 1, long(size.pixels()), const_cast<uint16_t *>(plane.data()), &status);
    fits_close_file(file, &status);
    return status == 0 ? path : std::string();
}

void readCompressedOurs(benchmark::State &state, FrameSize size, int threads) {
    const std::string path = riceFile(size);
    if (path.empty()) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    const QString qpath = QString::fromStdString(path);
    bool failed = false;
    double decoderWall = 0, decoderCpu = 0;
    int calls = 0;
    runTimed(state, size, threads, [&] {
        std::shared_ptr<FITSImage> image = readChecked(state, qpath, failed);
        const FitsDecoderProcess::Cost cost = FitsDecoderProcess::takeLastCost();
        decoderWall += cost.wallSeconds;
        decoderCpu += cost.cpuSeconds;
        ++calls;
        benchmark::DoNotOptimize(image);
    });
    // The decoder program's share of each call (its start included), wall-clock and processor time.
    if (calls > 0) {
        state.counters["decoder_wall_ms"] = 1000 * decoderWall / calls;
        state.counters["decoder_cpu_ms"] = 1000 * decoderCpu / calls;
    }
}

void readCompressedInProcess(benchmark::State &state, FrameSize size, int threads) {
    const std::string path = riceFile(size);
    if (path.empty()) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    bool failed = false;
    runTimed(state, size, threads, [&] {
        FitsTileDecoder::Job job;
        job.path = path;
        job.hdu = 2;
        job.width = size.width;
        job.height = size.height;
        auto *plane = FITSPlanePool::take(int64_t(size.pixels()));
        job.out = plane;
        const std::string problem = FitsTileDecoder::decode(job);
        if (!problem.empty() && !failed) {
            failed = true;
            state.SkipWithError(("in-process decode failed: " + problem).c_str());
        }
        std::shared_ptr<FITSImage> image =
            FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, plane);
        benchmark::DoNotOptimize(image);
    });
}

// A float image of the star field (samples with a fraction, so they are quantised as real float
// data), compressed with `algorithm` in CFITSIO's default tiles of one row and default quantisation.
std::string floatFile(const FrameSize &size, int algorithm) {
    const std::string path = filePath(algorithm == GZIP_1 ? "float-gzip" : "float-rice", size) + ".fz";
    if (::access(path.c_str(), R_OK) == 0)
        return path;
    const std::vector<uint16_t> &plane = starField(size);
    std::vector<float> samples(plane.size());
    for (size_t i = 0; i < plane.size(); ++i)
        samples[i] = float(plane[i]) * 0.37f + float(i % 17) * 0.01f;
    fitsfile *file = nullptr;
    int status = 0;
    long axes[2] = {size.width, size.height};
    fits_create_diskfile(&file, path.c_str(), &status);
    fits_create_img(file, FLOAT_IMG, 0, nullptr, &status);
    fits_set_compression_type(file, algorithm, &status);
    fits_create_img(file, FLOAT_IMG, 2, axes, &status);
    fits_write_img(file, TFLOAT, 1, long(samples.size()), samples.data(), &status);
    fits_close_file(file, &status);
    return status == 0 ? path : std::string();
}

// The processor time this process has used (every thread's), in seconds.
double processSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void readFloatOurs(benchmark::State &state, FrameSize size, int threads, int algorithm) {
    const std::string path = floatFile(size, algorithm);
    if (path.empty()) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    const QString qpath = QString::fromStdString(path);
    bool failed = false;
    double decoderWall = 0, decoderCpu = 0, allCpu = 0;
    int calls = 0;
    runTimed(state, size, threads, [&] {
        const double before = processSeconds();
        std::shared_ptr<FITSImage> image = readChecked(state, qpath, failed);
        const FitsDecoderProcess::Cost cost = FitsDecoderProcess::takeLastCost();
        decoderWall += cost.wallSeconds;
        decoderCpu += cost.cpuSeconds;
        allCpu += processSeconds() - before + cost.cpuSeconds;
        ++calls;
        benchmark::DoNotOptimize(image);
    });
    if (calls > 0) {
        state.counters["decoder_wall_ms"] = 1000 * decoderWall / calls;
        state.counters["decoder_cpu_ms"] = 1000 * decoderCpu / calls;
        state.counters["all_cpu_ms"] = 1000 * allCpu / calls;
    }
}

void readFloatInProcess(benchmark::State &state, FrameSize size, int threads, int algorithm) {
    const std::string path = floatFile(size, algorithm);
    if (path.empty()) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    bool failed = false;
    double allCpu = 0;
    int calls = 0;
    runTimed(state, size, threads, [&] {
        const double before = processSeconds();
        // A new block for the samples, as the decoder's shared memory is new to each image's pages.
        auto *samples = static_cast<float *>(std::malloc(size.pixels() * sizeof(float)));
        FitsTileDecoder::Job job;
        job.path = path;
        job.hdu = 2;
        job.samples = FitsTileDecoder::Samples::Float;
        job.width = size.width;
        job.height = size.height;
        job.out = samples;
        const std::string problem = FitsTileDecoder::decode(job);
        if (!problem.empty() && !failed) {
            failed = true;
            state.SkipWithError(("in-process decode failed: " + problem).c_str());
        }
        // The reader's stretch: the range of the finite samples, then each to 0 ... 65535.
        auto *plane = FITSPlanePool::take(int64_t(size.pixels()));
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        for (size_t i = 0; i < size.pixels(); ++i) {
            if (std::isfinite(samples[i])) {
                lo = std::min(lo, samples[i]);
                hi = std::max(hi, samples[i]);
            }
        }
        const double factor = (double(hi) - lo) / 65535;
        for (size_t i = 0; i < size.pixels(); ++i) {
            const double v = samples[i];
            const double scaled = (v - lo) / factor;
            plane[i] = !std::isfinite(v) || !(factor > 0) ? 0
                       : v >= hi                          ? 65535
                       : scaled <= 0                      ? 0
                                                          : uint16_t(scaled);
        }
        std::free(samples);
        std::shared_ptr<FITSImage> image =
            FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, plane);
        benchmark::DoNotOptimize(image);
        allCpu += processSeconds() - before;
        ++calls;
    });
    if (calls > 0)
        state.counters["all_cpu_ms"] = 1000 * allCpu / calls;
}

// The frame as a plain 16-bit file wrapped in bzip2 (blocks of 900 KB, `bzip2 -9`), made once per size.
std::string bzip2File(const FrameSize &size) {
    const std::string path = filePath("bzip2", size) + ".bz2";
    if (::access(path.c_str(), R_OK) == 0)
        return path;
    const std::string plain = filePath("bzip2-source", size);
    if (!rawWrite(plain, size, starField(size).data()))
        return {};
    QFile in(QString::fromStdString(plain));
    if (!in.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = in.readAll();
    std::vector<char> packed(size_t(bytes.size()) + size_t(bytes.size()) / 100 + 600);
    unsigned packedBytes = unsigned(packed.size());
    if (BZ2_bzBuffToBuffCompress(packed.data(), &packedBytes, bytes.data(), unsigned(bytes.size()), 9, 0,
                                 0) != BZ_OK)
        return {};
    QFile out(QString::fromStdString(path));
    if (!out.open(QIODevice::WriteOnly) || out.write(packed.data(), packedBytes) != qint64(packedBytes))
        return {};
    return path;
}

void readBzip2Ours(benchmark::State &state, FrameSize size, int threads) {
    const std::string path = bzip2File(size);
    if (path.empty()) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    const QString qpath = QString::fromStdString(path);
    bool failed = false;
    double allCpu = 0;
    int calls = 0;
    runTimed(state, size, threads, [&] {
        const double before = processSeconds();
        std::shared_ptr<FITSImage> image = readChecked(state, qpath, failed);
        allCpu += processSeconds() - before;
        ++calls;
        benchmark::DoNotOptimize(image);
    });
    if (calls > 0)
        state.counters["all_cpu_ms"] = 1000 * allCpu / calls;
}

void readBzip2Floor(benchmark::State &state, FrameSize size, int threads) {
    const std::string path = bzip2File(size);
    if (path.empty()) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    bool failed = false;
    double allCpu = 0;
    int calls = 0;
    runTimed(state, size, threads, [&] {
        const double before = processSeconds();
        auto *plane = static_cast<uint16_t *>(std::malloc(size.bytes()));
        if (!rawRead(path, plane, size) && !failed) {
            failed = true;
            state.SkipWithError("CFITSIO's read of the bzip2 file failed");
        }
        std::shared_ptr<FITSImage> image =
            FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, plane);
        allCpu += processSeconds() - before;
        ++calls;
        benchmark::DoNotOptimize(image);
    });
    if (calls > 0)
        state.counters["all_cpu_ms"] = 1000 * allCpu / calls;
}

// A 256 x 64 RICE image whose header holds `cards` cards more (K0000000 = 0 ...), written as bytes.
std::string longHeaderFile(int cards) {
    const std::string path = workDir().filePath(QString("long-header-%1.fits.fz").arg(cards)).toStdString();
    if (::access(path.c_str(), R_OK) == 0)
        return path;
    fitsfile *file = nullptr;
    int status = 0;
    long axes[2] = {256, 64};
    std::vector<uint16_t> plane(256 * 64);
    for (size_t i = 0; i < plane.size(); ++i)
        plane[i] = uint16_t(i);
    const std::string small = path + ".small";
    ::unlink(small.c_str());
    fits_create_diskfile(&file, small.c_str(), &status);
    fits_create_img(file, USHORT_IMG, 0, nullptr, &status);
    fits_set_compression_type(file, RICE_1, &status);
    fits_create_img(file, USHORT_IMG, 2, axes, &status);
    fits_write_img(file, TUSHORT, 1, long(plane.size()), plane.data(), &status);
    fits_close_file(file, &status);
    QFile in(QString::fromStdString(small));
    if (status || !in.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = in.readAll();
    auto endCard = [&](qsizetype from) {
        for (qsizetype at = from; at + 80 <= bytes.size(); at += 80)
            if (bytes.mid(at, 80).startsWith("END     "))
                return at;
        return qsizetype(-1);
    };
    const qsizetype primaryEnd = (endCard(0) / 2880 + 1) * 2880;
    const qsizetype end = endCard(primaryEnd);
    QByteArray header = bytes.mid(primaryEnd, end - primaryEnd);
    for (int i = 0; i < cards; ++i)
        header += QByteArray("K" + QByteArray::number(i).rightJustified(7, '0') + " = " +
                             QByteArray::number(i).rightJustified(20))
                      .leftJustified(80);
    header += QByteArray("END").leftJustified(80);
    header += QByteArray((2880 - header.size() % 2880) % 2880, ' ');
    QFile out(QString::fromStdString(path));
    if (!out.open(QIODevice::WriteOnly))
        return {};
    out.write(bytes.left(primaryEnd) + header + bytes.mid((end / 2880 + 1) * 2880));
    return path;
}

void longHeaderOurs(benchmark::State &state, FrameSize size, int threads, int cards) {
    const std::string path = longHeaderFile(cards);
    const QString qpath = QString::fromStdString(path);
    bool failed = false;
    runTimed(state, size, threads, [&] {
        std::shared_ptr<FITSImage> image = readChecked(state, qpath, failed, cards);
        benchmark::DoNotOptimize(image);
    });
    state.counters["peak_MB"] = processStatusBytes("VmHWM") / 1e6;
}

void longHeaderFloor(benchmark::State &state, FrameSize size, int threads, int cards) {
    const std::string path = longHeaderFile(cards);
    bool failed = false;
    runTimed(state, size, threads, [&] {
        fitsfile *file = nullptr;
        int status = 0, type = 0, records = 0, more = 0;
        fits_open_diskfile(&file, path.c_str(), READONLY, &status);
        fits_movabs_hdu(file, 2, &type, &status);
        fits_get_hdrspace(file, &records, &more, &status);
        char card[FLEN_CARD];
        for (int i = 1; i <= records && !status; ++i)
            fits_read_record(file, i, card, &status);
        int closeStatus = 0;
        fits_close_file(file, &closeStatus);
        if ((status || records < cards) && !failed) {
            failed = true;
            state.SkipWithError("CFITSIO read failed");
        }
    });
}

} // namespace

void registerBenchmarks() {
    if (!workDir().isValid())
        std::fprintf(stderr, "bench_fits: cannot create a temporary folder\n");
    for (const FrameSize &size : frameSizes()) {
        addRow("fits-write", "floor-cfitsio", size, 1, writeFloor);
        addRow("fits-write", "ours", size, 1, writeOurs, false);
        // Replacing an existing file; the same raw write is its floor.
        addRow("fits-overwrite", "floor-cfitsio", size, 1, writeFloor);
        addRow("fits-overwrite", "ours", size, 1, writeOurs, true);
        for (int threads : threadCounts()) {
            addRow("fits-read", "floor-cfitsio+statistics", size, threads, readFloor);
            addRow("fits-read", "ours", size, threads, readOurs);
        }
    }
    std::vector<FrameSize> compressed = {
        {1280, 1024, "1.3MP-indi"}, {4656, 3520, "16.4MP"}, {8192, 8192, "67MP"}};
    if (smokeRun())
        compressed.resize(1);
    for (const FrameSize &size : compressed) {
        addRow("fits-read-rice", "floor-in-process", size, 1, readCompressedInProcess);
        addRow("fits-read-rice", "ours", size, 1, readCompressedOurs);
    }
    std::vector<FrameSize> floats = {{4656, 3520, "16.4MP"}, {4096, 4096, "4096sq"}};
    if (smokeRun())
        floats = {{1280, 1024, "1.3MP-indi"}};
    for (const FrameSize &size : floats) {
        for (const int algorithm : {GZIP_1, RICE_1}) {
            const std::string operation =
                algorithm == GZIP_1 ? "fits-read-float-gzip" : "fits-read-float-rice";
            addRow(operation, "floor-in-process", size, 1, readFloatInProcess, algorithm);
            addRow(operation, "ours", size, 1, readFloatOurs, algorithm);
        }
    }
    std::vector<FrameSize> wrapped = {{1280, 1024, "1.3MP-indi"}, {4656, 3520, "16.4MP"}};
    if (smokeRun())
        wrapped.resize(1);
    for (const FrameSize &size : wrapped) {
        addRow("fits-read-bzip2", "floor-cfitsio", size, 1, readBzip2Floor);
        addRow("fits-read-bzip2", "ours", size, 1, readBzip2Ours);
    }
    struct Cards {
        int count;
        const char *label;
    };
    std::vector<Cards> cardCounts = {{30000, "30k-cards"}, {100000, "100k-cards"}, {350000, "350k-cards"}};
    if (smokeRun())
        cardCounts.resize(1);
    for (const Cards &c : cardCounts) {
        const int cards = c.count;
        const FrameSize size{256, 64, c.label};
        addRow("fits-long-header", "floor-cfitsio", size, 1, longHeaderFloor, cards);
        addRow("fits-long-header", "ours", size, 1, longHeaderOurs, cards);
    }
}
