#pragma once
// QKWorkerThread: the worker thread of a device (the simulators, the directly driven USB cameras),
// stopped with a flag and joined.
//
// The thread's body receives the QKWorkerControl, which the device and the thread share. The body
// must reach its device only through a weak pointer it locks for each pass: the thread then never
// touches a device that is gone, and a device whose last owner drops it on the worker thread itself
// (a report's temporary shared pointer) is destroyed safely (the thread is detached, not joined,
// and leaves at its next wait because the flag is set).
//
// Threads: start and stop are called by the device's owner (its lane's connect and disconnect,
// the driver's unload on the main thread, or the device's destructor on whatever thread drops it
// last); they are serialised by the thread object's own lock, held while stop joins. The control's members
// are used by the worker and by the owner; `mutex` guards `stop` and whatever the device keeps
// with it (the focuser's gate).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct QKWorkerControl {
    std::mutex mutex;
    std::condition_variable wake; // notified on stop and whenever the device changes a guarded value
    bool stop = false;            // guarded by `mutex`
    bool gateOpen = false;        // guarded by `mutex`: the focuser's run gate (unused by the camera)

    bool stopRequested();
    // Sets the flag and wakes every wait.
    void requestStop();
    // Waits `seconds` of device time (scaled by QKTime) unless stop is requested first; false
    // when stop was requested, true when the full time passed.
    bool sleepFor(double seconds);
};

class QKWorkerThread {
public:
    QKWorkerThread() = default;
    QKWorkerThread(const QKWorkerThread &) = delete;
    QKWorkerThread &operator=(const QKWorkerThread &) = delete;
    ~QKWorkerThread() { stop(); }

    // Stops a running thread (see stop), then runs `body` on a new thread with a fresh control.
    // The log lines "Thread for <kind: 0x...> started" and "... finished" frame the body; they
    // name the device by its class `kind` and its address.
    void start(const char *kind, const void *device, std::function<void(QKWorkerControl &)> body);

    // Requests the stop and waits for the thread to end; when called on the worker thread itself,
    // detaches it instead (it ends at its next wait). Does nothing when no thread runs.
    void stop();

    bool running() const;
    // The running thread's control; null when none runs.
    std::shared_ptr<QKWorkerControl> control() const;

private:
    mutable std::mutex _lock; // guards the two below
    std::shared_ptr<QKWorkerControl> _control;
    std::thread _thread;
};
