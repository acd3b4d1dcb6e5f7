// Writing whole texts to a descriptor (QKOutputStream.h).
#include "Common/QKOutputStream.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
// Reads everything from `fd` until the end.
QByteArray drain(int fd) {
    QByteArray all;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            all.append(buffer, n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    return all;
}

QString largeText() {
    QString text;
    for (int i = 0; text.size() < 4 * 1024 * 1024; ++i)
        text += QStringLiteral("<oneNumber name='N%1'>%2 é</oneNumber>\n").arg(i).arg(i * 0.5);
    return text;
}

// Far more than a pipe holds (64 KiB): the write is only complete if it loops over partial writes.
TEST(OutputStream, WritesALargeTextWholeToAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const QString text = largeText();
    QByteArray received;
    std::thread reader([&] { received = drain(fds[0]); });
    const QKWriteResult result = QKOutputStream(fds[1]).write(text);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.written, text.toUtf8().size());
    EXPECT_EQ(received, text.toUtf8());
}

TEST(OutputStream, WritesALargeTextWholeToANonBlockingSocket) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    const QByteArray bytes = largeText().toUtf8();
    QByteArray received;
    std::thread reader([&] { received = drain(fds[1]); });
    const QKWriteResult result = QKOutputStream(fds[0]).write(bytes);
    ::shutdown(fds[0], SHUT_WR);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(received, bytes);
}

TEST(OutputStream, EmptyTextWritesNothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const QKWriteResult result = QKOutputStream(fds[1]).write(QString());
    ::close(fds[1]);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.written, 0);
    EXPECT_EQ(drain(fds[0]), QByteArray());
    ::close(fds[0]);
}

// A peer that has gone away: the write fails with EPIPE and the process lives on (SIGPIPE keeps
// its default action, which would end the process, so this passes only if no SIGPIPE is delivered).
TEST(OutputStream, BrokenPipeFailsWithoutSignal) {
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), std::signal(SIGPIPE, SIG_DFL));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const QKWriteResult pipeResult = QKOutputStream(fds[1]).write(QStringLiteral("hello"));
    ::close(fds[1]);
    EXPECT_EQ(pipeResult.error, EPIPE);

    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    const QKWriteResult socketResult = QKOutputStream(fds[0]).write(QStringLiteral("hello"));
    ::close(fds[0]);
    EXPECT_EQ(socketResult.error, EPIPE);

    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)); // nothing left pending either
}

TEST(OutputStream, BadDescriptorReportsTheError) {
    const QKWriteResult result = QKOutputStream(-1).write(QStringLiteral("x"));
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error, EBADF);
}
} // namespace
