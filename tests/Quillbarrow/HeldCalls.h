#pragma once
// A gate for calls the test holds back: each call records what it was asked for, then waits until
// the test releases the gate (or a long bound runs out, so a call made on the wrong thread fails
// the test instead of hanging it). Once released, every call goes through at once.

#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <mutex>

class HeldCalls {
public:
    // Records `what` and waits for the release.
    void hold(const QString &what) {
        std::unique_lock lock(lock_);
        asked_ << what;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    }
    void release() {
        std::lock_guard lock(lock_);
        released_ = true;
        changed_.notify_all();
    }
    // What the calls were asked for, in the order they came.
    QStringList asked() const {
        std::lock_guard lock(lock_);
        return asked_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    QStringList asked_;
    bool released_ = false;
};
