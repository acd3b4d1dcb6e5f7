// Tile-compressed images (fpack's ".fits.fz", as INDI servers send them), read from their first
// extension: astropy's own test files and one file of each algorithm give astropy's pixels; damaged
// compression cards, heaps and tiles give a refusal in words, never a crash inside CFITSIO. The
// files and the pixels astropy decompresses are made by tools/fixtures/make_fits_fixtures.py.

#include "ImageTestSupport.h"
#include "QBLogCapture.h"
#include "QBTestSupport.h"
#include "image/FitsFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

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
    {"fz_zbitpix_odd", Expect::Refused, 0, 0, "ZBITPIX is not a FITS sample type"},
    {"fz_zcmptype_unknown", Expect::Refused, 0, 0, "ZCMPTYPE names no known compression"},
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
};

class CompressedFile : public testing::TestWithParam<CompressedCase> {};

TEST_P(CompressedFile, GivesAstropysPixelsOrARefusalInWords) {
    const CompressedCase &c = GetParam();
    const QString path = fixture(QString::fromStdString(c.name) + ".fits");
    // The file's image (read from its first extension) and the extension named by its number take
    // the same checks: the move to the HDU and the pixel read.
    for (const QString &asked : {path, path + "[1]"}) {
        SCOPED_TRACE(asked.toStdString());
        LogCapture log;
        const auto image = FITSImage::initWithPath(asked);
        const QStringList lines = log.lines();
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

} // namespace
