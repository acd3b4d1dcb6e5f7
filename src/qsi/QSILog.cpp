/*
 * Appends diagnostic lines to a log file in the home folder, gated by a level read from a switch
 * file. ReadSwitch sets the level and opens or closes the file; Log, WriteBuffer and HexDump check
 * that level, then pass a finished line to writeLine. writeLine adds the timestamp, the time since
 * the previous line, the process id and the tag.
 */
#include "QSILog.h"

#include "QSIPlatform.h"

#include <cstdarg>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace {
// Wall-clock microseconds since the epoch; it feeds both the line timestamp and the delta between
// lines.
int64_t nowUsec() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// home + "/" + name when the home folder is known and the result fits the kit's path limit.
std::string homePath(const std::string &name) {
    auto home = QSIPlatform::HomeFolder();
    if (!home)
        return {};
    std::string path = *home + "/" + name;
    return path.size() <= QSIPlatform::MaxPathLength ? path : std::string();
}
} // namespace

// The path is fixed at construction, so an unknown home folder or an over-long path leaves it
// empty for good. The first line's delta counts from construction.
QSILog::QSILog(const std::string &fileName, const std::string &switchName, const std::string &tag)
    : filePath_(homePath(fileName)), switchName_(switchName.substr(0, 255)), tag_(tag.substr(0, 255)),
      lastLineUsec_(nowUsec()) {}

QSILog::~QSILog() {
    Close();
}

bool QSILog::Open() {
    if (file_ == nullptr && !filePath_.empty())
        file_ = std::fopen(filePath_.c_str(), "a");
    return file_ != nullptr;
}

void QSILog::Close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

void QSILog::ReadSwitch() {
    std::string switchPath = homePath("." + switchName_);
    if (switchPath.empty()) {
        enabled_ = false;
        return;
    }
    FILE *switchFile = std::fopen(switchPath.c_str(), "r");
    if (switchFile == nullptr) {
        enabled_ = false;
        return;
    }
    level_ = 0;
    // A switch file with no leading number counts as level 0.
    if (std::fscanf(switchFile, "%d", &level_) != 1)
        level_ = 0;
    std::fclose(switchFile);
    if (level_ != 0) {
        // Enabled only if the file actually opens, so a level without a writable file still logs
        // nothing.
        enabled_ = Open();
    } else {
        enabled_ = false;
        Close();
    }
}

void QSILog::Log(int level, const char *format, ...) {
    if (!IsEnabledAt(level))
        return;
    // Longer messages are cut to 1023 characters by vsnprintf.
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    writeLine(message);
}

void QSILog::WriteBuffer(int level) {
    if (!IsEnabledAt(level))
        return;
    // Forces a terminator so a caller's unterminated buffer cannot be read past its end.
    LineBuffer[sizeof LineBuffer - 1] = '\0';
    writeLine(LineBuffer);
}

void QSILog::HexDump(int level, const uint8_t *bytes, int size, int count, int maximum) {
    if (!IsEnabledAt(level) || bytes == nullptr)
        return;
    // For example, count 40, size 100 and maximum 32 give n = 32: two lines of 16 bytes.
    int n = std::min(count, std::min(size, maximum));
    for (int start = 0; start < n; start += 16) {
        int end = std::min(n, start + 16);
        int at = 0;
        for (int i = start; i < end; ++i)
            at += std::snprintf(LineBuffer + at, sizeof LineBuffer - at, "%02x ", bytes[i]);
        WriteBuffer(level);
    }
}

void QSILog::writeLine(const char *message) {
    if (file_ == nullptr)
        return;
    int64_t now = nowUsec();
    long long delta = now - lastLineUsec_;
    lastLineUsec_ = now;
    time_t seconds = static_cast<time_t>(now / 1000000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    std::fprintf(file_, "%04d-%02d-%02dT%02d:%02d:%02d.%03d: delta usec: %012lld: ", utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, 0, delta);
    std::fprintf(file_, "Thread: %08u :", static_cast<unsigned>(getpid()));
    std::fputs(tag_.c_str(), file_);
    std::fputs(":", file_);
    std::fputs(message, file_);
    std::fputs("\n", file_);
    std::fflush(file_);
}
