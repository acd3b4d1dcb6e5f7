// A gzipped FITS file is judged as it unzips: only the image shown is kept in memory, the headers
// after it are bounded, a stream that is not FITS or claims an image too large is refused at the
// header that shows it, and the memory the process may really use bounds what is kept. The files
// are made here, streamed through zlib a block at a time, so no test holds what they unzip to.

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

#include <zlib.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <malloc.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Writes a gzip stream a piece at a time; runs of one byte are written from one block of it.
class GzipStream {
public:
    explicit GzipStream(const QByteArray &path) : _file(gzopen(path.constData(), "wb1")) {}
    ~GzipStream() {
        if (_file)
            gzclose(_file);
    }
    bool write(const QByteArray &bytes) {
        return _file && gzwrite(_file, bytes.constData(), unsigned(bytes.size())) == int(bytes.size());
    }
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
    bool close() { return gzclose(std::exchange(_file, nullptr)) == Z_OK; }

private:
    gzFile _file;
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

// A 100 x 100 image of 16-bit samples (BZERO 32768), its samples as they read back.
constexpr int kSide = 100;
constexpr int64_t kMiB = int64_t(1) << 20;

std::vector<uint16_t> smallSamples() {
    std::vector<uint16_t> samples(kSide * kSide);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t((i * 37) % 65536);
    return samples;
}
QByteArray smallPrimaryImage() {
    QByteArray bytes = fitsHeader({"SIMPLE  =                    T", "BITPIX  =                   16",
                                   "NAXIS   =                    2", "NAXIS1  = " + number(kSide),
                                   "NAXIS2  = " + number(kSide), "EXTEND  =                    T",
                                   "BZERO   =                32768", "BSCALE  =                    1"});
    for (const uint16_t sample : smallSamples()) {
        const uint16_t stored = uint16_t(sample ^ 0x8000); // signed, less BZERO
        bytes.append(char(stored >> 8)).append(char(stored & 0xff));
    }
    return bytes.leftJustified((bytes.size() + 2879) / 2880 * 2880, '\0');
}

struct Unzipped {
    std::shared_ptr<FITSImage> image;
    QString said;
    FitsFile::UnzipCost cost;
};

Unzipped loadGzipped(const QString &path) {
    LogCapture log;
    Unzipped loaded;
    loaded.image = FITSImage::initWithPath(path);
    loaded.said = log.lines().join(u'\n');
    loaded.cost = FitsFile::lastUnzipCost();
    return loaded;
}

// In the death test's child: makes the file, limits the address space, loads it and says how.
[[noreturn]] void loadUnderALimit(const QByteArray &file) {
    // The child's file and folder go with it (it ends without running the fixture's tear-down).
    auto finish = [&](int code) {
        QFile::remove(QString::fromLocal8Bit(file));
        QDir().rmdir(QFileInfo(QString::fromLocal8Bit(file)).absolutePath());
        std::_Exit(code);
    };
    // 16384 x 12288 16-bit samples, 402 MB of zeros.
    {
        GzipStream out(file);
        if (!out.write(imageHeader(true, 16, {16384, 12288})) ||
            !out.fill('\0', int64_t(16384) * 12288 * 2) || !out.close())
            finish(2);
    }
    // 512 MB more than the address space in use now.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        finish(3);
    int64_t inUse = -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmSize:"))
            inUse = line.mid(7).trimmed().split(' ').first().toLongLong() * 1024;
    const rlimit limit{rlim_t(inUse + 512 * kMiB), rlim_t(inUse + 512 * kMiB)};
    if (inUse < 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
        finish(4);
    const Unzipped loaded = loadGzipped(QString::fromLocal8Bit(file));
    std::fprintf(stderr, "loaded %d, unzipped %lld: %s\n", loaded.image ? 1 : 0,
                 static_cast<long long>(loaded.cost.unzipped), loaded.said.toLocal8Bit().constData());
    finish(loaded.image ? 5 : 0);
    std::abort();
}

class GzippedFile : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    void TearDown() override {
        FITSPlanePool::clear();
        FitsDecoderProcess::releaseKeptMemory();
        malloc_trim(0);
        purgeSanitizerAllocator();
    }
    QByteArray path(const char *name) const { return dir.filePath(QString::fromLatin1(name)).toLocal8Bit(); }
    QTemporaryDir dir;
};

// Each file is judged as it unzips. Kept is the memory the unzipped copy holds (its pages, not its
// holes); unzipped is how far the stream was read.
TEST_F(GzippedFile, IsJudgedAsItUnzips) {
    struct Case {
        const char *name;
        std::function<bool(GzipStream &)> make;
        bool loads;
        std::vector<int32_t> hduTypes; // when it loads
        const char *said;              // a part of what the reader says
        int64_t keptAtMost, unzippedAtMost;
    };
    const std::vector<uint16_t> samples = smallSamples();
    const Case cases[] = {
        {"an image, then an extension of 128 MB",
         [](GzipStream &out) {
             return out.write(smallPrimaryImage()) && out.write(imageHeader(false, 8, {128 * kMiB})) &&
                    out.fill('\0', 128 * kMiB);
         },
         true,
         {FITSImage::ImageHdu, FITSImage::ImageHdu},
         "",
         kMiB,
         256 * kMiB},
        {"an image, then 100,000 empty extensions",
         [](GzipStream &out) {
             if (!out.write(smallPrimaryImage()))
                 return false;
             const QByteArray empty = imageHeader(false, 8, {});
             for (int i = 0; i < 100000; ++i)
                 if (!out.write(empty))
                     return false;
             return true;
         },
         true, std::vector<int32_t>(1001, FITSImage::ImageHdu),
         "The HDU list of %1 stops before extension 1001: the gzipped file's headers after its image "
         "are read for at most 1000 HDUs",
         4 * kMiB, 8 * kMiB},
        {"64 MB that are not FITS",
         [](GzipStream &out) { return out.fill('\xa5', 64 * kMiB); },
         false,
         {},
         "malformed primary header: a card holds a byte outside printable ASCII",
         kMiB,
         kMiB},
        {"printable bytes that are not FITS",
         [](GzipStream &out) { return out.fill('A', 64 * kMiB); },
         false,
         {},
         "malformed primary header: it does not begin with SIMPLE",
         kMiB,
         kMiB},
        {"a 50000 x 40000 image claimed, 64 MB of it held",
         [](GzipStream &out) {
             return out.write(imageHeader(true, 16, {50000, 40000})) && out.fill('\0', 64 * kMiB);
         },
         false,
         {},
         "an image too large: 50000 x 40000 pixels",
         kMiB,
         kMiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray file = path("made.fits.gz");
        {
            GzipStream out(file);
            ASSERT_TRUE(c.make(out));
            ASSERT_TRUE(out.close());
        }
        const QString filePath = QString::fromLocal8Bit(file);
        const Unzipped loaded = loadGzipped(filePath);
        const QString said = QString::fromLatin1(c.said).contains(QLatin1String("%1"))
                                 ? QString::fromLatin1(c.said).arg(filePath)
                                 : QString::fromLatin1(c.said);
        EXPECT_TRUE(loaded.said.contains(said)) << loaded.said.toStdString();
        if (c.loads) {
            ASSERT_TRUE(loaded.image && loaded.image->gray()) << loaded.said.toStdString();
            EXPECT_EQ(planeOf(loaded.image->gray(), *loaded.image), samples);
            EXPECT_EQ(loaded.image->hduTypes(), c.hduTypes);
        } else {
            EXPECT_FALSE(loaded.image);
        }
        EXPECT_LE(loaded.cost.kept, c.keptAtMost) << "bytes kept";
        EXPECT_LE(loaded.cost.unzipped, c.unzippedAtMost) << "bytes unzipped";
        std::printf("[ figures  ] %s: %lld bytes unzipped, %lld kept\n", c.name,
                    static_cast<long long>(loaded.cost.unzipped), static_cast<long long>(loaded.cost.kept));
    }
}

// Under a limit of its own address space, far below the memory the machine has free, a file whose
// image would take more than half of what the process may still use is refused in words, before it
// is unzipped; the process is not killed. Run in a process of its own (GoogleTest's death-test
// child), where the limit is set.
TEST_F(GzippedFile, UnderAnAddressSpaceLimitIsRefusedInWords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QByteArray file = path("large.fits.gz");
    EXPECT_EXIT(loadUnderALimit(file), testing::ExitedWithCode(0),
                "loaded 0, unzipped [0-9]{1,6}: .*more than half the memory this process may still use");
}

} // namespace
