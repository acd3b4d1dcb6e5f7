// The byte stream: connecting (name resolution, refusal, time-out, port range), closing from another
// thread while a reader waits, writing to a peer that has gone, timed reads, and serial lines on a
// pseudo-terminal.

#include "INDITestSupport.h"
#include "QBTestSupport.h"

#include "Common/QKUserDefaults.h"
#include "INDIDriver/QKStream.h"

#include <QDir>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
std::mutex streamLogMutex;
QStringList streamLog;
void recordStreamLog(QtMsgType, const QMessageLogContext &, const QString &message) {
    std::lock_guard lock(streamLogMutex);
    streamLog << message;
}

int openDescriptors() {
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}
} // namespace

TEST(QKStream, FailedConnectsReturnNoStreamAndLeaveNoDescriptor) {
    qputenv("RES_OPTIONS", "timeout:1 attempts:1"); // a resolver without network answers soon
    const int before = openDescriptors();
    EXPECT_EQ(QKStream::openHost(QStringLiteral("no-such-host.invalid"), 7624), nullptr);
    FakeServer server;
    const int port = server.port();
    { FakeServer other; } // a port that was just free again
    EXPECT_EQ(QKStream::openHost(QStringLiteral("127.0.0.1"), 1), nullptr);
    EXPECT_EQ(openDescriptors(), before + 1) << "only the fake server's listening socket";
    // Ports are taken modulo 65536.
    auto stream = QKStream::openHost(QStringLiteral("127.0.0.1"), port + 65536);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(waitUntil([&] { return server.accepted() == 1; }));
    stream->close();
}

TEST(QKStream, ConnectGivesUpAfterItsTimeOut) {
    // The give-up is the subject, and the listener never answers: its bound can be short.
    TimeScale scale(0.05);
    LimitScale quick(0.05);
    // A listener that never accepts, its backlog filled: further connects get no answer.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener, 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    std::vector<std::unique_ptr<QKStream>> fillers;
    for (int i = 0; i < 4; ++i) {
        if (auto s = QKStream::openHost(QStringLiteral("127.0.0.1"), ntohs(address.sin_port), 2.0))
            fillers.push_back(std::move(s));
    }
    QElapsedTimer elapsed;
    elapsed.start();
    const auto stream = QKStream::openHost(QStringLiteral("127.0.0.1"), ntohs(address.sin_port), 20.0);
    EXPECT_EQ(stream, nullptr);
    // It gave up at its own time-out (20 s, 1 s here), not the system's, which
    // retries a connect that gets no answer for over two minutes.
    EXPECT_LT(elapsed.elapsed(), 60000);
    for (auto &s : fillers)
        s->close();
    ::close(listener);
}

TEST(QKStream, CloseWakesABlockedReaderAndLaterWritesFailQuietly) {
    FakeServer server;
    std::shared_ptr<QKStream> stream = QKStream::openHost(QStringLiteral("127.0.0.1"), server.port());
    ASSERT_NE(stream, nullptr);
    std::atomic<bool> woke{false};
    std::thread reader([&] {
        char c;
        while (::read(stream->handle(), &c, 1) > 0) {
        }
        woke = true;
    });
    stream->close();
    EXPECT_TRUE(waitUntil([&] { return woke.load(); }));
    reader.join();
    EXPECT_TRUE(stream->isClosed());
    EXPECT_FALSE(stream->write(QStringLiteral("<x/>")));
    char c;
    EXPECT_EQ(::read(stream->handle(), &c, 1), 0) << "the number now reads as the end of data";
}

TEST(QKStream, CloseDuringALongWriteEndsItWithoutTouchingTheNumberAgain) {
    // A writer stuck in the middle of a large text to a client that stopped reading, the connection
    // closed from another thread: the write ends, and nothing is sent to (nor logged about) the
    // number, which no longer names the socket.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto stream = std::make_unique<QKStream>(pair[0]);
    {
        std::lock_guard lock(streamLogMutex);
        streamLog.clear();
    }
    const QtMessageHandler previous = qInstallMessageHandler(recordStreamLog);
    std::atomic<int> written{-1};
    std::thread writer([&] { written = stream->write(QByteArray(8 << 20, 'x')) ? 1 : 0; });
    // The peer reads a little, then nothing more: the writer is left inside its write.
    QByteArray got(1 << 16, Qt::Uninitialized);
    qsizetype total = 0;
    while (total < 1 << 16) {
        const ssize_t n = ::read(pair[1], got.data(), size_t(got.size()));
        ASSERT_GT(n, 0);
        total += n;
    }
    stream->close();
    EXPECT_TRUE(waitUntil([&] { return written.load() >= 0; }));
    writer.join();
    qInstallMessageHandler(previous);
    EXPECT_EQ(written.load(), 0);
    std::lock_guard lock(streamLogMutex);
    EXPECT_TRUE(streamLog.filter(QStringLiteral("write() failed")).isEmpty())
        << qPrintable(streamLog.join(u'\n'));
    stream.reset();
    ::close(pair[1]);
}

TEST(QKStream, WritingToAPeerThatHasGoneFailsWithoutEndingTheProcess) {
    auto server = std::make_unique<FakeServer>();
    auto stream = QKStream::openHost(QStringLiteral("127.0.0.1"), server->port());
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(waitUntil([&] { return server->accepted() == 1; }));
    server.reset();
    bool failed = false;
    const QByteArray chunk(1 << 16, 'x');
    for (int i = 0; i < 200 && !failed; ++i)
        failed = !stream->write(chunk);
    EXPECT_TRUE(failed);
    stream->close();
}

TEST(QKStream, TimedAndCountedReads) {
    // The waits that run out are for bytes the peer never sends: their bound can be short.
    TimeScale scale(0.05);
    LimitScale quick(0.05);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    QKStream stream(fds[0]);
    EXPECT_FALSE(stream.read(0));
    EXPECT_FALSE(stream.read(0, 1));
    ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
    EXPECT_EQ(stream.read(4), QByteArray("abcd"));
    EXPECT_TRUE(stream.wait(1));
    // Two bytes are there, four are asked for: the wait runs out and the partial data is dropped.
    EXPECT_EQ(stream.read(4, 1), QByteArray());
    EXPECT_FALSE(stream.waitu(1000));
    EXPECT_TRUE(stream.write(QString()));
    ::close(fds[1]);
    EXPECT_FALSE(stream.read(1));
    stream.close();
}

TEST(QKStream, SerialTimeoutComesFromTheSettings) {
    TemporarySettings settings;
    EXPECT_EQ(QKStream().serialTimeout(), 5);
    standardDefaults().setIntegerForKey(0, QStringLiteral("serialTimeout"));
    EXPECT_EQ(QKStream().serialTimeout(), 5);
    standardDefaults().setIntegerForKey(12, QStringLiteral("serialTimeout"));
    EXPECT_EQ(QKStream().serialTimeout(), 12);
    EXPECT_EQ(QKStream().handle(), 0);
}

TEST(QKStream, OpensASerialLineRawAndExchangesBytes) {
    EXPECT_EQ(QKStream::openTTY(QStringLiteral("/dev/no-such-tty")), nullptr);
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    auto stream = QKStream::openTTY(QString::fromLocal8Bit(name));
    ASSERT_NE(stream, nullptr);
    stream->writeByte(0x1A5);
    char c = 0;
    ASSERT_EQ(::read(master, &c, 1), 1);
    EXPECT_EQ(static_cast<unsigned char>(c), 0xA5);
    ASSERT_EQ(::write(master, "\x01\x02", 2), 2);
    EXPECT_EQ(stream->read(2, 5), QByteArray("\x01\x02", 2));
    stream->close();
    ::close(slave);
    ::close(master);
}
