/*
 * Bridges FLI cameras to libfli. initialize starts the bus watch on the model table. open resolves
 * and opens the device, hangs a FLICameraRecord on the USB record and reports the model. Each
 * later operation looks that record up again by handle. Every libfli call goes through the
 * record's call(), so a device that was let go or interrupted makes the operation fail with a
 * logged code instead of reaching the library. The readout polls status through look(), grabs the
 * rows into a pooled plane, and reports to whichever delegate is hung on the record at that
 * moment.
 */
#include "FLIDriver/FLICameraHelper.h"

#include "Common/QKThread.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace {
// Vendor and product pairs the bus watch reports as cameras, each with the name an arrival is
// given.
const USBModelEntry kCameraModels[] = {
    {0x0F18, 0x0002, "FLI MaxCam"},
    {0x0F18, 0x000A, "FLI ProLine"},
    {0, 0, nullptr},
};

// The record's delegate, cast to a camera and read under the record's mutex; it is null once
// fliDetach has cleared it, so reports made after close go nowhere.
FLICameraProtocol *receiver(USBDeviceRecord &record) {
    std::lock_guard guard(record.mutex);
    return dynamic_cast<FLICameraProtocol *>(record.delegate);
}

// Null when nothing is hung on the handle or the hung device is not a camera record, for instance
// after close.
std::shared_ptr<FLICameraRecord> cameraRecord(const USBHandle &handle) {
    return fliDeviceAs<FLICameraRecord>(*handle);
}

// The outcome of one look at the camera during a readout.
enum class ReadoutState { Ready, Reading, Exposing, Unexpected, Failed };

// Asks for the device status, then for the exposure time left; a failure of either call is Failed
// and leaves the rest unread. timeLeft is written through for the caller's pause.
ReadoutState look(FLICameraRecord &record, long &timeLeft) {
    long status = 0;
    long code = record.call([&](flidev_t dev) { return FLIGetDeviceStatus(dev, &status); });
    if (code != 0) {
        qCWarning(lcFLI, "FLIGetDeviceStatus failed -> %ld", code);
        return ReadoutState::Failed;
    }
    code = record.call([&](flidev_t dev) { return FLIGetExposureStatus(dev, &timeLeft); });
    if (code != 0) {
        qCWarning(lcFLI, "FLIGetExposureStatus failed -> %ld", code);
        return ReadoutState::Failed;
    }
    // Only the low 32 bits are compared, so a status widened into a 64-bit long matches the
    // library's flag values.
    const unsigned long bits = static_cast<unsigned long>(status) & 0xFFFFFFFFul;
    const bool unknown = bits == FLI_CAMERA_STATUS_UNKNOWN;
    // With an unknown status, no time left means ready; otherwise the data-ready bit decides,
    // ahead of the reading and exposing states.
    if ((unknown && timeLeft == 0) || (!unknown && (bits & FLI_CAMERA_DATA_READY)))
        return ReadoutState::Ready;
    if (!unknown && (bits & FLI_CAMERA_STATUS_MASK) == FLI_CAMERA_STATUS_READING_CCD)
        return ReadoutState::Reading;
    if (!unknown && (bits & FLI_CAMERA_STATUS_MASK) == FLI_CAMERA_STATUS_EXPOSING)
        return ReadoutState::Exposing;
    // Any other combination, such as an unknown status with time still left, is logged with both
    // values and ends the readout.
    qCWarning(lcFLI, "FLIGetDeviceStatus status   -> %08lx", bits);
    qCWarning(lcFLI, "FLIGetExposureStatus status -> %ld", timeLeft);
    return ReadoutState::Unexpected;
}
} // namespace

std::unique_ptr<USBWatch> FLICameraHelper::initialize(USBDriverDelegate *driver) {
    fliSetDebugLevel();
    return usbWatchDevices(driver, kCameraModels);
}

bool FLICameraHelper::open(const USBHandle &handle, FLICameraProtocol *camera, QString &why,
                           const std::function<bool()> &abandoned) {
    // Cleared first, so a success leaves no reason behind from an earlier failed open.
    why.clear();
    const std::optional<flidev_t> opened = fliOpen(*handle, kDomain, &why);
    if (!opened)
        return false;
    auto record = std::make_shared<FLICameraRecord>(*opened);
    // From here on, every failure return leaves the record hung on the handle for close to take
    // off and close.
    fliAttach(*handle, camera, record);
    // Hung on the record first: a disconnect from now on finds it, one made before is seen here.
    if (abandoned())
        record->letGo();

    // A failed identity read does not stop the open; the model is then reported empty.
    const QString model = fliReadIdentity(*record, FLIFailureWording::Plain);
    // The pixel size is 0 when its call fails, whatever the call left behind.
    double pixelWidth = 0, pixelHeight = 0;
    long code = record->call([&](flidev_t dev) { return FLIGetPixelSize(dev, &pixelWidth, &pixelHeight); });
    if (code == 0) {
        // The library gives metres and the report is in micrometres, e.g. 9e-6 becomes 9.
        pixelWidth *= 1e6;
        pixelHeight *= 1e6;
        qCInfo(lcFLI, "Pixel size:  %g %g", pixelWidth, pixelHeight);
    } else {
        pixelWidth = pixelHeight = 0;
        qCWarning(lcFLI, "FLIGetPixelSize failed %ld", code);
    }
    long left = 0, top = 0, right = 0, bottom = 0;
    code = record->call([&](flidev_t dev) { return FLIGetVisibleArea(dev, &left, &top, &right, &bottom); });
    if (code != 0) {
        qCWarning(lcFLI, "FLIGetVisibleArea failed %ld", code);
        return false;
    }
    qCInfo(lcFLI, "Visible area:  %ld %ld %ld %ld", left, top, right, bottom);
    // In 64 bits: the corners are the library's, and the size sizes every buffer.
    const int64_t width = int64_t(right) - int64_t(left), height = int64_t(bottom) - int64_t(top);
    if (width < 1 || height < 1 || width > kLargestSide || height > kLargestSide) {
        qCWarning(lcFLI, "FLI camera visible area %lld x %lld refused", (long long)width, (long long)height);
        return false;
    }
    // Kept for startExposure, which places every frame relative to the visible area's top-left
    // corner.
    record->locked([&] {
        record->visibleLeft = left;
        record->visibleTop = top;
        record->visibleRight = right;
        record->visibleBottom = bottom;
    });
    if (FLICameraProtocol *receiver = ::receiver(*handle))
        receiver->model(model, width, height, pixelWidth, pixelHeight, true, true, 16);
    return true;
}

bool FLICameraHelper::setCooler(const USBHandle &handle, bool on, double temperature) {
    const std::shared_ptr<FLICameraRecord> record = cameraRecord(handle);
    // Stays kClosed when no camera record is hung, so the warning below logs that code.
    long code = FLIDevice::kClosed;
    if (record) {
        // Stored before the library call, so a set that fails still changes what checkTemperature
        // reports as on.
        record->locked([&] { record->coolerOn = on; });
        // Off is a set point the cooler never has to reach.
        const double setPoint = on ? temperature : 45.0;
        code = record->call([&](flidev_t dev) { return FLISetTemperature(dev, setPoint); });
    }
    if (code != 0) {
        qCWarning(lcFLI, "FLISetTemperature failed %f -> %ld", temperature, code);
        return false;
    }
    return true;
}

bool FLICameraHelper::checkTemperature(const USBHandle &handle) {
    const std::shared_ptr<FLICameraRecord> record = cameraRecord(handle);
    if (!record)
        return false;
    double temperature = 0, power = 0;
    long code = record->call([&](flidev_t dev) { return FLIGetTemperature(dev, &temperature); });
    if (code != 0) {
        qCWarning(lcFLI, "FLIGetTemperature failed -> %ld", code);
        return false;
    }
    code = record->call([&](flidev_t dev) { return FLIGetCoolerPower(dev, &power); });
    if (code != 0) {
        qCWarning(lcFLI, "FLIGetCoolerPower failed -> %ld", code);
        return false;
    }
    // On or off is the last state requested here, not something read from the camera.
    const bool on = record->locked([&] { return record->coolerOn; });
    if (FLICameraProtocol *receiver = ::receiver(*handle))
        receiver->cooler(on, temperature, power);
    return true;
}

bool FLICameraHelper::startExposure(const USBHandle &handle, double seconds, bool dark, int x, int y,
                                    int width, int height, int binning) {
    const std::shared_ptr<FLICameraRecord> record = cameraRecord(handle);
    if (!record)
        return false;
    // TDI is set to 0 before every exposure.
    long code = record->call([](flidev_t dev) { return FLISetTDI(dev, 0, 0); });
    if (code != 0) {
        qCWarning(lcFLI, "FLISetTDI failed -> %ld", code);
        return false;
    }
    // Truncated to whole milliseconds, e.g. 1.2345 s becomes 1234 ms.
    const long milliseconds = long(seconds * 1000);
    code = record->call([&](flidev_t dev) { return FLISetExposureTime(dev, milliseconds); });
    if (code != 0) {
        qCWarning(lcFLI, "FLISetExposureTime failed %ld -> %ld", milliseconds, code);
        return false;
    }
    code = record->call([&](flidev_t dev) {
        return FLISetFrameType(dev, dark ? FLI_FRAME_TYPE_DARK : FLI_FRAME_TYPE_NORMAL);
    });
    if (code != 0) {
        qCWarning(lcFLI, "FLISetFrameType failed -> %ld", code);
        return false;
    }
    code = record->call([&](flidev_t dev) { return FLISetHBin(dev, binning); });
    if (code != 0) {
        qCWarning(lcFLI, "FLISetHBin failed %d -> %ld", binning, code);
        return false;
    }
    code = record->call([&](flidev_t dev) { return FLISetVBin(dev, binning); });
    if (code != 0) {
        qCWarning(lcFLI, "FLISetVBin failed %d -> %ld", binning, code);
        return false;
    }
    // A binning below 1, or a frame of no binned pixel or beyond what an image holds, cannot size a
    // readout.
    const int64_t imageWidth = binning > 0 ? width / binning : 0,
                  imageHeight = binning > 0 ? height / binning : 0;
    // E.g. a 1000 x 801 frame at binning 2 reads 500 x 400 pixels; the leftover unbinned row is
    // dropped.
    if (imageWidth < 1 || imageHeight < 1 || imageWidth * imageHeight > FITSImage::maxPixels) {
        qCWarning(lcFLI, "FLI exposure of %d x %d at binning %d refused", width, height, binning);
        return false;
    }
    // Plain variables, not a structured binding: the library calls below capture them.
    const auto corner = record->locked([&] {
        record->imageWidth = imageWidth;
        record->imageHeight = imageHeight;
        // The frame's origin: the visible corner plus the requested offset.
        return std::pair{record->visibleLeft + x, record->visibleTop + y};
    });
    const auto left = corner.first, top = corner.second;
    // The far corner adds binned pixels to the unbinned corner, e.g. left 10 with 500 binned
    // columns gives right 510.
    const long right = long(left + imageWidth), bottom = long(top + imageHeight);
    code = record->call(
        [&](flidev_t dev) { return FLISetImageArea(dev, long(left), long(top), right, bottom); });
    if (code != 0) {
        qCWarning(lcFLI, "FLISetImageArea %ld %ld %ld %ld failed -> %ld", long(left), long(top), right,
                  bottom, code);
        return false;
    }
    // Starts the exposure and returns at once; readPixels waits it out.
    code = record->call([](flidev_t dev) { return FLIExposeFrame(dev); });
    if (code != 0) {
        qCWarning(lcFLI, "FLIExposeFrame failed -> %ld", code);
        return false;
    }
    return true;
}

bool FLICameraHelper::abortExposure(const USBHandle &handle) {
    const std::shared_ptr<FLICameraRecord> record = cameraRecord(handle);
    // With no record the code is kClosed, logged as a failed cancel.
    const long code =
        record ? record->call([](flidev_t dev) { return FLICancelExposure(dev); }) : FLIDevice::kClosed;
    if (code != 0) {
        qCWarning(lcFLI, "FLICancelExposure failed -> %ld", code);
        return false;
    }
    return true;
}

bool FLICameraHelper::readPixels(const USBHandle &handle, double seconds, const Wait &wait) {
    const std::shared_ptr<FLICameraRecord> record = cameraRecord(handle);
    if (!record)
        return false;
    // A give-up bound: a test that runs device time faster leaves it where only a hang reaches it.
    const auto deadline = std::chrono::steady_clock::now() + QKTime::limit(seconds + kReadoutAllowance);
    // Loops until Ready; every other exit returns false without reporting anything.
    for (;;) {
        long timeLeft = 0;
        const ReadoutState state = look(*record, timeLeft);
        if (state == ReadoutState::Ready)
            break;
        if (state == ReadoutState::Failed || state == ReadoutState::Unexpected)
            return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            qCWarning(lcFLI, "FLI readout did not end within %g s", seconds + kReadoutAllowance);
            // The exposure is cancelled before giving up; a failure of the cancel is only logged.
            abortExposure(handle);
            return false;
        }
        // Each sleep is at most a second, so an abort or a disconnect is seen.
        const double pause =
            state == ReadoutState::Reading ? 0.05 : (double(std::max(timeLeft, 0L)) + 1) / 1000.0;
        // A wait that ended early stops the readout without cancelling the exposure.
        if (!wait(std::min(pause, 1.0)))
            return false;
    }
    // The binned size that startExposure stored.
    const auto size = record->locked([&] { return std::pair{record->imageWidth, record->imageHeight}; });
    const auto width = size.first, height = size.second;
    // A plane of the frame pool (a malloc() block): the image frees it or hands it back, and the
    // next frame of this size reuses memory already paged in.
    auto *pixels = FITSPlanePool::take(std::max<int64_t>(int64_t(width) * int64_t(height), 1));
    if (!pixels) {
        qCWarning(lcFLI, "FLI frame of %lld x %lld does not fit in memory", (long long)width,
                  (long long)height);
        return false;
    }
    // One library call per row, each taking the lock on its own, so an interrupt or a let-go stops
    // the readout between rows. On failure the plane is freed here, because no image owns it yet.
    for (int64_t row = 0; row < height; ++row) {
        const long code =
            record->call([&](flidev_t dev) { return FLIGrabRow(dev, pixels + row * width, size_t(width)); });
        if (code != 0) {
            qCWarning(lcFLI, "FLIGrabRow failed -> %ld", code);
            std::free(pixels);
            return false;
        }
    }
    // From here on, the image owns the plane.
    const std::shared_ptr<FITSImage> image =
        FITSImage::initWithPixelsWidthHeightGray(int32_t(width), int32_t(height), pixels);
    // With no delegate hung, the frame is dropped and true is still returned.
    if (FLICameraProtocol *receiver = ::receiver(*handle)) {
        receiver->remaining(0);
        receiver->image(image);
    }
    return true;
}

// letGo, interrupt and resume act on whatever FLIDevice is hung, camera record or not, and do
// nothing when none is hung.
void FLICameraHelper::letGo(const USBHandle &handle) {
    if (const std::shared_ptr<FLIDevice> record = fliDevice(*handle))
        record->letGo();
}

void FLICameraHelper::interrupt(const USBHandle &handle) {
    if (const std::shared_ptr<FLIDevice> record = fliDevice(*handle))
        record->interrupt();
}

void FLICameraHelper::resume(const USBHandle &handle) {
    if (const std::shared_ptr<FLIDevice> record = fliDevice(*handle))
        record->resume();
}

// Detaches first, so receiver() and cameraRecord() find nothing afterwards. close() then waits on
// the lock for any call under way.
void FLICameraHelper::close(const USBHandle &handle) {
    if (const std::shared_ptr<FLIDevice> record = fliDetach(*handle))
        record->close();
}
