// The two-slot frame buffer between a working thread and its readers.

#include "FrameBuf.h"
#include "ZwoTime.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace {

// Each test gets its own 16-byte buffer with its copy thread already started, at a time scale of
// 0.02 that TearDown puts back to 1.0 for the tests that follow.
class ZwoFrameBufTest : public ::testing::Test {
protected:
    void SetUp() override {
        zwo::setTimeScale(0.02);
        buf.StartInstBufThr();
    }
    void TearDown() override { zwo::setTimeScale(1.0); }

    // Hands `frame` over and waits until the copy thread is done with it.
    bool hand(const std::vector<unsigned char> &frame) {
        // The result says whether the buffer took the frame, and it is returned only after the
        // release wait, so even a refused frame has been let go before the test reuses or compares
        // it.
        bool accepted = buf.InsertBuf(frame.data(), static_cast<int>(frame.size()));
        EXPECT_TRUE(buf.WaitReleased(frame.data(), 100000)); // 2 s of real time at most
        return accepted;
    }

    CFrameBuf buf{16};
    // Each frame is filled with its own byte, 1, 2 or 3, so one read shows which frame came out.
    std::vector<unsigned char> a = std::vector<unsigned char>(16, 1), b = std::vector<unsigned char>(16, 2),
                               c = std::vector<unsigned char>(16, 3);
};

} // namespace

TEST_F(ZwoFrameBufTest, KeepsTheTwoOldestFramesAndRefusesTheThird) {
    EXPECT_TRUE(hand(a));
    EXPECT_TRUE(hand(b));
    // With both slots held by a and b, c is refused rather than replacing an older frame.
    EXPECT_FALSE(hand(c));
    std::vector<unsigned char> out(16);
    ASSERT_TRUE(buf.ReadBuf(out.data(), 16, 0));
    EXPECT_EQ(out, a);
    ASSERT_TRUE(buf.ReadBuf(out.data(), 16, 0));
    EXPECT_EQ(out, b);
    EXPECT_FALSE(buf.ReadBuf(out.data(), 16, 0)) << "empty: no wait";
}

TEST_F(ZwoFrameBufTest, ReadsOnlyTheLengthAsked) {
    hand(a);
    std::vector<unsigned char> out(16, 9);
    ASSERT_TRUE(buf.ReadBuf(out.data(), 4, 0));
    // Only bytes 0 to 3 are copied, and byte 4 keeps its fill of 9.
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(out[4], 9);
}

TEST_F(ZwoFrameBufTest, ResetForgetsWaitingFrames) {
    hand(a);
    buf.ResetBuf();
    std::vector<unsigned char> out(16);
    EXPECT_FALSE(buf.ReadBuf(out.data(), 16, 100));
}

TEST_F(ZwoFrameBufTest, EndlessReadWaitsForAFrameOrAStop) {
    std::vector<unsigned char> out(16);
    // A wait of -1 has no end, so the reader is still blocked when checked after 30 ms.
    auto reader = std::async(std::launch::async, [&] { return buf.ReadBuf(out.data(), 16, -1); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    hand(b);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(reader.get());
    EXPECT_EQ(out, b);

    auto stopped = std::async(std::launch::async, [&] { return buf.ReadBuf(out.data(), 16, -1); });
    buf.StopReaders();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
    // Once readers are allowed again a read works as before, and with nothing queued a wait of 0
    // returns false at once.
    buf.AllowReaders();
    EXPECT_FALSE(buf.ReadBuf(out.data(), 16, 0));
}

TEST_F(ZwoFrameBufTest, HeadWordCheckLeavesTheFrame) {
    std::vector<unsigned char> head = {0x11, 0xAA, 0x00, 0xBB, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    hand(head);
    // The bytes at offset 0, 0x11 0xAA 0x00 0xBB, match 0xBB00AA11, so the word is read low byte
    // first.
    EXPECT_TRUE(buf.IsBuffHeadCorrect(static_cast<int>(0xBB00AA11), 0));
    EXPECT_FALSE(buf.IsBuffHeadCorrect(0x12345678, 0));
    std::vector<unsigned char> out(16);
    EXPECT_TRUE(buf.ReadBuf(out.data(), 16, 0));
    EXPECT_EQ(out, head);
}
