/*
 * Runs a simulator device's body on its own std::thread with a shared control block. The block's
 * mutex, stop flag and condition variable let the owner end waits and sleeps. start stops any
 * previous thread first, and stop requests the stop, joins the thread and drops the control.
 */
#include "simulators/SIWorkerThread.h"

#include "Common/QKThread.h"
#include "simulators/SISimulators.h"

bool SIWorkerControl::stopRequested() {
    std::lock_guard guard(mutex);
    return stop;
}

void SIWorkerControl::requestStop() {
    {
        std::lock_guard guard(mutex);
        stop = true;
    }
    wake.notify_all();
}

bool SIWorkerControl::sleepFor(double seconds) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so true here means the full interval, scaled by
    // QKTime::scaled, passed without a stop.
    return !wake.wait_for(lock, QKTime::scaled(seconds), [this] { return stop; });
}

void SIWorkerThread::start(const char *kind, const void *device,
                           std::function<void(SIWorkerControl &)> body) {
    stop();
    const QString description =
        QStringLiteral("<%1: 0x%2>").arg(QLatin1String(kind)).arg(reinterpret_cast<quintptr>(device), 0, 16);
    _control = std::make_shared<SIWorkerControl>();
    _thread = std::thread([control = _control, description, body = std::move(body)] {
        qCInfo(lcSimulators).noquote() << "Thread for" << description << "started";
        body(*control);
        qCInfo(lcSimulators).noquote() << "Thread for" << description << "finished";
    });
}

void SIWorkerThread::stop() {
    if (!_thread.joinable())
        return;
    _control->requestStop();
    if (_thread.get_id() == std::this_thread::get_id())
        _thread.detach();
    else
        _thread.join();
    _control.reset();
}
