// Reading FITS files: every sample type against the samples numpy computed, HDU selection, the
// header queries, and damaged files.

#include "ImageTestSupport.h"
#include "QBTestSupport.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <fitsio.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

// One row per fixture: `name` picks both the `.fits` file and its `.expected.u16` reference, and
// `planes` says how many 35-sample planes that reference holds back to back.
struct ReadCase {
    const char *name;
    int planes;   // 1 gray, 3 colour
    double depth; // BITPIX, or 3 x BITPIX for a cube
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter
// in failure output, so a failing case shows its fixture name instead of raw bytes.
void PrintTo(const ReadCase &c, std::ostream *out) {
    *out << c.name;
}

class FitsReadTest : public testing::TestWithParam<ReadCase> {};

// Every fixture is 7 by 5 pixels, so each plane holds 35 samples and the reference file has 35 or
// 105 of them.
TEST_P(FitsReadTest, SamplesMatchTheReference) {
    const ReadCase c = GetParam();
    const auto image = FITSImage::initWithPath(fixture(QString::fromLatin1(c.name) + ".fits"));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 7);
    EXPECT_EQ(image->height(), 5);
    // For cubes the depth is three times BITPIX, keeping the sign: `cube_u16` gives 3 x 16 = 48
    // and `cube_f32` gives 3 x -32 = -96.
    EXPECT_EQ(image->depth(), c.depth);
    const std::vector<uint16_t> expected = readRaw(QString::fromLatin1(c.name) + ".expected.u16");
    // Stops on a reference of the wrong size before the sample comparison below can report a long
    // list of mismatches.
    ASSERT_EQ(expected.size(), size_t(35 * c.planes));
    if (c.planes == 1) {
        // A gray image has no red plane, and a colour image has no gray plane (checked in the
        // other branch), so exactly one layout is present.
        EXPECT_FALSE(image->red());
        EXPECT_EQ(planeOf(image->gray(), *image), expected);
    } else {
        EXPECT_FALSE(image->gray());
        // The planes are joined in red, green, blue order so that one vector can be compared with
        // the reference, which stores them one after another.
        std::vector<uint16_t> all = planeOf(image->red(), *image);
        for (const uint16_t *plane : {image->green(), image->blue()}) {
            const auto more = planeOf(plane, *image);
            all.insert(all.end(), more.begin(), more.end());
        }
        EXPECT_EQ(all, expected);
    }
    // Every constructor that makes planes computes the statistics.
    EXPECT_FALSE(image->histogramImage().isNull());
}

// The cases cover unsigned 8-bit, 16-bit with BZERO, signed 32-bit, floats with NaN, a constant
// float plane, 16-bit and float cubes, the primary HDU of a multi-HDU file and a file with many
// header cards.
INSTANTIATE_TEST_SUITE_P(SampleTypes, FitsReadTest,
                         testing::Values(ReadCase{"u8", 1, 8}, ReadCase{"u16_bzero", 1, 16},
                                         ReadCase{"i32", 1, 32}, ReadCase{"f32_nan", 1, -32},
                                         ReadCase{"f64_nan", 1, -64}, ReadCase{"f32_const", 1, -32},
                                         ReadCase{"cube_u16", 3, 48}, ReadCase{"cube_f32", 3, -96},
                                         ReadCase{"multi", 1, 16}, ReadCase{"cards", 1, 16}),
                         CaseName());

// Non-16-bit samples are stretched so the smallest value becomes 0 and the largest becomes 65535.
TEST(FitsRead, StretchedSamplesSpanTheFullRange) {
    // 32-bit: the first pixel is the smallest; NaN and infinity take no part and read as 0.
    const auto i32 = FITSImage::initWithPath(fixture("i32.fits"));
    ASSERT_TRUE(i32);
    EXPECT_EQ(i32->gray()[0], 0);
    EXPECT_EQ(i32->gray()[34], 65535);
    const auto f32 = FITSImage::initWithPath(fixture("f32_nan.fits"));
    ASSERT_TRUE(f32);
    // In a 7-wide plane, index 1 * 7 + 2 is row 1, column 2.
    EXPECT_EQ(f32->gray()[1 * 7 + 2], 0); // NaN
    EXPECT_EQ(f32->gray()[3 * 7 + 4], 0); // infinity
    EXPECT_EQ(*std::max_element(f32->gray(), f32->gray() + 35), 65535);
}

// `hduTypes()` lists one type per HDU in file order, so this file has four HDUs.
TEST(FitsRead, HduSuffixSelectsOneHdu) {
    const auto primary = FITSImage::initWithPath(fixture("multi.fits"));
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->hduTypes(), (std::vector<int32_t>{0, 0, 2, 1}));

    // A "[n]" suffix opens that HDU alone. The list then has one entry, and `path()` keeps the
    // suffix as it was given.
    const auto second = FITSImage::initWithPath(fixture("multi.fits") + "[1]");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->hduTypes(), (std::vector<int32_t>{0}));
    EXPECT_EQ(second->path(), fixture("multi.fits") + "[1]");
    EXPECT_EQ(planeOf(second->gray(), *second), readRaw("multi_1.expected.u16"));

    // A table HDU holds no image; a missing HDU cannot be opened.
    const auto table = FITSImage::initWithPath(fixture("multi.fits") + "[2]");
    // Opening a table HDU may either fail or give an image. The only requirement is that it never
    // yields planes.
    if (table) {
        EXPECT_FALSE(table->hasPlanes());
    }
    EXPECT_FALSE(FITSImage::initWithPath(fixture("multi.fits") + "[9]"));
}

// The fixture name ends in "[1]!", which could be read as an HDU selector. Here it must be read as
// a file name.
TEST(FitsRead, NamesWithExtendedSyntaxCharactersAreFileNames) {
    // "(", "[", "]" and "!" are part of the name: the file is opened as it is named.
    const auto image = FITSImage::initWithPath(fixture("odd(name)[1]!.fits"));
    ASSERT_TRUE(image);
    EXPECT_EQ(planeOf(image->gray(), *image), readRaw("odd(name)[1]!.expected.u16"));
}

// A tile-compressed frame (fpack's ".fits.fz", as INDI servers send them) keeps an empty primary HDU
// and the image with its header in the first extension. The file is written by CFITSIO's own
// compressor from a hand-made frame.
TEST(FitsRead, TileCompressedFrameIsReadFromItsFirstExtensionAndSavesAsValidFITS) {
    // Writing happens in an inner block so the file is closed before the reader opens it. The
    // final status check also covers every CFITSIO call before it, because each call leaves a
    // nonzero status in place.
    QTemporaryDir dir;
    const QString packed = dir.filePath("frame.fits.fz");
    std::vector<uint16_t> samples(7 * 5);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(1000 * i + 7);
    {
        fitsfile *f = nullptr;
        int status = 0;
        long axes[2] = {7, 5};
        char object[] = "M42";
        fits_create_file(&f, QFile::encodeName(packed).constData(), &status);
        fits_set_compression_type(f, RICE_1, &status);
        fits_create_img(f, USHORT_IMG, 2, axes, &status);
        fits_write_key(f, TSTRING, "OBJECT", object, "target", &status);
        fits_write_img(f, TUSHORT, 1, LONGLONG(samples.size()), samples.data(), &status);
        fits_close_file(f, &status);
        ASSERT_EQ(status, 0);
    }
    const auto image = FITSImage::initWithPath(packed);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelsWide(), 7);
    EXPECT_EQ(image->pixelsHigh(), 5);
    EXPECT_EQ(planeOf(image->gray(), *image), samples);
    const std::optional<QString> object = image->headerCard("OBJECT");
    ASSERT_TRUE(object);
    // The card text keeps FITS padding after the value, so only the prefix is compared.
    EXPECT_TRUE(object->startsWith("OBJECT  = 'M42 ")) << object->toStdString();
    EXPECT_FALSE(image->headerCard("ZIMAGE")) << "the compressed table's own cards are not the frame's";
    // Only the extension holding the frame is counted.
    EXPECT_EQ(image->hduCount(), 1);

    const QString saved = dir.filePath("saved.fits");
    // After a save with replacement, fitsverify must report nothing, and reading the file back
    // must give the same samples.
    ASSERT_TRUE(image->saveToReplace(saved, true).ok());
    EXPECT_EQ(fitsverifyProblems(saved), QString());
    const auto again = FITSImage::initWithPath(saved);
    ASSERT_TRUE(again);
    EXPECT_EQ(planeOf(again->gray(), *again), samples);
}

TEST(FitsRead, HeaderCardsAndQueries) {
    const auto image = FITSImage::initWithPath(fixture("cards.fits"));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bayerOffsetX(), 1);
    EXPECT_EQ(image->bayerOffsetY(), 0);
    EXPECT_TRUE(image->header().first().startsWith("SIMPLE  =")); // cards in file order
    EXPECT_FALSE(image->header().first().endsWith(' '));
    EXPECT_DOUBLE_EQ(image->exposure(), 12.5);
    // The binning checked below must be exactly 2.
    EXPECT_DOUBLE_EQ(image->pixelWidth(), 5.4); // XPIXSZ 0.0 falls back to PIXSIZE1
    EXPECT_DOUBLE_EQ(image->pixelHeight(), 3.8);
    EXPECT_DOUBLE_EQ(image->horiznotalBinning(), 2);
    // The expected value is 7.6 * 1000 / 200 = 38.
    EXPECT_DOUBLE_EQ(image->criticalFocusZone(), 7.6 * 1000.0 / 200.0);
    EXPECT_DOUBLE_EQ(image->headerValue("NOSUCHKEY"), 0);
}

// Parsing stops at "/" even without a space before it ("+2.5e2/mm" gives 250). A quoted string
// gives 0, and a card with no "=" gives 0. With the aperture at 0, the critical focus zone is also
// 0.
TEST(FitsRead, HeaderValueParsing) {
    auto image = FITSImage::init();
    image->setHeader({"EXPOSURE=                1.500 / Exposure time [s]", "XPIXSZ  = 'abc'",
                      "FOCALLEN=  +2.5e2/mm", "APERTURE"});
    EXPECT_DOUBLE_EQ(image->exposure(), 1.5);
    EXPECT_DOUBLE_EQ(image->pixelWidth(), 0);
    EXPECT_DOUBLE_EQ(image->focalLength(), 250);
    EXPECT_DOUBLE_EQ(image->aperture(), 0);
    EXPECT_DOUBLE_EQ(image->criticalFocusZone(), 0);
    // A plain prefix test: "EXP" finds the EXPOSURE card.
    EXPECT_DOUBLE_EQ(image->headerValue("EXP"), 1.5);
}

// A file with a single axis opens, but it produces no planes, so neither a histogram nor a
// rendered image can be made.
TEST(FitsRead, OddAxesGiveAnImageWithoutPlanes) {
    const auto image = FITSImage::initWithPath(fixture("naxis1.fits"));
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->hasPlanes());
    EXPECT_TRUE(image->histogramImage().isNull());
    EXPECT_TRUE(image->image().isNull());
}

TEST(FitsRead, DamagedFilesGiveNoImage) {
    QTemporaryDir dir;
    QFile garbage(dir.filePath("garbage.fits"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write("SIMPLE  = nonsense");
    garbage.close();
    // The empty path is included: it must also give no image rather than fail in another way.
    for (const QString &path : {fixture("truncated.fits"), fixture("huge_naxis.fits"),
                                dir.filePath("garbage.fits"), dir.filePath("missing.fits"), QString()}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_FALSE(FITSImage::initWithPath(path));
    }
}

// Found by fuzzing: CFITSIO 4.2 aborts the whole process when it parses a table header with an
// overlong unquoted column value, and listing the HDUs of a file parses every header. Such a header
// ends the HDU list (the image before it is kept) or, as the primary header or the HDU asked for,
// gives no image; plain and gzip files alike, never an abort.
TEST(FitsRead, MalformedTableHeaderNeverAbortsTheReader) {
    // Builds the files in memory: a 2 x 2 16-bit primary image padded to one 2880-byte block, a
    // valid one-row binary table, and the malformed table header.
    QTemporaryDir dir;
    const QByteArray image =
        fitsHeader({"SIMPLE  =                    T", "BITPIX  =                   16",
                    "NAXIS   =                    2", "NAXIS1  =                    2",
                    "NAXIS2  =                    2", "EXTEND  =                    T"}) +
        QByteArray("\0\1\0\2\0\3\0\4", 8).leftJustified(2880, '\0');
    const QByteArray goodTable =
        fitsHeader({"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                    "NAXIS   =                    2", "NAXIS1  =                    4",
                    "NAXIS2  =                    1", "PCOUNT  =                    0",
                    "GCOUNT  =                    1", "TFIELDS =                    1",
                    "TTYPE1  = 'A       '", "TFORM1  = 'J       '"}) +
        QByteArray(2880, '\0');
    const QByteArray bad = overlongColumnTableHdu();

    struct Case {
        const char *name;
        QByteArray bytes;
        bool gzip;
        const char *suffix;
        // When the optional is empty, the open is expected to fail.
        std::optional<std::vector<int32_t>> hduTypes; // none: no image
    };
    const std::vector<int32_t> imageOnly{FITSImage::ImageHdu};
    const std::vector<int32_t> imageAndTable{FITSImage::ImageHdu, FITSImage::BinaryTableHdu};
    const Case cases[] = {
        {"image_bad", image + bad, false, "", imageOnly},
        {"image_table_bad", image + goodTable + bad, false, "", imageAndTable},
        {"image_table_bad_gz", image + goodTable + bad, true, "", imageAndTable},
        {"image_table_bad_hdu2", image + goodTable + bad, false, "[2]", std::nullopt},
        {"bad_primary", bad, false, "", std::nullopt},
        {"bad_primary_gz", bad, true, "", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString path = dir.filePath(QString::fromLatin1(c.name) + ".fits");
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(c.bytes);
        out.close();
        // `gzip -f` replaces the file with a ".gz" copy, so the path must gain the suffix before
        // it is read.
        if (c.gzip) {
            ASSERT_EQ(runTool(QStringLiteral("gzip"), {QStringLiteral("-f"), path}).exitCode, 0);
            path += QStringLiteral(".gz");
        }
        const auto read = FITSImage::initWithPath(path + QLatin1String(c.suffix));
        // An image must come back exactly when the case lists HDU types.
        ASSERT_EQ(bool(read), c.hduTypes.has_value());
        if (!read)
            continue;
        EXPECT_EQ(read->hduTypes(), *c.hduTypes);
        EXPECT_EQ(planeOf(read->gray(), *read), (std::vector<uint16_t>{1, 2, 3, 4}));
    }
}

TEST(FitsRead, BitmapConstructors) {
    // 8-bit channels become value x 256; 16-bit channels are kept.
    QImage rgb(3, 2, QImage::Format_RGB888);
    rgb.fill(QColor(10, 20, 30));
    rgb.setPixelColor(2, 1, QColor(255, 0, 1));
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(rgb.save(&buffer, "PNG"));
    }
    const auto image = FITSImage::initWithData(png);
    ASSERT_TRUE(image && image->hasColour());
    EXPECT_EQ(image->red()[0], 10 * 256);
    EXPECT_EQ(image->blue()[0], 30 * 256);
    EXPECT_EQ(image->red()[5], 255 * 256);
    EXPECT_EQ(image->blue()[5], 256);

    // A 64-bit bitmap carries 16-bit channels, which must come through without the x 256 scaling.
    QImage deep(2, 1, QImage::Format_RGBX64);
    deep.setPixelColor(0, 0, QColor::fromRgba64(1234, 40000, 65535));
    QTemporaryDir dir;
    const QString path = dir.filePath("deep.png");
    ASSERT_TRUE(deep.save(path, "PNG"));
    const auto fromFile = FITSImage::initWithURL(QUrl::fromLocalFile(path));
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->red()[0], 1234);
    EXPECT_EQ(fromFile->green()[0], 40000);

    // Data that cannot be decoded still gives an image, with width 0. A file that does not exist
    // gives none.
    const auto undecodable = FITSImage::initWithData(QByteArray("not an image"));
    ASSERT_TRUE(undecodable);
    EXPECT_EQ(undecodable->width(), 0);
    EXPECT_FALSE(FITSImage::initWithURL(QUrl::fromLocalFile(dir.filePath("none.png"))));
}

// Three planes of 30000 each: the average stays 30000, while the sum of 90000 is clamped to 65535.
TEST(FitsRead, StackingSumsOrAverages) {
    const std::vector<uint16_t> pixels(12, 30000);
    std::vector<std::shared_ptr<FITSImage>> images{grayImage(4, 3, pixels), grayImage(4, 3, pixels),
                                                   grayImage(4, 3, pixels)};
    const auto mean = FITSImage::initWithImagesAverage(images, true);
    const auto sum = FITSImage::initWithImagesAverage(images, false);
    ASSERT_TRUE(mean && sum);
    EXPECT_EQ(mean->gray()[11], 30000);
    EXPECT_EQ(sum->gray()[0], 65535);
    // An image of another size is left out rather than read past its end.
    images.push_back(grayImage(2, 2, std::vector<uint16_t>(4, 1)));
    // The 2 x 2 image of ones is skipped, so the average is still 30000 rather than pulled down.
    EXPECT_EQ(FITSImage::initWithImagesAverage(images, true)->gray()[0], 30000);
}

// A negative width gives an image without planes. Its mask type and Bayer offset stay at -1, and
// the red factor stays at 1.0.
TEST(FitsRead, PixelConstructorsRefuseBadSizes) {
    const auto image = FITSImage::initWithPixelsWidthHeightGray(-3, 4, mallocPlane({1, 2}));
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->hasPlanes());
    EXPECT_EQ(image->maskType(), -1);
    EXPECT_EQ(image->bayerOffsetX(), -1);
    EXPECT_EQ(image->bayerRed(), 1.0);
}

} // namespace
