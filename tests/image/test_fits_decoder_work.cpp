// The compressed-image decoder program held to its own work: its memory follows the tiles it
// decodes and is let go after a refusal, it is stopped only when it makes no progress (never for a
// busy machine), every sample type counts only when every row was written, a decoder killed from
// outside is said as stopped, and a gzipped file is unzipped once, as far as its image needs. The
// files are made here with CFITSIO and zlib.

#include "ImageTestSupport.h"
#include "QBLogCapture.h"
#include "QBTestSupport.h"
#include "image/FITSPlanePool.h"
#include "image/FitsDecoderProcess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fitsio.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shared-memory regions of the decoder (memfds named qb-fits-pixels) this process holds open.
int pixelRegionsHeld() {
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name : fds.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
        if (QFile::symLinkTarget(fds.filePath(name)).contains(QLatin1String("qb-fits-pixels")))
            ++count;
    }
    return count;
}

// Writes a compressed image of `side` x `side` float samples by CFITSIO, a tile of `tileRows` rows
// at a time; `sample` gives each pixel of a tile (every tile the same).
bool writeFloatImage(const QByteArray &path, int algorithm, long side,
                     const std::function<float(long, long)> &sample, bool trailingImage = false,
                     long tileRows = 1, float quantizeStep = 0) {
    fitsfile *file = nullptr;
    int status = 0;
    long axes[2] = {side, side};
    long tile[2] = {side, tileRows};
    fits_create_diskfile(&file, path.constData(), &status);
    fits_create_img(file, FLOAT_IMG, 0, nullptr, &status);
    fits_set_compression_type(file, algorithm, &status);
    fits_set_tile_dim(file, 2, tile, &status);
    if (quantizeStep > 0)
        fits_set_quantize_level(file, -quantizeStep, &status); // negative: an absolute step
    fits_create_img(file, FLOAT_IMG, 2, axes, &status);
    std::vector<float> rows(static_cast<size_t>(side * tileRows), 0.0f);
    for (long y = 0; y < tileRows; ++y)
        for (long x = 0; x < side; ++x)
            rows[size_t(y * side + x)] = sample(x, y);
    for (long y = 1; y <= side && !status; y += tileRows) {
        long first[2] = {1, y};
        fits_write_pix(file, TFLOAT, first, side * std::min(tileRows, side - y + 1), rows.data(), &status);
    }
    if (trailingImage) {
        // An uncompressed image after it: its bytes count in the file's size, which bounds the
        // image size a header may claim.
        fits_set_compression_type(file, 0, &status);
        long small[2] = {512, 512};
        fits_create_img(file, FLOAT_IMG, 2, small, &status);
        std::vector<float> zeros(512 * 512, 0.0f);
        fits_write_img(file, TFLOAT, 1, long(zeros.size()), zeros.data(), &status);
    }
    fits_close_file(file, &status);
    return status == 0;
}

bool writeShortImage(const QByteArray &path, long side) {
    fitsfile *file = nullptr;
    int status = 0;
    long axes[2] = {side, side};
    fits_create_diskfile(&file, path.constData(), &status);
    fits_create_img(file, USHORT_IMG, 0, nullptr, &status);
    fits_set_compression_type(file, RICE_1, &status);
    fits_create_img(file, USHORT_IMG, 2, axes, &status);
    std::vector<uint16_t> row(static_cast<size_t>(side));
    for (long y = 1; y <= side && !status; ++y) {
        for (long x = 0; x < side; ++x)
            row[size_t(x)] = uint16_t((x * 7 + y * 13) % 4096 + 1000);
        long first[2] = {1, y};
        fits_write_pix(file, TUSHORT, first, side, row.data(), &status);
    }
    fits_close_file(file, &status);
    return status == 0;
}

// Overwrites the packed bytes of the first tile of the compressed image in HDU 2 with ones.
bool spoilFirstTile(const QByteArray &path) {
    fitsfile *file = nullptr;
    int status = 0, type = 0, column = 0;
    fits_open_diskfile(&file, path.constData(), READONLY, &status);
    fits_movabs_hdu(file, 2, &type, &status);
    fits_get_colnum(file, CASEINSEN, const_cast<char *>("COMPRESSED_DATA"), &column, &status);
    LONGLONG count = 0, offset = 0, head = 0, start = 0, end = 0;
    fits_read_descriptll(file, column, 1, &count, &offset, &status);
    fits_get_hduaddrll(file, &head, &start, &end, &status);
    const LONGLONG heap = start + file->Fptr->heapstart;
    fits_close_file(file, &status);
    if (status || count < 1) {
        ADD_FAILURE() << "status " << status << ", tile 1 of " << count << " bytes";
        return false;
    }
    QFile out(QString::fromLocal8Bit(path));
    if (!out.open(QIODevice::ReadWrite) || !out.seek(heap + offset))
        return false;
    return out.write(QByteArray(int(count), '\xff')) == count;
}

struct Loaded {
    std::shared_ptr<FITSImage> image;
    QString said;
};

Loaded load(const QString &path) {
    LogCapture log;
    Loaded loaded;
    loaded.image = FITSImage::initWithPath(path);
    loaded.said = log.lines().join(u'\n');
    return loaded;
}

class DecoderWork : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    void TearDown() override {
        qunsetenv("QB_FITS_DECODER");
        qunsetenv("QB_FITS_DECODER_STALL_SECONDS");
        giveBackImageMemory();
    }
    QByteArray path(const char *name) const { return dir.filePath(QString::fromLatin1(name)).toLocal8Bit(); }
    QTemporaryDir dir;
};

// A file of about 1.1 MB claiming a 16384 x 16384 float RICE image (1 GiB of samples) whose first
// tile is junk: the region was sized at 8 bytes a pixel and every page of it touched before a tile
// was checked (2.1 GB), and kept after the refusal, where no resident-size figure saw it.
TEST_F(DecoderWork, ADamagedFloatClaimCostsLittleAndLeavesNoRegion) {
    const QByteArray file = path("claims-float.fits.fz");
    // Tiles of 256 rows, so the file is made in seconds; samples that vary (a tile without noise is
    // kept as GZIP data, not RICE), quantised in steps larger than they vary, so it stays small.
    ASSERT_TRUE(writeFloatImage(
        file, RICE_1, 16384, [](long x, long y) { return float((x * 3 + y) % 7) * 0.37f; }, true, 256, 1000));
    ASSERT_TRUE(spoilFirstTile(file));
    // A valid image first, so that a region is kept when the damaged one comes.
    const QByteArray good = path("good-float.fits.fz");
    ASSERT_TRUE(writeFloatImage(good, RICE_1, 256, [](long x, long y) { return float(x + y); }));
    ASSERT_TRUE(load(QString::fromLocal8Bit(good)).image);
    EXPECT_EQ(FitsDecoderProcess::keptBytes(), 256 * 256 * 4) << "a float image's region at 4 bytes a sample";

    const Loaded damaged = load(QString::fromLocal8Bit(file));
    EXPECT_FALSE(damaged.image && damaged.image->hasPlanes());
    EXPECT_TRUE(damaged.said.contains(QLatin1String("tile 1 is damaged"))) << damaged.said.toStdString();
    const FitsDecoderProcess::Cost cost = FitsDecoderProcess::takeLastCost();
    ASSERT_TRUE(cost.ran);
    EXPECT_LT(cost.peakKilobytes, 400 * 1024) << "the decoder's peak kilobytes";
    // Nothing kept after the refusal: no region, no descriptor of one, no mapping.
    EXPECT_EQ(FitsDecoderProcess::keptBytes(), 0);
    EXPECT_EQ(pixelRegionsHeld(), 0);
    QFile maps(QStringLiteral("/proc/self/maps"));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    EXPECT_FALSE(maps.readAll().contains("qb-fits-pixels"));
}

// Every sample type counts only when the decoder said it wrote every row; a decoder killed from
// outside says nothing of the file. Stand-in decoders (shell scripts) take the program's place.
TEST_F(DecoderWork, AStandInDecoderIsRefusedInTheRightWords) {
    const QByteArray floats = path("float.fits.fz"), shorts = path("short.fits.fz");
    ASSERT_TRUE(writeFloatImage(floats, GZIP_1, 64, [](long x, long y) { return float(x * y); }));
    ASSERT_TRUE(writeShortImage(shorts, 64));
    struct Case {
        const char *name;
        const char *script;
        const QByteArray *file;
        const char *said;
        bool fileBlamed; // said as a damaged file
        // The no-progress window: short only where running it out is the case. Elsewhere it is one
        // only a hang reaches, so the exit or the kill always comes first, however long a loaded
        // machine takes to start the shell.
        const char *stallSeconds;
    };
    const Case cases[] = {
        {"float image, exits at once", "exit 0", &floats, "its decoder ended before it handed over every row",
         true, "600"},
        {"16-bit image, exits at once", "exit 0", &shorts,
         "its decoder ended before it handed over every row", true, "600"},
        {"killed from outside", "kill -KILL $$", &floats, "the decoder was stopped from outside the program",
         false, "600"},
        {"stops making progress", "exec sleep 600", &floats, "its decoder made no progress for 0.5 s", false,
         "0.5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qputenv("QB_FITS_DECODER_STALL_SECONDS", c.stallSeconds);
        const QString script = dir.filePath(QStringLiteral("decoder.sh"));
        QFile::remove(script);
        QFile out(script);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray("#!/bin/sh\n") + c.script + "\n");
        out.close();
        out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("QB_FITS_DECODER", script.toLocal8Bit());
        const Loaded loaded = load(QString::fromLocal8Bit(*c.file));
        EXPECT_FALSE(loaded.image);
        EXPECT_TRUE(loaded.said.contains(QLatin1String(c.said))) << loaded.said.toStdString();
        EXPECT_EQ(loaded.said.contains(QLatin1String("damaged")), c.fileBlamed) << loaded.said.toStdString();
        EXPECT_EQ(pixelRegionsHeld(), 0);
    }
}

// The decoder's process as a whole: what a stand-in starts ends with it, a stop asked from outside
// is not said as the system short of memory, and a file in the program's place that cannot be run
// is said as such, not as missing.
TEST_F(DecoderWork, TheDecoderProcessIsEndedAndSaidInTheRightWords) {
    const QByteArray floats = path("float.fits.fz");
    ASSERT_TRUE(writeFloatImage(floats, GZIP_1, 64, [](long x, long y) { return float(x * y); }));
    const QString childFile = dir.filePath(QStringLiteral("child.pid"));
    struct Case {
        const char *name;
        const char *script; // empty: a folder stands in the program's place
        bool executable;
        bool shellScript; // the script follows "#!/bin/sh"; else the file holds it alone
        const char *said;
        const char *notSaid;
    };
    const QByteArray forks = "sleep 600 &\necho $! > '" + childFile.toLocal8Bit() + "'\nexit 0";
    const Case cases[] = {
        {"starts a process that keeps running, then exits", forks.constData(), true, true,
         "its decoder ended before it handed over every row", "no progress"},
        {"told to end from outside", "kill -TERM $$", true, true,
         "the decoder was stopped from outside the program (told to end by SIGTERM)", "short of memory"},
        {"a file that is not executable", "exit 0", false, true, "cannot be run: it is not executable",
         "not found"},
        {"an executable file that is no program", "no program", true, false,
         "cannot be run (Exec format error)", "not found"},
        {"a folder", "", false, true, "cannot be run: it is a folder", "not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(childFile);
        const QString program = dir.filePath(QStringLiteral("decoder-%1").arg(&c - cases));
        if (*c.script) {
            QFile out(program);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(QByteArray(c.shellScript ? "#!/bin/sh\n" : "") + c.script + "\n");
            out.close();
            out.setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                               (c.executable ? QFile::ExeOwner : QFile::Permissions()));
        } else {
            ASSERT_TRUE(QDir().mkdir(program));
        }
        qputenv("QB_FITS_DECODER", program.toLocal8Bit());
        const Loaded loaded = load(QString::fromLocal8Bit(floats));
        EXPECT_FALSE(loaded.image);
        EXPECT_TRUE(loaded.said.contains(QLatin1String(c.said))) << loaded.said.toStdString();
        EXPECT_FALSE(loaded.said.contains(QLatin1String(c.notSaid))) << loaded.said.toStdString();
        EXPECT_EQ(pixelRegionsHeld(), 0);
        QFile pidFile(childFile);
        if (pidFile.open(QIODevice::ReadOnly)) {
            // The stand-in's child ended with it (gone, or a zombie no one has reaped yet).
            const QByteArray child = pidFile.readAll().trimmed();
            ASSERT_FALSE(child.isEmpty());
            auto ended = [&] {
                QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(child)));
                return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
            };
            // A kill is delivered when the process next runs: waited for, with a bound only a
            // process left running reaches.
            EXPECT_TRUE(waitUntil(ended)) << "process " << child.toStdString() << " still runs";
            if (!ended())
                ::kill(pid_t(child.toInt()), SIGKILL);
        }
    }
}

// Whether a decoder has stopped making progress, judged look by look: only time in which it could
// have run and did not counts. A reader kept from looking by a busy machine (one look after a long
// gap) and a decoder waiting for a processor (runnable, or its queue time growing) are not stalls;
// a decoder asleep with every counter still is stopped once the limit has been counted.
TEST(DecoderStallWatch, CountsOnlyTimeTheDecoderCouldHaveRunAndDidNot) {
    using Watch = FitsDecoderProcess::StallWatch;
    using std::chrono::milliseconds;
    struct Step {
        int afterMs;   // since the previous look
        int ticks;     // processor ticks so far
        int queuedMs;  // time spent waiting for a processor so far
        bool runnable; // state R at the look
    };
    struct Case {
        const char *name;
        std::vector<Step> looks;
        bool stalled; // at the last look
    };
    auto asleep = [](int looks, int ticks = 7) {
        return std::vector<Step>(size_t(looks), Step{250, ticks, 0, false});
    };
    std::vector<Step> readerAway = asleep(2);
    readerAway.push_back({10000, 7, 0, false}); // the reader itself did not run for ten seconds
    readerAway.push_back({250, 7, 0, false});
    std::vector<Step> waitingForAProcessor;
    for (int i = 0; i < 20; ++i)
        waitingForAProcessor.push_back({250, 7, 0, true});
    std::vector<Step> queued;
    for (int i = 0; i < 20; ++i)
        queued.push_back({250, 7, 40 * i, false});
    std::vector<Step> ranThenSlept = {{250, 7, 0, false}, {250, 9, 0, false}, {250, 12, 0, false}};
    const std::vector<Step> slept = asleep(12, 12);
    ranThenSlept.insert(ranThenSlept.end(), slept.begin(), slept.end());
    const Case cases[] = {
        {"asleep for the limit", asleep(13), true},
        {"asleep for less than the limit", asleep(11), false},
        {"the reader away for ten seconds", readerAway, false},
        {"runnable, never given a processor", waitingForAProcessor, false},
        {"waiting longer and longer for a processor", queued, false},
        {"ran, then asleep for the limit", ranThenSlept, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Watch::Clock::now();
        // A limit of 3 s, looks every 250 ms, gaps counted up to 500 ms.
        Watch watch(3.0, milliseconds(500), start);
        auto at = start;
        bool stalled = false;
        for (const Step &step : c.looks) {
            at += milliseconds(step.afterMs);
            Watch::Look look;
            look.at = at;
            look.processorTicks = step.ticks;
            look.ranNanoseconds = step.ticks * 10'000'000LL;
            look.queuedNanoseconds = step.queuedMs * 1'000'000LL;
            look.runnable = step.runnable;
            stalled = watch.stalled(look);
        }
        EXPECT_EQ(stalled, c.stalled);
    }
    // A band handed over starts the count again.
    const auto start = Watch::Clock::now();
    Watch watch(3.0, milliseconds(500), start);
    Watch::Look look;
    look.processorTicks = 7;
    for (int i = 1; i <= 11; ++i) {
        look.at = start + milliseconds(250 * i);
        EXPECT_FALSE(watch.stalled(look));
    }
    watch.progressed(look.at);
    for (int i = 12; i <= 22; ++i) {
        look.at = start + milliseconds(250 * i);
        EXPECT_FALSE(watch.stalled(look)) << i;
    }
    look.at += milliseconds(250);
    EXPECT_TRUE(watch.stalled(look));
}

// Eight valid images decoded at once while every processor is kept busy: slow decoders all load.
// The stretch without progress is made short (3 s), far less than a decode takes here under load,
// so a limit of the wall clock alone would have stopped them.
TEST_F(DecoderWork, EightValidImagesOnALoadedMachineAllLoad) {
    const QByteArray gzip = path("float-gzip.fits.fz"), rice = path("float-rice.fits.fz"),
                     shorts = path("short-rice.fits.fz");
    auto pattern = [](long x, long y) { return float(std::sin(x * 0.01) * 1000 + y * 0.5); };
    ASSERT_TRUE(writeFloatImage(gzip, GZIP_1, 2048, pattern));
    ASSERT_TRUE(writeFloatImage(rice, RICE_1, 2048, pattern));
    ASSERT_TRUE(writeShortImage(shorts, 2048));
    const QString files[] = {QString::fromLocal8Bit(gzip), QString::fromLocal8Bit(rice),
                             QString::fromLocal8Bit(shorts)};
    // Each file's pixels as it loads alone.
    std::vector<std::vector<uint16_t>> alone;
    for (const QString &file : files) {
        const Loaded loaded = load(file);
        ASSERT_TRUE(loaded.image && loaded.image->gray()) << loaded.said.toStdString();
        alone.push_back(planeOf(loaded.image->gray(), *loaded.image));
    }
    qputenv("QB_FITS_DECODER_STALL_SECONDS", "3");
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < std::max(2, usableProcessors()); ++i)
        busy.emplace_back([&] {
            volatile unsigned long spin = 0;
            while (!stop.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    std::vector<Loaded> loaded(8);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < loaded.size(); ++i)
        readers.emplace_back([&, i] {
            LogCapture log;
            loaded[i].image = FITSImage::initWithPath(files[i % 3]);
            loaded[i].said = log.lines().join(u'\n');
        });
    for (std::thread &reader : readers)
        reader.join();
    stop = true;
    for (std::thread &thread : busy)
        thread.join();
    for (size_t i = 0; i < loaded.size(); ++i) {
        SCOPED_TRACE(files[i % 3].toStdString());
        ASSERT_TRUE(loaded[i].image && loaded[i].image->gray()) << loaded[i].said.toStdString();
        EXPECT_EQ(planeOf(loaded[i].image->gray(), *loaded[i].image), alone[i % 3]);
    }
}

// A gzipped file holding a RICE image and, after it, an image extension of 300 MB of zeros (more than
// the decoder's address-space limit for the small image): the image loads, unzipped once and only as
// far as it needs; the extension is still listed.
TEST_F(DecoderWork, AGzippedFileWithALargeExtensionLoadsItsImage) {
    const QByteArray plain = path("image.fits.fz");
    ASSERT_TRUE(writeShortImage(plain, 256));
    QFile source(QString::fromLocal8Bit(plain));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray imageBytes = source.readAll();
    constexpr int64_t kZeros = int64_t(300) << 20;
    const QByteArray header = fitsHeader(
        {"XTENSION= 'IMAGE   '", "BITPIX  =                    8", "NAXIS   =                    1",
         "NAXIS1  =            " + QByteArray::number(qint64(kZeros)).rightJustified(9),
         "PCOUNT  =                    0", "GCOUNT  =                    1"});
    const QByteArray zipped = path("image-and-zeros.fits.gz");
    gzFile out = gzopen(zipped.constData(), "wb1");
    ASSERT_TRUE(out);
    ASSERT_EQ(gzwrite(out, imageBytes.constData(), unsigned(imageBytes.size())), int(imageBytes.size()));
    ASSERT_EQ(gzwrite(out, header.constData(), unsigned(header.size())), int(header.size()));
    const std::vector<char> zeros(size_t(1) << 20, 0);
    const int64_t padded = (kZeros + 2879) / 2880 * 2880;
    for (int64_t written = 0; written < padded;) {
        const unsigned take = unsigned(std::min<int64_t>(padded - written, int64_t(zeros.size())));
        ASSERT_EQ(gzwrite(out, zeros.data(), take), int(take));
        written += take;
    }
    ASSERT_EQ(gzclose(out), Z_OK);

    const Loaded loaded = load(QString::fromLocal8Bit(zipped));
    ASSERT_TRUE(loaded.image && loaded.image->gray()) << loaded.said.toStdString();
    const Loaded unzipped = load(QString::fromLocal8Bit(plain));
    ASSERT_TRUE(unzipped.image && unzipped.image->gray());
    EXPECT_EQ(planeOf(loaded.image->gray(), *loaded.image), planeOf(unzipped.image->gray(), *unzipped.image));
    EXPECT_EQ(loaded.image->hduTypes(), (std::vector<int32_t>{FITSImage::ImageHdu, FITSImage::ImageHdu}));
}

} // namespace

namespace {
// The compressed image of `small` with `extra` cards (K0000000 = 0 ...) added to its header before END.
QByteArray withExtraCards(const QByteArray &small, int extra) {
    auto endCard = [&](int from) {
        for (int at = from; at + 80 <= small.size(); at += 80) {
            if (small.mid(at, 80).startsWith("END     "))
                return at;
        }
        return -1;
    };
    const int primaryEnd = (endCard(0) / 2880 + 1) * 2880;
    const int end = endCard(primaryEnd);
    QByteArray header = small.mid(primaryEnd, end - primaryEnd);
    header.reserve(header.size() + extra * 80 + 5760);
    for (int i = 0; i < extra; ++i)
        header += QByteArray("K" + QByteArray::number(i).rightJustified(7, '0') + " = " +
                             QByteArray::number(i).rightJustified(20))
                      .leftJustified(80);
    header += QByteArray("END").leftJustified(80);
    header += QByteArray(int((2880 - header.size() % 2880) % 2880), ' ');
    return small.left(primaryEnd) + header + small.mid((end / 2880 + 1) * 2880);
}
} // namespace

// A compressed image whose header holds 100,000 cards more than it needs loads with every card.
TEST_F(DecoderWork, ALongHeaderLoadsWhole) {
    const QByteArray smallPath = path("small.fits.fz");
    ASSERT_TRUE(writeShortImage(smallPath, 64));
    QFile small(QString::fromLocal8Bit(smallPath));
    ASSERT_TRUE(small.open(QIODevice::ReadOnly));
    const QString longPath = dir.filePath(QStringLiteral("long.fits.fz"));
    QFile out(longPath);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(withExtraCards(small.readAll(), 100000));
    out.close();
    const Loaded loaded = load(longPath);
    ASSERT_TRUE(loaded.image && loaded.image->gray()) << loaded.said.toStdString();
    const QStringList header = loaded.image->header();
    EXPECT_GE(header.size(), 100000);
    EXPECT_TRUE(header.contains(QStringLiteral("K0099999 =                99999")));
    EXPECT_TRUE(loaded.image->headerCard("NAXIS1"));
    const Loaded plain = load(QString::fromLocal8Bit(smallPath));
    ASSERT_TRUE(plain.image && plain.image->gray());
    EXPECT_EQ(planeOf(loaded.image->gray(), *loaded.image), planeOf(plain.image->gray(), *plain.image));
}
