// A new frame from memory to its stretched picture and statistics on screen, through the real image
// window (offscreen, 1200 x 900, zoom to fit): the frame is built over samples already in memory
// (its statistics and histogram), the window's frame job runs (median, stretch and picture at the
// zoom shown; the application runs it on the background queue, here on the calling thread), the
// window installs the picture and labels, and the window is painted. Goals: 16.4 MP in 30 ms,
// 61 MP in 100 ms, wall clock, gray and colour (debayering on: the frame's job debayers it first,
// RGGB, and the picture is made from the colour planes).
//
// Rows: ours/warm (one window, frame after frame: its buffers are kept), ours/cold (a new window
// for every frame: fresh buffers), and floor-opencv1t / floor-opencvNt: OpenCV doing the same work
// on one thread and on as many threads as ours uses (N, all processors; ours runs its loops on
// every processor, so the N-thread floor is its like) (minimum, maximum and sum of every third sample; a
// 1001-bin histogram of them; mean and deviation of all samples and a 1001-bin histogram of all for the
// median; the frame shrunk bilinearly to the picture's size, stretched to 8 bits and made a 32-bit picture),
// warm (output kept) and cold (outputs new).
//
// The frame's samples come as a camera's do: in a plane from the plane pool (FITSPlanePool), filled
// outside the timing; cold rows empty the pool first, so their frame, colour planes and buffers
// all meet fresh memory.
// Each repetition shows `frames` new frames, each filled outside the timing, after
// two untimed warm-up frames; times are wall clock per frame (manual timing), reported as medians of
// 5 repetitions. The warm row reports rss_growth_MB: the resident size after its frames less before.
// With QB_BENCH_SMOKE set: 1.4 MP frames, one repetition of two.

#include "Common/QKParallel.h"
#include "Common/QKStatusController.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "Quillbarrow/QBImageController.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"
#include "ui_QBImageController.h"

#include "PanelBench.h"

#include <QWidget>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The frame's samples in memory just written, as a camera's delivery leaves them (a plane from the
// pool, as the cameras take theirs).
uint16_t *freshPlane(const std::vector<uint16_t> &field) {
    uint16_t *plane = FITSPlanePool::take(int64_t(field.size()));
    std::memcpy(plane, field.data(), field.size() * sizeof(uint16_t));
    return plane;
}

double residentMB() {
    long pages = 0, resident = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return double(resident) * 4096 / 1e6;
}

struct Window {
    QKStatusController status;
    QBImageController image;
    Window() {
        image.statusController = &status;
        image.initialize();
        image.panel()->resize(1200, 900);
        image.panel()->show();
        QCoreApplication::processEvents();
    }
    // One frame, from samples in memory to the window painted.
    void show(uint16_t *plane, const Size &size) {
        const auto frame = FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, plane);
        // As the capture session marks a frame to be debayered (first red site at 0, 0).
        frame->setBayerOffsetX(0);
        frame->setBayerOffsetY(0);
        image.prepare(frame)();
        image.view(frame);
        image.panel()->repaint();
    }
};

using Clock = std::chrono::steady_clock;

void ours(benchmark::State &state, Size size, bool cold, bool colour) {
    standardDefaults().setBoolForKey(colour, QStringLiteral("debayerImages"));
    const std::vector<uint16_t> &field = starField(size);
    auto window = std::make_unique<Window>();
    // Warm-up: two frames, so that the planes of the frame shown and of the one after it (four
    // each in colour) cycle through the pool and the window's buffers all exist, as frame after
    // frame in a capture. After one, the first timed frame would take planes the pool never had.
    window->show(freshPlane(field), size);
    window->show(freshPlane(field), size);
    QCoreApplication::processEvents();
    waitBackgroundIdle(10000); // the first warm-up frame let go, its planes back in the pool
    const double before = residentMB();
    for (auto _ : state) {
        QCoreApplication::processEvents();
        if (cold) {
            window = std::make_unique<Window>();
            QCoreApplication::processEvents(); // the last window's frames let go
            FITSPlanePool::clear();
        }
        uint16_t *plane = freshPlane(field);
        const auto start = Clock::now();
        window->show(plane, size);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (!cold)
        state.counters["rss_growth_MB"] = residentMB() - before;
    state.counters["picture_px"] =
        double(window->image.ui->imageView->image().width()) * window->image.ui->imageView->image().height();
}

// The floor's outputs: kept from frame to frame (warm) or made anew (cold).
struct FloorOutputs {
    cv::Mat sampled, sampledHistogram, medianHistogram, colour, shrunk, stretched, picture;
};

// With `colour` the frame is debayered first (cv::cvtColor, COLOR_BayerBG2BGR: RGGB from 0, 0)
// and the picture made from the three colour planes; the statistics are the gray plane's.
void floorWork(const cv::Mat &plane, const cv::Size &pictureSize, bool colour, FloorOutputs &out) {
    // Every third sample: minimum, maximum, sum, and the histogram between minimum and maximum.
    // (The frames' widths are multiples of 3: the first of each three channels is every third sample.)
    cv::extractChannel(plane.reshape(3), out.sampled, 0);
    const cv::Mat &sampled = out.sampled;
    double low = 0, high = 0;
    cv::minMaxLoc(sampled, &low, &high);
    const cv::Scalar sum = cv::sum(sampled);
    const int bins[] = {1001};
    const float sampledRange[] = {float(low), float(high) + 1};
    const float *sampledRanges[] = {sampledRange};
    const int channels[] = {0};
    cv::calcHist(&sampled, 1, channels, cv::Mat(), out.sampledHistogram, 1, bins, sampledRanges);
    // The median: mean and deviation of every sample, then a histogram of mean +- deviation.
    cv::Scalar mean, deviation;
    cv::meanStdDev(plane, mean, deviation);
    const float medianRange[] = {float(mean[0] - deviation[0]), float(mean[0] + deviation[0])};
    const float *medianRanges[] = {medianRange};
    cv::calcHist(&plane, 1, channels, cv::Mat(), out.medianHistogram, 1, bins, medianRanges);
    // The picture: shrunk bilinearly, stretched to 8 bits, 32 bits a point.
    if (colour)
        cv::cvtColor(plane, out.colour, cv::COLOR_BayerBG2BGR);
    cv::resize(colour ? out.colour : plane, out.shrunk, pictureSize, 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(sum);
    const double white = low + (high - low) / 4;
    out.shrunk.convertTo(out.stretched, CV_8U, 255.0 / (white - low), -low * 255.0 / (white - low));
    cv::cvtColor(out.stretched, out.picture, colour ? cv::COLOR_BGR2BGRA : cv::COLOR_GRAY2BGRA);
}

void floorOpenCV(benchmark::State &state, Size size, bool cold, bool colour, int threads) {
    cv::setNumThreads(threads);
    const std::vector<uint16_t> &field = starField(size);
    // The picture the window shows for this frame.
    cv::Size pictureSize;
    {
        Window window;
        window.show(freshPlane(field), size);
        const QImage shown = window.image.ui->imageView->image();
        pictureSize = cv::Size(shown.width(), shown.height());
    }
    FloorOutputs kept;
    const auto run = [&](uint16_t *samples, FloorOutputs &out) {
        const cv::Mat plane(size.height, size.width, CV_16U, samples);
        floorWork(plane, pictureSize, colour, out);
    };
    {
        uint16_t *plane = freshPlane(field); // warm-up
        run(plane, kept);
        FITSPlanePool::give(plane, int64_t(field.size()));
    }
    for (auto _ : state) {
        uint16_t *plane = freshPlane(field);
        FloorOutputs fresh;
        const auto start = Clock::now();
        run(plane, cold ? fresh : kept);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        FITSPlanePool::give(plane, int64_t(field.size()));
    }
    state.counters["picture_px"] = double(pictureSize.area());
    state.counters["threads"] = threads;
}

// The floor on one thread, and on as many threads as ours uses (the image library's parallel loop
// runs the frame job on every processor): like is paired with like in the second.
void floorOpenCVOneThread(benchmark::State &state, Size size, bool cold, bool colour) {
    floorOpenCV(state, size, cold, colour, 1);
}
void floorOpenCVAllThreads(benchmark::State &state, Size size, bool cold, bool colour) {
    floorOpenCV(state, size, cold, colour, QKParallel::threadCount());
}

} // namespace

int main(int argc, char **argv) {
    return runPanelBenchmarks(argc, argv, [] {
        for (const auto &[size, frames] : panelRuns(20, 20)) {
            const std::string label = size.label;
            const auto add = [&](const std::string &name, void (*run)(benchmark::State &, Size, bool, bool),
                                 bool cold, int count) {
                for (const bool colour : {false, true})
                    benchmark::RegisterBenchmark(
                        ("frame_to_screen/" + name + (colour ? "-colour" : "") + "/" + label).c_str(), run,
                        size, cold, colour)
                        ->Iterations(count)
                        ->Repetitions(smoke() ? 1 : 5)
                        ->ReportAggregatesOnly(!smoke())
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
            };
            add("ours-warm", ours, false, frames);
            add("ours-cold", ours, true, std::max(2, frames / 4));
            add("floor-opencv1t-warm", floorOpenCVOneThread, false, frames);
            add("floor-opencv1t-cold", floorOpenCVOneThread, true, std::max(2, frames / 4));
            const std::string all = "floor-opencv" + std::to_string(QKParallel::threadCount()) + "t";
            add(all + "-warm", floorOpenCVAllThreads, false, frames);
            add(all + "-cold", floorOpenCVAllThreads, true, std::max(2, frames / 4));
        }
    });
}
