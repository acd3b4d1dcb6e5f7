#include "BenchFrames.h"

#include "image/FITSDisplayPart.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"

#include "Common/QKParallel.h"

#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numbers>

namespace qbbench {

namespace {

// splitmix64: small, fast and the same on every platform, so the frames do not depend on the
// standard library's distributions.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Approximately standard normal: the sum of four uniform 16-bit parts of one draw (mean 0,
    // variance 1), good enough for sensor noise.
    double normal() {
        std::uint64_t r = next();
        double sum = 0;
        for (int i = 0; i < 4; ++i, r >>= 16)
            sum += double(r & 0xffff);
        return (sum - 4 * 32767.5) / 37837.0; // sqrt(4 / 12) * 65536
    }
};

constexpr std::uint64_t kSeed = 20240611;

// Sky level with a gentle left-to-right gradient, in float for the rendering below.
std::vector<float> skyPlane(const FrameSize &size) {
    std::vector<float> sky(size.pixels());
    for (int row = 0; row < size.height; ++row) {
        float *line = sky.data() + std::size_t(row) * size.width;
        for (int col = 0; col < size.width; ++col)
            line[col] = float(kBackground + 150.0 * col / size.width + 50.0 * row / size.height);
    }
    return sky;
}

void addGaussianStar(std::vector<float> &signal, const FrameSize &size, double cx, double cy, double sigma,
                     double amplitude) {
    const int reach = int(std::ceil(4 * sigma));
    const int c0 = std::max(0, int(cx) - reach), c1 = std::min(size.width - 1, int(cx) + reach);
    const int r0 = std::max(0, int(cy) - reach), r1 = std::min(size.height - 1, int(cy) + reach);
    const double k = 1.0 / (2 * sigma * sigma);
    for (int row = r0; row <= r1; ++row)
        for (int col = c0; col <= c1; ++col) {
            const double dx = col - cx, dy = row - cy;
            signal[std::size_t(row) * size.width + col] +=
                float(amplitude * std::exp(-(dx * dx + dy * dy) * k));
        }
}

// A spike through (cx, cy) at angle `degrees` from the image's vertical, `length` pixels each way,
// with a Gaussian cross-section and a brightness that falls off away from the star.
void addSpike(std::vector<float> &signal, const FrameSize &size, double cx, double cy, double degrees,
              double amplitude, double length) {
    const double a = degrees * std::numbers::pi / 180;
    const double ux = std::sin(a), uy = std::cos(a); // along the spike
    const int reach = int(length) + 4;
    for (int row = std::max(0, int(cy) - reach); row <= std::min(size.height - 1, int(cy) + reach); ++row)
        for (int col = std::max(0, int(cx) - reach); col <= std::min(size.width - 1, int(cx) + reach);
             ++col) {
            const double dx = col - cx, dy = row - cy;
            const double along = dx * ux + dy * uy;
            const double across = dx * uy - dy * ux;
            if (std::abs(along) > length || std::abs(across) > 5)
                continue;
            const double fall = std::exp(-std::abs(along) / (length * 0.6));
            signal[std::size_t(row) * size.width + col] +=
                float(amplitude * fall * std::exp(-across * across / (2 * 1.3 * 1.3)));
        }
}

// Shot noise (gain 1 e-/ADU) plus read noise of 12 ADU, then clamped to 16 bits.
std::vector<std::uint16_t> withNoise(const std::vector<float> &signal, Random &random) {
    std::vector<std::uint16_t> out(signal.size());
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const double s = signal[i];
        const double v = s + random.normal() * std::sqrt(144.0 + std::max(0.0, s));
        out[i] = std::uint16_t(std::clamp(v, 0.0, 65535.0));
    }
    return out;
}

StarPoint isolatedRowCol(const FrameSize &size) {
    // Column and row of the isolated star's centre (a little off the pixel grid).
    return {std::floor(size.width / 3.0) + 0.3, std::floor(size.height / 3.0) + 0.6};
}

template <typename Make>
const std::vector<std::uint16_t> &cached(std::map<std::pair<int, int>, std::vector<std::uint16_t>> &cache,
                                         const FrameSize &size, Make make) {
    auto key = std::make_pair(size.width, size.height);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, make()).first;
    return it->second;
}

} // namespace

bool smokeRun() {
    return std::getenv("QB_BENCH_SMOKE") != nullptr;
}

const std::vector<FrameSize> &frameSizes() {
    static const std::vector<FrameSize> all = {
        {1392, 1040, "1.4MP"},
        {4656, 3520, "16.4MP"},
        {9576, 6388, "61MP"},
    };
    static const std::vector<FrameSize> smoke = {all.front()};
    return smokeRun() ? smoke : all;
}

const std::vector<std::uint16_t> &starField(const FrameSize &size) {
    static std::map<std::pair<int, int>, std::vector<std::uint16_t>> cache;
    return cached(cache, size, [&] {
        Random random{kSeed ^ size.pixels()};
        std::vector<float> signal = skyPlane(size);
        const StarPoint keep = isolatedRowCol(size);
        const std::size_t count = size.pixels() / 2500;
        for (std::size_t i = 0; i < count; ++i) {
            const double cx = random.uniform(6, size.width - 6);
            const double cy = random.uniform(6, size.height - 6);
            const double sigma = random.uniform(1.2, 2.6);
            // Log-uniform peaks from 150 to 90000 ADU: mostly faint stars, a few saturated.
            const double amplitude = 150 * std::exp(random.uniform(0, std::log(600.0)));
            if (std::abs(cx - keep.x) < 40 && std::abs(cy - keep.y) < 40)
                continue;
            addGaussianStar(signal, size, cx, cy, sigma, amplitude);
        }
        addGaussianStar(signal, size, keep.x, keep.y, 1.8, 20000);
        return withNoise(signal, random);
    });
}

const std::vector<std::uint16_t> &bahtinovField(const FrameSize &size) {
    static std::map<std::pair<int, int>, std::vector<std::uint16_t>> cache;
    return cached(cache, size, [&] {
        Random random{kSeed + 7};
        std::vector<float> signal = skyPlane(size);
        const double cx = size.width / 2.0, cy = size.height / 2.0;
        addGaussianStar(signal, size, cx, cy, 2.5, 50000);
        // Main spike two pixels beside the crossing of the side spikes: a defocused pattern.
        addSpike(signal, size, cx + 2, cy, 0, 9000, 150);
        addSpike(signal, size, cx, cy, 20, 7000, 150);
        addSpike(signal, size, cx, cy, -20, 7000, 150);
        return withNoise(signal, random);
    });
}

StarPoint isolatedStar(const FrameSize &size) {
    const StarPoint rc = isolatedRowCol(size);
    return {rc.x, size.height - rc.y};
}

std::string benchName(const std::string &operation, const std::string &variant, const FrameSize &size) {
    return operation + "/" + variant + "/" + size.label;
}

std::vector<int> threadCounts() {
    return {1, QKParallel::threadCount()};
}

void runTimed(benchmark::State &state, const FrameSize &size, int threads, const std::function<void()> &work,
              const std::function<void()> &fresh) {
    QKParallel::setThreadCount(threads);
    if (fresh)
        fresh();
    work(); // warm-up: pools started, tables built, code and data in the caches
    for (auto _ : state) {
        if (fresh) {
            state.PauseTiming();
            fresh();
            // Planes let go by the last frame would otherwise be this frame's: cold means fresh memory.
            FITSPlanePool::clear();
            state.ResumeTiming();
        }
        work();
    }
    countFrameBytes(state, size);
    QKParallel::setThreadCount(0);
}

std::uint16_t *freshPlane(const std::vector<std::uint16_t> &frame) {
    auto *plane = static_cast<std::uint16_t *>(std::malloc(frame.size() * sizeof(std::uint16_t)));
    std::memcpy(plane, frame.data(), frame.size() * sizeof(std::uint16_t));
    return plane;
}

void renderWindowView(const FITSImage &image, QImage &target) {
    // The viewport of bench_frame_to_screen's 1200 x 900 window.
    const QSize view(1002, 851);
    // Zoom to fit: the frame's larger extent relative to the view's sets the scale.
    const double scale = std::min(view.width() / image.width(), view.height() / image.height());
    renderDisplayPart(image, scale, QRect(QPoint(0, 0), view), target);
}

void countFrameBytes(benchmark::State &state, const FrameSize &size) {
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size.bytes()));
}

std::shared_ptr<FITSImage> grayImage(const FrameSize &size) {
    return FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, freshPlane(starField(size)));
}

} // namespace qbbench

int main(int argc, char **argv) {
    // The image library draws its pictures (histogram, display image, Bahtinov lines) through Qt's
    // painting classes; a headless application keeps that independent of any display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    registerBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
