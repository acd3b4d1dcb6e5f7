// Bilinear RGGB debayering of one raw frame into three planes, beside OpenCV's bilinear Bayer
// conversion (cv::cvtColor, 16-bit) running single-threaded. Target: within 1.5x of OpenCV.
#include "BenchFrames.h"

#include "image/FITSImage.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace qbbench;

namespace {

void debayerOurs(benchmark::State &state, FrameSize size) {
    const std::vector<uint16_t> &field = starField(size);
    auto *plane = static_cast<uint16_t *>(std::malloc(size.bytes()));
    std::memcpy(plane, field.data(), size.bytes());
    auto image = FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, plane);
    image->setMaskType(FITSImage::MaskRGGB);
    image->setBayerOffsetX(0);
    image->setBayerOffsetY(0);
    for (auto _ : state) {
        // Each call frees the colour planes of the previous one and makes three new ones.
        image->debayer();
        benchmark::DoNotOptimize(image->blue());
    }
    countFrameBytes(state, size);
}

void debayerOpenCV(benchmark::State &state, FrameSize size) {
    cv::setNumThreads(0); // OpenCV's own threads off: the floor is one core, as ours
    const std::vector<uint16_t> &field = starField(size);
    const cv::Mat raw(size.height, size.width, CV_16UC1, const_cast<uint16_t *>(field.data()));
    cv::Mat rgb(size.height, size.width, CV_16UC3); // allocated once and reused
    for (auto _ : state) {
        // OpenCV names a pattern by the second row's second and third pixels: RGGB is "BayerBG".
        cv::cvtColor(raw, rgb, cv::COLOR_BayerBG2RGB);
        benchmark::DoNotOptimize(rgb.data);
    }
    countFrameBytes(state, size);
}

} // namespace

void registerBenchmarks() {
    for (const FrameSize &size : frameSizes()) {
        benchmark::RegisterBenchmark(benchName("debayer", "floor-opencv1t", size).c_str(), debayerOpenCV,
                                     size)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(benchName("debayer", "ours", size).c_str(), debayerOurs, size)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}
