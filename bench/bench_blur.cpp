// Gaussian blur of one gray frame (three box blurs), beside OpenCV's cv::GaussianBlur on the same
// 16-bit plane with the same sigma and edge handling, running single-threaded.
// Target: within 1.5x of OpenCV. Sigma 2 is the simulated camera's defocus scale; sigma 6 shows the
// box blurs' cost staying flat while a true Gaussian kernel grows.
#include "BenchFrames.h"

#include "image/FITSImage.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace qbbench;

namespace {

void blurOurs(benchmark::State &state, FrameSize size, int sigma) {
    const std::vector<uint16_t> &field = starField(size);
    auto *plane = static_cast<uint16_t *>(std::malloc(size.bytes()));
    std::memcpy(plane, field.data(), size.bytes());
    auto image = FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, plane);
    for (auto _ : state) {
        // Blurs the previous result again; the cost does not depend on the pixel values.
        image->blur(sigma);
        benchmark::DoNotOptimize(image->gray());
    }
    countFrameBytes(state, size);
}

void blurOpenCV(benchmark::State &state, FrameSize size, int sigma) {
    cv::setNumThreads(0); // OpenCV's own threads off: the floor is one core, as ours
    const std::vector<uint16_t> &field = starField(size);
    const cv::Mat src(size.height, size.width, CV_16UC1, const_cast<uint16_t *>(field.data()));
    cv::Mat dst(size.height, size.width, CV_16UC1); // allocated once and reused
    for (auto _ : state) {
        // Kernel size from sigma (OpenCV's default), edge samples repeated as in our box blurs.
        cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    }
    countFrameBytes(state, size);
}

} // namespace

void registerBenchmarks() {
    for (const FrameSize &size : frameSizes()) {
        for (int sigma : {2, 6}) {
            const std::string op = "blur-sigma" + std::to_string(sigma);
            benchmark::RegisterBenchmark(benchName(op, "floor-opencv1t", size).c_str(), blurOpenCV, size,
                                         sigma)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(benchName(op, "ours", size).c_str(), blurOurs, size, sigma)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            if (smokeRun())
                break;
        }
    }
}
