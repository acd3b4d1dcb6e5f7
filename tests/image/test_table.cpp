// FITSTable against tables written by astropy (tools/fixtures/make_table_fixtures.py, run into a
// temporary folder): the cells read back must be what astropy wrote.

#include "ImageTestSupport.h"
#include "image/FITSTable.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <memory>

namespace {

class TableFixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = std::make_unique<QTemporaryDir>();
        QProcess python;
        python.start(
            "/usr/bin/python3",
            {QStringLiteral(QB_SOURCE_DIR "/tools/fixtures/make_table_fixtures.py"), folder->path()});
        ok = python.waitForFinished(60000) && python.exitStatus() == QProcess::NormalExit &&
             python.exitCode() == 0;
        if (!ok) {
            failure = QString::fromLocal8Bit(python.readAllStandardError());
            return;
        }
        QFile json(folder->filePath("expected.json"));
        ok = json.open(QIODevice::ReadOnly);
        expected = QJsonDocument::fromJson(json.readAll()).object();
    }
    static void TearDownTestSuite() { folder.reset(); }
    void SetUp() override { ASSERT_TRUE(ok) << failure.toStdString(); }

    static QString file(const QString &name) { return folder->filePath(name); }

    static inline std::unique_ptr<QTemporaryDir> folder;
    static inline QJsonObject expected;
    static inline bool ok = false;
    static inline QString failure;
};

// A numeric cell in CFITSIO's text form: padded, with "D" as the exponent letter of doubles.
double numberOf(const QString &cell, bool *parsed) {
    QString text = cell.trimmed();
    text.replace(QLatin1Char('D'), QLatin1Char('E'));
    return text.toDouble(parsed);
}

TEST_F(TableFixtures, CellsEqualWhatAstropyWrote) {
    for (const QString &name : expected.keys()) {
        SCOPED_TRACE(name.toStdString());
        const QJsonObject want = expected.value(name).toObject();
        const FITSTable table(file(name) + "[1]");
        EXPECT_TRUE(table.error().isEmpty()) << table.error().toStdString();
        EXPECT_EQ(table.path(), file(name) + "[1]");

        QStringList columns;
        for (const auto &column : want.value("columns").toArray()) {
            columns << column.toString();
        }
        EXPECT_EQ(table.names(), columns);
        EXPECT_EQ(table.columnCount(), columns.size());
        EXPECT_EQ(table.rowCount(), want.value("rows").toInt());
        ASSERT_EQ(table.data().size(), columns.size());

        ASSERT_FALSE(table.header().isEmpty());
        EXPECT_TRUE(table.header().first().startsWith("XTENSION= "));
        for (const QString &card : table.header()) {
            EXPECT_LE(card.size(), 80);
            EXPECT_FALSE(card.endsWith(' ')) << card.toStdString();
        }

        const QJsonObject cells = want.value("cells").toObject();
        for (const QString &column : columns) {
            const QJsonArray values = cells.value(column).toArray();
            const QStringList got = table.data().value(column);
            ASSERT_EQ(got.size(), values.size()) << column.toStdString();
            for (qsizetype row = 0; row < values.size(); ++row) {
                SCOPED_TRACE(testing::Message() << column.toStdString() << " row " << row);
                const QJsonValue value = values.at(row);
                if (value.isNull()) {
                    EXPECT_EQ(got.at(row).trimmed(), "NULL"); // CFITSIO pads it to the display width
                } else if (value.isString()) {
                    EXPECT_EQ(got.at(row), value.toString()); // the 2000-character cells included
                } else {
                    bool parsed = false;
                    const double number = numberOf(got.at(row), &parsed);
                    ASSERT_TRUE(parsed) << got.at(row).toStdString();
                    EXPECT_NEAR(number, value.toDouble(), 1e-12 * std::fabs(value.toDouble()));
                }
            }
        }
    }
}

TEST_F(TableFixtures, WhatCannotBeReadIsAClearErrorAndLeavesTheTableEmpty) {
    struct Case {
        QString path;
        const char *errorPart;
        bool header; // the HDU's cards were still read
    } cases[] = {
        {file("small.fits"), "not a table", true}, // the primary HDU holds an image
        {file("small.fits[0]"), "not a table", true},
        {file("small.fits[4]"), "no HDU 4", false}, // a missing extension
        {file("absent.fits[1]"), "cannot open", false},
        {folder->path(), "cannot open", false}, // a folder
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const FITSTable table(c.path);
        EXPECT_TRUE(table.error().contains(c.errorPart)) << table.error().toStdString();
        EXPECT_EQ(table.path(), c.path);
        EXPECT_EQ(table.header().isEmpty(), !c.header);
        EXPECT_EQ(table.rowCount(), 0);
        EXPECT_EQ(table.columnCount(), 0);
        EXPECT_TRUE(table.names().isEmpty());
        EXPECT_TRUE(table.data().isEmpty());
    }
}

// Damaged copies of a good table: nothing crashes, nothing reads another cell's text, and the
// error says what went wrong.
TEST_F(TableFixtures, DamagedFilesAreRefusedOrReadPartly) {
    QFile source(file("binary.fits"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray good = source.readAll();

    const auto writeCopy = [&](const QString &name, const QByteArray &bytes) {
        QFile out(file(name));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
        return file(name) + "[1]";
    };

    // A header claiming billions of rows is refused instead of read cell by cell.
    QByteArray huge = good;
    const QByteArray rows = "NAXIS2  =                    4";
    const qsizetype at = huge.indexOf(rows);
    ASSERT_GE(at, 0);
    huge.replace(at, rows.size(), "NAXIS2  =          99999999999");
    const FITSTable refused(writeCopy("huge.fits", huge));
    EXPECT_TRUE(refused.error().contains("do not fit")) << refused.error().toStdString();
    EXPECT_TRUE(refused.data().isEmpty());

    // Cut inside the data: the header is read, and whatever is refused is reported.
    const QByteArray cut = good.left(2 * 2880 + 100);
    const FITSTable truncated(writeCopy("cut.fits", cut));
    EXPECT_FALSE(truncated.error().isEmpty());
    EXPECT_FALSE(truncated.header().isEmpty());
}

// Found by fuzzing: CFITSIO 4.2 aborts the process when a column keyword holds an unquoted value
// of 70 characters. Such a header is refused before CFITSIO parses it, wherever it is in the file.
TEST_F(TableFixtures, OverlongUnquotedColumnValueIsRefusedWithoutAbort) {
    const QByteArray primary =
        fitsHeader({"SIMPLE  =                    T", "BITPIX  =                    8",
                    "NAXIS   =                    0", "EXTEND  =                    T"});
    QFile out(file("overlong.fits"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(primary + overlongColumnTableHdu());
    out.close();

    const FITSTable refused(file("overlong.fits") + "[1]");
    EXPECT_TRUE(refused.error().contains("malformed header")) << refused.error().toStdString();
    EXPECT_TRUE(refused.data().isEmpty());

    // As the primary HDU, the header is parsed on open: refused there too.
    QFile alone(file("overlong_primary.fits"));
    ASSERT_TRUE(alone.open(QIODevice::WriteOnly | QIODevice::Truncate));
    alone.write(overlongColumnTableHdu());
    alone.close();
    const FITSTable refusedPrimary(file("overlong_primary.fits"));
    EXPECT_TRUE(refusedPrimary.error().contains("malformed primary header"))
        << refusedPrimary.error().toStdString();
    EXPECT_TRUE(refusedPrimary.header().isEmpty());
}

TEST(Table, EmptyTable) {
    const FITSTable table;
    EXPECT_TRUE(table.path().isEmpty());
    EXPECT_TRUE(table.header().isEmpty());
    EXPECT_EQ(table.rowCount(), 0);
    EXPECT_EQ(table.columnCount(), 0);
    EXPECT_TRUE(table.error().isEmpty());
}

} // namespace
