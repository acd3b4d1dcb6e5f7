#pragma once
// The QSI kit's own view of the platform: its time scale, the home folder of its files and the
// port of networked cameras. The kit cannot use Common (no Qt), so it keeps these itself; the QSI
// bridge copies Common's time scales here, and tests lower the scales and redirect the home folder.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace QSIPlatform {

// Process-wide time scale, 1.0 by default. Every pause the kit makes is device time multiplied
// by it.
double TimeScale();
void SetTimeScale(double scale);

// `milliseconds` of device time as a real duration under the current scale.
std::chrono::nanoseconds Scaled(double milliseconds);

// The scale of give-up bounds, 1.0 by default: the time-outs after which the kit stops waiting
// for a camera or peer (a transport's read, write and connection time-outs, a flush that never
// ends). A test that runs device time faster leaves these where only a hang reaches them unless
// a give-up is what it tests, as a busy machine can delay an answer by far more than a scaled
// bound.
double LimitScale();
void SetLimitScale(double scale);

// The factor a give-up bound is multiplied by: the larger of the two scales, so a bound never
// runs out sooner than the device time it bounds.
double LimitFactor();

// `milliseconds` of a give-up bound as a real duration (milliseconds * LimitFactor()).
std::chrono::nanoseconds Limit(double milliseconds);

// Blocks the calling thread for `milliseconds` of device time.
void SleepMs(double milliseconds);

// Milliseconds of device time since an arbitrary fixed point: real steady time divided by the
// scale at the moment of the call (emulators use it to stamp what they record).
double DeviceNowMs();

// The folder that holds the settings file, the log switches and the log file: the home folder
// that the user database records for the real user id (never HOME). Empty when there is none.
// A test override wins over the database; so does the environment variable
// QUILLBARROW_QSI_HOME (read once), for objects built before main(). An override of "" means
// "no home folder".
std::optional<std::string> HomeFolder();
void SetHomeOverride(std::optional<std::string> folder);

// The TCP port of networked cameras: 27727 unless a test overrides it (0 restores the default).
int CameraTcpPort();
void SetCameraTcpPortOverride(int port);

// Longest path the kit reads or writes (log, switch and settings files); longer paths are
// treated as unusable.
constexpr size_t MaxPathLength = 1023;

} // namespace QSIPlatform
