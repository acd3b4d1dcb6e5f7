// The header check before CFITSIO: CFITSIO 4.2 aborts the process on some malformed headers (and
// parses whatever its buffer holds when a header cannot be read whole), so such headers must be
// refused with a "malformed ... header" error, as the primary header, as an extension and in gzip
// files, before CFITSIO ever parses them.

#include "ImageTestSupport.h"
#include "QBTestSupport.h"
#include "image/FITSTable.h"
#include "image/FitsFile.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QByteArray kPrimaryCards[] = {"SIMPLE  =                    T", "BITPIX  =                    8",
                                    "NAXIS   =                    0", "EXTEND  =                    T"};

// A one-column binary table whose header holds `extraCards` after its own cards.
QByteArray tableHdu(const QList<QByteArray> &extraCards) {
    return fitsHeader(QList<QByteArray>{"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                                        "NAXIS   =                    2", "NAXIS1  =                    4",
                                        "NAXIS2  =                    1", "PCOUNT  =                    0",
                                        "GCOUNT  =                    1", "TFIELDS =                    1",
                                        "TTYPE1  = 'FLUX    '", "TFORM1  = 'J       '"} +
                      extraCards) +
           QByteArray(2880, '\0');
}

QByteArray primaryHdu(const QList<QByteArray> &extraCards) {
    return fitsHeader(QList<QByteArray>{"SIMPLE  =                    T", "BITPIX  =                    8",
                                        "NAXIS   =                    0", "EXTEND  =                    T"} +
                      extraCards);
}

// What goes wrong in the header.
struct Fault {
    const char *name;
    QList<QByteArray> cards; // added to an otherwise sound header
    int cutAt;               // > 0: the HDU is cut after this many bytes of its header
};

const Fault kFaults[] = {
    {"control_bytes",
     {"OBJECT  = 'M\x19"
      "31'"},
     0},
    // The quote opened on the first card closes on the second.
    {"value_spanning_cards", {"OBJECT  = '" + QByteArray(69, 'X'), "XXXX' / the value ends here"}, 0},
    {"cut_before_end", {"OBJECT  = 'M31'"}, 300},
};

enum class Place { Primary, Extension };

struct Case {
    std::string name;
    QByteArray bytes;
    Place place;
    bool gzip;
    friend void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Fault &fault : kFaults) {
        for (const Place place : {Place::Primary, Place::Extension}) {
            QByteArray hdu = place == Place::Primary ? primaryHdu(fault.cards) : tableHdu(fault.cards);
            if (fault.cutAt > 0)
                hdu = hdu.left(fault.cutAt);
            const QByteArray bytes = place == Place::Primary ? hdu : primaryHdu({}) + hdu;
            for (const bool gzip : {false, true}) {
                all.push_back({std::string(fault.name) +
                                   (place == Place::Primary ? "_primary" : "_extension") +
                                   (gzip ? "_gzip" : ""),
                               bytes, place, gzip});
            }
        }
    }
    // The header's END card lies in a last block that the file cuts short: CFITSIO would fill the
    // rest of the block from its buffer.
    const QByteArray shortBlock = primaryHdu({}) + tableHdu({}).left(1500);
    all.push_back({"cut_in_last_block_extension", shortBlock, Place::Extension, false});
    all.push_back({"cut_in_last_block_extension_gzip", shortBlock, Place::Extension, true});
    // Found by fuzzing the table reader: control bytes and a value spanning cards in a table header
    // whose last block is cut short; CFITSIO overflowed a buffer parsing it and fortify aborted.
    QFile found(
        QStringLiteral(QB_SOURCE_DIR "/tests/image/fuzz-finds/table-extension-header-control-bytes.fits"));
    if (found.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = found.readAll();
        all.push_back({"fuzz_find_table_header_control_bytes", bytes, Place::Extension, false});
        all.push_back({"fuzz_find_table_header_control_bytes_gzip", bytes, Place::Extension, true});
    }
    return all;
}

class MalformedHeader : public testing::TestWithParam<Case> {};

TEST_P(MalformedHeader, IsRefusedBeforeCfitsioParsesIt) {
    const Case &c = GetParam();
    QTemporaryDir dir;
    QString path = dir.filePath(QString::fromStdString(c.name) + ".fits");
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(c.bytes);
    }
    if (c.gzip) {
        ASSERT_EQ(runTool(QStringLiteral("gzip"), {QStringLiteral("-f"), path}).exitCode, 0);
        path += QStringLiteral(".gz");
    }

    FitsFile file;
    const bool opened = file.openDisk(path);
    ASSERT_EQ(opened, c.place == Place::Extension) << file.error().message.toStdString();
    if (opened) {
        EXPECT_FALSE(file.moveToHdu(2));
    }
    EXPECT_EQ(file.error().status, FitsFile::MalformedHeader);
    const QString expected = c.place == Place::Primary ? QStringLiteral("malformed primary header: ")
                                                       : QStringLiteral("malformed header of extension 1: ");
    EXPECT_TRUE(file.error().message.startsWith(expected)) << file.error().message.toStdString();

    // The readers above FitsFile pass the refusal on: the table names it, the image is not made
    // from a refused primary header and keeps the HDUs before a refused extension.
    const FITSTable table(path + (c.place == Place::Extension ? "[1]" : ""));
    EXPECT_TRUE(table.error().contains(expected)) << table.error().toStdString();
    EXPECT_TRUE(table.header().isEmpty());
    const auto image = FITSImage::initWithPath(path);
    if (c.place == Place::Primary) {
        EXPECT_FALSE(image);
    } else {
        ASSERT_TRUE(image);
        EXPECT_EQ(image->hduTypes(), std::vector<int32_t>{FITSImage::ImageHdu});
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, MalformedHeader, testing::ValuesIn(cases()), CaseName());

// The check must not refuse what CFITSIO reads safely: quoted values with doubled quotes and
// slashes, long commentary cards, unquoted values that fill the whole value field (70 characters),
// and a last HDU whose data the file cuts short.
TEST(HeaderCheck, SoundHeadersStillOpen) {
    QTemporaryDir dir;
    const QByteArray cards = "OBJECT  = 'it''s / not a comment' / comment";
    const QByteArray longInteger = "LONGINT = " + QByteArray(70, '7');
    const QByteArray comment = "COMMENT = '" + QByteArray(69, 'c');
    const QByteArray bytes =
        primaryHdu({cards, longInteger}) + tableHdu({comment, longInteger}).left(2880 + 2);
    const QString path = dir.filePath("sound.fits");
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    FitsFile file;
    ASSERT_TRUE(file.openDisk(path)) << file.error().message.toStdString();
    ASSERT_TRUE(file.moveToHdu(2)) << file.error().message.toStdString();
    // Past the last HDU, CFITSIO reports the end of the file itself.
    EXPECT_FALSE(file.moveToHdu(3));
    EXPECT_NE(file.error().status, FitsFile::MalformedHeader);
}

} // namespace
