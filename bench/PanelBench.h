#pragma once
// What the benchmarks that drive the real panels (offscreen) share: the frame sizes, a synthetic
// star field, and the application they run in.

#include "BenchFrames.h"
#include "Common/QKUserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

struct Size {
    int width;
    int height;
    const char *label;
};

inline bool smoke() {
    return !qEnvironmentVariableIsEmpty("QB_BENCH_SMOKE");
}

// A star field: background with noise and a star every ~2500 pixels; one bright star at the centre
// for the marker. Fixed seed.
inline std::vector<uint16_t> starField(const Size &size) {
    std::vector<uint16_t> plane(size_t(size.width) * size_t(size.height));
    std::mt19937 random(7);
    std::normal_distribution<float> noise(1200.f, 25.f);
    for (uint16_t &sample : plane)
        sample = uint16_t(std::clamp(noise(random), 0.f, 65535.f));
    const auto star = [&](int cx, int cy, double amplitude, double sigma) {
        for (int y = std::max(0, cy - 8); y < std::min(size.height, cy + 9); ++y)
            for (int x = std::max(0, cx - 8); x < std::min(size.width, cx + 9); ++x) {
                const double r2 = double(x - cx) * (x - cx) + double(y - cy) * (y - cy);
                uint16_t &s = plane[size_t(y) * size_t(size.width) + size_t(x)];
                s = uint16_t(std::min(65535.0, s + amplitude * std::exp(-r2 / (2 * sigma * sigma))));
            }
    };
    std::uniform_int_distribution<int> column(10, size.width - 11), row(10, size.height - 11);
    std::uniform_real_distribution<double> amplitude(500, 20000), width(1.2, 2.6);
    const size_t stars = plane.size() / 2500;
    for (size_t i = 0; i < stars; ++i)
        star(column(random), row(random), amplitude(random), width(random));
    star(size.width / 2, size.height / 2, 30000, 2.0);
    return plane;
}

// Sets the peak resident size (VmHWM) back to the current resident size.
inline void resetResidentPeak() {
    if (std::FILE *file = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", file);
        std::fclose(file);
    }
}

// The application the panels need, offscreen unless QT_QPA_PLATFORM says otherwise, with a private
// settings store: the drivers of the real devices are off and the user's settings untouched.
class PanelBenchApplication {
public:
    PanelBenchApplication(int &argc, char **argv) : application_((prepare(), argc), argv) {
        QCoreApplication::setOrganizationName(QStringLiteral("Quillbarrow"));
        QCoreApplication::setApplicationName(QStringLiteral("QuillbarrowBench"));
        standardDefaults().setStoreFile(QDir(settings_.path()).filePath(QStringLiteral("settings.ini")));
        for (const char *key : {"useSimulator", "useSX", "useAtik", "useASI", "useQSI", "useFLI"})
            standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
    }

private:
    static void prepare() {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QStandardPaths::setTestModeEnabled(true);
    }
    QApplication application_;
    QTemporaryDir settings_;
};

// The frame sizes and how many frames each run shows: 1.4 MP (two frames) in a smoke run, else
// 16.4 MP (`frames16`) and 61 MP (`frames61`).
inline std::vector<std::pair<Size, int>> panelRuns(int frames16, int frames61) {
    if (smoke())
        return {{{1392, 1040, "1.4MP"}, 2}};
    return {{{4656, 3520, "16.4MP"}, frames16}, {{9576, 6388, "61MP"}, frames61}};
}

// main() of a panel benchmark: the application, Google Benchmark's arguments, the benchmarks
// `registerAll` registers, the run. Returns the exit code.
template <class Register> int runPanelBenchmarks(int argc, char **argv, Register registerAll) {
    PanelBenchApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
