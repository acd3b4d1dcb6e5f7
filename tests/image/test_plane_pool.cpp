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

} // namespace
