// A gzipped FITS file is judged as it unzips: only the image shown is kept in memory, the headers
// after it are bounded, a stream that is not FITS or claims an image too large is refused at the
// header that shows it, and the memory the process may really use bounds what is kept. The files
// are made here, streamed through zlib a block at a time, so no test holds what they unzip to.

#include "Common/QKParallel.h"
#include "ImageTestSupport.h"
#include "QBLogCapture.h"
#include "QBTestSupport.h"
#include "image/FITSPlanePool.h"
#include "image/FitsDecoderProcess.h"
#include "image/FitsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <bzlib.h>
#include <fitsio.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Writes a gzip or bzip2 stream a piece at a time; runs of one byte are written from one block of
// it. newMember() ends the gzip member (bzip2 stream) and begins another, as `cat a.gz b.gz` makes
// them; outside() ends the last one and writes bytes that are of neither.
class ZipStream {
public:
    enum class Form { Gzip, Bzip2 };
    explicit ZipStream(const QByteArray &path, Form form = Form::Gzip)
        : _file(QString::fromLocal8Bit(path)), _form(form) {
        _ok = _file.open(QIODevice::WriteOnly) && begin();
    }
    ~ZipStream() { end(); }
    bool write(const QByteArray &bytes) { return _ok && pass(bytes.constData(), bytes.size(), false); }
    bool fill(char byte, int64_t count) {
        const QByteArray block(1 << 20, byte);
        for (int64_t done = 0; done < count;) {
            const int64_t take = std::min<int64_t>(count - done, block.size());
            if (!write(block.left(qsizetype(take))))
                return false;
            done += take;
        }
        return true;
    }
    bool newMember() { return end() && (_ok = begin()); }
    bool outside(const QByteArray &bytes) { return end() && _file.write(bytes) == bytes.size(); }
    bool close() {
        const bool ended = end();
        _file.close();
        return ended && _file.error() == QFile::NoError;
    }

private:
    bool begin() {
        _gzip = z_stream{};
        _bzip2 = bz_stream{};
        _open = _form == Form::Gzip
                    ? deflateInit2(&_gzip, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK
                    : BZ2_bzCompressInit(&_bzip2, 9, 0, 0) == BZ_OK;
        return _open;
    }
    bool end() {
        if (!_open)
            return _ok;
        _ok = pass(nullptr, 0, true) && _ok;
        if (_form == Form::Gzip)
            deflateEnd(&_gzip);
        else
            BZ2_bzCompressEnd(&_bzip2);
        _open = false;
        return _ok;
    }
    // Compresses `size` bytes (and with `last` the end of the member) into the file.
    bool pass(const char *bytes, int64_t size, bool last) {
        std::vector<char> out(1 << 16);
        for (bool more = true; more;) {
            unsigned left = 0;
            if (_form == Form::Gzip) {
                _gzip.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes));
                _gzip.avail_in = unsigned(size);
                _gzip.next_out = reinterpret_cast<Bytef *>(out.data());
                _gzip.avail_out = unsigned(out.size());
                const int result = deflate(&_gzip, last ? Z_FINISH : Z_NO_FLUSH);
                if (result == Z_STREAM_ERROR)
                    return false;
                bytes += size - _gzip.avail_in;
                size = _gzip.avail_in;
                left = _gzip.avail_out;
                more = last ? result != Z_STREAM_END : left == 0 || size > 0;
            } else {
                _bzip2.next_in = const_cast<char *>(bytes);
                _bzip2.avail_in = unsigned(size);
                _bzip2.next_out = out.data();
                _bzip2.avail_out = unsigned(out.size());
                const int result = BZ2_bzCompress(&_bzip2, last ? BZ_FINISH : BZ_RUN);
                if (result < 0)
                    return false;
                bytes += size - _bzip2.avail_in;
                size = _bzip2.avail_in;
                left = _bzip2.avail_out;
                more = last ? result != BZ_STREAM_END : left == 0 || size > 0;
            }
            const qint64 made = qint64(out.size() - left);
            if (_file.write(out.data(), made) != made)
                return false;
        }
        return true;
    }

    QFile _file;
    Form _form;
    z_stream _gzip{};
    bz_stream _bzip2{};
    bool _open = false, _ok = false;
};
QByteArray number(int64_t value) {
    return QByteArray::number(qint64(value)).rightJustified(20);
}

QByteArray imageHeader(bool primary, int bitpix, const std::vector<int64_t> &axes) {
    QList<QByteArray> cards{primary ? QByteArray("SIMPLE  =                    T")
                                    : QByteArray("XTENSION= 'IMAGE   '"),
                            "BITPIX  = " + number(bitpix), "NAXIS   = " + number(int64_t(axes.size()))};
    for (size_t k = 0; k < axes.size(); ++k)
        cards << "NAXIS" + QByteArray::number(qsizetype(k + 1)).leftJustified(3) + "= " + number(axes[k]);
    if (!primary)
        cards << "PCOUNT  =                    0"
              << "GCOUNT  =                    1";
    return fitsHeader(cards);
}

constexpr int64_t kMiB = int64_t(1) << 20;

// An image HDU of `side` x `side` samples in `planes` planes: 16-bit samples (BZERO 32768) or
// 32-bit floats, each a plain function of its place.
struct ImageHdu {
    QByteArray bytes;
    std::vector<double> values; // every sample, plane after plane
};
ImageHdu imageHdu(bool primary, int bitpix, int64_t side, int planes) {
    std::vector<int64_t> axes{side, side};
    if (planes > 1)
        axes.push_back(planes);
    QByteArray header = imageHeader(primary, bitpix, axes);
    if (bitpix == 16) // BZERO before END: the header is made again with it
        header = header.left(header.indexOf("END     ")) +
                 QByteArray("BZERO   =                32768").leftJustified(80) +
                 QByteArray("END").leftJustified(80);
    ImageHdu hdu;
    hdu.bytes = header.leftJustified((header.size() + 2879) / 2880 * 2880, ' ');
    const int64_t count = side * side * planes;
    hdu.values.reserve(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
        const int64_t place = (i * 37 + i / side * 11) % 65536;
        if (bitpix == 16) {
            hdu.values.push_back(double(place));
            const uint16_t stored = uint16_t(place ^ 0x8000); // signed, less BZERO
            hdu.bytes.append(char(stored >> 8)).append(char(stored & 0xff));
        } else {
            const float value = float(place) * 0.25f - 1000.0f;
            hdu.values.push_back(double(value));
            uint32_t bits = 0;
            std::memcpy(&bits, &value, 4);
            for (int shift = 24; shift >= 0; shift -= 8)
                hdu.bytes.append(char(bits >> shift));
        }
    }
    hdu.bytes = hdu.bytes.leftJustified((hdu.bytes.size() + 2879) / 2880 * 2880, '\0');
    return hdu;
}

// A 16-bit image HDU of `side` x `side` samples as a sky frame holds them: a level and a few bits
// of noise (from `seed`), so deflate and bzip2 code them as they code a camera's frames, where a
// flipped bit changes everything unzipped after it.
ImageHdu noisyImageHdu(bool primary, int64_t side, uint32_t seed) {
    QByteArray header = imageHeader(primary, 16, {side, side});
    header = header.left(header.indexOf("END     ")) +
             QByteArray("BZERO   =                32768").leftJustified(80) +
             QByteArray("END").leftJustified(80);
    ImageHdu hdu;
    hdu.bytes = header.leftJustified((header.size() + 2879) / 2880 * 2880, ' ');
    for (int64_t i = 0; i < side * side; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const uint16_t value = uint16_t(1000 + (seed >> 26));
        hdu.values.push_back(double(value));
        const uint16_t stored = uint16_t(value ^ 0x8000); // signed, less BZERO
        hdu.bytes.append(char(stored >> 8)).append(char(stored & 0xff));
    }
    hdu.bytes = hdu.bytes.leftJustified((hdu.bytes.size() + 2879) / 2880 * 2880, '\0');
    return hdu;
}

// The planes the reader makes of an image's first one or three planes: 16-bit samples as they are,
// others stretched over the range of all of them (the least to 0, the greatest to 65535, each other
// (v - least) / ((greatest - least) / 65535), truncated).
std::vector<std::vector<uint16_t>> planesRead(const ImageHdu &hdu, int bitpix, int64_t side, int planes) {
    const int64_t n = side * side;
    const int read = planes >= 3 ? 3 : 1;
    double lo = hdu.values[0], hi = hdu.values[0];
    for (int64_t i = 0; i < n * read; ++i) {
        lo = std::min(lo, hdu.values[size_t(i)]);
        hi = std::max(hi, hdu.values[size_t(i)]);
    }
    std::vector<std::vector<uint16_t>> out(size_t(read), std::vector<uint16_t>(static_cast<size_t>(n)));
    for (int k = 0; k < read; ++k) {
        for (int64_t i = 0; i < n; ++i) {
            const double v = hdu.values[size_t(k * n + i)];
            const double scaled = (v - lo) / ((hi - lo) / 65535);
            out[size_t(k)][size_t(i)] = bitpix == 16  ? uint16_t(v)
                                        : v >= hi     ? 65535
                                        : scaled <= 0 ? 0
                                                      : uint16_t(scaled);
        }
    }
    return out;
}

// A 100 x 100 image of 16-bit samples compressed by CFITSIO (RICE, a tile a row), cut into the
// parts of its file: an empty primary HDU, the compressed image's table header, its rows (one
// descriptor of a tile's bytes each) and its heap, without the padding after it.
struct RiceFile {
    QByteArray primary, tableHeader, rows, heap;
    std::vector<uint16_t> samples;
};
RiceFile riceFile(const QString &folder) {
    RiceFile rice;
    constexpr long kSide = 100;
    for (int64_t i = 0; i < kSide * kSide; ++i)
        rice.samples.push_back(uint16_t((i * 37 + i / kSide * 11) % 65536));
    const QByteArray path = (folder + QLatin1String("/rice.fits.fz")).toLocal8Bit();
    fitsfile *file = nullptr;
    int status = 0;
    long axes[2] = {kSide, kSide};
    long first[2] = {1, 1};
    fits_create_diskfile(&file, path.constData(), &status);
    fits_create_img(file, USHORT_IMG, 0, nullptr, &status);
    fits_set_compression_type(file, RICE_1, &status);
    fits_create_img(file, USHORT_IMG, 2, axes, &status);
    fits_write_pix(file, TUSHORT, first, kSide * kSide, rice.samples.data(), &status);
    fits_close_file(file, &status);
    QFile made(QString::fromLocal8Bit(path));
    if (status != 0 || !made.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = made.readAll();
    // A header's length: its cards up to END, in whole blocks.
    auto headerLength = [&](qsizetype start) -> qsizetype {
        for (qsizetype at = start; at + 80 <= bytes.size(); at += 80)
            if (bytes.mid(at, 80).trimmed() == "END")
                return (at + 80 - start + 2879) / 2880 * 2880;
        return -1;
    };
    auto value = [](const QByteArray &header, const char *keyword) {
        for (qsizetype at = 0; at + 80 <= header.size(); at += 80)
            if (header.mid(at, 8).trimmed() == keyword)
                return header.mid(at + 10, 20).trimmed().toLongLong();
        return qlonglong(-1);
    };
    const qsizetype primary = headerLength(0), table = primary > 0 ? headerLength(primary) : -1;
    if (table < 0)
        return {};
    rice.primary = bytes.left(primary);
    rice.tableHeader = bytes.mid(primary, table);
    const qsizetype rowBytes = value(rice.tableHeader, "NAXIS1") * value(rice.tableHeader, "NAXIS2");
    rice.rows = bytes.mid(primary + table, rowBytes);
    rice.heap = bytes.mid(primary + table + rowBytes, value(rice.tableHeader, "PCOUNT"));
    return rice;
}

// The RICE file with `unused` bytes more in its table's heap (PCOUNT raised), where no tile points:
// after the tiles' bytes, or before them (every descriptor moved past them).
bool writeWithUnusedHeap(ZipStream &out, const RiceFile &rice, int64_t unused, bool before) {
    QByteArray header = rice.tableHeader;
    for (qsizetype at = 0; at + 80 <= header.size(); at += 80)
        if (header.mid(at, 8) == "PCOUNT  ")
            header.replace(at + 10, 20, number(rice.heap.size() + unused));
    QByteArray rows = rice.rows;
    // A row is one descriptor: two big-endian 32-bit numbers, the tile's bytes and their offset.
    if (before && rows.size() % 8 != 0)
        return false;
    for (qsizetype row = 0; before && row < rows.size(); row += 8) {
        uint32_t offset = 0;
        for (int k = 4; k < 8; ++k)
            offset = offset << 8 | uint8_t(rows[row + k]);
        offset += uint32_t(unused);
        for (int k = 7; k >= 4; --k, offset >>= 8)
            rows[row + k] = char(offset & 0xff);
    }
    const int64_t data = rows.size() + rice.heap.size() + unused;
    return !rice.heap.isEmpty() && out.write(rice.primary) && out.write(header) && out.write(rows) &&
           (!before || out.fill('\0', unused)) && out.write(rice.heap) &&
           (before || out.fill('\0', unused)) && out.fill('\0', (data + 2879) / 2880 * 2880 - data);
}

struct Unzipped {
    std::shared_ptr<FITSImage> image;
    QString said;
    FitsFile::UnzipCost cost;
};

// Loads on a thread of its own, so the cost is this load's (it is kept for each thread): a file that
// is not unzipped by the reader's own road shows nothing unzipped.
Unzipped loadGzipped(const QString &path) {
    LogCapture log;
    Unzipped loaded;
    std::thread([&] {
        loaded.image = FITSImage::initWithPath(path);
        loaded.cost = FitsFile::lastUnzipCost();
    }).join();
    loaded.said = log.lines().join(u'\n');
    return loaded;
}

// A tile-compressed (RICE) 16-bit image of 256 x 64 samples after an empty primary HDU, as fpack
// writes it, made by CFITSIO; empty when it cannot be made.
QByteArray riceFileBytes(const QString &path) {
    std::vector<uint16_t> plane(256 * 64);
    for (size_t i = 0; i < plane.size(); ++i)
        plane[i] = uint16_t(i * 97 % 65536);
    fitsfile *file = nullptr;
    int status = 0;
    long axes[2] = {256, 64};
    const QByteArray name = path.toLocal8Bit();
    fits_create_diskfile(&file, name.constData(), &status);
    fits_create_img(file, USHORT_IMG, 0, nullptr, &status);
    fits_set_compression_type(file, RICE_1, &status);
    fits_create_img(file, USHORT_IMG, 2, axes, &status);
    fits_write_img(file, TUSHORT, 1, long(plane.size()), plane.data(), &status);
    int closed = 0;
    fits_close_file(file, &closed);
    QFile made(path);
    return status == 0 && closed == 0 && made.open(QIODevice::ReadOnly) ? made.readAll() : QByteArray();
}

// What astropy reads from a gzip or bzip2 file (every member, as Python's readers read them): how
// many HDUs, and whether HDU `hdu`'s samples equal `expected`. "N same" or "N different"; else
// what went wrong.
QString astropyReads(const QString &path, int hdu, const std::vector<uint16_t> &expected) {
    QTemporaryDir dir;
    QFile raw(dir.filePath(QStringLiteral("expected.u16")));
    if (!raw.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write the expected samples");
    for (const uint16_t sample : expected)
        raw.write(QByteArray(1, char(sample & 0xff)).append(char(sample >> 8)));
    raw.close();
    const QString script =
        QStringLiteral("import sys\n"
                       "import numpy as np\n"
                       "from astropy.io import fits\n"
                       "with fits.open(sys.argv[1], uint=True) as hdul:\n"
                       "    data = np.asarray(hdul[int(sys.argv[2])].data, dtype=np.int64).ravel()\n"
                       "    want = np.fromfile(sys.argv[3], dtype='<u2').astype(np.int64)\n"
                       "    same = data.shape == want.shape and bool((data == want).all())\n"
                       "    print(len(hdul), 'same' if same else 'different')\n");
    const ToolRun run = runTool(QStringLiteral(QB_PYTHON),
                                {QStringLiteral("-c"), script, path, QString::number(hdu), raw.fileName()});
    return run.output.trimmed();
}

// Ends a death test's child with exit status `code`, its shared image file and folder removed.
[[noreturn]] void endChild(const QByteArray &file, int code) {
    QFile::remove(QString::fromLocal8Bit(file));
    QDir().rmdir(QFileInfo(QString::fromLocal8Bit(file)).absolutePath());
    std::_Exit(code);
}

// In the death test's child: makes the file, limits the address space, loads it and says how.
[[noreturn]] void loadUnderALimit(const QByteArray &file) {
    // The child's file and folder go with it (it ends without running the fixture's tear-down).
    auto finish = [&](int code) { endChild(file, code); };
    // 16384 x 12288 16-bit samples, 402 MB of zeros.
    {
        ZipStream out(file);
        if (!out.write(imageHeader(true, 16, {16384, 12288})) ||
            !out.fill('\0', int64_t(16384) * 12288 * 2) || !out.close())
            finish(2);
    }
    // 256 MB more than the address space in use now: less than the image's plane (under 512 MB the
    // image loads, its unzipped copy being read through its path, not mapped).
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        finish(3);
    int64_t inUse = -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmSize:"))
            inUse = line.mid(7).trimmed().split(' ').first().toLongLong() * 1024;
    const rlimit limit{rlim_t(inUse + 256 * kMiB), rlim_t(inUse + 256 * kMiB)};
    if (inUse < 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
        finish(4);
    const Unzipped loaded = loadGzipped(QString::fromLocal8Bit(file));
    std::fprintf(stderr, "loaded %d, unzipped %lld: %s\n", loaded.image ? 1 : 0,
                 static_cast<long long>(loaded.cost.unzipped), loaded.said.toLocal8Bit().constData());
    finish(loaded.image ? 5 : 0);
    std::abort();
}

// The 16-bit 5792 x 5792 image (64 MB) of the tests of loads at once. Row y holds the samples
// (x + y) x 37 mod 65536: each row is a stretch of one pattern of twice the width, so rows are
// written and compared a row at a time (the sanitizer trees check every sample of a loop).
constexpr int64_t kSharedSide = 5792;
std::vector<uint16_t> sharedPattern() {
    std::vector<uint16_t> pattern(size_t(2 * kSharedSide));
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint16_t(i * 37 % 65536);
    return pattern;
}

// Makes that image's file; false when it cannot.
bool writeSharedImage(const QByteArray &file) {
    ZipStream out(file);
    // Unsigned samples: BZERO 32768 before END.
    QByteArray header = imageHeader(true, 16, {kSharedSide, kSharedSide});
    header = header.left(header.indexOf("END     ")) +
             QByteArray("BZERO   =                32768").leftJustified(80) +
             QByteArray("END").leftJustified(80);
    if (!out.write(header.leftJustified((header.size() + 2879) / 2880 * 2880, ' ')))
        return false;
    QByteArray stored;
    for (const uint16_t sample : sharedPattern()) {
        const uint16_t signedSample = sample ^ 0x8000; // signed, less BZERO
        stored.append(char(signedSample >> 8)).append(char(signedSample & 0xff));
    }
    for (int64_t y = 0; y < kSharedSide; ++y)
        if (!out.write(stored.mid(qsizetype(2 * y), qsizetype(2 * kSharedSide))))
            return false;
    const int64_t data = kSharedSide * kSharedSide * 2;
    return out.fill('\0', (data + 2879) / 2880 * 2880 - data) && out.close();
}

// Whether a plane holds that image.
bool isSharedImage(const uint16_t *plane) {
    const std::vector<uint16_t> pattern = sharedPattern();
    for (int64_t y = 0; y < kSharedSide; ++y)
        if (std::memcmp(plane + y * kSharedSide, pattern.data() + y, size_t(kSharedSide) * 2) != 0)
            return false;
    return true;
}

// Limits this process's address space to `room` bytes above what it uses now (a soft limit, which
// it may set again); false when it cannot.
bool limitAddressSpace(int64_t room) {
    QFile status(QStringLiteral("/proc/self/status"));
    int64_t inUse = -1;
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmSize:"))
                inUse = line.mid(7).trimmed().split(' ').first().toLongLong() * 1024;
    rlimit limit{};
    if (inUse < 0 || ::getrlimit(RLIMIT_AS, &limit) != 0)
        return false;
    limit.rlim_cur = rlim_t(inUse + room);
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Threads started before a limit, each given a task in turn; what the process would have made by
// the time its loads run is made before the limit: the threads, the pool the image's statistics
// run on (its workers would otherwise start inside the first load), and one malloc arena for every
// thread (a reserve of 64 MB each that a worker would otherwise take on its first allocation).
class Loaders {
public:
    explicit Loaders(int count) {
        ::mallopt(M_ARENA_MAX, 1);
        QKParallel::forEachRange(int64_t(1) << 20, 1, [](int64_t, int64_t) {});
        for (int k = 0; k < count; ++k)
            _threads.emplace_back([this] {
                std::function<void()> task;
                {
                    std::unique_lock hold(_lock);
                    ++_ready;
                    _changed.notify_all();
                    _changed.wait(hold, [&] { return _go; });
                    task = _tasks[_taken++];
                }
                task();
            });
        std::unique_lock hold(_lock);
        _changed.wait(hold, [&] { return _ready == count; });
    }
    // Gives the threads their tasks, one each, and waits for them all to end.
    void run(std::vector<std::function<void()>> tasks) {
        {
            std::lock_guard hold(_lock);
            _tasks = std::move(tasks);
            _go = true;
            _changed.notify_all();
        }
        for (std::thread &thread : _threads)
            thread.join();
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    int _ready = 0, _taken = 0;
    bool _go = false;
    std::vector<std::function<void()>> _tasks;
    std::vector<std::thread> _threads;
};

// In the death test's child: makes the 64 MB image's file, four names for it, and four threads
// that load one each at once under a limit of the address space 100 MB above what is in use: each
// load needs its plane, 64 MB (its unzipped copy, read through its path, takes none), which fits
// once but not twice. Says how each
// went; exit status 0 when every load gave the image's pixels or was refused in words naming the
// room, at least one loaded, and the account holds nothing once they have ended.
[[noreturn]] void loadFourAtOnceUnderALimit(const QByteArray &file) {
    constexpr int kLoads = 4;
    QStringList names;
    for (int k = 0; k < kLoads; ++k)
        names << QString::fromLocal8Bit(file) + QString::number(k);
    auto finish = [&](int code) {
        for (const QString &name : std::as_const(names))
            QFile::remove(name);
        QFile::remove(QString::fromLocal8Bit(file));
        QDir().rmdir(QFileInfo(QString::fromLocal8Bit(file)).absolutePath());
        std::_Exit(code);
    };
    if (!writeSharedImage(file))
        finish(2);
    for (const QString &name : std::as_const(names))
        if (::link(file.constData(), name.toLocal8Bit().constData()) != 0)
            finish(3);
    struct Load {
        std::shared_ptr<FITSImage> image;
        FitsFile::UnzipCost cost;
    };
    std::vector<Load> loads(kLoads);
    std::vector<std::function<void()>> tasks;
    for (int k = 0; k < kLoads; ++k)
        tasks.push_back([&, k] {
            loads[size_t(k)].image = FITSImage::initWithPath(names[k]);
            loads[size_t(k)].cost = FitsFile::lastUnzipCost();
        });
    Loaders loaders(kLoads);
    LogCapture log;
    if (!limitAddressSpace(100 * kMiB))
        finish(4);
    loaders.run(tasks);
    const QStringList said = log.lines();
    int loaded = 0;
    bool good = true;
    for (int k = 0; k < kLoads; ++k) {
        const Load &load = loads[size_t(k)];
        QStringList mine;
        for (const QString &line : said)
            if (line.contains(names[k]))
                mine << line;
        bool right = false;
        if (load.image && load.image->gray() && load.image->width() == kSharedSide &&
            load.image->height() == kSharedSide) {
            right = isSharedImage(load.image->gray());
            ++loaded;
        } else {
            right = !load.image &&
                    mine.join(u' ').contains(QLatin1String("the memory this process may still use"));
        }
        good = good && right;
        std::fprintf(stderr, "load %d: %s, unzipped %lld, kept %lld: %s\n", k,
                     load.image ? (right ? "loaded" : "wrong pixels") : "refused",
                     static_cast<long long>(load.cost.unzipped), static_cast<long long>(load.cost.kept),
                     mine.join(u' ').toLocal8Bit().constData());
    }
    std::fprintf(stderr, "%d loaded, %lld bytes still held\n", loaded,
                 static_cast<long long>(FitsFile::memorySharesBytes()));
    finish(good && loaded >= 1 && FitsFile::memorySharesBytes() == 0 ? 0 : 5);
    std::abort();
}

// In the death test's child: loads that hold a share and start another (as a caller of
// unzipForImage that keeps one copy while it makes the next may), under a limit of the address
// space; each image needs 64 MB of it (the copy, read through its path, none). Beside 100 MB, one
// thread's second load does not fit beside its first: it is refused, not left waiting for itself.
// Beside 160 MB, two threads that hold one each both start a second: the one that finds the other
// waiting is refused, and the other loads once the refused one lets go of its first. An alarm only a
// hang reaches ends a child that waits for ever, set again for each part. Exit status 0 when it went
// so and the account holds nothing after.
[[noreturn]] void holdAndLoadAgainUnderALimit(const QByteArray &file) {
    auto finish = [&](int code) { endChild(file, code); };
    if (!writeSharedImage(file))
        finish(2);
    const QString path = QString::fromLocal8Bit(file);
    auto unzip = [&] { return FitsFile::unzipForImage(path, 0, FITSImage::maxPixels); };
    Loaders loaders(2);
    // Each part of a few unzips, ended by an alarm only a hang reaches.
    ::alarm(unsigned(kHangMs / 1000));
    if (!limitAddressSpace(100 * kMiB))
        finish(4);
    {
        const FitsFile::Unzipped first = unzip();
        const FitsFile::Unzipped second = unzip();
        std::fprintf(stderr, "itself: first %s, second %s\n", first.fd >= 0 ? "loaded" : "refused",
                     second.fd >= 0 ? "loaded" : second.refusal.toLocal8Bit().constData());
        if (first.fd < 0 || second.fd >= 0 ||
            !second.refusal.contains(QLatin1String("the memory this process may still use")))
            finish(5);
        ::close(first.fd);
    }
    ::alarm(unsigned(kHangMs / 1000));
    if (!limitAddressSpace(160 * kMiB))
        finish(4);
    std::mutex lock;
    std::condition_variable changed;
    int holding = 0;
    QString seconds[2];
    std::vector<std::function<void()>> tasks;
    for (int k = 0; k < 2; ++k)
        tasks.push_back([&, k] {
            const FitsFile::Unzipped first = unzip();
            {
                std::unique_lock hold(lock);
                ++holding;
                changed.notify_all();
                changed.wait(hold, [&] { return holding == 2; });
            }
            const FitsFile::Unzipped second = unzip();
            const std::lock_guard hold(lock);
            seconds[k] = first.fd < 0     ? QStringLiteral("no first")
                         : second.fd >= 0 ? QStringLiteral("loaded")
                                          : second.refusal;
            for (const int fd : {first.fd, second.fd})
                if (fd >= 0)
                    ::close(fd);
        });
    loaders.run(tasks);
    std::fprintf(stderr, "each other: %s; %s; %lld bytes still held\n", seconds[0].toLocal8Bit().constData(),
                 seconds[1].toLocal8Bit().constData(), static_cast<long long>(FitsFile::memorySharesBytes()));
    const int loaded =
        int(seconds[0] == QLatin1String("loaded")) + int(seconds[1] == QLatin1String("loaded"));
    const int refused = int(seconds[0].contains(QLatin1String("the memory this process may still use"))) +
                        int(seconds[1].contains(QLatin1String("the memory this process may still use")));
    finish(loaded == 1 && refused == 1 && FitsFile::memorySharesBytes() == 0 ? 0 : 6);
    std::abort();
}

// In the death test's child: the 64 MB image loaded under a limit of the address space 100 MB above
// what is in use, which holds one load of it (its plane; the unzipped copy is read through a path,
// not mapped), then let go, its plane kept by the plane pool for the next image of its size, and
// the same file loaded again at once. Says how each went; exit status 0 when both gave the image.
[[noreturn]] void loadAgainAfterLettingGo(const QByteArray &file) {
    auto finish = [&](int code) { endChild(file, code); };
    if (!writeSharedImage(file))
        finish(2);
    const QString path = QString::fromLocal8Bit(file);
    QString first, second;
    int kept = -1;
    auto said = [](const std::shared_ptr<FITSImage> &image, const QStringList &lines) {
        return image && image->gray() && image->width() == kSharedSide && isSharedImage(image->gray())
                   ? QStringLiteral("loaded")
                   : lines.join(u' ');
    };
    Loaders loaders(1);
    LogCapture log;
    if (!limitAddressSpace(100 * kMiB))
        finish(4);
    loaders.run({[&] {
        std::shared_ptr<FITSImage> image = FITSImage::initWithPath(path);
        first = said(image, log.lines());
        image.reset();
        kept = FITSPlanePool::keptCount();
        image = FITSImage::initWithPath(path);
        second = said(image, log.lines());
    }});
    std::fprintf(stderr, "first %s, %d planes kept, second %s\n", first.toLocal8Bit().constData(), kept,
                 second.toLocal8Bit().constData());
    finish(first == QLatin1String("loaded") && second == QLatin1String("loaded") ? 0 : 5);
    std::abort();
}

// The control-group versions whose memory files this process's groups name: "v1" (a memory line of
// /proc/self/cgroup) and "v2" (its "0::" line).
QStringList cgroupVersions() {
    QFile groups(QStringLiteral("/proc/self/cgroup"));
    QStringList versions;
    if (!groups.open(QIODevice::ReadOnly))
        return versions;
    for (const QByteArray &line : groups.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(':');
        if (parts.size() >= 3 && parts[1].split(',').contains("memory"))
            versions << QStringLiteral("v1");
        if (parts.size() >= 3 && parts[0] == "0" && parts[1].isEmpty())
            versions << QStringLiteral("v2");
    }
    return versions;
}

// In the death test's child: in a mount table of its own, the control-group files this process's
// groups name are made anew on a tmpfs, its group unlimited and the group above it allowed 300 MB of
// which 100 MB are in use; then a file whose image takes 128 MB is loaded and how is said. Exit
// status 7 when the child may not have a mount table of its own.
[[noreturn]] void loadUnderAGroupLimit(const QByteArray &file, const QString &version) {
    auto finish = [&](int code) { endChild(file, code); };
    {
        ZipStream out(file);
        if (!out.write(imageHeader(true, 16, {8192, 8192})) || !out.fill('\0', int64_t(8192) * 8192 * 2) ||
            !out.close())
            finish(2);
    }
    QString group;
    QFile groups(QStringLiteral("/proc/self/cgroup"));
    if (!groups.open(QIODevice::ReadOnly))
        finish(3);
    for (const QByteArray &line : groups.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(':');
        if (parts.size() >= 3 && (version == QLatin1String("v1") ? parts[1].split(',').contains("memory")
                                                                 : parts[0] == "0" && parts[1].isEmpty()))
            group = QString::fromLocal8Bit(line.mid(parts[0].size() + parts[1].size() + 2));
    }
    if (group.isEmpty())
        finish(3);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/sys/fs/cgroup", "tmpfs", 0, "size=1m") != 0)
        finish(7);
    const QString root = version == QLatin1String("v1") ? QStringLiteral("/sys/fs/cgroup/memory")
                                                        : QStringLiteral("/sys/fs/cgroup");
    const QString leaf = root + (group == u'/' ? QString() : group);
    const QString above = group == u'/' ? leaf : QFileInfo(leaf).absolutePath();
    auto put = [&](const QString &folder, const char *name, const QByteArray &text) {
        QFile out(folder + u'/' + QLatin1String(name));
        if (!QDir().mkpath(folder) || !out.open(QIODevice::WriteOnly) || out.write(text + '\n') < 0)
            finish(6);
    };
    const bool v1 = version == QLatin1String("v1");
    put(leaf, v1 ? "memory.limit_in_bytes" : "memory.max", v1 ? "9223372036854771712" : "max");
    put(leaf, v1 ? "memory.usage_in_bytes" : "memory.current", QByteArray::number(50 * kMiB));
    put(above, v1 ? "memory.limit_in_bytes" : "memory.max", QByteArray::number(300 * kMiB));
    put(above, v1 ? "memory.usage_in_bytes" : "memory.current", QByteArray::number(100 * kMiB));
    const Unzipped loaded = loadGzipped(QString::fromLocal8Bit(file));
    std::fprintf(stderr, "loaded %d, unzipped %lld: %s\n", loaded.image ? 1 : 0,
                 static_cast<long long>(loaded.cost.unzipped), loaded.said.toLocal8Bit().constData());
    finish(loaded.image ? 5 : 0);
    std::abort();
}

class GzippedFile : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    void TearDown() override { giveBackImageMemory(); }
    QByteArray path(const char *name) const { return dir.filePath(QString::fromLatin1(name)).toLocal8Bit(); }
    QTemporaryDir dir;
};

// `header` with a control byte in its fourth card: a header written wrong, in a sound file.
static QByteArray withControlByte(QByteArray header) {
    header[200] = '\x01';
    return header;
}

// Each file is judged as it unzips. Kept is the memory the unzipped copy holds (its pages, not its
// holes); unzipped is how far the stream was read.
TEST_F(GzippedFile, IsJudgedAsItUnzips) {
    const ImageHdu shorts = imageHdu(true, 16, 100, 1), floats = imageHdu(true, -32, 100, 1),
                   cube = imageHdu(true, 16, 1000, 5), extension = imageHdu(false, 16, 100, 1);
    const QByteArray zeros128 = imageHeader(false, 8, {128 * kMiB});
    // A RICE image after an empty primary HDU, and its samples as the reader gives them unzipped.
    const QString ricePath = dir.filePath(QStringLiteral("rice-members.fits.fz"));
    const QByteArray rice = riceFileBytes(ricePath);
    ASSERT_FALSE(rice.isEmpty());
    const std::shared_ptr<FITSImage> riceImage = FITSImage::initWithPath(ricePath);
    ASSERT_TRUE(riceImage && riceImage->gray());
    const std::vector<uint16_t> riceSamples = planeOf(riceImage->gray(), *riceImage);
    using Form = ZipStream::Form;
    const RiceFile riceParts = riceFile(dir.path());
    ASSERT_FALSE(riceParts.heap.isEmpty());
    struct Case {
        const char *name;
        const char *suffix; // the HDU named on the path
        std::function<bool(ZipStream &)> make;
        std::vector<std::vector<uint16_t>> planes; // what loads; none for a refusal
        size_t hdusListed;
        const char *said; // a part of what the reader says; %1 is the file's path
        int64_t keptAtMost, unzippedAtMost;
        Form form = Form::Gzip;
        // The HDUs astropy reads from the file and the HDU whose samples it gives as the image's; 0
        // for a file not given to astropy.
        size_t astropyHdus = 0;
        int astropyImageHdu = 0;
    };
    // A 16-bit image and 100,000 empty extensions after it, in the image's member or the next.
    const auto imageThenEmptyExtensions = [&](bool nextMember) {
        return [&, nextMember](ZipStream &out) {
            if (!out.write(shorts.bytes) || (nextMember && !out.newMember()))
                return false;
            const QByteArray empty = imageHeader(false, 8, {});
            for (int i = 0; i < 100000; ++i)
                if (!out.write(empty))
                    return false;
            return true;
        };
    };
    const Case cases[] = {
        {"a 16-bit image, then an extension of 128 MB", "",
         [&](ZipStream &out) {
             return out.write(shorts.bytes) && out.write(zeros128) && out.fill('\0', 128 * kMiB);
         },
         planesRead(shorts, 16, 100, 1), 2, "", kMiB, 256 * kMiB},
        {"a float image, then an extension of 128 MB", "",
         [&](ZipStream &out) {
             return out.write(floats.bytes) && out.write(zeros128) && out.fill('\0', 128 * kMiB);
         },
         planesRead(floats, -32, 100, 1), 2, "", kMiB, 256 * kMiB},
        // Of a cube the reader reads three planes: five are 10 MB, three 6 MB.
        {"a cube of five 1000 x 1000 planes", "", [&](ZipStream &out) { return out.write(cube.bytes); },
         planesRead(cube, 16, 1000, 5), 1, "", 7 * kMiB, 16 * kMiB},
        {"extension 1 named after a primary image of 128 MB", "[1]",
         [&](ZipStream &out) {
             // The data unit padded to whole blocks, so the extension starts where FITS says.
             return out.write(imageHeader(true, 8, {128 * kMiB})) &&
                    out.fill('\0', (128 * kMiB + 2879) / 2880 * 2880) && out.write(extension.bytes);
         },
         planesRead(extension, 16, 100, 1), 1, "", kMiB, 256 * kMiB},
        // Of a compressed image's table the rows are kept and of its heap what the tiles point to
        // (the whole table was kept: 256 MB).
        {"a RICE image whose heap holds 256 MB more after its tiles",
         "",
         [&](ZipStream &out) { return writeWithUnusedHeap(out, riceParts, 256 * kMiB, false); },
         {riceParts.samples},
         1,
         "",
         kMiB,
         512 * kMiB},
        {"a RICE image whose heap holds 256 MB more before its tiles",
         "",
         [&](ZipStream &out) { return writeWithUnusedHeap(out, riceParts, 256 * kMiB, true); },
         {riceParts.samples},
         1,
         "",
         kMiB,
         512 * kMiB},
        // The image's member is unzipped to its end, kept nowhere, for its checksum: 288 MB here.
        {"an image, then 100,000 empty extensions", "", imageThenEmptyExtensions(false),
         planesRead(shorts, 16, 100, 1), 1001,
         "The HDU list of %1 stops before extension 1001: the gzipped file's headers after its image "
         "are read for at most 1000 HDUs",
         4 * kMiB, 300 * kMiB},
        // In a member of their own, the headers after the image are read no further than the list.
        {"an image, then 100,000 empty extensions in the next member", "", imageThenEmptyExtensions(true),
         planesRead(shorts, 16, 100, 1), 1001,
         "The HDU list of %1 stops before extension 1001: the gzipped file's headers after its image "
         "are read for at most 1000 HDUs",
         4 * kMiB, 8 * kMiB},
        // Refused at the first card, nothing kept; the member is unzipped on, kept nowhere, to its
        // checksum (all 64 MB here), which holds: the header is said to be malformed.
        {"64 MB that are not FITS",
         "",
         [](ZipStream &out) { return out.fill('\xa5', 64 * kMiB); },
         {},
         0,
         "malformed primary header: a card holds a byte outside printable ASCII",
         kMiB,
         65 * kMiB},
        {"printable bytes that are not FITS",
         "",
         [](ZipStream &out) { return out.fill('A', 64 * kMiB); },
         {},
         0,
         "malformed primary header: it does not begin with SIMPLE",
         kMiB,
         65 * kMiB},
        // A header written wrong in a file of a few KB whose stream runs on: the nearest checksum
        // decides whether it is damage. A bzip2 block has its own, and the first block holds the
        // header and 45 MB of zeros (the whole stream was unzipped before the mend, 4.4 GB in a file
        // of 3.5 KB); a gzip member has one, at its end, unzipped to only within a bound.
        {"a bzip2 file: a malformed primary header, then 256 MB of zeros in its stream",
         "",
         [&](ZipStream &out) {
             return out.write(withControlByte(shorts.bytes)) && out.fill('\0', 256 * kMiB);
         },
         {},
         0,
         "Cannot open %1: the bzip2 file has a malformed primary header: a card holds a byte outside "
         "printable ASCII",
         kMiB,
         48 * kMiB,
         Form::Bzip2},
        {"a gzipped file: a malformed primary header, then 256 MB of zeros in its member",
         "",
         [&](ZipStream &out) {
             return out.write(withControlByte(shorts.bytes)) && out.fill('\0', 256 * kMiB);
         },
         {},
         0,
         "Cannot open %1: the gzipped file has a malformed primary header: a card holds a byte outside "
         "printable ASCII; its gzip checksum was not checked: the stream runs on for more than 64 MB "
         "before it",
         kMiB,
         65 * kMiB},
        {"a 50000 x 40000 image claimed, 64 MB of it held",
         "",
         [](ZipStream &out) {
             return out.write(imageHeader(true, 16, {50000, 40000})) && out.fill('\0', 64 * kMiB);
         },
         {},
         0,
         "an image too large: 50000 x 40000 pixels",
         kMiB,
         kMiB},
        // bzip2 files go the same road, the unzipping step aside.
        {"a bzip2 file: a 100 x 100 image, then an extension of 128 MB", "",
         [&](ZipStream &out) {
             return out.write(shorts.bytes) && out.write(zeros128) && out.fill('\0', 128 * kMiB);
         },
         planesRead(shorts, 16, 100, 1), 2, "", kMiB, 256 * kMiB, Form::Bzip2},
        {"a bzip2 file claiming 40000 x 26844 8-bit pixels, 64 MB of them held",
         "",
         [](ZipStream &out) {
             return out.write(imageHeader(true, 8, {40000, 26844})) && out.fill('\0', 64 * kMiB);
         },
         {},
         0,
         "Cannot open %1: the bzip2 file holds an image too large: 40000 x 26844 pixels",
         kMiB,
         kMiB,
         Form::Bzip2},
        // Members (streams) are read one after another as one stream, wherever they are split.
        {"two gzip members, split where the extension begins", "",
         [&](ZipStream &out) {
             return out.write(shorts.bytes) && out.newMember() && out.write(extension.bytes);
         },
         planesRead(shorts, 16, 100, 1), 2, "", kMiB, kMiB, Form::Gzip, 2, 0},
        {"an empty primary HDU in one gzip member, a RICE image in the next",
         "",
         [&](ZipStream &out) {
             return out.write(rice.left(2880)) && out.newMember() && out.write(rice.mid(2880));
         },
         {riceSamples},
         1,
         "",
         kMiB,
         kMiB,
         Form::Gzip,
         2,
         1},
        {"gzip members split inside the image, the extension in a third", "",
         [&](ZipStream &out) {
             return out.write(shorts.bytes.left(10001)) && out.newMember() &&
                    out.write(shorts.bytes.mid(10001)) && out.newMember() && out.write(extension.bytes);
         },
         planesRead(shorts, 16, 100, 1), 2, "", kMiB, kMiB, Form::Gzip, 2, 0},
        {"bzip2 streams split inside the image, the extension in a third", "",
         [&](ZipStream &out) {
             return out.write(shorts.bytes.left(10001)) && out.newMember() &&
                    out.write(shorts.bytes.mid(10001)) && out.newMember() && out.write(extension.bytes);
         },
         planesRead(shorts, 16, 100, 1), 2, "", kMiB, kMiB, Form::Bzip2, 2, 0},
        // A header whose data unit the stream ends before is no HDU the list can hold.
        {"an extension whose data the stream does not hold", "",
         [&](ZipStream &out) {
             return out.write(shorts.bytes) && out.write(extension.bytes.left(2880 + 4000));
         },
         planesRead(shorts, 16, 100, 1), 1,
         "The HDU list of %1 stops at extension 1: the gzipped file ends there", kMiB, kMiB},
        {"an extension whose data the bzip2 stream does not hold", "",
         [&](ZipStream &out) { return out.write(shorts.bytes) && out.write(extension.bytes.left(2880)); },
         planesRead(shorts, 16, 100, 1), 1,
         "The HDU list of %1 stops at extension 1: the bzip2 file ends there", kMiB, kMiB, Form::Bzip2},
        // Zeros after the last member are padding, passed over without a word; other bytes are said.
        {"zeros after the last gzip member", "",
         [&](ZipStream &out) { return out.write(shorts.bytes) && out.outside(QByteArray(4096, '\0')); },
         planesRead(shorts, 16, 100, 1), 1, "", kMiB, kMiB},
        {"bytes that are not gzip data after the last member", "",
         [&](ZipStream &out) {
             return out.write(shorts.bytes) && out.write(extension.bytes) && out.outside("not gzip data\n");
         },
         planesRead(shorts, 16, 100, 1), 2,
         "The HDU list of %1 stops at the end of its gzip data: 14 bytes follow that are not gzip data", kMiB,
         kMiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray file = path(c.form == Form::Gzip ? "made.fits.gz" : "made.fits.bz2");
        {
            ZipStream out(file, c.form);
            ASSERT_TRUE(c.make(out));
            ASSERT_TRUE(out.close());
        }
        const QString filePath = QString::fromLocal8Bit(file);
        const Unzipped loaded = loadGzipped(filePath + QLatin1String(c.suffix));
        // A file that loads whole is loaded without a word.
        if (*c.said || c.planes.empty()) {
            EXPECT_TRUE(
                loaded.said.contains(QString::fromLatin1(c.said).replace(QLatin1String("%1"), filePath)))
                << loaded.said.toStdString();
        } else {
            EXPECT_EQ(loaded.said, QString());
        }
        EXPECT_GT(loaded.cost.unzipped, 0) << "judged by the reader as it unzips";
        if (!c.planes.empty()) {
            EXPECT_TRUE(loaded.image && loaded.image->hasPlanes()) << loaded.said.toStdString();
            if (!loaded.image || !loaded.image->hasPlanes())
                continue; // the other rows are still tried
            const FITSImage &image = *loaded.image;
            if (c.planes.size() == 1) {
                EXPECT_EQ(planeOf(image.gray(), image), c.planes[0]);
            } else {
                EXPECT_EQ(planeOf(image.red(), image), c.planes[0]);
                EXPECT_EQ(planeOf(image.green(), image), c.planes[1]);
                EXPECT_EQ(planeOf(image.blue(), image), c.planes[2]);
            }
            EXPECT_EQ(image.hduTypes(), std::vector<int32_t>(c.hdusListed, FITSImage::ImageHdu));
            if (c.astropyHdus > 0) {
                EXPECT_EQ(astropyReads(filePath, c.astropyImageHdu, c.planes[0]),
                          QStringLiteral("%1 same").arg(c.astropyHdus));
            }
        } else {
            EXPECT_FALSE(loaded.image);
        }
        EXPECT_LE(loaded.cost.kept, c.keptAtMost) << "bytes kept";
        EXPECT_LE(loaded.cost.unzipped, c.unzippedAtMost) << "bytes unzipped";
        std::printf("[ figures  ] %s: %lld bytes unzipped, %lld kept\n", c.name,
                    static_cast<long long>(loaded.cost.unzipped), static_cast<long long>(loaded.cost.kept));
    }
}

// A file cut short, damaged, failing its checksum or asked for an HDU it does not have is refused in
// one whole sentence that names its wrapper; one that loads with its HDU list cut says where and
// why. Each line is what the reader says, exactly; %1 is the file's path.
TEST_F(GzippedFile, SaysWhatIsWrongInWholeSentences) {
    const ImageHdu shorts = imageHdu(true, 16, 100, 1), extension = imageHdu(false, 16, 100, 1);
    using Form = ZipStream::Form;
    struct Case {
        const char *name;
        const char *file; // its name: the reader goes by its bytes, the name only tells the reader's log
        Form form;
        const char *suffix;
        std::function<bool(ZipStream &)> make;
        std::function<void(QByteArray &)> change; // done to the file's bytes once made
        bool loads;
        const char *line;
    };
    const auto image = [&](ZipStream &out) { return out.write(shorts.bytes); };
    const auto threeHdus = [&](ZipStream &out) {
        return out.write(shorts.bytes) && out.write(extension.bytes) && out.write(extension.bytes);
    };
    // An extension whose header holds a byte outside printable ASCII, after the image in its member.
    // The image and the extension are larger than one read of the unzipper, so the header comes well
    // before the trailer.
    const ImageHdu large = noisyImageHdu(true, 256, 1), largeExtension = noisyImageHdu(false, 256, 2);
    const auto malformedAfterImage = [&](ZipStream &out) {
        QByteArray damaged = largeExtension.bytes;
        damaged[200] = '\x01';
        return out.write(large.bytes) && out.write(damaged);
    };
    const auto cutShort = [](QByteArray &bytes) { bytes.truncate(bytes.size() * 6 / 10); };
    const auto flipChecksum = [](QByteArray &bytes) {
        bytes[bytes.size() - 8] = char(bytes[bytes.size() - 8] ^ 1);
    };
    // An image and an extension in a member (stream) of its own; a bit flipped in the file's bytes
    // at `place`, or in the second member's at `place` from its start (its magic).
    const auto imageThenExtension = [&](ZipStream &out) {
        return out.write(shorts.bytes) && out.newMember() && out.write(extension.bytes);
    };
    const auto flip = [](QByteArray &bytes, qsizetype place) { bytes[place] = char(bytes[place] ^ 0x10); };
    const auto secondMember = [](const QByteArray &bytes) {
        return std::max(bytes.indexOf("\x1f\x8b\x08", 1), bytes.indexOf("BZh9", 1));
    };
    const auto unzipped = [&](const QByteArray &start) {
        return [&, start](QByteArray &bytes) {
            bytes = start + shorts.bytes + extension.bytes + extension.bytes;
        };
    };
    const Case cases[] = {
        {"a gzipped image cut short", "cut.fits.gz", Form::Gzip, "", image, cutShort, false,
         "Cannot open %1: the gzipped file ends before its image does"},
        {"a bzip2 image cut short", "cut.fits.bz2", Form::Bzip2, "", image, cutShort, false,
         "Cannot open %1: the bzip2 file ends before its image does"},
        // The first block's header says a block type deflate does not have.
        {"gzip data damaged in its first block", "damaged.fits.gz", Form::Gzip, "", image,
         [](QByteArray &bytes) { bytes[10] = '\xff'; }, false,
         "Cannot open %1: the gzipped file is damaged before the end of its image"},
        {"bzip2 data damaged in its first block's magic", "damaged.fits.bz2", Form::Bzip2, "", image,
         [](QByteArray &bytes) { bytes[4] = '\0'; }, false,
         "Cannot open %1: the bzip2 file is damaged before the end of its image"},
        {"whole gzip data whose checksum does not match", "checksum.fits.gz", Form::Gzip, "", image,
         flipChecksum, false, "Cannot open %1: its gzip checksum does not match"},
        // The image's member is sound: only the HDUs of the member after it are in doubt.
        {"a checksum that does not match in the member after the image", "checksum.fits.gz", Form::Gzip, "",
         [&](ZipStream &out) {
             return out.write(shorts.bytes) && out.newMember() && out.write(extension.bytes);
         },
         flipChecksum, true, "The HDU list of %1 stops at extension 1: its gzip checksum does not match"},
        // Every checksum that covers a byte of the image is checked before it is shown: the member
        // is unzipped on past a malformed header after the image to its trailer.
        {"a malformed header after the image, in a member whose checksum does not match", "checksum.fits.gz",
         Form::Gzip, "", malformedAfterImage, flipChecksum, false,
         "Cannot open %1: its gzip checksum does not match"},
        {"a malformed header after the image, in a member whose checksum matches",
         "malformed.fits.gz",
         Form::Gzip,
         "",
         malformedAfterImage,
         {},
         true,
         "The HDU list of %1 stops at a malformed header of extension 1: a card holds a byte outside "
         "printable ASCII"},
        // The file is one bzip2 block: its checksum (stored after the block's magic) covers the
        // image's last bytes, which libbz2 gives before it finds the checksum wrong.
        {"a bzip2 block whose checksum does not match holds the image's last bytes", "block.fits.bz2",
         Form::Bzip2, "", image, [](QByteArray &bytes) { bytes[10] = char(bytes[10] ^ 1); }, false,
         "Cannot open %1: its bzip2 checksum does not match"},
        // The stream's combined checksum ends the stream, before the padding of its last byte.
        {"a bzip2 stream whose combined checksum does not match", "stream.fits.bz2", Form::Bzip2, "", image,
         [](QByteArray &bytes) { bytes[bytes.size() - 2] = char(bytes[bytes.size() - 2] ^ 1); }, false,
         "Cannot open %1: its bzip2 checksum does not match"},
        // One bit flipped before a header garbles it (a bzip2 block is garbled whole, its first
        // card included): the member that holds the header is unzipped on to its checksum, which
        // says the file is damaged, not written wrong. The flips lie in the coded data, past the
        // tables a decoder would find damaged.
        {"a bit flipped in the bzip2 block that holds the primary header", "flipped.fits.bz2", Form::Bzip2,
         "", image, [&](QByteArray &bytes) { flip(bytes, bytes.size() / 2); }, false,
         "Cannot open %1: its bzip2 checksum does not match"},
        {"a bit flipped in the gzip member that holds the primary header", "flipped.fits.gz", Form::Gzip, "",
         image, [&](QByteArray &bytes) { flip(bytes, 61); }, false,
         "Cannot open %1: its gzip checksum does not match"},
        {"a bit flipped in the bzip2 stream that holds the header of the extension asked for",
         "flipped.fits.bz2", Form::Bzip2, "[1]", imageThenExtension,
         [&](QByteArray &bytes) {
             const qsizetype second = secondMember(bytes);
             flip(bytes, second + (bytes.size() - second) / 2);
         },
         false, "Cannot open %1: its bzip2 checksum does not match"},
        {"a bit flipped in the gzip member that holds the header of the extension asked for",
         "flipped.fits.gz", Form::Gzip, "[1]", imageThenExtension,
         [&](QByteArray &bytes) { flip(bytes, secondMember(bytes) + 58); }, false,
         "Cannot open %1: its gzip checksum does not match"},
        // Bytes lost in the member after a header they garbled: the data is damaged, not the header.
        {"four bytes zeroed in the gzip member that holds the primary header", "zeroed.fits.gz", Form::Gzip,
         "", image, [](QByteArray &bytes) { bytes.replace(63, 4, QByteArray(4, '\0')); }, false,
         "Cannot open %1: the gzipped file is damaged before the end of its image"},
        // In a sound file, a header written wrong is said as such.
        {"a sound bzip2 file whose primary header is malformed",
         "malformed.fits.bz2",
         Form::Bzip2,
         "",
         [&](ZipStream &out) { return out.write(withControlByte(shorts.bytes)); },
         {},
         false,
         "Cannot open %1: the bzip2 file has a malformed primary header: a card holds a byte outside "
         "printable ASCII"},
        {"a sound gzipped file whose extension asked for has a malformed header",
         "malformed.fits.gz",
         Form::Gzip,
         "[1]",
         [&](ZipStream &out) {
             return out.write(shorts.bytes) && out.newMember() && out.write(withControlByte(extension.bytes));
         },
         {},
         false,
         "Cannot open %1: the gzipped file has a malformed header of extension 1: a card holds a byte "
         "outside printable ASCII"},
        {"an HDU past the last of a gzipped file",
         "three.fits.gz",
         Form::Gzip,
         "[3]",
         threeHdus,
         {},
         false,
         "Cannot open %1: the file has 3 HDUs"},
        {"an HDU past the last of a bzip2 file",
         "three.fits.bz2",
         Form::Bzip2,
         "[3]",
         threeHdus,
         {},
         false,
         "Cannot open %1: the file has 3 HDUs"},
        {"an HDU past the last of a plain file", "three.fits", Form::Gzip, "[3]", image, unzipped(""), false,
         "Cannot find HDU 3 of %1: the file has 3 HDUs"},
        // Wrappers whose data cannot be judged as it unzips are refused before anything is unzipped.
        {"a Unix compress file", "compressed.fits.Z", Form::Gzip, "", image, unzipped("\x1f\x9d\x90"), false,
         "Cannot open %1: the file is compressed by Unix compress, pack or LZH, whose data cannot be checked "
         "before it is unzipped whole"},
        {"a pkzip file", "zipped.fits.zip", Form::Gzip, "", image, unzipped("PK\x03\x04"), false,
         "Cannot open %1: malformed primary header: a card holds a byte outside printable ASCII"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray file = path(c.file);
        {
            ZipStream out(file, c.form);
            ASSERT_TRUE(c.make(out));
            ASSERT_TRUE(out.close());
        }
        if (c.change) {
            QFile made(QString::fromLocal8Bit(file));
            ASSERT_TRUE(made.open(QIODevice::ReadWrite));
            QByteArray bytes = made.readAll();
            c.change(bytes);
            ASSERT_TRUE(made.resize(0) && made.seek(0) && made.write(bytes) == bytes.size());
        }
        const QString filePath = QString::fromLocal8Bit(file);
        const Unzipped loaded = loadGzipped(filePath + QLatin1String(c.suffix));
        EXPECT_EQ(bool(loaded.image), c.loads) << loaded.said.toStdString();
        EXPECT_TRUE(loaded.said.split(u'\n').contains(
            QString::fromLatin1(c.line).replace(QLatin1String("%1"), filePath)))
            << loaded.said.toStdString();
    }
}

// One bit flipped in a gzip or bzip2 file never shows an image: a flip inside the compressed data
// changes every byte after it, and each checksum that covers a byte of the image is checked even
// where the bytes after the image no longer read as FITS. The file loads exactly when `gzip -t` or
// `bzip2 -t` finds it sound (a flip in a gzip member's time stamp, or in the padding of a bzip2
// stream's last byte, is no damage), and then with its own pixels. Each file is flipped at about
// 150 places through its length; the image and the extension are larger than one read of the
// unzipper, so the bytes after the image come well before the checksum. A damaged file is never
// said to be written wrong: a header garbled by the flip has its member unzipped on to the checksum,
// unless the flip lies in the wrapper's magic, where the file is no longer gzip or bzip2 at all.
TEST_F(GzippedFile, OneFlippedBitNeverShowsWrongPixels) {
    const ImageHdu picture = noisyImageHdu(true, 256, 1), extension = noisyImageHdu(false, 256, 2);
    const std::vector<uint16_t> pixels = planesRead(picture, 16, 256, 1)[0];
    using Form = ZipStream::Form;
    struct Case {
        const char *name;
        Form form;
        bool twoHdus;
    };
    const Case cases[] = {
        {"a one-HDU gzipped file", Form::Gzip, false},
        {"a two-HDU gzipped file", Form::Gzip, true},
        {"a one-HDU bzip2 file", Form::Bzip2, false},
        {"a two-HDU bzip2 file", Form::Bzip2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray file = path(c.form == Form::Gzip ? "flipped.fits.gz" : "flipped.fits.bz2");
        {
            ZipStream out(file, c.form);
            ASSERT_TRUE(out.write(picture.bytes) && (!c.twoHdus || out.write(extension.bytes)));
            ASSERT_TRUE(out.close());
        }
        QFile made(QString::fromLocal8Bit(file));
        ASSERT_TRUE(made.open(QIODevice::ReadWrite));
        const QByteArray whole = made.readAll();
        const QString filePath = QString::fromLocal8Bit(file);
        const QString tester = c.form == Form::Gzip ? QStringLiteral("gzip") : QStringLiteral("bzip2");
        const qsizetype magic = c.form == Form::Gzip ? 2 : 3; // "\x1f\x8b", "BZh"
        const QString checksumWords = QStringLiteral("its %1 checksum does not match").arg(tester);
        // Loaded on this thread: no load's cost is read here, so none needs a thread of its own.
        auto load = [&] {
            LogCapture log;
            Unzipped loaded;
            loaded.image = FITSImage::initWithPath(filePath);
            loaded.said = log.lines().join(u'\n');
            return loaded;
        };
        const Unzipped sound = load();
        ASSERT_TRUE(sound.image && sound.image->gray()) << sound.said.toStdString();
        ASSERT_EQ(planeOf(sound.image->gray(), *sound.image), pixels);
        EXPECT_EQ(sound.image->hduTypes().size(), c.twoHdus ? 2u : 1u);
        int refused = 0, places = 0, byChecksum = 0;
        const qsizetype stride = std::max<qsizetype>(1, whole.size() / 150);
        for (qsizetype at = 0; at < whole.size(); at += stride, ++places) {
            QByteArray bytes = whole;
            bytes[at] = char(bytes[at] ^ (1 << (at % 8)));
            ASSERT_TRUE(made.seek(0) && made.write(bytes) == bytes.size() && made.flush());
            const bool damaged = runTool(tester, {QStringLiteral("-t"), filePath}).exitCode != 0;
            const Unzipped loaded = load();
            const bool shown = loaded.image && loaded.image->gray();
            refused += shown ? 0 : 1;
            byChecksum += loaded.said.contains(checksumWords) ? 1 : 0;
            if (damaged) {
                EXPECT_FALSE(shown) << "byte " << at << " flipped is shown: " << loaded.said.toStdString();
                EXPECT_TRUE(loaded.said.startsWith(QStringLiteral("Cannot open %1: ").arg(filePath)))
                    << "byte " << at << ": " << loaded.said.toStdString();
                if (at >= magic) {
                    EXPECT_FALSE(loaded.said.contains(QLatin1String("malformed")))
                        << "byte " << at
                        << " flipped is said to be written wrong: " << loaded.said.toStdString();
                }
            } else {
                EXPECT_TRUE(shown && planeOf(loaded.image->gray(), *loaded.image) == pixels)
                    << "byte " << at << " flipped, sound to " << tester.toStdString() << ": "
                    << loaded.said.toStdString();
            }
        }
        std::printf("[ figures  ] %s of %lld bytes: %d places flipped, %d refused, %d of them by the "
                    "checksum\n",
                    c.name, static_cast<long long>(whole.size()), places, refused, byChecksum);
    }
}

// Sizes made from a file's cards never overflow, whatever the cards say: an axis card past NAXIS is
// no axis (a 1-D image of 1000 samples with a NAXIS2 of 2^63-1 is read as its 1000 samples, its
// header shown as it stands), and a compressed image's table whose NAXIS is 0 sizes no rows from
// stray NAXIS1 and NAXIS2 cards nor a heap from a PCOUNT of 2^63-1 (its header is refused, in words,
// by the check of a compressed image's cards, and the empty primary HDU before it is shown).
TEST_F(GzippedFile, SizesFromItsCardsNeverOverflow) {
    const QByteArray largest = "9223372036854775807";
    // 1000 16-bit samples, one axis, and a NAXIS2 card of 2^63-1 after the axis.
    const auto oneAxisHdu = [&](bool primary) {
        QList<QByteArray> cards{primary ? "SIMPLE  =                    T" : "XTENSION= 'IMAGE   '",
                                "BITPIX  =                   16", "NAXIS   =                    1",
                                "NAXIS1  =                 1000", "NAXIS2  =  " + largest};
        if (!primary)
            cards << "PCOUNT  =                    0"
                  << "GCOUNT  =                    1";
        cards << "BZERO   =                32768";
        return fitsHeader(cards) + QByteArray(2880, '\0');
    };
    const QByteArray emptyPrimary =
        fitsHeader({"SIMPLE  =                    T", "BITPIX  =                    8",
                    "NAXIS   =                    0"});
    const QByteArray strayTable = fitsHeader(
        {"XTENSION= 'BINTABLE'", "BITPIX  =                    8", "NAXIS   =                    0",
         "NAXIS1  =  4611686018427387904", "NAXIS2  =                    4", "PCOUNT  =  " + largest,
         "GCOUNT  =                    1", "TFIELDS =                    1", "TTYPE1  = 'COMPRESSED_DATA'",
         "TFORM1  = '1PB     '", "ZIMAGE  =                    T", "ZCMPTYPE= 'RICE_1  '",
         "ZBITPIX =          -2147483648", "ZNAXIS  =                    2", "ZNAXIS1 =                  100",
         "ZNAXIS2 =                  100"});
    struct Case {
        const char *name;
        const char *suffix;
        QByteArray bytes; // unzipped
        bool loads;
        int width;        // the height is 0: one axis (no planes), or none
        QString card;     // a card of the header shown
        const char *line; // what the reader says, exactly; %1 is the file's path
    };
    const QString strayCard = QStringLiteral("NAXIS2  =  ") + QLatin1String(largest);
    const Case cases[] = {
        {"a 1-D primary image with a NAXIS2 card of 2^63-1", "", oneAxisHdu(true), true, 1000, strayCard, ""},
        {"a 1-D image extension asked for, with a NAXIS2 card of 2^63-1", "[1]",
         emptyPrimary + oneAxisHdu(false), true, 1000, strayCard, ""},
        {"a compressed image's table of NAXIS 0 with stray axes and a PCOUNT of 2^63-1", "",
         emptyPrimary + strayTable, true, 0, QStringLiteral("NAXIS   =                    0"),
         "The HDU list of %1 stops at a malformed header of extension 1: its ZBITPIX is not a sample type of "
         "a compressed image"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray file = path("stray.fits.gz");
        {
            ZipStream out(file);
            ASSERT_TRUE(out.write(c.bytes));
            ASSERT_TRUE(out.close());
        }
        const QString filePath = QString::fromLocal8Bit(file);
        const Unzipped loaded = loadGzipped(filePath + QLatin1String(c.suffix));
        EXPECT_EQ(loaded.said, QString::fromLatin1(c.line).replace(QLatin1String("%1"), filePath));
        ASSERT_EQ(bool(loaded.image), c.loads) << loaded.said.toStdString();
        if (!loaded.image)
            continue;
        EXPECT_EQ(loaded.image->pixelsWide(), c.width);
        EXPECT_EQ(loaded.image->pixelsHigh(), 0);
        EXPECT_FALSE(loaded.image->hasPlanes());
        EXPECT_TRUE(loaded.image->header().contains(c.card))
            << loaded.image->header().join(u'\n').toStdString();
    }
}

// A compressed file gzipped gives what the file itself gives: the same image (pixels, header and HDU
// list) or the same refusal. Files of each algorithm and column layout (a quantised float image's
// table has a second column of arrays and two of numbers; astropy's and PLIO's heaps span pages),
// one whose tile lies outside its heap and one with a damaged tile, which the tile check refuses in
// both.
TEST_F(GzippedFile, CompressedFilesGiveWhatTheyGivePlain) {
    const char *const names[] = {"astropy_comp",
                                 "astropy_double_ext",
                                 "fz_rice_1",
                                 "fz_gzip_1",
                                 "fz_gzip_2",
                                 "fz_hcompress_1",
                                 "fz_plio_1",
                                 "fz_float",
                                 "fz_float_rice_1_dither_1",
                                 "fz_float_gzip_2_dither_2",
                                 "fz_float_gzip_1_lossless",
                                 "fz_rice_1_signed",
                                 "fz_tile_outside_heap",
                                 "fz_rice_1_flipped_end"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        const QString plainPath = fixture(QLatin1String(name) + QLatin1String(".fits"));
        QFile plainFile(plainPath);
        ASSERT_TRUE(plainFile.open(QIODevice::ReadOnly));
        const QByteArray file = path("compressed.fits.gz");
        {
            ZipStream out(file);
            ASSERT_TRUE(out.write(plainFile.readAll()));
            ASSERT_TRUE(out.close());
        }
        const QString gzPath = QString::fromLocal8Bit(file);
        const Unzipped plain = loadGzipped(plainPath), gzipped = loadGzipped(gzPath);
        ASSERT_EQ(bool(plain.image), bool(gzipped.image)) << plain.said.toStdString() << "\n"
                                                          << gzipped.said.toStdString();
        EXPECT_EQ(QString(plain.said).replace(plainPath, QLatin1String("F")),
                  QString(gzipped.said).replace(gzPath, QLatin1String("F")));
        EXPECT_LE(gzipped.cost.kept, gzipped.cost.unzipped + 4096);
        if (!plain.image)
            continue;
        const FITSImage &a = *plain.image, &b = *gzipped.image;
        ASSERT_EQ(a.pixelsWide(), b.pixelsWide());
        ASSERT_EQ(a.pixelsHigh(), b.pixelsHigh());
        EXPECT_EQ(a.header(), b.header());
        EXPECT_EQ(a.hduTypes(), b.hduTypes());
        ASSERT_EQ(a.hasPlanes(), b.hasPlanes());
        if (a.gray()) {
            EXPECT_EQ(planeOf(a.gray(), a), planeOf(b.gray(), b));
        } else if (a.hasPlanes()) {
            EXPECT_EQ(planeOf(a.red(), a), planeOf(b.red(), b));
        }
    }
}

// Under a limit of its own address space, far below the memory the machine has free, a file whose
// image would take more than the process may still use is refused in words, before it
// is unzipped; the process is not killed. Run in a process of its own (GoogleTest's death-test
// child), where the limit is set.
TEST_F(GzippedFile, UnderAnAddressSpaceLimitIsRefusedInWords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QByteArray file = path("large.fits.gz");
    EXPECT_EXIT(loadUnderALimit(file), testing::ExitedWithCode(0),
                "loaded 0, unzipped [0-9]{1,6}: .*more than the memory this process may still use");
}

// Loads at once share one account of the room: four loads of a file that fits once under a limit
// of the process's address space load one after another or are refused in words naming the room;
// none runs out of memory on the way (each passed the check alone and together they allocated more
// planes than the limit allows: "Out of memory for a plane") and the process is not killed.
TEST_F(GzippedFile, LoadsAtOnceShareTheRoom) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QByteArray file = path("shared.fits.gz");
    EXPECT_EXIT(loadFourAtOnceUnderALimit(file), testing::ExitedWithCode(0),
                "[1-4] loaded, 0 bytes still held");
}

// Planes the plane pool keeps are room a load may take: under a room for one load, a file loads
// again at once after its image is let go (refused while the pool kept that image's plane).
TEST_F(GzippedFile, LoadsAgainAtOnceAfterItsImageIsLetGo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QByteArray file = path("again.fits.gz");
    EXPECT_EXIT(loadAgainAfterLettingGo(file), testing::ExitedWithCode(0),
                "first loaded, [1-9] planes kept, second loaded");
}

// A load waits only for loads that can end: never for a share its own thread holds, nor for one
// whose thread waits in turn (two threads that each held one and waited for the other's hung).
TEST_F(GzippedFile, LoadsWaitOnlyForLoadsThatCanEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QByteArray file = path("held.fits.gz");
    EXPECT_EXIT(holdAndLoadAgainUnderALimit(file), testing::ExitedWithCode(0),
                "itself: first loaded, second .*the memory this process may still use.*\n"
                "each other: .*; .*; 0 bytes still held");
}

} // namespace

// A limit of its control group, the group above its own (cgroup v1 and v2, as this machine names
// them): made up in the child's own mount table on a tmpfs, since the real groups belong to whoever
// runs the tests. The group allows 200 MB more; half of it is less than the image.
TEST_F(GzippedFile, UnderAGroupLimitIsRefusedInWords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QStringList versions = cgroupVersions();
    if (versions.isEmpty())
        GTEST_SKIP() << "this process names no control group";
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount table of its own needs root here";
    for (const QString &version : versions) {
        SCOPED_TRACE(version.toStdString());
        const QByteArray file = path("grouped.fits.gz");
        EXPECT_EXIT(loadUnderAGroupLimit(file, version), testing::ExitedWithCode(0),
                    "loaded 0, unzipped [0-9]{1,6}: .*more than the memory this process may still use "
                    "\\(200 MB\\)");
    }
}
