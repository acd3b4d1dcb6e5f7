#pragma once
// The one lock that serialises every exchange with a QSI camera in the process, whatever engine
// or camera it belongs to: each camera command, listing, opening and closing runs under it.
//
// It is a constant-initialised object at namespace scope, so it exists before any file-scope
// object of the kit (the bridge's kit object) is built and outlives its destruction. It is not
// recursive: no engine operation takes it while holding it, or calls another engine operation
// while holding it.

#include <mutex>

class QSICameraMutex {
public:
    constexpr QSICameraMutex() = default;
    QSICameraMutex(const QSICameraMutex &) = delete;
    QSICameraMutex &operator=(const QSICameraMutex &) = delete;

    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }
    // For std::lock_guard.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::mutex mutex_;
};

extern QSICameraMutex QSICameraLock;
