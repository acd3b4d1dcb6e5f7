// Bilinear RGGB debayering of one raw frame into three planes, beside OpenCV's bilinear Bayer
// conversion (cv::cvtColor, 16-bit) on the same number of threads.
// Targets: within 1.5x of OpenCV on one thread, within 1.2x at all threads.
// Warm rows debayer one image again and again (its colour planes and OpenCV's output are reused);
// cold rows debayer a new frame into new planes (a new output Mat for OpenCV) on every call.
#include "BenchFrames.h"

#include "image/FITSImage.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace qbbench;

namespace {

std::shared_ptr<FITSImage> rawImage(const FrameSize &size) {
    auto image = grayImage(size);
    image->setMaskType(FITSImage::MaskRGGB);
    image->setBayerOffsetX(0);
    image->setBayerOffsetY(0);
    return image;
}

void debayerOurs(benchmark::State &state, FrameSize size, int threads, bool cold) {
    std::shared_ptr<FITSImage> image = rawImage(size);
    runTimed(
        state, size, threads,
        [&] {
            image->debayer();
            benchmark::DoNotOptimize(image->blue());
        },
        cold ? std::function<void()>([&] { image = rawImage(size); }) : std::function<void()>());
}

void debayerOpenCV(benchmark::State &state, FrameSize size, int threads, bool cold) {
    cv::setNumThreads(threads == 1 ? 0 : threads); // 0: OpenCV runs on the calling thread only
    const std::vector<uint16_t> &field = starField(size);
    const cv::Mat raw(size.height, size.width, CV_16UC1, const_cast<uint16_t *>(field.data()));
    cv::Mat rgb(size.height, size.width, CV_16UC3);
    runTimed(
        state, size, threads,
        [&] {
            // OpenCV names a pattern by the second row's second and third pixels: RGGB is "BayerBG".
            cv::cvtColor(raw, rgb, cv::COLOR_BayerBG2RGB);
            benchmark::DoNotOptimize(rgb.data);
        },
        cold ? std::function<void()>([&] { rgb = cv::Mat(); }) : std::function<void()>());
    cv::setNumThreads(-1);
}

} // namespace

void registerBenchmarks() {
    for (const FrameSize &size : frameSizes()) {
        for (int threads : threadCounts()) {
            for (bool cold : {false, true}) {
                const std::string op = cold ? "debayer-cold" : "debayer";
                addRow(op, "floor-opencv", size, threads, debayerOpenCV, cold);
                addRow(op, "ours", size, threads, debayerOurs, cold);
            }
        }
    }
}
