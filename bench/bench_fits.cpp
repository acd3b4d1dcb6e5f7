// FITS write and read of one gray 16-bit frame, beside CFITSIO used directly on the same plane
// (create, USHORT image, write / open, read), which is the floor for our writer and reader.
// Target: our write within 1.2x of the raw CFITSIO write.
#include "BenchFrames.h"

#include "image/FITSImage.h"

#include <fitsio.h>

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
void writeOurs(benchmark::State &state, FrameSize size, bool overwrite) {
    auto image =
        FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, mallocCopy(starField(size)));
    const std::string target = filePath(overwrite ? "replaced" : "ours", size);
    const QString path = QString::fromStdString(target);
    for (auto _ : state) {
        if (!overwrite)
            ::unlink(target.c_str());
        FITSSaveResult result = image->saveToReplace(path, true);
        if (!result) {
            state.SkipWithError(("save failed: " + result.error.toStdString()).c_str());
            break;
        }
    }
    countFrameBytes(state, size);
}

void writeFloor(benchmark::State &state, FrameSize size) {
    const std::vector<uint16_t> &plane = starField(size);
    const std::string path = filePath("raw", size);
    for (auto _ : state) {
        if (!rawWrite(path, size, plane.data())) {
            state.SkipWithError("raw CFITSIO write failed");
            break;
        }
    }
    countFrameBytes(state, size);
}

void readOurs(benchmark::State &state, FrameSize size) {
    const std::string path = filePath("read", size);
    if (!rawWrite(path, size, starField(size).data())) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    const QString qpath = QString::fromStdString(path);
    for (auto _ : state) {
        std::shared_ptr<FITSImage> image = FITSImage::initWithPath(qpath);
        if (!image || !image->gray()) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(image->gray());
    }
    countFrameBytes(state, size);
}

void readFloor(benchmark::State &state, FrameSize size) {
    const std::string path = filePath("read", size);
    if (!rawWrite(path, size, starField(size).data())) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    for (auto _ : state) {
        // A fresh plane per read, as a reader that hands out a new image must allocate one.
        std::unique_ptr<uint16_t, decltype(&std::free)> plane(
            static_cast<uint16_t *>(std::malloc(size.bytes())), &std::free);
        if (!rawRead(path, plane.get(), size)) {
            state.SkipWithError("raw CFITSIO read failed");
            break;
        }
        benchmark::DoNotOptimize(plane.get());
    }
    countFrameBytes(state, size);
}

} // namespace

void registerBenchmarks() {
    if (!workDir().isValid())
        std::fprintf(stderr, "bench_fits: cannot create a temporary folder\n");
    for (const FrameSize &size : frameSizes()) {
        auto add = [&](const char *op, const char *variant, auto function, auto... args) {
            benchmark::RegisterBenchmark(benchName(op, variant, size).c_str(), function, size, args...)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        };
        add("fits-write", "floor-cfitsio", writeFloor);
        add("fits-write", "ours", writeOurs, false);
        // Replacing an existing file; the same raw write is its floor.
        add("fits-overwrite", "floor-cfitsio", writeFloor);
        add("fits-overwrite", "ours", writeOurs, true);
        add("fits-read", "floor-cfitsio", readFloor);
        add("fits-read", "ours", readOurs);
    }
}
