#pragma once
// Process-wide values the simulated devices share, each created on first use and kept for the
// whole run.
//
// Threads: every function may be called from any thread.

#include "DriverAPI/QKBinning.h"
#include "DriverAPI/QKPizelSize.h"

#include <QList>
#include <QLoggingCategory>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcSimulators)

// The simulated focuser's position in steps (0 = perfect focus) and, by its magnitude, the number
// of blur passes the simulated camera applies to each frame. Written by the focuser's stepping
// thread and its connect, read by the camera's frame synthesis on other threads.
extern std::atomic<int64_t> simulatorFocusOffset;

// The binnings the simulated camera offers: 1x1, then 2x2.
const QList<QKBinning> &simulatorBinnings();

// The simulated sensor's pixel size: 4.54 x 4.54 micrometres.
QKPizelSize simulatorPixelSize();

// Paths of the two sample frames, "Mono" (the full sensor, unbinned) and "Mono_2x2" (the same
// field read out with 2x2 binning), both of type "fits". The frames are embedded resources; on
// first use they are copied into a private temporary folder that lives until the process ends,
// because the FITS reader opens plain files. None when the resource is missing or cannot be
// copied.
std::optional<QString> simulatorMonoPath();
std::optional<QString> simulatorMono2x2Path();

// A decoded sample frame: width x height 16-bit gray samples, row-major, row 0 first (the FITS
// data order). Immutable once made, so any number of threads may read it at once.
struct SimulatorSample {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint16_t> pixels;
};

// The two sample frames, read and decoded on first success and then kept for the whole run, so a
// frame costs no disk access and no decoding. Null when the sample cannot be loaded or holds no
// gray plane; the next call tries again.
std::shared_ptr<const SimulatorSample> simulatorMonoSample();
std::shared_ptr<const SimulatorSample> simulatorMono2x2Sample();
