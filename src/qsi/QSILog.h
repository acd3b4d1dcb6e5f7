#pragma once
// The QSI kit's diagnostic log. Several objects of the kit own one each (command layer, packet
// layer, USB and TCP transports); all append to "QSIINTERFACELOG.TXT" in the home folder
// (QSIPlatform::HomeFolder). Each is switched by a file "." + switch name in the home folder
// holding a level number: a line is written only when its level is at most that number. A log
// starts disabled; its owner decides when the switch is read.
//
// Threads: no locks; the owners call it from the thread that holds the camera lock. Several log
// objects may hold the file open at once; each line ends with a flush.

#include <cstdint>
#include <cstdio>
#include <string>

class QSILog {
public:
    QSILog(const std::string &fileName, const std::string &switchName, const std::string &tag);
    ~QSILog();
    QSILog(const QSILog &) = delete;
    QSILog &operator=(const QSILog &) = delete;

    // Opens the log file for appending unless one is open; whether a file is open. A path that
    // does not fit MaxPathLength is never opened.
    bool Open();
    void Close();
    bool IsOpen() const { return file_ != nullptr; }

    // Reads the switch file: a missing home folder or switch file disables the log (the level
    // keeps its value); a level of 0 (or no number) disables it and closes the file; any other
    // level enables it when the file can be opened.
    void ReadSwitch();
    bool IsEnabled() const { return enabled_; }
    int GetLevel() const { return level_; }
    bool IsEnabledAt(int level) const { return enabled_ && level_ >= level; }

    // One line: UTC timestamp, microseconds since this object's previous line, process id, tag.
    void Log(int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
    // Writes the line buffer as one line.
    void WriteBuffer(int level);
    // Hex dump of min(count, size, maximum) bytes, 16 per line, each as "%02x ".
    void HexDump(int level, const uint8_t *bytes, int size, int count, int maximum);

    // Where callers build their own diagnostic lines before WriteBuffer.
    char LineBuffer[256] = {};

private:
    void writeLine(const char *message);

    std::string filePath_; // empty when the home folder is unknown or the path too long
    std::string switchName_;
    std::string tag_;
    FILE *file_ = nullptr;
    bool enabled_ = false;
    int level_ = 0;
    int64_t lastLineUsec_ = 0;
};
