// Planes of frames that go away are kept for the next frame of the same size, within a bound, and
// a frame of another size never gets a plane of the wrong size.

#include "ImageTestSupport.h"
#include "image/FITSPlanePool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

class PlanePool : public testing::Test {
protected:
    void SetUp() override { FITSPlanePool::clear(); }
    void TearDown() override { FITSPlanePool::clear(); }
};

TEST_F(PlanePool, AFrameOfTheSameSizeGetsThePlanesOfTheFrameBefore) {
    const int32_t w = 64, h = 48;
    uint16_t *first = FITSPlanePool::take(w * h);
    ASSERT_NE(first, nullptr);
    auto image = FITSImage::initWithPixelsWidthHeightGray(w, h, first);
    image->setMaskType(FITSImage::MaskRGGB);
    image->setBayerOffsetX(0);
    image->setBayerOffsetY(0);
    image->debayer();
    ASSERT_TRUE(image->hasColour());
    const std::vector<const uint16_t *> held = {image->gray(), image->red(), image->green(), image->blue()};
    image.reset();
    EXPECT_EQ(FITSPlanePool::keptCount(), 4);

    // The next frame's gray plane and its three colour planes are the four planes let go.
    uint16_t *next = FITSPlanePool::take(w * h);
    std::fill(next, next + w * h, uint16_t(1000));
    auto again = FITSImage::initWithPixelsWidthHeightGray(w, h, next);
    again->setMaskType(FITSImage::MaskRGGB);
    again->setBayerOffsetX(0);
    again->setBayerOffsetY(0);
    again->debayer();
    EXPECT_EQ(FITSPlanePool::keptCount(), 0);
    for (const uint16_t *plane : {again->gray(), again->red(), again->green(), again->blue()})
        EXPECT_NE(std::find(held.begin(), held.end(), plane), held.end());
    // Reused planes are written whole: a flat frame debayers to flat colour planes.
    for (const uint16_t *plane : {again->red(), again->green(), again->blue()})
        EXPECT_EQ(std::count(plane, plane + w * h, uint16_t(1000)), w * h);
}

TEST_F(PlanePool, AnotherSizeLetsGoOfTheKeptPlanesAndGetsItsOwn) {
    uint16_t *small = FITSPlanePool::take(100);
    FITSPlanePool::give(small, 100);
    ASSERT_EQ(FITSPlanePool::keptCount(), 1);
    // A plane of 101 samples must not be the kept plane of 100.
    uint16_t *larger = FITSPlanePool::take(101);
    ASSERT_NE(larger, nullptr);
    EXPECT_EQ(FITSPlanePool::keptCount(), 0);
    larger[100] = 7; // the whole plane is there (the address sanitizer checks)
    FITSPlanePool::give(larger, 101);
    FITSPlanePool::give(FITSPlanePool::take(101), 101);
    EXPECT_EQ(FITSPlanePool::keptCount(), 1);
    // A plane of another size handed back replaces what is kept.
    uint16_t *fifty = FITSPlanePool::take(50);
    EXPECT_EQ(FITSPlanePool::keptCount(), 0);
    FITSPlanePool::give(fifty, 50);
    EXPECT_EQ(FITSPlanePool::keptCount(), 1);
    fifty = FITSPlanePool::take(50);
    fifty[49] = 1;
    std::free(fifty); // a pool plane is an ordinary malloc() block
}

TEST_F(PlanePool, APlaneSomeoneElseAllocatedIsFreedNotKept) {
    // A camera that makes its own planes: its frames going away must not fill the pool.
    for (int i = 0; i < 3; ++i) {
        auto *own = static_cast<uint16_t *>(std::malloc(64 * 48 * 2));
        std::fill(own, own + 64 * 48, uint16_t(7));
        FITSImage::initWithPixelsWidthHeightGray(64, 48, own).reset();
    }
    EXPECT_EQ(FITSPlanePool::keptCount(), 0);
}

TEST_F(PlanePool, KeepsABoundedNumberAndRefusesSizesNoFrameHas) {
    std::vector<uint16_t *> planes;
    for (int i = 0; i < 40; ++i)
        planes.push_back(FITSPlanePool::take(1000));
    for (uint16_t *plane : planes)
        FITSPlanePool::give(plane, 1000);
    // Forty frames let go at once are not forty frames kept (the rest are freed, the leak check
    // of the sanitizer build sees any that are lost).
    EXPECT_GT(FITSPlanePool::keptCount(), 0);
    EXPECT_LT(FITSPlanePool::keptCount(), 10);

    EXPECT_EQ(FITSPlanePool::take(0), nullptr);
    EXPECT_EQ(FITSPlanePool::take(-5), nullptr);
    EXPECT_EQ(FITSPlanePool::take(FITSImage::maxPixels + 1), nullptr);
    FITSPlanePool::give(nullptr, 1000);
    FITSPlanePool::give(static_cast<uint16_t *>(std::malloc(16)), -1);     // freed, not kept
    FITSPlanePool::give(static_cast<uint16_t *>(std::malloc(2000)), 1000); // not the pool's: freed
    EXPECT_GT(FITSPlanePool::keptCount(), 0);
}

TEST_F(PlanePool, PreparesTheComingFramesPlanesWithinTwoFramesAndKeepsThemThroughASizeChange) {
    const int32_t w = 64, h = 48;
    const int64_t n = int64_t(w) * h;
    // A colour camera connects, nothing of its size on show: planes for its first frame, then for
    // the two first frames.
    FITSPlanePool::prepare(n, 4, 1);
    EXPECT_EQ(FITSPlanePool::keptCount(), 4);
    FITSPlanePool::prepare(n, 4);
    EXPECT_EQ(FITSPlanePool::keptCount(), 8);
    // The bound: what is kept and what frames of that size hold is never more than two frames.
    const auto withinTwoFrames = [&] {
        return FITSPlanePool::keptCount() + FITSPlanePool::issuedCount(n) <= 8;
    };

    // A frame taken from them: the camera's plane and the three colour planes of the debayer.
    const auto frame = [&](uint16_t value) {
        uint16_t *plane = FITSPlanePool::take(n);
        std::fill(plane, plane + n, value);
        auto image = FITSImage::initWithPixelsWidthHeightGray(w, h, plane);
        image->setMaskType(FITSImage::MaskRGGB);
        image->setBayerOffsetX(0);
        image->setBayerOffsetY(0);
        image->debayer();
        return image;
    };
    auto shown = frame(1000);
    EXPECT_EQ(FITSPlanePool::keptCount(), 4);
    // Prepared planes hold zeros; the frame's planes are its own values, written whole.
    for (const uint16_t *plane : {shown->gray(), shown->red(), shown->green(), shown->blue()})
        EXPECT_EQ(std::count(plane, plane + n, uint16_t(1000)), n);
    // Asked again with that frame on show (a batch starts), nothing more is made.
    FITSPlanePool::prepare(n, 4);
    EXPECT_EQ(FITSPlanePool::keptCount(), 4);
    EXPECT_TRUE(withinTwoFrames());
    auto next = frame(2000);
    shown = std::move(next); // the frame before goes, its planes come back
    EXPECT_EQ(FITSPlanePool::keptCount(), 4);
    EXPECT_TRUE(withinTwoFrames());
    for (const uint16_t *plane : {shown->gray(), shown->red(), shown->green(), shown->blue()})
        EXPECT_EQ(std::count(plane, plane + n, uint16_t(2000)), n);

    // The binning changes: the frame on show is of the old size. Going, it does not make the pool
    // let go of the planes prepared for the new size.
    const int64_t binned = n / 4;
    FITSPlanePool::prepare(binned, 1);
    EXPECT_EQ(FITSPlanePool::keptCount(), 2);
    shown.reset();
    EXPECT_EQ(FITSPlanePool::keptCount(), 2);
    EXPECT_EQ(FITSPlanePool::issuedCount(n), 0);

    // The camera goes away: the pool keeps what it kept, and no longer refuses other sizes.
    FITSPlanePool::prepare(0, 0);
    FITSPlanePool::give(FITSPlanePool::take(binned), binned);
    EXPECT_EQ(FITSPlanePool::keptCount(), 2);
}

} // namespace
