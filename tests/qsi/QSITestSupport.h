#pragma once
// Helpers of the QSI kit's tests: a private home folder for the kit's files, the kit's time
// scales for one test, and whole-file reads.

#include "QBTestSupport.h"
#include "QSIPlatform.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <cstdlib>
#include <unistd.h>

// Points the kit's home folder at a fresh temporary folder for one test, removes it afterwards.
class TemporaryHome {
public:
    TemporaryHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qsi-home-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
        QSIPlatform::SetHomeOverride(path_);
    }
    ~TemporaryHome() {
        QSIPlatform::SetHomeOverride(std::nullopt);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryHome(const TemporaryHome &) = delete;
    TemporaryHome &operator=(const TemporaryHome &) = delete;

    const std::string &Path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }
    std::string Settings() const { return File(".QSIConfig"); }

private:
    std::string path_;
};

// Sets the kit's time scale for one test.
using KitTimeScale = ScopedScale<QSIPlatform::TimeScale, QSIPlatform::SetTimeScale>;

// Sets the scale of the kit's give-up bounds for one test: only a test whose subject is a
// give-up lowers it, and then the camera or peer it waits for never answers.
using KitLimitScale = ScopedScale<QSIPlatform::LimitScale, QSIPlatform::SetLimitScale>;

// Milliseconds of give-up time since an arbitrary fixed point: real steady time divided by the
// limit factor, the measure of how long the kit waited before it gave up.
inline double LimitClockMs() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double, std::milli>(now).count() / QSIPlatform::LimitFactor();
}

inline std::string ReadWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

inline void WriteWholeFile(const std::string &path, const std::string &contents) {
    std::ofstream(path, std::ios::binary) << contents;
}
