// The one-pass binned median against FITSImage::median() on the same frames.

#include "image/FITSImage.h"
#include "image/FITSMedian.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

namespace {

// Fills a malloc'd plane by calling sample with each flat row-major index (0 ... width * height -
// 1) and passes that plane to the gray initializer; it is not freed here.
std::shared_ptr<FITSImage> grayFrame(int width, int height, const std::function<uint16_t(int)> &sample) {
    auto *plane = static_cast<uint16_t *>(std::malloc(size_t(width) * size_t(height) * sizeof(uint16_t)));
    for (int i = 0; i < width * height; ++i)
        plane[i] = sample(i);
    return FITSImage::initWithPixelsWidthHeightGray(width, height, plane);
}

// The fixed seed 11 makes every random case repeat from run to run, so any mismatch can be
// reproduced.
TEST(BinnedMedian, GivesTheMedianOfTheImageModel) {
    std::mt19937 random(11);
    std::normal_distribution<double> sky(1200, 40);
    std::uniform_int_distribution<int> any(0, 65535);
    std::exponential_distribution<double> tail(1.0 / 3000);
    struct Case {
        const char *name;
        int width;
        int height;
        std::function<uint16_t(int)> sample;
    };
    // The sky and whole-range lambdas capture one shared generator by reference, so each case's
    // samples depend on the cases drawn before it.
    const std::vector<Case> cases{
        {"sky, odd count", 301, 201, [&](int) { return uint16_t(std::clamp(sky(random), 0.0, 65535.0)); }},
        {"sky, even count", 320, 200, [&](int) { return uint16_t(std::clamp(sky(random), 0.0, 65535.0)); }},
        {"whole range", 257, 100, [&](int) { return uint16_t(any(random)); }},
        {"long tail", 200, 150, [&](int) { return uint16_t(std::min(65535.0, 500 + tail(random))); }},
        {"two values", 10, 10, [](int i) { return uint16_t(i % 2 ? 1000 : 3000); }},
        {"all equal", 64, 48, [](int) { return uint16_t(777); }},
        {"one pixel", 1, 1, [](int) { return uint16_t(5); }},
        {"saturated", 50, 40, [](int i) { return uint16_t(i % 7 ? 65535 : 60000); }},
    };
    for (const Case &c : cases) {
        const auto frame = grayFrame(c.width, c.height, c.sample);
        // The case name is streamed into the failure message, so a mismatch says which frame gave
        // it.
        EXPECT_EQ(binnedMedian(*frame), frame->median()) << c.name;
    }
}

TEST(BinnedMedian, ReadsTheRedPlaneOfAColourFrameAndNothingWithoutPlanes) {
    const int n = 90 * 60;
    auto *planes = static_cast<uint16_t *>(std::malloc(3 * n * sizeof(uint16_t)));
    // Samples range over 1000 ... 1499, since (i * 37) % 500 is always 0 ... 499.
    for (int i = 0; i < 3 * n; ++i)
        planes[i] = uint16_t(1000 + (i * 37) % 500);
    auto *red = static_cast<uint16_t *>(std::malloc(n * sizeof(uint16_t)));
    auto *green = static_cast<uint16_t *>(std::malloc(n * sizeof(uint16_t)));
    auto *blue = static_cast<uint16_t *>(std::malloc(n * sizeof(uint16_t)));
    // One block is split into three separate planes because the colour initializer takes a pointer
    // for each channel.
    std::copy(planes, planes + n, red);
    std::copy(planes + n, planes + 2 * n, green);
    std::copy(planes + 2 * n, planes + 3 * n, blue);
    std::free(planes);
    const auto colour = FITSImage::initWithPixelsWidthHeightRedGreenBlue(90, 60, red, green, blue);
    EXPECT_EQ(binnedMedian(*colour), colour->median());
    // An image made by init() has no planes, and binnedMedian answers -1 for it.
    EXPECT_EQ(binnedMedian(*FITSImage::init()), -1);
}

} // namespace
