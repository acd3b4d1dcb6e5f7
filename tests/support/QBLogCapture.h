#pragma once
// Log lines for tests: collects every line written through Qt's logging while it lives.

#include <QStringList>
#include <QtGlobal>

#include <mutex>

// Collects every log line written while it lives (any thread).
class LogCapture {
public:
    LogCapture() {
        std::lock_guard guard(lock());
        current() = this;
        _previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(_previous);
        std::lock_guard guard(lock());
        current() = nullptr;
    }
    QStringList lines() const {
        std::lock_guard guard(lock());
        return _lines;
    }
    bool contains(const QString &line) const { return lines().contains(line); }

private:
    static std::mutex &lock() {
        static std::mutex m;
        return m;
    }
    static LogCapture *&current() {
        static LogCapture *capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType, const QMessageLogContext &, const QString &text) {
        std::lock_guard guard(lock());
        if (current())
            current()->_lines << text;
    }
    QtMessageHandler _previous = nullptr;
    QStringList _lines;
};
