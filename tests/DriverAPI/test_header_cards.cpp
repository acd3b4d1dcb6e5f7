// The standard FITS header cards a camera writes into every frame.

#include "RecordingDelegate.h"
#include "TestCamera.h"
#include "image/FITSImage.h"

#include <gtest/gtest.h>

#include <QTimeZone>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

std::shared_ptr<FITSImage> grayImage(int width, int height) {
    auto *plane = static_cast<uint16_t *>(std::calloc(size_t(width) * size_t(height), sizeof(uint16_t)));
    return FITSImage::initWithPixelsWidthHeightGray(width, height, plane);
}

class HeaderCards : public testing::Test {
protected:
    // A connected camera: connect gives the date formatter its pattern.
    std::shared_ptr<TestCamera> connectedCamera(const QString &name) {
        auto camera = std::make_shared<TestCamera>(name);
        camera->connect(&panel);
        return camera;
    }
    // The INSTRUME card written for a camera of this name.
    QString instrumeCard(const QString &name) {
        auto camera = connectedCamera(name);
        auto image = grayImage(8, 8);
        camera->addHeadersDuration(*image, 1.0);
        return image->headerCard("INSTRUME").value_or(QString());
    }

    RecordingDelegate panel;
};

// A camera binned 2x1 at -20 °C, a 5 s frame completed at 23:30 on a computer two hours ahead
// of UTC. Expected texts written out by hand (Python's % formatting for the padded numbers).
TEST_F(HeaderCards, StandardSetForACooledBinnedCamera) {
    auto camera = connectedCamera("Test Camera");
    camera->pixel = {6.45, 4.3};
    camera->sensorTemperature = -20.0;
    camera->lastBinning = {2, 1};
    auto image = grayImage(64, 48);
    image->setHeader({"FILTER  = 'Red'", "OBSERVER= 'me'"}); // replaced, not kept

    const QDateTime completed(QDate(2024, 5, 1), QTime(23, 30, 0), QTimeZone(2 * 3600));
    camera->addHeadersDuration(*image, 5.0, completed);

    const QStringList expected = {
        "SIMPLE  =                    T / file does conform to FITS standard",
        "BITPIX  =                   16 / number of bits per data pixel",
        "NAXIS   =                    2 / number of data axes",
        "NAXIS1  =                     64 / length of data axis 1",
        "NAXIS2  =                     48 / length of data axis 2",
        "EXTEND  =                    T / FITS dataset may contain extensions",
        "COMMENT   FITS (Flexible Image Transport System) format is defined in 'Astronomy",
        "COMMENT   and Astrophysics', volume 376, page 359; bibcode: 2001A&A...376..359H",
        "PROGRAM = 'Quillbarrow 1.0 (https://www.quillbarrow.org)'",
        "BZERO   =                32768 / offset data range to that of unsigned short",
        "BSCALE  =                    1 / default scaling factor",
        "EXPOSURE=                 5.000 / Exposure time [s]",
        "EXPTIME =                 5.000 / Exposure time [s]",
        "XPIXSZ  =                 6.450 / X pixel size microns",
        "YPIXSZ  =                 4.300 / Y pixel size microns",
        "CCD-TEMP=                -20.0 / CCD temp in C",
        "BIN_MODE=                     2 / Camera binning mode",
        "XBINNING=                     2 / Camera binning mode",
        "YBINNING=                     1 / Camera binning mode",
        "INSTRUME= 'Test Camera'   / instrument name",
        "DATE    = '2024-05-01T21:30:00' / UTC date that FITS file was created",
        "DATE-OBS= '2024-05-01T21:29:55' / YYYY-MM-DDThh:mm:ss observation start, UT",
    };
    EXPECT_EQ(image->header(), expected);

    // The image's own header queries read the values back from column 11.
    EXPECT_DOUBLE_EQ(image->exposure(), 5.0);
    EXPECT_DOUBLE_EQ(image->pixelWidth(), 6.45);
    EXPECT_DOUBLE_EQ(image->pixelHeight(), 4.3);
    EXPECT_DOUBLE_EQ(image->horiznotalBinning(), 2.0);
    EXPECT_DOUBLE_EQ(image->verticalBinning(), 1.0);

    // A second call leaves one set, with the second call's values.
    camera->addHeadersDuration(*image, 0.001, completed);
    EXPECT_EQ(image->header().size(), expected.size());
    EXPECT_EQ(image->headerCard("EXPTIME").value_or(""),
              "EXPTIME =                 0.001 / Exposure time [s]");
}

TEST_F(HeaderCards, NoTemperatureNoCCDTempCard) {
    auto camera = connectedCamera("Test Camera");
    auto image = grayImage(8, 8);
    camera->addHeadersDuration(*image, 1.0);
    const QStringList cards = image->header();
    ASSERT_EQ(cards.size(), 21);
    EXPECT_TRUE(cards[14].startsWith("YPIXSZ  = "));
    EXPECT_TRUE(cards[15].startsWith("BIN_MODE= "));
    EXPECT_FALSE(image->headerCard("CCD-TEMP").has_value());
}

// Names come from outside (INDI servers, USB descriptors): quotes are doubled, characters a
// FITS header cannot hold are replaced, and a long name is cut so the card fits 80 columns,
// never inside a doubled quote; the comment is left out when it no longer fits.
TEST_F(HeaderCards, InstrumentNameIsEscapedAndCut) {
    const QString x66(66, 'x'), x67(67, 'x'), a68(68, 'A');
    const struct {
        QString name;
        QString card;
    } cases[] = {
        {"O'Brien's \"cam\"", "INSTRUME= 'O''Brien''s \"cam\"'   / instrument name"},
        {"Cam\u00e9ra\tZ", "INSTRUME= 'Cam?ra?Z'   / instrument name"},
        {QString(100, 'A'), "INSTRUME= '" + a68 + "'"},
        {x67 + "'yyy", "INSTRUME= '" + x67 + "'"},
        {x66 + "'yyy", "INSTRUME= '" + x66 + "'''"},
        {QString(50, 'B'), "INSTRUME= '" + QString(50, 'B') + "'"},
        {QString(48, 'C'), "INSTRUME= '" + QString(48, 'C') + "'   / instrument name"},
    };
    for (const auto &c : cases) {
        const QString card = instrumeCard(c.name);
        EXPECT_EQ(card, c.card) << c.name.toStdString();
        EXPECT_LE(card.size(), 80);
    }
}

// The date cards are in UTC whatever the computer's time zone; DATE is the completion time and
// DATE-OBS the start of the exposure.
struct ZoneCase {
    const char *label;
    const char *zone;
    QDate localDate;
    QTime localTime;
    double duration;
    const char *date;
    const char *dateObs;
};

void PrintTo(const ZoneCase &zc, std::ostream *os) {
    *os << zc.label;
}

class HeaderDates : public testing::TestWithParam<ZoneCase> {
protected:
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        _savedZone = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", GetParam().zone, 1);
        tzset();
    }
    void TearDown() override {
        if (_savedZone)
            setenv("TZ", _savedZone->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> _savedZone;
};

TEST_P(HeaderDates, CompletionAndStartInUTC) {
    const ZoneCase &zc = GetParam();
    RecordingDelegate panel;
    auto camera = std::make_shared<TestCamera>("Cam");
    camera->connect(&panel);
    auto image = grayImage(8, 8);

    const QDateTime completed(zc.localDate, zc.localTime); // the computer's local time
    camera->addHeadersDuration(*image, zc.duration, completed);

    EXPECT_EQ(image->headerCard("DATE    ").value_or(""),
              QString("DATE    = '%1' / UTC date that FITS file was created").arg(zc.date));
    EXPECT_EQ(image->headerCard("DATE-OBS").value_or(""),
              QString("DATE-OBS= '%1' / YYYY-MM-DDThh:mm:ss observation start, UT").arg(zc.dateObs));
}

// The operation cameras call takes the current time: it lies between the times read around the
// call, in UTC even on a computer west of Greenwich.
TEST_P(HeaderDates, CurrentTimeInUTC) {
    RecordingDelegate panel;
    auto camera = std::make_shared<TestCamera>("Cam");
    camera->connect(&panel);
    auto image = grayImage(8, 8);

    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1000);
    camera->addHeadersDuration(*image, 0.0);
    const QDateTime after = QDateTime::currentDateTimeUtc();

    const QString card = image->headerCard("DATE    ").value_or("");
    QDateTime written = QDateTime::fromString(card.mid(11, 19), "yyyy-MM-ddTHH:mm:ss");
    written.setTimeZone(QTimeZone::utc());
    ASSERT_TRUE(written.isValid()) << card.toStdString();
    EXPECT_LE(before, written);
    EXPECT_LE(written, after);
}

INSTANTIATE_TEST_SUITE_P(Zones, HeaderDates,
                         testing::Values(
                             // New York in summer (UTC-4): a late frame is written on the next UTC day.
                             ZoneCase{"NewYorkSummer", "America/New_York", QDate(2024, 5, 1),
                                      QTime(23, 30, 0), 300, "2024-05-02T03:30:00", "2024-05-02T03:25:00"},
                             // New York in winter (UTC-5), an exposure that started before the UTC hour.
                             ZoneCase{"NewYorkWinter", "America/New_York", QDate(2024, 1, 15),
                                      QTime(20, 0, 10), 20, "2024-01-16T01:00:10", "2024-01-16T00:59:50"},
                             // An exposure that started on the previous day.
                             ZoneCase{"UTCPreviousDay", "UTC", QDate(2024, 5, 1), QTime(0, 0, 30), 60,
                                      "2024-05-01T00:00:30", "2024-04-30T23:59:30"},
                             // A fraction of a second: the start is 11:59:59.9, written to the second.
                             ZoneCase{"UTCFraction", "UTC", QDate(2024, 5, 1), QTime(12, 0, 0, 400), 0.5,
                                      "2024-05-01T12:00:00", "2024-05-01T11:59:59"}),
                         [](const testing::TestParamInfo<ZoneCase> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
