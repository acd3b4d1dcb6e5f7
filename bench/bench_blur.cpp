// Gaussian blur of one gray frame by three box blurs, beside OpenCV doing the same three box blurs
// (cv::blur with the same box sizes, edge samples repeated) on the same 16-bit plane and the same
// number of threads. Target: within 1.2x of OpenCV, on one thread and at all threads.
// Sigma 2 is the simulated camera's defocus scale; sigma 6 shows the cost staying flat as the
// boxes grow. Warm rows blur one plane again and again (OpenCV's buffers reused); cold rows blur a
// new frame on every call (new output buffers for OpenCV; ours works in place).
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

void blurOurs(benchmark::State &state, FrameSize size, int threads, int sigma, bool cold) {
    std::shared_ptr<FITSImage> image = grayImage(size);
    runTimed(
        state, size, threads,
        [&] {
            // Blurs the previous result again; the cost does not depend on the pixel values.
            image->blur(sigma);
            benchmark::DoNotOptimize(image->gray());
        },
        cold ? std::function<void()>([&] { image = grayImage(size); }) : std::function<void()>());
}

void blurOpenCV(benchmark::State &state, FrameSize size, int threads, int sigma, bool cold) {
    cv::setNumThreads(threads == 1 ? 0 : threads); // 0: OpenCV runs on the calling thread only
    const std::vector<uint16_t> &field = starField(size);
    const cv::Mat src(size.height, size.width, CV_16UC1, const_cast<uint16_t *>(field.data()));
    cv::Mat a(size.height, size.width, CV_16UC1), b(size.height, size.width, CV_16UC1);
    const std::array<int32_t, 3> boxes = FITSImage::gaussianBoxSizes(sigma);
    runTimed(
        state, size, threads,
        [&] {
            // The same three boxes, normalised, the edge samples standing in beyond the edges.
            cv::blur(src, a, cv::Size(boxes[0], boxes[0]), cv::Point(-1, -1), cv::BORDER_REPLICATE);
            cv::blur(a, b, cv::Size(boxes[1], boxes[1]), cv::Point(-1, -1), cv::BORDER_REPLICATE);
            cv::blur(b, a, cv::Size(boxes[2], boxes[2]), cv::Point(-1, -1), cv::BORDER_REPLICATE);
            benchmark::DoNotOptimize(a.data);
        },
        cold ? std::function<void()>([&] { a = cv::Mat(), b = cv::Mat(); }) : std::function<void()>());
    cv::setNumThreads(-1);
}

} // namespace

void registerBenchmarks() {
    for (const FrameSize &size : frameSizes()) {
        for (int sigma : {2, 6}) {
            for (int threads : threadCounts()) {
                for (bool cold : {false, true}) {
                    const std::string op = "blur-sigma" + std::to_string(sigma) + (cold ? "-cold" : "");
                    addRow(op, "floor-opencv", size, threads, blurOpenCV, sigma, cold);
                    addRow(op, "ours", size, threads, blurOurs, sigma, cold);
                }
            }
            if (smokeRun())
                break;
        }
    }
}
