// The TCP transport against a camera peer on loopback: connection failures, reads that time out
// or meet a closed peer, writes to a peer that has gone, the purge and a closed socket.

#include "QSITransportRigs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>

namespace {

// Network camera identity used by the loopback tests; where a test sets a port override, that port
// is the one reached.
const CameraID loopbackCamera("net", 0x7F000001);

// Counts the entries of /proc/self/fd, one per open descriptor. The count also includes "." and
// ".." and the listing's own descriptor, which are the same in every call, so only differences
// between counts matter. It returns 0 if the folder cannot be opened.
int openDescriptors() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

class HostIO_TCPTest : public ::testing::Test {
protected:
    // The switch file is written into the home before the test constructs a transport; log() reads
    // that transport's QSIINTERFACELOG.TXT from the same home.
    void SetUp() override { WriteWholeFile(home.File(".LOGTCPTOFILE"), "2\n"); }
    // Resetting the override to 0 keeps one test's port from carrying into the next.
    void TearDown() override { QSIPlatform::SetCameraTcpPortOverride(0); }
    std::string log() const { return ReadWholeFile(home.File("QSIINTERFACELOG.TXT")); }

    TemporaryHome home;
    KitTimeScale scale{0.01};
};

TEST_F(HostIO_TCPTest, AddressZeroFailsWithoutASocket) {
    HostIO_TCP tcp;
    const int before = openDescriptors();
    EXPECT_EQ(tcp.Open(CameraID("net", 0)), 200);
    // The descriptor count is unchanged, so the open made no socket.
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_NE(log().find("TCP:TCP/IP address is zero. Open failed.\n"), std::string::npos);
}

TEST_F(HostIO_TCPTest, RefusedConnectionIsAFailure) {
    QSIPlatform::SetCameraTcpPortOverride(UnusedLoopbackPort());
    HostIO_TCP tcp;
    EXPECT_EQ(tcp.Open(loopbackCamera), 200);
    EXPECT_FALSE(tcp.IsOpen());
    EXPECT_NE(log().find("TCP:TCP/IP: Failed to connect.\n"), std::string::npos);
    // No success line may appear beside the failure line.
    EXPECT_EQ(log().find("connect() is OK"), std::string::npos);
}

TEST_F(HostIO_TCPTest, AddressThatNeverAnswersFailsAfterItsFiveSecondBound) {
    KitLimitScale quick{0.01}; // the give-up is the subject, and the listener never accepts
    SaturatedListener silent;
    QSIPlatform::SetCameraTcpPortOverride(silent.Port());
    HostIO_TCP tcp;
    const double start = LimitClockMs();
    EXPECT_EQ(tcp.Open(loopbackCamera), 200);
    // The elapsed time must reach the full 5000 ms on the limit clock, so the failure came from
    // the give-up and not from anything earlier.
    EXPECT_GE(LimitClockMs() - start, 5000.0);
    EXPECT_NE(log().find("TCP:TCP/IP: Failed to connect after select timeout.\n"), std::string::npos);
}

TEST_F(HostIO_TCPTest, ListingIsAlwaysEmpty) {
    HostIO_TCP tcp;
    std::vector<CameraID> cameras{loopbackCamera};
    // The result is 0 and the vector is emptied, losing even the entry passed in.
    EXPECT_EQ(tcp.ListDevices(cameras), 0);
    EXPECT_TRUE(cameras.empty());
}

TEST_F(HostIO_TCPTest, EachOpenClosesThePreviousSocket) {
    TcpCameraPeer peer;
    QSIPlatform::SetCameraTcpPortOverride(peer.Port());
    HostIO_TCP tcp;
    for (int open = 0; open < 3; ++open)
        ASSERT_EQ(tcp.Open(loopbackCamera), 0);
    // The peer serves one connection at a time: it reaches the third only when the host closed
    // the first two.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
    // Waits up to kHangMs for the peer to count two closes by the host.
    while (peer.HostClosedCount() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(peer.HostClosedCount(), 2);
}

TEST_F(HostIO_TCPTest, ReadThatTimesOutGives1700WithTheBytesSoFar) {
    KitLimitScale quick{0.01}; // the read's give-up is the subject: nothing follows the three bytes
    TcpRig rig;
    ASSERT_EQ(rig.OpenResult, 0);
    rig.SendUnasked({1, 2, 3});
    uint8_t buffer[10] = {};
    int read = 0;
    EXPECT_EQ(rig.Tcp.Read(buffer, 10, read), 1700);
    // The count and the buffer still hold the three bytes that arrived before the time-out.
    EXPECT_EQ(read, 3);
    EXPECT_EQ(buffer[2], 3);
}

TEST_F(HostIO_TCPTest, PeerClosingMidReplyGives1700WithTheBytesSoFar) {
    TcpRig rig;
    CameraAnswer half = CameraAnswer::Reply(0x41, {1, 2, 3, 4});
    // The reply is cut to its first 4 bytes and the peer closes after sending them, so a read of 6
    // cannot complete.
    half.bytes.resize(4);
    half.closeAfter = true;
    rig.Peer.Camera.On(0x41, [half](const std::vector<uint8_t> &) { return half; });
    const uint8_t request[] = {0x41, 0};
    int count = 0;
    ASSERT_EQ(rig.Tcp.Write(request, 2, count), 0);
    uint8_t buffer[6] = {};
    // The closed peer ended the read, not its 15 s time-out (left at real time).
    const double start = LimitClockMs();
    EXPECT_EQ(rig.Tcp.Read(buffer, 6, count), 1700);
    EXPECT_LT(LimitClockMs() - start, 15000.0);
    EXPECT_EQ(count, 4);
}

TEST_F(HostIO_TCPTest, WritingToAPeerThatHasGoneFailsWithoutEndingTheProcess) {
    TcpRig rig;
    ASSERT_EQ(rig.OpenResult, 0);
    ASSERT_TRUE(rig.Peer.WaitForConnection());
    rig.Peer.Disconnect();
    const uint8_t bytes[64] = {};
    int written = 0, result = 0;
    // The first writes may be accepted locally before the peer's close is seen, so up to 10000
    // writes are tried until one fails. A write to a reset socket can raise SIGPIPE, whose default
    // action ends the process; reaching the expectation shows that this did not happen.
    for (int attempt = 0; attempt < 10000 && result == 0; ++attempt)
        result = rig.Tcp.Write(bytes, sizeof bytes, written);
    EXPECT_EQ(result, 1700);
}

TEST_F(HostIO_TCPTest, ClosedSocketFailsEveryOperationWithoutTouchingADescriptor) {
    TcpRig rig;
    ASSERT_EQ(rig.OpenResult, 0);
    EXPECT_EQ(rig.Tcp.Close(), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0); // likely takes the socket's old number
    uint8_t byte = 7;
    int count = 0, other = 5;
    // Each call on the closed transport gives its own code: 1700 for Write and Read, 200 for the
    // queue status and 300 for SetTimeouts. other keeps its 5.
    EXPECT_EQ(rig.Tcp.Write(&byte, 1, count), 1700);
    EXPECT_EQ(rig.Tcp.Read(&byte, 1, count), 1700);
    EXPECT_EQ(rig.Tcp.GetReadWriteQueueStatus(count, other), 200);
    EXPECT_EQ(other, 5);
    EXPECT_EQ(rig.Tcp.SetTimeouts(2000, 2000), 300);
    EXPECT_EQ(rig.Tcp.Close(), 0);
    pollfd wait{pipeEnds[0], POLLIN, 0};
    // A zero-time poll that returns 0 shows the pipe received no bytes through the old socket
    // number.
    EXPECT_EQ(poll(&wait, 1, 0), 0);
    EXPECT_EQ(write(pipeEnds[1], &byte, 1), 1); // both ends still open
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

TEST_F(HostIO_TCPTest, QueueStatusReportsWaitingBytesAndLeavesTheWriteCount) {
    TcpRig rig;
    rig.SendUnasked({1, 2, 3, 4, 5});
    int readCount = 0, writeCount = 42;
    EXPECT_EQ(rig.Tcp.GetReadWriteQueueStatus(readCount, writeCount), 0);
    // The five unrequested bytes make the read count 5; the write count stays at 42.
    EXPECT_EQ(readCount, 5);
    EXPECT_EQ(writeCount, 42);
}

TEST_F(HostIO_TCPTest, PurgeReadsWaitingBytesInPiecesOfAtMost9000) {
    TcpRig rig;
    rig.SendUnasked(std::vector<uint8_t>(20000, 0x5A));
    EXPECT_EQ(rig.Tcp.Purge(), 0);
    int waiting = -1;
    EXPECT_EQ(rig.Tcp.GetReadQueueStatus(waiting), 0);
    EXPECT_EQ(waiting, 0);
    const std::string text = log();
    const std::string readLine = "TCP/IP Read Done. ";
    int total = 0, pieces = 0;
    // Sums the number after each "TCP/IP Read Done. " line. With pieces of at most 9000 bytes,
    // 20000 bytes need at least three, for example 9000 + 9000 + 2000.
    for (size_t at = text.find(readLine); at != std::string::npos; at = text.find(readLine, at + 1)) {
        const int bytes = std::stoi(text.substr(at + readLine.size()));
        EXPECT_LE(bytes, 9000);
        total += bytes;
        ++pieces;
    }
    EXPECT_EQ(total, 20000);
    EXPECT_GE(pieces, 3);
}

TEST_F(HostIO_TCPTest, PurgeAgainstAPeerThatNeverStopsEndsWithinItsBound) {
    KitTimeScale fast(0.001);
    KitLimitScale quick(0.001); // the purge's bound is the subject
    TcpRig rig;
    rig.Peer.Camera.On(0x41, [](const std::vector<uint8_t> &) {
        CameraAnswer flood;
        flood.bytes.assign(32 << 20, 0x5A); // far more than a purge of a few device seconds reads
        return flood;
    });
    const uint8_t request[] = {0x41, 0};
    int count = 0;
    ASSERT_EQ(rig.Tcp.Write(request, 2, count), 0);
    int waiting = 0;
    // Spins until bytes are waiting or the status call fails, so the purge starts once the flood
    // is under way.
    while (rig.Tcp.GetReadQueueStatus(waiting) == 0 && waiting == 0)
        std::this_thread::yield();
    EXPECT_EQ(rig.Tcp.Purge(), 0);
    // The purge returns and logs its end even though the peer is still sending.
    EXPECT_NE(log().find("TCP:TCP/IP Purge Done.\n"), std::string::npos);
}

TEST_F(HostIO_TCPTest, ConstructionReadsTheSwitchAndLogs) {
    HostIO_TCP tcp;
    EXPECT_NE(log().find(" :TCP:TCP/IP Constructor Done.\n"), std::string::npos);
}

} // namespace
