// Tile-compressed images (fpack's ".fits.fz", as INDI servers send them), read from their first
// extension: astropy's own test files and one file of each algorithm give astropy's pixels; damaged
// compression cards, heaps and tiles give a refusal in words, never a crash inside CFITSIO. The
// files and the pixels astropy decompresses are made by tools/fixtures/make_fits_fixtures.py.

#include "ImageTestSupport.h"
#include "QBLogCapture.h"
#include "QBTestSupport.h"
#include "image/FITSPlanePool.h"
#include "image/FitsDecoderProcess.h"
#include "image/FitsFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fitsio.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

enum class Expect {
    Image,          // read whole, pixels equal to astropy's
    Refused,        // no image, and the log says why in the words given
    ImageOrRefused, // damage only the library can see: an image of the right size, or a refusal
};

struct CompressedCase {
    std::string name; // the fixture fz_<name>.fits or astropy_<name>.fits
    Expect outcome;
    int width = 0, height = 0; // of the image (height 0: one axis, no planes)
    const char *refusal = "";  // words the refusal holds
    const char *expected = ""; // the fixture whose pixels it holds, when not its own
    // astropy hands out a quantised float image's samples as float32, CFITSIO as doubles: stretched
    // to 0 ... 65535, a sample may then fall one step apart.
    int tolerance = 0;
    friend void PrintTo(const CompressedCase &c, std::ostream *os) { *os << c.name; }
};

const CompressedCase kCases[] = {
    // Real files of astropy's test data: ZTENSION after the other cards, BZERO on the table, one axis.
    {"astropy_comp", Expect::Image, 440, 300},
    {"astropy_double_ext", Expect::Image, 5, 5},
    {"astropy_compressed_float_bzero", Expect::Image, 3, 0},
    // One good file of each algorithm, 256 x 64 in tiles of one row; a quantised float image.
    {"fz_rice_1", Expect::Image, 256, 64},
    {"fz_gzip_1", Expect::Image, 256, 64},
    {"fz_gzip_2", Expect::Image, 256, 64},
    {"fz_hcompress_1", Expect::Image, 256, 64},
    {"fz_plio_1", Expect::Image, 256, 64},
    {"fz_float", Expect::Image, 60, 40, "", "", 1},
    // Compression cards that CFITSIO trusts when it moves to the HDU (ZTILE1 0 divides by zero).
    {"fz_ztile_zero", Expect::Refused, 0, 0, "ZTILE1 is 0, not a tile size"},
    {"fz_ztile_negative", Expect::Refused, 0, 0, "ZTILE1 is -256, not a tile size"},
    {"fz_ztile_text", Expect::Refused, 0, 0, "ZTILE1 is 'abc', not a tile size"},
    {"fz_ztile_zero_text", Expect::Refused, 0, 0, "ZTILE1 is '0', not a tile size"},
    {"fz_ztile_fraction", Expect::Refused, 0, 0, "ZTILE1 is 0.5, not a tile size"},
    {"fz_ztile_repeated", Expect::Refused, 0, 0, "ZTILE2 card appears more than once"},
    {"fz_znaxis_zero", Expect::Refused, 0, 0, "ZNAXIS1 is not an axis length"},
    {"fz_znaxis_taller", Expect::Refused, 0, 0, "holds 64 rows, not one for each tile"},
    {"fz_znaxis_many", Expect::Refused, 0, 0, "ZNAXIS is not a number of axes"},
    {"fz_zbitpix_odd", Expect::Refused, 0, 0, "ZBITPIX is not a sample type"},
    {"fz_zcmptype_unknown", Expect::Refused, 0, 0, "ZCMPTYPE names no compression CFITSIO decodes"},
    // A tile wider than the image is cut at its edge, as CFITSIO reads it.
    {"fz_ztile_wider", Expect::Image, 256, 64, "", "fz_rice_1"},
    // Tiles placed past what the file holds.
    {"fz_heap_cut", Expect::Refused, 0, 0, "lies outside the data the file holds"},
    {"fz_tile_outside_heap", Expect::Refused, 0, 0, "tile 10 lies outside the data the file holds"},
    // A few kilobytes of GZIP stream that unpack to megabytes: CFITSIO grows its buffer for minutes.
    {"fz_gzip_1_unpacks_too_far", Expect::Refused, 0, 0, "tile 1 unpacks to more bytes than its pixels"},
    // Damaged tiles: the Rice decoder would read past them; the others may decode into nonsense.
    {"fz_rice_1_flipped_end", Expect::Refused, 0, 0, "is damaged"},
    {"fz_rice_1_ones_middle", Expect::Refused, 0, 0, "is damaged"},
    {"fz_gzip_1_flipped_end", Expect::ImageOrRefused, 256, 64},
    {"fz_gzip_1_ones_middle", Expect::ImageOrRefused, 256, 64},
    {"fz_gzip_2_flipped_end", Expect::ImageOrRefused, 256, 64},
    {"fz_gzip_2_ones_middle", Expect::ImageOrRefused, 256, 64},
    {"fz_hcompress_1_flipped_end", Expect::ImageOrRefused, 256, 64},
    {"fz_hcompress_1_ones_middle", Expect::ImageOrRefused, 256, 64},
    {"fz_plio_1_flipped_end", Expect::ImageOrRefused, 256, 64},
    {"fz_plio_1_ones_middle", Expect::ImageOrRefused, 256, 64},

    // ---- issue 47: what header checks alone did not reach, made by make_hostile() ----
    // Valid files that loaded wrong: a signed 16-bit image (negative pixels) of each algorithm gives
    // what its uncompressed copy gives (negatives to 0), not a first tile and an earlier frame's rest.
    {"fz_rice_1_signed", Expect::Image, 64, 64, "", "signed_uncompressed"},
    {"fz_gzip_1_signed", Expect::Image, 64, 64, "", "signed_uncompressed"},
    {"fz_gzip_2_signed", Expect::Image, 64, 64, "", "signed_uncompressed"},
    {"fz_hcompress_1_signed", Expect::Image, 64, 64, "", "signed_uncompressed"},
    {"fz_plio_1_signed", Expect::Image, 64, 64},
    // Quantised floating-point images of each dither method, and GZIP's unquantised floats.
    {"fz_float_rice_1_no_dither", Expect::Image, 48, 32, "", "", 1},
    {"fz_float_rice_1_dither_1", Expect::Image, 48, 32, "", "", 1},
    {"fz_float_rice_1_dither_2", Expect::Image, 48, 32, "", "", 1},
    {"fz_float_hcompress_1_no_dither", Expect::Image, 48, 32, "", "", 1},
    {"fz_float_hcompress_1_dither_1", Expect::Image, 48, 32, "", "", 1},
    {"fz_float_hcompress_1_dither_2", Expect::Image, 48, 32, "", "", 1},
    {"fz_float_gzip_2_no_dither", Expect::Image, 48, 32, "", "", 1},
    {"fz_float_gzip_2_dither_1", Expect::Image, 48, 32, "", "", 1},
    {"fz_float_gzip_2_dither_2", Expect::Image, 48, 32, "", "", 1},
    {"fz_float_gzip_1_lossless", Expect::Image, 48, 32},
    // HCOMPRESS tiles whose own header gives other sizes than the tile's (SIGSEGV, a 4 MB write past
    // CFITSIO's buffer), and one cut to 26 bytes (read past).
    {"fz_hcompress_1_header_ny_65536", Expect::Refused, 0, 0, "tile 1 gives sizes other than its tile's"},
    {"fz_hcompress_1_header_nx_ny_16384", Expect::Refused, 0, 0, "tile 1 gives sizes other than its tile's"},
    {"fz_hcompress_1_header_nx_0", Expect::Refused, 0, 0, "tile 1 gives sizes other than its tile's"},
    {"fz_hcompress_1_header_nx_minus_1", Expect::Refused, 0, 0, "tile 1 gives sizes other than its tile's"},
    {"fz_hcompress_1_tile_cut_26", Expect::Refused, 0, 0, "the compressed image is damaged: tile 1 is"},
    {"fz_hcompress_1_zval1_text", Expect::Refused, 0, 0, "HCOMPRESS scale (ZVAL1 'abc') is not a number"},
    // Rice: block size 0 (SIGFPE when CFITSIO moves to the HDU), ZBITPIX -32 over 16-bit data (read
    // past a buffer), bytes a pixel that are not the sample's, the algorithm in lower case (an empty
    // 0 x 0 image before).
    {"fz_rice_1_blocksize_0", Expect::Refused, 0, 0, "Rice block size (ZVAL1 0) is not from 1 to 1024"},
    {"fz_rice_1_zbitpix_float", Expect::Refused, 0, 0, "floating-point samples are not quantised"},
    {"fz_rice_1_bytepix_4", Expect::Refused, 0, 0, "Rice bytes a pixel (ZVAL2 4) are not the 2"},
    {"fz_rice_1_zcmptype_lower", Expect::Refused, 0, 0,
     "ZCMPTYPE names no compression CFITSIO decodes ('rice_1'"},
    // Cards as CFITSIO finds them: a repeat in lower case (SIGFPE), a card without blanks before '='.
    {"fz_rice_1_ztile1_lower_repeat", Expect::Refused, 0, 0, "ZTILE1 card appears more than once"},
    {"fz_rice_1_ztile1_short_form", Expect::Refused, 0, 0, "ZTILE1 is 0, not a tile size"},
    // Every other card the decoder uses.
    {"fz_rice_1_zblank_text", Expect::Refused, 0, 0, "ZBLANK 'x' is not a 32-bit whole number"},
    {"fz_rice_1_zscale_text", Expect::Refused, 0, 0, "ZSCALE 'x' is not a number"},
    {"fz_rice_1_zquantiz_unknown", Expect::Refused, 0, 0, "ZQUANTIZ names no quantisation"},
    {"fz_rice_1_zpcount_huge", Expect::Refused, 0, 0, "ZPCOUNT 2147483647 is not 0"},
    {"fz_rice_1_column_words", Expect::Refused, 0, 0,
     "COMPRESSED_DATA column ('1PI(300)') is not one of bytes"},
    // ZDITHER0 outside 1 ... 10000 (SIGSEGV; 0 and -1 read before CFITSIO's table of random numbers).
    {"fz_float_zdither0_max", Expect::Refused, 0, 0, "ZDITHER0 2147483647 is not from 1 to 10000"},
    {"fz_float_zdither0_min", Expect::Refused, 0, 0, "ZDITHER0 -2147483648 is not from 1 to 10000"},
    {"fz_float_zdither0_minus_10000", Expect::Refused, 0, 0, "ZDITHER0 -10000 is not from 1 to 10000"},
    {"fz_float_zdither0_0", Expect::Refused, 0, 0, "ZDITHER0 0 is not from 1 to 10000"},
    {"fz_float_zdither0_minus_1", Expect::Refused, 0, 0, "ZDITHER0 -1 is not from 1 to 10000"},
    {"fz_float_zdither0_10001", Expect::Refused, 0, 0, "ZDITHER0 10001 is not from 1 to 10000"},
    // PLIO: a tile cut to one word (read past), damaged length words (pixels left unwritten).
    {"fz_plio_1_tile_cut_1", Expect::Refused, 0, 0, "tile 1 is shorter than its header"},
    {"fz_plio_1_length_zero", Expect::Refused, 0, 0, "tile 1 has a length word outside its words"},
    {"fz_plio_1_length_past", Expect::Refused, 0, 0, "tile 1 has a length word outside its words"},
    // Files of kilobytes that claim huge images (1 to 4 GB and a minute before the refusal, before).
    {"fz_claims_16384_square", Expect::Refused, 0, 0, "it claims an image of more than"},
    {"fz_claims_row_2e31", Expect::Refused, 0, 0, "it claims an image of more than"},
    {"fz_gzip_1_claims_16384_square", Expect::Refused, 0, 0, "it claims an image of more than"},
};

namespace {
// Sets this process's peak resident size back to what is resident now (false where the kernel
// does not allow it). A program started from this process inherits its peak at exec, so the
// decoder's measured peak would otherwise be whatever an earlier test of this process reached.
bool setPeakBackToResident() {
    std::FILE *refs = std::fopen("/proc/self/clear_refs", "w");
    const bool setBack = refs && std::fputs("5", refs) >= 0;
    return refs && std::fclose(refs) == 0 && setBack;
}
} // namespace

class CompressedFile : public testing::TestWithParam<CompressedCase> {};

TEST_P(CompressedFile, GivesAstropysPixelsOrARefusalInWords) {
    const CompressedCase &c = GetParam();
    const QString path = fixture(QString::fromStdString(c.name) + ".fits");
    // The file's image (read from its first extension) and the extension named by its number take
    // the same checks: the move to the HDU and the pixel read.
    for (const QString &asked : {path, path + "[1]"}) {
        SCOPED_TRACE(asked.toStdString());
        LogCapture log;
        // Only this load's decoder counts: a file read without the program must not be judged by
        // the cost an earlier test's decode left on this thread.
        FitsDecoderProcess::takeLastCost();
        // The decoder program starts with this process's resident size as its peak: what earlier
        // tests of this process freed into the sanitizer's quarantine must not count as its own.
        purgeSanitizerAllocator();
        setPeakBackToResident();
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const auto image = FITSImage::initWithPath(asked);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const QStringList lines = log.lines();
        // Within a bound of memory and time, here and in the decoder program: these are files of
        // kilobytes, so neither process may grow by more than the image sizes the checks allow (the
        // program's own size with the sanitizers' shadow memory is the most of it), and the
        // program's processor time stays within the limit it runs under (it is killed past it).
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 128 * 1024) << "kilobytes grown by the test process";
        const FitsDecoderProcess::Cost cost = FitsDecoderProcess::takeLastCost();
        if (cost.ran) {
            EXPECT_LT(cost.peakKilobytes, (kSanitizerBuild ? 512 : 128) * 1024) << "decoder's peak kilobytes";
            EXPECT_LE(cost.cpuSeconds, kSanitizerBuild ? 8.0 : 2.0) << "decoder's processor seconds";
        }
        // Refused: no image, or, when the file's image was asked for, its empty primary HDU alone
        // (the list of HDUs stops at the refused extension).
        const bool refused = !image || (asked == path && !image->hasPlanes() && image->hduCount() == 1);
        if (c.outcome == Expect::Refused || (c.outcome == Expect::ImageOrRefused && refused)) {
            EXPECT_TRUE(refused);
            const QString said = lines.join(u'\n');
            EXPECT_TRUE(said.contains(QLatin1String(c.refusal))) << said.toStdString();
            continue;
        }
        ASSERT_TRUE(image) << lines.join(u'\n').toStdString();
        EXPECT_EQ(image->pixelsWide(), c.width);
        if (c.height == 0) {
            EXPECT_FALSE(image->hasPlanes());
            continue;
        }
        EXPECT_EQ(image->pixelsHigh(), c.height);
        if (c.outcome == Expect::Image) {
            const std::vector<uint16_t> got = planeOf(image->gray(), *image);
            const std::vector<uint16_t> want =
                readRaw(QString::fromLatin1(*c.expected ? c.expected : c.name.c_str()) + ".expected.u16");
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_LE(std::abs(int(got[i]) - int(want[i])), c.tolerance) << "sample " << i;
            // The image's own header, none of the table's compression cards.
            EXPECT_TRUE(image->headerCard("NAXIS1"));
            EXPECT_FALSE(image->headerCard("ZIMAGE"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CompressedFile, testing::ValuesIn(kCases), CaseName());

// The one-axis image has no planes to compare; its samples are read as astropy reads them.
TEST(CompressedFileSamples, OneAxisImageReadsAstropysSamples) {
    FitsFile file;
    ASSERT_TRUE(file.openDisk(fixture("astropy_compressed_float_bzero.fits")));
    ASSERT_TRUE(file.moveToHdu(2)) << file.error().message.toStdString();
    const std::optional<FitsFile::ImageParams> params = file.imageParams();
    ASSERT_TRUE(params);
    ASSERT_EQ(params->naxis, 1);
    std::vector<uint16_t> samples(size_t(params->axes[0]));
    const int64_t first[3] = {1, 1, 1};
    ASSERT_TRUE(file.readPixelsUShort(first, int64_t(samples.size()), samples.data(), true))
        << file.error().message.toStdString();
    EXPECT_EQ(samples, readRaw("astropy_compressed_float_bzero.expected.u16"));
}

// No read shows memory it did not write: planes come from FITSPlanePool with whatever the last frame
// left in them. A plane of the frame's size filled with a pattern is handed to the pool first; the
// signed Rice image (whose first tile alone CFITSIO's unsigned read wrote) then gives its
// uncompressed copy's pixels, every one of them.
TEST(CompressedFilePlanes, ASignedImageWritesEveryPixelOfAPooledPlane) {
    FITSPlanePool::clear();
    const int64_t n = 64 * 64;
    for (int i = 0; i < 2; ++i) {
        uint16_t *stale = FITSPlanePool::take(n);
        ASSERT_TRUE(stale);
        std::fill(stale, stale + n, uint16_t(0xBEEF));
        FITSPlanePool::give(stale, n);
    }
    const auto image = FITSImage::initWithPath(fixture("fz_rice_1_signed.fits"));
    ASSERT_TRUE(image && image->gray());
    const std::vector<uint16_t> got = planeOf(image->gray(), *image);
    EXPECT_EQ(got, readRaw("signed_uncompressed.expected.u16"));
    EXPECT_EQ(std::count(got.begin(), got.end(), uint16_t(0xBEEF)), 0);
    // The uncompressed copy reads the same, through the reader that stays in this process.
    const auto copy = FITSImage::initWithPath(fixture("signed_uncompressed.fits"));
    ASSERT_TRUE(copy && copy->gray());
    EXPECT_EQ(planeOf(copy->gray(), *copy), got);
}

// A fuzz find: a ZPCOUNT of 2^31-1, which CFITSIO copied into the image's own header and, closing the
// scratch file that header is made in, grew that file to 8 GB.
TEST(CompressedFileFinds, AZpcountOfGigabytesIsRefusedBeforeTheHeaderIsMade) {
    LogCapture log;
    const auto image = FITSImage::initWithPath(
        QStringLiteral(QB_SOURCE_DIR "/tests/image/fuzz-finds/zpcount-grows-the-header-scratch-file.fits"));
    EXPECT_TRUE(!image || !image->hasPlanes());
    EXPECT_TRUE(log.lines().join(u'\n').contains("ZPCOUNT 2147483647 is not 0"))
        << log.lines().join(u'\n').toStdString();
}

namespace {
// The process's peak resident size (VmHWM) in kilobytes, or -1 when it cannot be read.
long peakKilobytes() {
    std::FILE *file = std::fopen("/proc/self/status", "r");
    if (!file)
        return -1;
    char line[256];
    long kilobytes = -1;
    while (std::fgets(line, sizeof line, file))
        if (std::sscanf(line, "VmHWM: %ld kB", &kilobytes) == 1)
            break;
    std::fclose(file);
    return kilobytes;
}
} // namespace

// The image's own header is made in a scratch file in memory, which CFITSIO grows, when it is
// closed, to hold the whole data unit the header declares: the header of an 8192 x 8192 image
// took 134 MB, written as zeros, before its pixels were decoded anywhere.
TEST(CompressedFileHeader, IsMadeWithoutMemoryForTheImage) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = dir.filePath(QStringLiteral("zeros.fits.fz")).toLocal8Bit();
    constexpr long kSide = 8192;
    {
        // Written row by row (tiles of one row), so making the file holds no image in memory either.
        fitsfile *file = nullptr;
        int status = 0;
        long axes[2] = {kSide, kSide};
        std::vector<uint16_t> row(size_t(kSide), 0);
        fits_create_diskfile(&file, path.constData(), &status);
        fits_create_img(file, USHORT_IMG, 0, nullptr, &status);
        fits_set_compression_type(file, RICE_1, &status);
        fits_create_img(file, USHORT_IMG, 2, axes, &status);
        for (long y = 1; y <= kSide && !status; ++y) {
            long first[2] = {1, y};
            fits_write_pix(file, TUSHORT, first, kSide, row.data(), &status);
        }
        fits_close_file(file, &status);
        ASSERT_EQ(status, 0);
    }
    // The sanitizer keeps the blocks CFITSIO freed while writing (hundreds of megabytes) resident in
    // its quarantine; given back, they are neither counted here nor left in this process's peak,
    // which the decoder program inherits when it is started and the later tests bound.
    purgeSanitizerAllocator();
    // The peak set back to what is resident now; a kernel that does not allow it leaves no measure.
    if (!setPeakBackToResident())
        GTEST_SKIP() << "the peak resident size cannot be set back here";
    const long before = peakKilobytes();
    ASSERT_GT(before, 0);
    FitsFile file;
    ASSERT_TRUE(file.openDisk(QString::fromLocal8Bit(path)));
    ASSERT_TRUE(file.moveToHdu(2));
    const std::optional<QStringList> header = file.compressedImageHeader();
    ASSERT_TRUE(header);
    EXPECT_TRUE(std::any_of(header->begin(), header->end(), [](const QString &card) {
        return card.startsWith(QLatin1String("NAXIS1  =                 8192"));
    })) << header->join(u'\n').toStdString();
    // The image's samples would be 128 MB.
    EXPECT_LT(peakKilobytes() - before, 32 * 1024) << "kilobytes grown making the header";
}

// A decoder that dies, or never ends, is a refusal in words and the program goes on; what it wrote
// before it stopped is never shown. Stand-in decoders (shell scripts) take the program's place.
class StandInDecoder : public testing::Test {
protected:
    void use(const QString &body) {
        script = QDir(QDir::tempPath()).filePath(QStringLiteral("stand-in-decoder-%1").arg(++count));
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(("#!/bin/sh\n" + body + "\n").toUtf8());
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("QB_FITS_DECODER", script.toLocal8Bit());
    }
    void TearDown() override {
        qunsetenv("QB_FITS_DECODER");
        qunsetenv("QB_FITS_DECODER_STALL_SECONDS");
        QFile::remove(script);
    }
    QString refusalFor(const char *name) {
        LogCapture log;
        const auto image = FITSImage::initWithPath(fixture(name));
        EXPECT_FALSE(image);
        return log.lines().join(u'\n');
    }
    QString script;
    int count = 0;
};

TEST_F(StandInDecoder, OneThatCrashesAfterWritingSomePixelsIsARefusalInWords) {
    // Half the pixels written (descriptor 3 is the shared memory), then a segmentation fault.
    use(QStringLiteral("head -c 8192 /dev/urandom >&3; kill -SEGV $$"));
    const QString said = refusalFor("fz_rice_1.fits");
    EXPECT_TRUE(said.contains("the compressed image is damaged: its decoder stopped (segmentation fault)"))
        << said.toStdString();
}

TEST_F(StandInDecoder, OneThatDividesByZeroOrAbortsIsARefusalInWords) {
    use(QStringLiteral("kill -FPE $$"));
    EXPECT_TRUE(refusalFor("fz_gzip_1.fits").contains("its decoder stopped (arithmetic fault)"));
    use(QStringLiteral("kill -ABRT $$"));
    EXPECT_TRUE(refusalFor("fz_gzip_1.fits").contains("its decoder stopped (aborted)"));
    use(QStringLiteral("exit 7"));
    EXPECT_TRUE(refusalFor("fz_gzip_1.fits").contains("its decoder stopped (exit status 7)"));
}

TEST_F(StandInDecoder, OneThatNeverEndsIsKilledAtItsTime) {
    use(QStringLiteral("exec sleep 600"));
    qputenv("QB_FITS_DECODER_STALL_SECONDS", "0.5");
    const QString said = refusalFor("fz_plio_1.fits");
    EXPECT_TRUE(said.contains("its decoder made no progress for 0.5 s and was stopped"))
        << said.toStdString();
}

TEST_F(StandInDecoder, AMissingProgramIsARefusalInWords) {
    qputenv("QB_FITS_DECODER", "/nonexistent/qb-fits-decoder");
    const QString said = refusalFor("fz_rice_1.fits");
    EXPECT_TRUE(said.contains("the decoder program /nonexistent/qb-fits-decoder was not found"))
        << said.toStdString();
}

// The program itself is held to its limits: a decoder asked for more memory than its limit allows
// fails in words, and the limits follow the image's size.
TEST(DecoderLimits, FollowTheImageSize) {
    FitsDecoderProcess::Request small;
    small.width = 1280;
    small.height = 1024;
    FitsDecoderProcess::Request large = small;
    large.width = 8192;
    large.height = 8192;
    EXPECT_LT(FitsDecoderProcess::memoryLimitBytes(small), int64_t(256) << 20);
    EXPECT_GT(FitsDecoderProcess::memoryLimitBytes(large), FitsDecoderProcess::memoryLimitBytes(small));
    EXPECT_LE(FitsDecoderProcess::cpuLimitSeconds(small), FitsDecoderProcess::cpuLimitSeconds(large));
    EXPECT_FALSE(FitsDecoderProcess::programPath().isEmpty()) << "the program is found in the build tree";
}

} // namespace
