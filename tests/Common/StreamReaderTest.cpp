// The line reader.
#include "Common/StreamReader.h"

#include "QBTestSupport.h"

#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {
// A descriptor reading `bytes` from a temporary file.
int openWith(const QByteArray &bytes) {
    QTemporaryFile file;
    file.setAutoRemove(true);
    EXPECT_TRUE(file.open());
    file.write(bytes);
    // Flushing before the second open makes the written bytes visible through the new descriptor.
    file.flush();
    const int fd = ::open(file.fileName().toLocal8Bit().constData(), O_RDONLY);
    // EXPECT rather than ASSERT, because ASSERT can only return from a void function; a failed
    // open hands -1 to the caller.
    EXPECT_GE(fd, 0);
    return fd; // the open descriptor outlives the removed file
}

// Keeps the final empty result in the list, so each table row ends with std::nullopt.
std::vector<std::optional<QString>> readAll(const QByteArray &bytes) {
    StreamReader reader(openWith(bytes));
    std::vector<std::optional<QString>> lines;
    for (;;) {
        auto line = reader.nextLine();
        lines.push_back(line);
        if (!line)
            break;
    }
    EXPECT_FALSE(reader.nextLine().has_value()); // stays at the end
    return lines;
}

using Lines = std::vector<std::optional<QString>>;

struct ReaderCase {
    const char *name;
    QByteArray bytes;
    Lines lines; // ends with none
};
void PrintTo(const ReaderCase &c, std::ostream *os) {
    *os << c.name;
}

// 251 characters with a two-byte é in the middle.
const QString longLine = QString(150, u'x') + QStringLiteral("é") + QString(100, u'y');

// A final line feed adds no empty line, a lone line feed is one empty line, and the carriage
// return of a CRLF pair stays in the text. In utf8_split_across_chunks the two bytes of é sit at
// byte offsets 63 and 64.
const ReaderCase readerCases[] = {
    {"two_lines", "a\nb", {QStringLiteral("a"), QStringLiteral("b"), std::nullopt}},
    {"final_line_feed", "a\nb\n", {QStringLiteral("a"), QStringLiteral("b"), std::nullopt}},
    {"empty_line_between", "a\n\nb", {QStringLiteral("a"), QString(), QStringLiteral("b"), std::nullopt}},
    {"empty_file", "", {std::nullopt}},
    {"only_line_feed", "\n", {QString(), std::nullopt}},
    {"carriage_return_stays", "a\r\nb\r\n", {QStringLiteral("a\r"), QStringLiteral("b\r"), std::nullopt}},
    {"long_line", (longLine + QStringLiteral("\nz")).toUtf8(), {longLine, QStringLiteral("z"), std::nullopt}},
    // An undecodable line is read leniently, and the lines after it are not lost.
    {"undecodable_line",
     QByteArray("ok\nbad \xff\xfe here\nafter\n"),
     {QStringLiteral("ok"), QStringLiteral("bad \uFFFD\uFFFD here"), QStringLiteral("after"), std::nullopt}},
    {"undecodable_last_line",
     QByteArray("x\n\xc3"),
     {QStringLiteral("x"), QStringLiteral("\uFFFD"), std::nullopt}},
    {"utf8_split_across_chunks",
     (QString(63, u'a') + QStringLiteral("é\n")).toUtf8(),
     {QString(63, u'a') + QStringLiteral("é"), std::nullopt}},
};

class StreamReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(StreamReaderTest, ReadsTheLines) {
    const ReaderCase &c = GetParam();
    EXPECT_EQ(readAll(c.bytes), c.lines);
}

// The last argument names each instance.
INSTANTIATE_TEST_SUITE_P(Table, StreamReaderTest, ::testing::ValuesIn(readerCases), CaseName());

// The reader must hold the partial tw from the first write and join it with the rest; closing the
// write end gives the end of input after two.
TEST(StreamReader, ReadsFromAPipeAsItFills) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    StreamReader reader(fds[0]);
    ASSERT_EQ(::write(fds[1], "one\ntw", 6), 6);
    ASSERT_EQ(::write(fds[1], "o\n", 2), 2);
    ::close(fds[1]);
    EXPECT_EQ(reader.nextLine(), QStringLiteral("one"));
    EXPECT_EQ(reader.nextLine(), QStringLiteral("two"));
    EXPECT_EQ(reader.nextLine(), std::nullopt);
    EXPECT_TRUE(reader.atEof());
}

// close() closes the descriptor itself, so fcntl on that number afterwards fails with -1.
TEST(StreamReader, CloseClosesTheDescriptor) {
    const int fd = openWith("a\n");
    StreamReader reader(fd);
    reader.close();
    EXPECT_EQ(reader.fileHandle(), -1);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    reader.close(); // a second close does nothing
}

TEST(StreamReaderDeathTest, ReadingAfterCloseStops) {
    // The threadsafe style re-runs the test binary for the death statement instead of only
    // forking, which GoogleTest advises when threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            StreamReader reader(openWith("a\n"));
            reader.close();
            reader.nextLine();
        },
        "Attempt to read from closed file");
}
} // namespace
