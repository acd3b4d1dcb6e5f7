#include "DriverAPI/QKWorkerThread.h"

#include "Common/QKThread.h"
#include "DriverAPI/DriverAPILog.h"

bool QKWorkerControl::stopRequested() {
    std::lock_guard guard(mutex);
    return stop;
}

void QKWorkerControl::requestStop() {
    {
        std::lock_guard guard(mutex);
        stop = true;
    }
    wake.notify_all();
}

bool QKWorkerControl::sleepFor(double seconds) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, QKTime::scaled(seconds), [this] { return stop; });
}

void QKWorkerThread::start(const char *kind, const void *device,
                           std::function<void(QKWorkerControl &)> body) {
    stop();
    std::lock_guard guard(_lock);
    const QString description =
        QStringLiteral("<%1: 0x%2>").arg(QLatin1String(kind)).arg(reinterpret_cast<quintptr>(device), 0, 16);
    _control = std::make_shared<QKWorkerControl>();
    _thread = std::thread([control = _control, description, body = std::move(body)] {
        qCInfo(lcDriverAPI).noquote() << "Thread for" << description << "started";
        body(*control);
        qCInfo(lcDriverAPI).noquote() << "Thread for" << description << "finished";
    });
}

bool QKWorkerThread::running() const {
    std::lock_guard guard(_lock);
    return _thread.joinable();
}

std::shared_ptr<QKWorkerControl> QKWorkerThread::control() const {
    std::lock_guard guard(_lock);
    return _control;
}

void QKWorkerThread::stop() {
    // Held while joining, so a second stop returns only once the thread has ended. The worker
    // itself only stops its own thread when it drops the device's last reference, and then no
    // other thread can be stopping it.
    std::lock_guard guard(_lock);
    if (!_thread.joinable())
        return;
    _control->requestStop();
    if (_thread.get_id() == std::this_thread::get_id())
        _thread.detach();
    else
        _thread.join();
    _control.reset();
}
