#include "QSIDriver/QSICamera.h"

#include "Common/QKThread.h"
#include "DriverAPI/QKDriverDelegate.h"
#include "DriverAPI/QKFilterWheel.h"
#include "DriverAPI/QKInternalFilterWheelDriver.h"
#include "image/FITSImage.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

namespace {
const QKCameraTimelineOptions kOptions{
    .kind = "QSICamera",
    .binnings = {QKBinning{1, 1}},
    .shortExposure = 2.0,
    .startsShortExposures = true,
};

int toInt(int64_t value) {
    return int(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}
} // namespace

QSICamera::QSICamera(const QString &name, QSICameraRecord *handle)
    : QKCameraTimeline(name, kOptions), _handle(handle) {}

QSICamera::~QSICamera() {
    // A camera dropped while connected (the application quitting) lets the kit's camera go.
    stopTimeline();
    closeCamera();
    QSICameraProtocol *self = this;
    if (_handle)
        _handle->delegate.compare_exchange_strong(self, nullptr);
}

bool QSICamera::openCamera() {
    // A wheel move of an earlier connection is nothing this one can fail to reach.
    _filterTarget = 0;
    // The kit is taken before the closing check: a disconnect made meanwhile either finds this
    // camera holding it and cuts the open's reads, or is seen here.
    QSICameraHelper::claim(_handle);
    if (closing()) {
        QSICameraHelper::release(_handle);
        return false;
    }
    QString why;
    const bool opened = QSICameraHelper::open(_handle, this, &why);
    _open = opened;
    std::lock_guard guard(_openFailureLock);
    _openFailure = why;
    return opened;
}

QString QSICamera::openFailure() const {
    std::lock_guard guard(_openFailureLock);
    return _openFailure.isEmpty() ? QKCameraTimeline::openFailure()
                                  : QKCameraTimeline::openFailure() + QStringLiteral(": ") + _openFailure;
}

void QSICamera::closeCamera() {
    // Only a camera that connected the kit disconnects it: a failed open (another camera holds
    // the kit, or this open disconnected it again) leaves the kit as it is.
    if (_open.exchange(false))
        QSICameraHelper::close(_handle);
}

bool QSICamera::startOnCamera(double seconds, bool dark, const QKCameraReadout &readout) {
    if (!readout.fits) {
        qCWarning(lcQSI, "QSI exposure frame out of range");
        return false;
    }
    return QSICameraHelper::startExposure(_handle, seconds, dark, readout.x, readout.y, readout.width,
                                          readout.height, readout.xBinning);
}

bool QSICamera::readOnCamera(double seconds, const QKCameraReadout &) {
    if (seconds > 0)
        pauseExposure(seconds);
    else
        remainingTime(0); // the count-down's own last report, before the readout's
    // An aborted exposure is ended by the abort's lane task, with no frame.
    if (_aborted || !exposing())
        return true;
    if (closing())
        return false; // the timeline ends the exposure as it closes
    _readFailed = false;
    QString fault;
    if (!QSICameraHelper::readPixels(
            _handle, seconds > 0 ? seconds : _duration.load(),
            [this](double wait) { return pauseExposure(wait); }, &fault) &&
        _readFailed.exchange(false)) {
        // The timeline ends the exposure with the failure in words (takeReadFailure).
        std::lock_guard guard(_readFaultLock);
        _readFault = fault;
        return false;
    }
    return true;
}

QString QSICamera::takeReadFailure() {
    QString fault;
    {
        std::lock_guard guard(_readFaultLock);
        fault = std::exchange(_readFault, QString());
    }
    return fault.isEmpty() ? QKCameraTimeline::takeReadFailure()
                           : QKCameraTimeline::takeReadFailure() + QStringLiteral(": ") + fault;
}

bool QSICamera::abortOnCamera() {
    return QSICameraHelper::abortExposure(_handle);
}

void QSICamera::interruptCamera() {
    QSICameraHelper::interrupt(_handle);
}

void QSICamera::resumeCamera() {
    QSICameraHelper::resume(_handle);
}

void QSICamera::poll() {
    if (_hasCooler)
        QSICameraHelper::checkTemperature(_handle);
    if (_filterCount < 1 || !_checkFilter)
        return;
    // A check and a move's start take turns: a reading taken before a move went out and applied
    // after it would end that move's polling, or give it up for the slot the wheel was leaving.
    std::lock_guard guard(_wheelLock);
    if (_checkFilter && !QSICameraHelper::checkFilterWheel(_handle))
        filterMoveFailed();
}

void QSICamera::filterMoveFailed() {
    // A wheel that stops answering during a move will never report the slot: the move is given up
    // in words, or a waiting sequence would wait for ever. A camera that went away says so itself.
    const int target = _filterTarget.exchange(0);
    if (target > 0 && !_gone)
        QKInternalFilterWheelDriver::deviceNotificationError(shared<QKCamera>(),
                                                             QKFilterWheel::notReachedWords(target));
}

void QSICamera::setCooler(double temperature) {
    runOnLane([this, temperature] { QSICameraHelper::setCooler(_handle, true, temperature); });
}

void QSICamera::setCoolerOff() {
    runOnLane([this] { QSICameraHelper::setCooler(_handle, false, 20.0); });
}

void QSICamera::setFilter(int filter) {
    runOnLane([this, filter] {
        std::lock_guard guard(_wheelLock);
        // The slot the wheel was last read resting at, with no move asked since: it is there, as the
        // other wheels answer. Sent on, the move's start would report the wheel turning, and a panel
        // that asked only to hear the slot (as it does on connecting) would read a move nobody asked.
        if (filter > 0 && filter == _filter && !_checkFilter && _filterTarget == 0) {
            QKInternalFilterWheelDriver::filterWheelNotificationFilter(shared<QKCamera>(), filter);
            return;
        }
        _filterTarget = filter;
        _moveSentAt = std::chrono::steady_clock::now();
        const bool sent = QSICameraHelper::setFilter(_handle, filter);
        _checkFilter = true;
        if (!sent)
            filterMoveFailed();
    });
}

void QSICamera::model(const QString &model, int64_t width, int64_t height, double pixelWidth,
                      double pixelHeight, bool guiderPort, bool cooler, bool shutter, int64_t filterCount,
                      int64_t maxBinning, bool power2Binning) {
    if (!workDelegate())
        return;
    qCInfo(lcQSI, "model        %s", qUtf8Printable(model));
    qCInfo(lcQSI, "resolution   %dx%d", toInt(width), toInt(height));
    qCInfo(lcQSI, "pixel size   %3.1fx%3.1f", pixelWidth, pixelHeight);
    qCInfo(lcQSI, "maxBinning     %d", toInt(maxBinning));
    qCInfo(lcQSI, "filterCount    %d", toInt(filterCount));
    qCInfo(lcQSI, "capabilities guiderPort=%d cooler=%d shutter=%d", int(guiderPort), int(cooler),
           int(shutter));
    QList<QKBinning> binnings;
    for (int64_t b = 1; b <= maxBinning; b = power2Binning ? 2 * b : b + 1)
        binnings << QKBinning{b, b};
    setBinnings(binnings);
    _hasShutter = shutter;
    _hasCooler = cooler;
    if (filterCount < 1) {
        _filterCount = 0;
    } else {
        _filterCount = toInt(filterCount);
        QKInternalFilterWheelDriver::added(shared<QKCamera>());
        _checkFilter = true;
    }
    opened(toInt(width), toInt(height), pixelWidth, pixelHeight);
}

void QSICamera::cooler(bool, double temperature, double power) {
    temperatureAndPower(temperature, power);
}

void QSICamera::filter(int64_t slot) {
    const int value = toInt(slot);
    // At rest on another slot than the one asked for, the wheel has given the move up: said before
    // the slot, so the slot reads as where the wheel rests, not as one passed on the way.
    if (value > 0) {
        const int target = _filterTarget.exchange(0);
        if (target > 0 && target != value)
            QKInternalFilterWheelDriver::deviceNotificationError(shared<QKCamera>(),
                                                                 QKFilterWheel::notReachedWords(target));
    } else if (_filterTarget > 0 &&
               std::chrono::steady_clock::now() - _moveSentAt >
                   QKTime::limit(kBusySecondsPerSlot * std::max(1, _filterCount.load()))) {
        // A wheel that says it is busy for ever: polling stops and the move is given up. The bound
        // is a give-up bound, so a faster device time (more polls a second) does not shorten it.
        _checkFilter = false;
        filterMoveFailed();
    }
    if (_filter.exchange(value) != value)
        QKInternalFilterWheelDriver::filterWheelNotificationFilter(shared<QKCamera>(), value);
    if (value > 0)
        _checkFilter = false;
}

void QSICamera::remaining(double seconds) {
    remainingTime(seconds);
}

void QSICamera::image(const std::shared_ptr<FITSImage> &image) {
    // After an abort its lane task's frame-less report ends the exposure (or has ended it): what
    // the readout brings then belongs to nobody, and a second report would end the batch twice.
    if (_aborted || !exposing())
        return;
    if (!image) {
        // A close ends the exposure itself (quietly on disconnect, reported on unload). A failed
        // readout is ended by the timeline with its failure in words, as every family's is: a
        // frame-less report first would tell the panel the exposure was aborted.
        if (!closing())
            _readFailed = true;
        return;
    }
    deliver(image);
}

namespace {
// The listing's cameras, as the kit announces them on the lane.
struct ListedCameras : QSICameraListener {
    std::vector<std::pair<QSICameraRecord *, QString>> cameras;
    void addedName(QSICameraRecord *handle, const QString &name) override {
        cameras.emplace_back(handle, name);
    }
};
} // namespace

void QSICamera::gone() {
    if (_gone.exchange(true))
        return;
    // Its built-in wheel is checked no more, and goes with it (dropped), so a move or a run waiting
    // on the wheel ends as lost: listed on, it would wait for slots that no longer come.
    _checkFilter = false;
    _filterTarget = 0;
    // The driver's removal, on the main thread, tells the panel first and then closes the camera,
    // which cuts whatever still waits on it. Cut here, a readout would report its failure ahead of
    // the removal, and the observer would hear that the pixels could not be read rather than that
    // the frame was lost because the camera went away.
    if (_goneHandler) {
        _goneHandler();
    } else {
        dropWheel();
        QSICameraHelper::interrupt(_handle);
    }
}

void QSICamera::dropWheel() {
    if (_filterCount.exchange(0) > 0)
        QKInternalFilterWheelDriver::removed(shared<QKCamera>());
}

void QSICamera::dropped() {
    // The wheel goes after the panel has heard that the camera went: a batch under the wheel's
    // filter then ends as the camera's loss, not as a wheel lost between two of its frames.
    dropWheel();
    unload();
    runOnLane([this] { closeCamera(); });
}

QSICameraDriver::QSICameraDriver(QKDriverDelegate *delegate)
    : QKCameraDriver(delegate), _self(std::make_shared<QSICameraDriver *>(this)) {
    _lane.post([weak = std::weak_ptr<QSICameraDriver *>(_self)] {
        auto listing = std::make_shared<ListedCameras>();
        QSICameraHelper::initialize(listing.get());
        dispatchMain(0, [weak, listing] {
            const std::shared_ptr<QSICameraDriver *> self = weak.lock();
            if (!self)
                return;
            for (const auto &[handle, name] : listing->cameras)
                (*self)->addedName(handle, name);
            (*self)->_listed = true;
        });
    });
}

QSICameraDriver::~QSICameraDriver() = default;

QString QSICameraDriver::name() const {
    return QStringLiteral("QSI Camera Driver");
}

void QSICameraDriver::addedName(QSICameraRecord *handle, const QString &name) {
    auto camera = std::make_shared<QSICamera>(name, handle);
    camera->setGoneHandler([weak = std::weak_ptr<QSICameraDriver *>(_self), handle] {
        dispatchMain(0, [weak, handle] {
            if (const std::shared_ptr<QSICameraDriver *> self = weak.lock())
                (*self)->removed(handle);
        });
    });
    _devices[handle] = camera;
    delegate()->driverNotificationDeviceAdded(this, camera);
}

void QSICameraDriver::removed(QSICameraRecord *handle) {
    const auto found = _devices.find(handle);
    if (found == _devices.end())
        return;
    const std::shared_ptr<QSICamera> camera = found->second;
    _devices.erase(found);
    // Reported before the exposure fails, so the panel learns the camera went away during it
    // rather than only that a readout failed.
    delegate()->driverNotificationDeviceRemoved(this, camera);
    camera->dropped();
}
