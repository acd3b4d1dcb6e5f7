#include "QSIDriver/QSICameraHelper.h"

#include "Common/QKThread.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"

#include "QSICameraAPI.h"
#include "QSIPlatform.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

Q_LOGGING_CATEGORY(lcQSI, "quillbarrow.qsi")

namespace {

std::mutex &libraryLock() {
    static std::mutex lock;
    return lock;
}
std::shared_ptr<FtdiLibrary> &chosenLibrary() {
    static std::shared_ptr<FtdiLibrary> library;
    return library;
}
bool &kitMade() {
    static bool made = false;
    return made;
}

// The library as the kit uses it: every call passed on, and the reads counted, so a failed open
// can tell a camera that never answered from one that answered wrong.
class CountingFtdiLibrary : public FtdiLibrary {
public:
    explicit CountingFtdiLibrary(std::shared_ptr<FtdiLibrary> inner) : inner_(std::move(inner)) {}

    // Starts the count again (the open's start).
    void StartCount() {
        answered_ = 0;
        unanswered_ = 0;
    }
    // Since StartCount, reads were made and none brought a byte.
    bool NeverAnswered() const { return unanswered_ > 0 && answered_ == 0; }

    int SetVIDPID(uint32_t vendorId, uint32_t productId) override {
        return inner_->SetVIDPID(vendorId, productId);
    }
    int ListDevicesCount(uint32_t &count) override { return inner_->ListDevicesCount(count); }
    int CreateDeviceInfoList(uint32_t &count) override { return inner_->CreateDeviceInfoList(count); }
    int GetDeviceInfoList(std::vector<FtdiDeviceInfo> &records, uint32_t &count) override {
        return inner_->GetDeviceInfoList(records, count);
    }
    int OpenBySerialNumber(const std::string &serialNumber, FtdiHandle &handle) override {
        return inner_->OpenBySerialNumber(serialNumber, handle);
    }
    int SetBitMode(FtdiHandle handle, uint8_t mask, uint8_t mode) override {
        return inner_->SetBitMode(handle, mask, mode);
    }
    int SetFlowControl(FtdiHandle handle, uint16_t flowControl, uint8_t xon, uint8_t xoff) override {
        return inner_->SetFlowControl(handle, flowControl, xon, xoff);
    }
    int SetChars(FtdiHandle handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                 uint8_t errorEnable) override {
        return inner_->SetChars(handle, eventChar, eventEnable, errorChar, errorEnable);
    }
    int Purge(FtdiHandle handle, uint32_t mask) override { return inner_->Purge(handle, mask); }
    int ResetDevice(FtdiHandle handle) override { return inner_->ResetDevice(handle); }
    int SetLatencyTimer(FtdiHandle handle, uint8_t milliseconds) override {
        return inner_->SetLatencyTimer(handle, milliseconds);
    }
    int SetTimeouts(FtdiHandle handle, uint32_t readTimeout, uint32_t writeTimeout) override {
        return inner_->SetTimeouts(handle, readTimeout, writeTimeout);
    }
    int Read(FtdiHandle handle, uint8_t *buffer, uint32_t count, uint32_t &read) override {
        const int status = inner_->Read(handle, buffer, count, read);
        // A read cut by an interrupt tells nothing of the camera.
        if (read > 0)
            ++answered_;
        else if (count > 0 && !inner_->Interrupted())
            ++unanswered_;
        return status;
    }
    int Write(FtdiHandle handle, const uint8_t *bytes, uint32_t count, uint32_t &written) override {
        return inner_->Write(handle, bytes, count, written);
    }
    int GetQueueStatus(FtdiHandle handle, uint32_t &readCount) override {
        return inner_->GetQueueStatus(handle, readCount);
    }
    int GetStatus(FtdiHandle handle, uint32_t &readCount, uint32_t &writeCount,
                  uint32_t &eventStatus) override {
        return inner_->GetStatus(handle, readCount, writeCount, eventStatus);
    }
    int Close(FtdiHandle handle) override { return inner_->Close(handle); }
    bool Gone(FtdiHandle handle) override { return inner_->Gone(handle); }
    std::vector<std::string> ListingProblems() override { return inner_->ListingProblems(); }

private:
    const std::shared_ptr<FtdiLibrary> inner_;
    std::atomic<int> answered_{0};
    std::atomic<int> unanswered_{0};
};

// The bridge's process-wide state, made on first use and destroyed in reverse order at exit
// (the tables from their last entry to their first, then the kit's object, which destroys the
// engine). The records come first, so they outlive everything that might still name them.
struct Globals {
    explicit Globals(std::shared_ptr<FtdiLibrary> chosen)
        : library(chosen ? std::move(chosen) : MakeLibFtdiLibrary()),
          counting(std::make_shared<CountingFtdiLibrary>(library)), cameraAPI(counting) {}
    std::shared_ptr<FtdiLibrary> library;                 // its interrupt cuts the kit's reads
    std::shared_ptr<CountingFtdiLibrary> counting;        // the kit's view of it
    std::deque<std::unique_ptr<QSICameraRecord>> records; // guarded by recordsLock
    std::mutex recordsLock;
    QSICameraAPI cameraAPI;
    std::string driverInfo;
    std::array<std::string, QSICameraHelper::kTableSize> cameraSerials;
    std::array<std::string, QSICameraHelper::kTableSize> cameraDescriptions;
};

Globals &globals() {
    static Globals made([] {
        std::lock_guard guard(libraryLock());
        kitMade() = true;
        return chosenLibrary();
    }());
    // Device waits inside the kit run under the same scales as everything else: pauses under the
    // time scale, the kit's give-up bounds under the factor of Common's.
    QSIPlatform::SetTimeScale(QKTime::scale());
    QSIPlatform::SetLimitScale(QKTime::limitFactor());
    return made;
}

QSICameraAPI &kit() {
    return globals().cameraAPI;
}

// Runs `body` (kit calls that throw on failure); a caught runtime error is logged as
// "QSICameraHelper.<operation>: Error <message> <last error>" and fails the call. `body` returns
// false for a failure it has logged itself.
template <typename Body> bool guarded(const char *operation, Body &&body, std::string *message = nullptr) {
    try {
        return body();
    } catch (const std::runtime_error &error) {
        if (message)
            *message = error.what();
        std::string last;
        kit().get_LastError(last);
        qCWarning(lcQSI, "QSICameraHelper.%s: Error %s %s", operation, error.what(), last.c_str());
        return false;
    }
}

// The record whose camera holds the kit, from its claim until its close; null when none.
std::atomic<QSICameraRecord *> &kitHolder() {
    static std::atomic<QSICameraRecord *> holder{nullptr};
    return holder;
}

QSICameraProtocol *receiver(const QSICameraRecord *handle) {
    return handle ? handle->delegate.load() : nullptr;
}

struct FreePixels {
    void operator()(uint16_t *pixels) const { std::free(pixels); }
};

// The kit's reads are cut and let work again on both faces of the library: the kit asks the
// counting one, the library's own reads check their own flag.
void cutReads() {
    Globals &g = globals();
    g.library->Interrupt();
    g.counting->Interrupt();
}
void resumeReads() {
    Globals &g = globals();
    g.counting->Resume();
    g.library->Resume();
}

// Whether the record's camera is still on the bus, after a call of it failed: the kit lists the
// cameras again. A failure that an interrupt made (an abort, a disconnect) says nothing of it, nor
// does a listing that fails.
bool stillAttached(const QSICameraRecord *handle) {
    Globals &g = globals();
    if (!handle || handle->index < 0 || handle->index >= QSICameraHelper::kTableSize ||
        g.library->Interrupted())
        return true;
    const std::string &serial = g.cameraSerials[size_t(handle->index)];
    std::vector<std::string> serials, descriptions;
    int count = 0;
    if (!guarded("stillAttached", [&] {
            g.cameraAPI.get_AvailableCameras(serials, descriptions, count);
            return true;
        }))
        return true;
    const int listed = std::clamp(count, 0, int(serials.size()));
    if (std::find(serials.begin(), serials.begin() + listed, serial) != serials.begin() + listed)
        return true;
    qCWarning(lcQSI, "QSICameraHelper: the camera %s has left the bus", serial.c_str());
    return false;
}

// After a failed call: true (and `gone` reported) when the camera has left the bus.
bool reportedGone(QSICameraRecord *handle) {
    if (stillAttached(handle))
        return false;
    if (QSICameraProtocol *r = receiver(handle))
        r->gone();
    return true;
}

// Stops an exposure whose frame never came, when the camera allows it.
void giveUpExposure() {
    guarded("readPixels", [] {
        bool canAbort = false;
        kit().get_CanAbortExposure(canAbort);
        if (canAbort)
            kit().AbortExposure();
        return true;
    });
}

} // namespace

bool QSICameraHelper::useLibrary(std::shared_ptr<FtdiLibrary> library) {
    std::lock_guard guard(libraryLock());
    if (kitMade())
        return false;
    chosenLibrary() = std::move(library);
    return true;
}

void QSICameraHelper::initialize(QSICameraListener *driver) {
    // Each driver lists on its own lane, and the tables filled here are the process's: two drivers
    // made one after the other (a panel made again) listed at once and wrote them together.
    static std::mutex listing;
    std::lock_guard hold(listing);
    Globals &g = globals();
    g.cameraAPI.put_StructuredExceptions(true);
    guarded("initialize", [&] {
        g.cameraAPI.get_DriverInfo(g.driverInfo);
        qCInfo(lcQSI, "QSICameraHelper.initialize: API version: %s", g.driverInfo.c_str());
        std::vector<std::string> serials, descriptions;
        int count = 0;
        g.cameraAPI.get_AvailableCameras(serials, descriptions, count);
        qCInfo(lcQSI, "QSICameraHelper.initialize: %d camera(s) found", count);
        for (const std::string &problem : g.library->ListingProblems())
            qCWarning(lcQSI, "QSICameraHelper.initialize: a camera is not offered: %s", problem.c_str());
        // The tables hold kTableSize cameras; the kit fills no more, but nothing beyond what it
        // gave is read.
        const int listed = std::clamp(count, 0, kTableSize);
        for (int i = 0; i < kTableSize; ++i) {
            const auto at = size_t(i);
            g.cameraSerials[at] = i < listed && at < serials.size() ? serials[at] : std::string();
            g.cameraDescriptions[at] =
                i < listed && at < descriptions.size() ? descriptions[at] : std::string();
        }
        if (listed == kTableSize) {
            short attached = 0;
            g.cameraAPI.get_DeviceCount(attached);
            if (attached > kTableSize)
                qCWarning(lcQSI, "QSICameraHelper.initialize: %d camera(s) left out", attached - kTableSize);
        }
        for (int i = 0; i < listed; ++i) {
            const auto at = size_t(i);
            qCInfo(lcQSI, "QSICameraHelper.initialize: %s -> %s", g.cameraSerials[at].c_str(),
                   g.cameraDescriptions[at].c_str());
            QSICameraRecord *record = nullptr;
            {
                std::lock_guard guard(g.recordsLock);
                record = g.records.emplace_back(std::make_unique<QSICameraRecord>(i)).get();
            }
            if (driver)
                driver->addedName(record, QString::fromLatin1(g.cameraDescriptions[at]));
        }
        qCInfo(lcQSI, "QSICameraHelper.initialize: done");
        return true;
    });
}

bool QSICameraHelper::open(QSICameraRecord *handle, QSICameraProtocol *delegate, QString *why) {
    if (!handle || handle->index < 0 || handle->index >= kTableSize)
        return false;
    handle->delegate = delegate;
    handle->exposing = false;
    claim(handle);
    Globals &g = globals();
    g.counting->StartCount();
    QSICameraAPI &api = g.cameraAPI;
    bool connectedHere = false;
    std::string model;
    int64_t width = 0, height = 0;
    double pixelWidth = 0, pixelHeight = 0;
    bool guiderPort = false, cooler = false, shutter = false, hasWheel = false, power2 = false;
    int filters = 0;
    short maxX = 0, maxY = 0;
    // What the open was doing when the kit refused, for the panel's words.
    const char *step = "the kit cannot connect to it";
    std::string message;
    const bool read = guarded(
        "open",
        [&] {
            api.put_SelectCamera(g.cameraSerials[size_t(handle->index)]);
            api.put_IsMainCamera(true);
            api.put_Connected(true);
            connectedHere = true;
            step = "its model cannot be read";
            api.get_Description(model);
            step = "its sensor size cannot be read";
            api.get_CameraXSize(width);
            api.get_CameraYSize(height);
            step = "its pixel size cannot be read";
            api.get_PixelSizeX(pixelWidth);
            api.get_PixelSizeY(pixelHeight);
            step = "its guider port, cooler and shutter cannot be read";
            api.get_CanPulseGuide(guiderPort);
            api.get_CanSetCCDTemperature(cooler);
            api.get_HasShutter(shutter);
            step = "its filter wheel cannot be read";
            api.get_HasFilterWheel(hasWheel);
            step = "its filter wheel's slot count cannot be read";
            if (hasWheel)
                api.get_FilterCount(filters);
            step = "its binnings cannot be read";
            api.get_MaxBinX(maxX);
            api.get_MaxBinY(maxY);
            api.get_PowerOfTwoBinning(power2);
            return true;
        },
        &message);
    if (!read) {
        // A camera that left every read of its open unanswered is told apart from one that
        // answered wrong, whose failure is named by the step it failed at and the kit's words
        // (after the kit's "0x…:" code).
        if (why && g.counting->NeverAnswered() && !g.library->Interrupted()) {
            *why = QStringLiteral("the camera does not answer");
        } else if (why && !g.library->Interrupted()) {
            const size_t colon = message.find(':');
            const std::string words = message.rfind("0x", 0) == 0 && colon != std::string::npos
                                          ? message.substr(colon + 1)
                                          : message;
            *why = words.empty() ? QString::fromLatin1(step)
                                 : QStringLiteral("%1 (the kit says \"%2\")")
                                       .arg(QString::fromLatin1(step), QString::fromUtf8(words).left(200));
        }
        // A kit left connected here would hold a camera no device uses.
        if (connectedHere)
            guarded("open", [&] {
                api.put_Connected(false);
                return true;
            });
        release(handle);
        return false;
    }
    if (delegate)
        delegate->model(QString::fromUtf8(model), width, height, pixelWidth, pixelHeight, guiderPort, cooler,
                        shutter, hasWheel ? filters : 0, std::min(maxX, maxY), power2);
    return true;
}

bool QSICameraHelper::setCooler(QSICameraRecord *handle, bool on, double temperature) {
    double current = 0, power = 0;
    const bool ok = guarded("setCooler", [&] {
        QSICameraAPI &api = kit();
        api.put_CoolerOn(on);
        if (on)
            api.put_SetCCDTemperature(temperature);
        api.get_CCDTemperature(current);
        bool canPower = false;
        api.get_CanGetCoolerPower(canPower);
        if (canPower)
            api.get_CoolerPower(power);
        return true;
    });
    if (ok) {
        if (QSICameraProtocol *r = receiver(handle))
            r->cooler(on, current, power);
    } else {
        reportedGone(handle);
    }
    return ok;
}

bool QSICameraHelper::checkTemperature(QSICameraRecord *handle) {
    double temperature = 0, power = 0;
    bool on = false;
    const bool ok = guarded("checkTemperature", [&] {
        QSICameraAPI &api = kit();
        api.get_CCDTemperature(temperature);
        bool regulates = false;
        api.get_CanSetCCDTemperature(regulates);
        bool canPower = false;
        api.get_CanGetCoolerPower(canPower);
        if (canPower)
            api.get_CoolerPower(power);
        if (regulates)
            api.get_CoolerOn(on);
        return true;
    });
    if (ok) {
        if (QSICameraProtocol *r = receiver(handle))
            r->cooler(on, temperature, power);
    } else {
        reportedGone(handle);
    }
    return ok;
}

bool QSICameraHelper::startExposure(QSICameraRecord *handle, double seconds, bool dark, int x, int y,
                                    int width, int height, int binning) {
    if (!handle)
        return false;
    if (binning < 1 || binning > SHRT_MAX) {
        qCWarning(lcQSI, "QSICameraHelper.startExposure: binning %d refused", binning);
        return false;
    }
    const bool started = guarded("startExposure", [&] {
        QSICameraAPI &api = kit();
        api.put_StartX(int64_t(x / binning));
        api.put_StartY(int64_t(y / binning));
        api.put_NumX(int64_t(width / binning));
        api.put_NumY(int64_t(height / binning));
        api.put_BinX(short(binning));
        api.put_BinY(short(binning));
        api.StartExposure(seconds, !dark);
        handle->exposing = true;
        return true;
    });
    if (!started)
        reportedGone(handle);
    return started;
}

bool QSICameraHelper::abortExposure(QSICameraRecord *handle) {
    if (!handle || !handle->exposing)
        return true;
    return guarded("abortExposure", [&] {
        bool canAbort = false;
        kit().get_CanAbortExposure(canAbort);
        if (!canAbort)
            return false;
        kit().AbortExposure();
        return true;
    });
}

bool QSICameraHelper::readPixels(QSICameraRecord *handle, double seconds, const Wait &wait, QString *fault) {
    if (!handle)
        return false;
    std::shared_ptr<FITSImage> image;
    bool stuck = false;
    std::string message;
    const bool ok = guarded(
        "readPixels",
        [&] {
            QSICameraAPI &api = kit();
            const double bound = std::max(seconds, 0.0) + kReadoutAllowance;
            const auto deadline = std::chrono::steady_clock::now() + QKTime::limit(bound);
            for (bool ready = false;;) {
                api.get_ImageReady(ready);
                if (ready)
                    break;
                if (std::chrono::steady_clock::now() >= deadline) {
                    qCWarning(lcQSI, "QSICameraHelper.readPixels: frame not ready within %g s", bound);
                    stuck = true;
                    return false;
                }
                if (!wait(kReadyPoll)) {
                    qCInfo(lcQSI, "QSICameraHelper.readPixels: wait ended");
                    return false;
                }
            }
            handle->exposing = false;
            int64_t width = 0, height = 0;
            api.get_NumX(width);
            api.get_NumY(height);
            if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX ||
                width * height > FITSImage::maxPixels) {
                qCWarning(lcQSI, "QSICameraHelper.readPixels: frame of %lld x %lld refused", (long long)width,
                          (long long)height);
                return false;
            }
            // A plane of the frame pool (a malloc() block): the image releases it with free() or hands
            // it back to the pool.
            std::unique_ptr<uint16_t, FreePixels> pixels(
                FITSPlanePool::take(int64_t(width) * int64_t(height)));
            if (!pixels) {
                qCWarning(lcQSI, "QSICameraHelper.readPixels: frame of %lld x %lld does not fit in memory",
                          (long long)width, (long long)height);
                return false;
            }
            api.get_ImageArray(pixels.get());
            image =
                FITSImage::initWithPixelsWidthHeightGray(int32_t(width), int32_t(height), pixels.release());
            return true;
        },
        &message);
    // A frame of the wrong length: the kit says in words how many bytes were too many or too few.
    if (const size_t words = message.find("the camera sent"); fault && !ok && words != std::string::npos)
        *fault = QString::fromStdString(message.substr(words));
    if (!ok && reportedGone(handle))
        return false;
    if (stuck)
        giveUpExposure();
    if (QSICameraProtocol *r = receiver(handle)) {
        r->remaining(0);
        r->image(ok ? image : nullptr);
    }
    return ok;
}

bool QSICameraHelper::guide(QSICameraRecord *, double, double) {
    return false;
}

bool QSICameraHelper::setFilter(QSICameraRecord *handle, int filter) {
    if (filter < 1 || filter - 1 > SHRT_MAX) {
        qCWarning(lcQSI, "QSICameraHelper.setFilter: slot %d refused", filter);
        return false;
    }
    const bool ok = guarded("setFilter", [&] {
        kit().put_Position(short(filter - 1));
        return true;
    });
    if (ok) {
        if (QSICameraProtocol *r = receiver(handle))
            r->filter(0);
    } else {
        reportedGone(handle);
    }
    return ok;
}

bool QSICameraHelper::checkFilterWheel(QSICameraRecord *handle) {
    short position = -1;
    const bool ok = guarded("checkFilterWheel", [&] {
        kit().get_Position(position);
        return true;
    });
    if (ok) {
        if (QSICameraProtocol *r = receiver(handle))
            r->filter(int64_t(position) + 1);
    } else {
        reportedGone(handle);
    }
    return ok;
}

void QSICameraHelper::close(QSICameraRecord *) {
    guarded("close", [] {
        kit().put_Connected(false);
        qCInfo(lcQSI, "QSICameraHelper.close: disconnected");
        return true;
    });
    // The cut was for the closed camera's waits: the next camera to open finds the kit working,
    // even when it opens before that camera's own resume would have come.
    kitHolder() = nullptr;
    resumeReads();
}

bool QSICameraHelper::claim(QSICameraRecord *handle) {
    if (!handle)
        return false;
    QSICameraRecord *none = nullptr;
    return kitHolder().compare_exchange_strong(none, handle) || none == handle;
}

void QSICameraHelper::release(QSICameraRecord *handle) {
    QSICameraRecord *held = handle;
    if (kitHolder().compare_exchange_strong(held, nullptr))
        resumeReads();
}

void QSICameraHelper::interrupt(QSICameraRecord *handle) {
    // A holder has opened, so the kit's objects exist.
    if (handle && kitHolder() == handle)
        cutReads();
}

void QSICameraHelper::resume(QSICameraRecord *handle) {
    QSICameraRecord *held = kitHolder();
    if (handle && (held == nullptr || held == handle))
        resumeReads();
}
