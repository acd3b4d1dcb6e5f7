#include "QSIDriver/QSICameraHelper.h"

#include "Common/QKThread.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"

#include "QSICameraAPI.h"
#include "QSIPlatform.h"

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

// The bridge's process-wide state, made on first use and destroyed in reverse order at exit
// (the tables from their last entry to their first, then the kit's object, which destroys the
// engine). The records come first, so they outlive everything that might still name them.
struct Globals {
    explicit Globals(std::shared_ptr<FtdiLibrary> chosen)
        : library(chosen ? std::move(chosen) : MakeLibFtdiLibrary()), cameraAPI(library) {}
    std::shared_ptr<FtdiLibrary> library;                 // kept to ask why a camera was not listed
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
    // Device waits inside the kit run under the same scale as everything else.
    QSIPlatform::SetTimeScale(QKTime::scale());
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

bool QSICameraHelper::open(QSICameraRecord *handle, QSICameraProtocol *delegate) {
    if (!handle || handle->index < 0 || handle->index >= kTableSize)
        return false;
    handle->delegate = delegate;
    handle->exposing = false;
    claim(handle);
    Globals &g = globals();
    QSICameraAPI &api = g.cameraAPI;
    bool connectedHere = false;
    std::string model;
    int64_t width = 0, height = 0;
    double pixelWidth = 0, pixelHeight = 0;
    bool guiderPort = false, cooler = false, shutter = false, hasWheel = false, power2 = false;
    int filters = 0;
    short maxX = 0, maxY = 0;
    const bool read = guarded("open", [&] {
        api.put_SelectCamera(g.cameraSerials[size_t(handle->index)]);
        api.put_IsMainCamera(true);
        api.put_Connected(true);
        connectedHere = true;
        api.get_Description(model);
        api.get_CameraXSize(width);
        api.get_CameraYSize(height);
        api.get_PixelSizeX(pixelWidth);
        api.get_PixelSizeY(pixelHeight);
        api.get_CanPulseGuide(guiderPort);
        api.get_CanSetCCDTemperature(cooler);
        api.get_HasShutter(shutter);
        api.get_HasFilterWheel(hasWheel);
        if (hasWheel)
            api.get_FilterCount(filters);
        api.get_MaxBinX(maxX);
        api.get_MaxBinY(maxY);
        api.get_PowerOfTwoBinning(power2);
        return true;
    });
    if (!read) {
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
    if (ok)
        if (QSICameraProtocol *r = receiver(handle))
            r->cooler(on, current, power);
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
    if (ok)
        if (QSICameraProtocol *r = receiver(handle))
            r->cooler(on, temperature, power);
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
    return guarded("startExposure", [&] {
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
            const auto deadline = std::chrono::steady_clock::now() + QKTime::scaled(bound);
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
    if (ok)
        if (QSICameraProtocol *r = receiver(handle))
            r->filter(0);
    return ok;
}

bool QSICameraHelper::checkFilterWheel(QSICameraRecord *handle) {
    short position = -1;
    const bool ok = guarded("checkFilterWheel", [&] {
        kit().get_Position(position);
        return true;
    });
    if (ok)
        if (QSICameraProtocol *r = receiver(handle))
            r->filter(int64_t(position) + 1);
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
    globals().library->Resume();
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
        globals().library->Resume();
}

void QSICameraHelper::interrupt(QSICameraRecord *handle) {
    // A holder has opened, so the kit's objects exist.
    if (handle && kitHolder() == handle)
        globals().library->Interrupt();
}

void QSICameraHelper::resume(QSICameraRecord *handle) {
    QSICameraRecord *held = kitHolder();
    if (handle && (held == nullptr || held == handle))
        globals().library->Resume();
}
