/*
 * Carries out each kit operation for one camera on the shared record behind its handle: listing,
 * open, exposure start and readout, a single frame through continuous capture, interrupts,
 * controls, the cooler, and turning kit buffers into FITS images. The region that a start stores
 * on the record sizes the readout buffer and the delivered image, and its exposure time sets the
 * readout's give-up bound, so a start must come before its readout. The interrupt flag, guarded by
 * waitLock and signalled by waitWake, cuts the waits in open, readPixels and captureSingleFrame
 * short. Cooler calls are serialised by coolerCalls and send only changes, judged against coolerOn
 * and lastTargetTemperature. Results go back through the record's delegate as params, image and
 * cooler reports.
 */
#include "ASIDriver/ASICameraHelper.h"

#include "ASIDriver/ASICameraLog.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {
// The kit's waits follow the application's time scale, its give-up bounds the application's factor
// for them; and the maker's data folder setting (empty: the kit's own default).
void passTimeScale() {
    // Called again at the start of listing, open and each capture, so the kit uses a time scale or
    // folder setting changed since the last call.
    ASISetTimeScale(QKTime::scale());
    ASISetLimitScale(QKTime::limitFactor());
    const QString folder =
        standardDefaults().stringForKeyDefaultValue(QStringLiteral("zwoMakerDataFolder"), QString());
    // The bytes must outlive the call because constData points into them.
    const QByteArray path = folder.toUtf8();
    ASISetMakerDataFolder(path.isEmpty() ? nullptr : path.constData());
}

// Every kit call addresses the camera by the ID the listing read into the record's property.
int cameraID(const ASICameraHandle &handle) {
    return handle->property.CameraID;
}

// Microseconds of an exposure time, or -1 when the time is not finite, negative or too long for
// the kit's control value.
int64_t exposureMicroseconds(double seconds) {
    // For example, 0.0015 s gives 1500 µs, while NaN, -1 s and values at or above the long limit
    // all give -1.
    const double us = 1000.0 * seconds * 1000.0;
    if (!std::isfinite(us) || us < 0 || us >= double(std::numeric_limits<long>::max()))
        return -1;
    return int64_t(us);
}

struct Region {
    int startX, startY, width, height, bin;
    int64_t microseconds;
};

// The kit's region from the device's unbinned one; false (logged) for values the kit cannot take.
bool regionOf(const char *operation, double seconds, int x, int y, int width, int height, int bin,
              Region &region) {
    region.microseconds = exposureMicroseconds(seconds);
    // bin is checked before it is used as a divisor below.
    if (region.microseconds < 0 || bin < 1) {
        qCWarning(lcASICamera, "ASICameraHelper.%s: exposure %g s at bin %d refused", operation, seconds,
                  bin);
        return false;
    }
    // Width is rounded down to a multiple of 4 and height to a multiple of 2, both after binning.
    // For example, x 101, width 1001, height 601 at bin 2 give start 50 with a 500 by 300 region,
    // since 1001/4 is 250, /2 is 125, and ×4 is 500, and 601/2 is 300, /2 is 150, and ×2 is 300.
    region.startX = x / bin;
    region.startY = y / bin;
    region.width = ((width / 4) / bin) * 4;
    region.height = ((height / 2) / bin) * 2;
    region.bin = bin;
    return true;
}

// Sets exposure time, format and region, and start position, as both capture paths do.
bool configure(const char *operation, int id, const Region &r, int mode) {
    // A refused step returns at once, so the later settings are not sent.
    int code = ASISetControlValue(id, ASI_EXPOSURE, long(r.microseconds), ASI_FALSE);
    if (code != ASI_OK) {
        qCWarning(lcASICamera, "ASICameraHelper.%s: ASISetControlValue(ASI_EXPOSURE, %ld) -> %d", operation,
                  long(r.microseconds), code);
        return false;
    }
    code = ASISetROIFormat(id, r.width, r.height, r.bin, mode);
    if (code != ASI_OK) {
        qCWarning(lcASICamera, "ASICameraHelper.%s: ASISetROIFormat(%d, %d, %d) -> %d", operation, r.width,
                  r.height, r.bin, code);
        return false;
    }
    code = ASISetStartPos(id, r.startX, r.startY);
    if (code != ASI_OK) {
        qCWarning(lcASICamera, "ASICameraHelper.%s: ASISetStartPos(%d,%d) -> %d", operation, r.startX,
                  r.startY, code);
        return false;
    }
    return true;
}

// Called only after configure succeeded, so the record holds a region the kit accepted. readPixels
// takes its bound from exposureSeconds, and allocateFrame and deliver take their sizes from width
// and height.
void storeRegion(ASICameraRecord &record, const Region &r, double seconds) {
    record.startX = r.startX;
    record.startY = r.startY;
    record.width = r.width;
    record.height = r.height;
    record.bin = r.bin;
    record.exposureSeconds = seconds;
}

void clearInterrupt(ASICameraRecord &record) {
    // Taken under waitLock so the change pairs with the predicate of waitUnlessInterrupted.
    std::lock_guard guard(record.waitLock);
    record.interrupted = false;
}

// Waits `seconds` of device time; false when interrupted.
bool waitUnlessInterrupted(ASICameraRecord &record, double seconds) {
    std::unique_lock lock(record.waitLock);
    // wait_for returns true as soon as the predicate holds, meaning interrupted, which gives false
    // here. A timeout with no interrupt gives true.
    return !record.waitWake.wait_for(lock, QKTime::scaled(seconds), [&] { return record.interrupted; });
}

bool interrupted(ASICameraRecord &record) {
    std::lock_guard guard(record.waitLock);
    return record.interrupted;
}

// A frame plane from the plane pool (a malloc() block, which the image frees or hands back), so a
// frame of the size of the last ones reuses memory already paged in.
uint16_t *allocatePlane(size_t pixels) {
    // A region of zero pixels still asks for one sample, so a failed allocation is the only cause
    // of null.
    return FITSPlanePool::take(int64_t(std::max<size_t>(pixels, 1)));
}

// The buffer for the record's region in `mode`; null (logged) when it cannot be had.
unsigned char *allocateFrame(const ASICameraRecord &record, int mode, long &size) {
    // Negative stored sizes count as zero rather than wrapping to huge unsigned values.
    const size_t bytes = size_t(ASICameraHelper::bytesPerPixel(mode)) *
                         size_t(std::max(record.width.load(), 0)) * size_t(std::max(record.height.load(), 0));
    size = long(bytes);
    // 16-bit samples become the image's plane as they are, so they go straight into a plane of the
    // pool; the 8- and 24-bit buffers are only read while converting.
    auto *buffer = mode == ASI_FMT_RAW16
                       ? reinterpret_cast<unsigned char *>(allocatePlane(bytes / sizeof(uint16_t)))
                       : static_cast<unsigned char *>(std::malloc(std::max<size_t>(bytes, 1)));
    if (!buffer)
        qCWarning(lcASICamera, "ASICameraHelper: no memory for a frame of %zu bytes", bytes);
    return buffer;
}

// Converts the frame (taking the buffer over) and sends it; false when no memory was left for it.
bool deliver(const ASICameraHandle &handle, unsigned char *buffer, int mode) {
    // imageFromBuffer takes the buffer over on every path, so it is not freed here even when
    // conversion fails.
    std::shared_ptr<FITSImage> image =
        ASICameraHelper::imageFromBuffer(buffer, handle->width, handle->height, mode);
    if (!image) {
        qCWarning(lcASICamera, "ASICameraHelper: no memory to convert the frame");
        return false;
    }
    // The camera's destructor clears the delegate, so it is loaded once. With no delegate, the
    // image is dropped and the call still counts as delivered.
    if (ASICameraCallbacks *delegate = handle->delegate.load())
        delegate->image(image);
    return true;
}

// One control of setCooler; a refusal is logged with `what` and ends the call.
bool setCoolerControl(int id, ASI_CONTROL_ID control, long value, const char *what) {
    const int code = ASISetControlValue(id, control, value, ASI_FALSE);
    if (code != ASI_OK)
        qCWarning(lcASICamera, "ASICameraHelper.setCooler: ASISetControlValue(%s) -> %d", what, code);
    return code == ASI_OK;
}
} // namespace

void ASICameraHelper::initialize(ASICameraDriverCallbacks *delegate) {
    passTimeScale();
    const int count = ASIGetNumOfConnectedCameras();
    for (int i = 0; i < count; ++i) {
        // A record whose property read fails is skipped and never announced, and the loop goes on
        // with the next index.
        auto record = std::make_shared<ASICameraRecord>();
        const int code = ASIGetCameraProperty(&record->property, i);
        record->coolerOn = false;
        // 1000.0 marks "no set point sent yet", so the first set point differs and is sent unless
        // it is exactly 1000.
        record->lastTargetTemperature = 1000.0;
        if (code != ASI_OK) {
            qCWarning(lcASICamera, "ASICameraHelper.initialize: ASIGetCameraProperty(%d) -> %d", i, code);
            continue;
        }
        // Terminates the name inside its array so fromUtf8 stops within it.
        record->property.Name[sizeof record->property.Name - 1] = 0;
        delegate->added(record, QString::fromUtf8(record->property.Name));
    }
}

bool ASICameraHelper::open(const ASICameraHandle &handle, ASICameraCallbacks *delegate) {
    passTimeScale();
    ASICameraRecord &record = *handle;
    // Set before the kit is opened, so the params report and later frames reach this camera.
    record.delegate = delegate;
    // A reconnected camera gets fan, cooler and set point again.
    record.coolerOn = false;
    record.lastTargetTemperature = 1000.0;
    // Clears an interrupt left from an earlier close or abort, so it does not end this open. An
    // interrupt arriving during the open is still seen at the checks below.
    clearInterrupt(record);
    const ASI_CAMERA_PROPERTY &p = record.property;
    const int id = p.CameraID;
    int code = ASIOpenCamera(id);
    if (code != ASI_OK) {
        qCWarning(lcASICamera, "ASICameraHelper.open: ASIOpenCamera() -> %d %s", code,
                  qPrintable(openFailure(handle)));
        return false;
    }
    // A disconnect made while the kit opened the camera: the rest of the open is not worth the
    // wait on a camera that may have stopped answering.
    if (interrupted(record)) {
        qCWarning(lcASICamera, "ASICameraHelper.open: interrupted");
        return false;
    }
    code = ASIInitCamera(id);
    if (code != ASI_OK) {
        qCWarning(lcASICamera, "ASICameraHelper.open: ASIInitCamera() -> %d", code);
        return false;
    }
    if (interrupted(record)) {
        qCWarning(lcASICamera, "ASICameraHelper.open: interrupted");
        return false;
    }
    ASIClearDarkFrame(id);
    QList<int> binnings, modes;
    // Both lists end at their terminator, or at the array's end when it is full.
    for (int bin : p.SupportedBins) {
        if (bin == 0)
            break;
        binnings.append(bin);
    }
    for (ASI_IMAGE_FORMAT mode : p.SupportedVideoFormat) {
        if (mode == ASI_FMT_END)
            break;
        modes.append(int(mode));
    }
    long minGain = 0, maxGain = 0, minGamma = 0, maxGamma = 0;
    int controls = 0;
    // The loop stops at the first failed call. Gain or gamma ranges the camera does not list stay
    // 0 to 0.
    code = ASIGetNumOfControls(id, &controls);
    for (int k = 0; code == ASI_OK && k < controls; ++k) {
        ASI_CONTROL_INFO info{};
        code = ASIGetControlInfo(id, k, &info);
        if (code != ASI_OK)
            break;
        info.Name[sizeof info.Name - 1] = 0;
        qCInfo(lcASICamera, "%-20s %ld %ld %ld", info.Name, info.MinValue, info.MaxValue, info.DefaultValue);
        switch (info.ControlType) {
        case ASI_BANDWIDTH:
            // A USB3 camera on a host that is not USB3 gets 80 % of the maximum bandwidth, for
            // example 80 of 100. Every other case gets the minimum. These results are not checked.
            if (p.IsUSB3Camera && !p.IsUSB3Host)
                ASISetControlValue(id, ASI_BANDWIDTH, long(double(info.MaxValue) * 0.8), ASI_FALSE);
            else
                ASISetControlValue(id, ASI_BANDWIDTH, info.MinValue, ASI_FALSE);
            break;
        case ASI_GAIN:
            minGain = info.MinValue;
            maxGain = info.MaxValue;
            break;
        case ASI_GAMMA:
            minGamma = info.MinValue;
            maxGamma = info.MaxValue;
            break;
        default:
            break;
        }
    }
    // Model is always sent as 0 and depth as 16. The colour matrix is -1 for a mono camera, which
    // is how ASICamera::params tells mono from colour.
    delegate->params(0, int(p.MaxWidth), int(p.MaxHeight), 16, p.PixelSize, p.PixelSize,
                     p.IsColorCam ? p.BayerPattern : -1, p.ST4Port, p.IsCoolerCam, p.MechanicalShutter,
                     binnings, modes, minGain, maxGain, minGamma, maxGamma);
    return true;
}

bool ASICameraHelper::startExposure(const ASICameraHandle &handle, double seconds, bool dark, int x, int y,
                                    int width, int height, int bin, int mode) {
    passTimeScale();
    Region r;
    if (!regionOf("startExposure", seconds, x, y, width, height, bin, r))
        return false;
    ASICameraRecord &record = *handle;
    const int id = cameraID(handle);
    // Stops any exposure still running before the region changes. A refusal is only logged, under
    // the abort's name, and the start goes on.
    int code = ASIStopExposure(id);
    if (code != ASI_OK)
        qCWarning(lcASICamera, "ASICameraHelper.abortExposure: ASIStopExposure() -> %d", code);
    if (!configure("startExposure", id, r, mode))
        return false;
    storeRegion(record, r, seconds);
    code = ASIStartExposure(id, dark ? ASI_TRUE : ASI_FALSE);
    if (code != ASI_OK) {
        qCWarning(lcASICamera, "ASICameraHelper.startExposure: ASIStartExposure() -> %d", code);
        return false;
    }
    return true;
}

bool ASICameraHelper::abortExposure(const ASICameraHandle &handle) {
    const int code = ASIStopExposure(cameraID(handle));
    if (code == ASI_OK)
        return true;
    qCWarning(lcASICamera, "ASICameraHelper.abortExposure: ASIStopExposure() -> %d", code);
    return false;
}

bool ASICameraHelper::readPixels(const ASICameraHandle &handle, int mode, bool *timedOut) {
    ASICameraRecord &record = *handle;
    const int id = cameraID(handle);
    if (timedOut)
        *timedOut = false;
    // The bound is a give-up time: the exposure plus the readout allowance, stretched by
    // QKTime::limit. Status is polled every kPollPeriod of device time until then.
    const double bound = record.exposureSeconds + kReadoutAllowance;
    const auto deadline = std::chrono::steady_clock::now() + QKTime::limit(bound);
    for (;;) {
        int state = EXP_IDLE;
        const int code = ASIGetExpStatus(id, &state);
        // A kit error or a failed exposure returns with timedOut left false, so ASICamera treats
        // it as a failed read and not as a bound that was reached.
        if (code != ASI_OK || state == EXP_FAILED) {
            qCWarning(lcASICamera, "ASICameraHelper.readPixels: ASIGetExpStatus() -> %d", code);
            return false;
        }
        if (state == EXP_SUCCESS)
            break;
        // Checked before each wait, so a camera that is gone fails the read within one poll
        // period, leaving timedOut false for ASICamera's endIfGone to handle.
        if (removed(handle)) {
            ASIStopExposure(id);
            qCWarning(lcASICamera, "ASICameraHelper.readPixels: the camera has left the bus");
            return false;
        }
        // Both the deadline and an interrupt report timedOut.
        if (std::chrono::steady_clock::now() >= deadline || !waitUnlessInterrupted(record, kPollPeriod)) {
            // A frame that never comes must not hold the batch: stop the kit's exposure and fail.
            ASIStopExposure(id);
            qCWarning(lcASICamera, "ASICameraHelper.readPixels: %s",
                      interrupted(record) ? "interrupted" : "no frame within the exposure and readout time");
            if (timedOut)
                *timedOut = true;
            return false;
        }
    }
    long size = 0;
    unsigned char *buffer = allocateFrame(record, mode, size);
    if (!buffer)
        return false;
    // After this refusal, ASICamera asks frameFault for the kit's reason.
    const int code = ASIGetDataAfterExp(id, buffer, size);
    if (code != ASI_OK) {
        std::free(buffer);
        qCWarning(lcASICamera, "ASICameraHelper.readPixels: ASIGetDataAfterExp(%ld) -> %d", size, code);
        return false;
    }
    return deliver(handle, buffer, mode);
}

bool ASICameraHelper::captureSingleFrame(const ASICameraHandle &handle, double seconds, int x, int y,
                                         int width, int height, int bin, int mode) {
    passTimeScale();
    Region r;
    if (!regionOf("captureSingleFrame", seconds, x, y, width, height, bin, r))
        return false;
    // The frame may take the whole exposure: wait for it and 5 s more.
    const double waitMs = seconds * 1000.0 + 5000.0;
    if (waitMs > double(std::numeric_limits<int>::max())) {
        qCWarning(lcASICamera, "ASICameraHelper.captureSingleFrame: exposure %g s refused", seconds);
        return false;
    }
    ASICameraRecord &record = *handle;
    const int id = cameraID(handle);
    // Its result is ignored, as in startExposure.
    ASIStopExposure(id);
    if (!configure("captureSingleFrame", id, r, mode))
        return false;
    storeRegion(record, r, seconds);
    int code = ASIStartVideoCapture(id);
    if (code != ASI_OK) {
        qCWarning(lcASICamera, "ASICameraHelper.captureSingleFrame: ASIStartVideoCapture() -> %d", code);
        return false;
    }
    long size = 0;
    unsigned char *buffer = allocateFrame(record, mode, size);
    if (!buffer) {
        ASIStopVideoCapture(id);
        return false;
    }
    // Waited for in slices, so an interrupt (disconnect) ends the wait soon. The kit waits each
    // slice at its give-up scale, so the whole wait is a give-up bound too.
    constexpr int kSliceMs = 250;
    // 7000 ms is 28 slices of 250 ms, and 1100 ms is four slices plus one of 100 ms. The loop ends
    // on a frame, on an error other than a timeout, when the time is used up, or on an interrupt.
    int left = int(waitMs);
    do {
        const int slice = std::min(left, kSliceMs);
        code = ASIGetVideoData(id, buffer, size, slice);
        left -= slice;
    } while (code == ASI_ERR_TIMEOUT && left > 0 && !interrupted(record));
    // A wait that ran out or was interrupted still holds ASI_ERR_TIMEOUT and fails here.
    if (code != ASI_OK) {
        qCWarning(lcASICamera, "ASICameraHelper.captureSingleFrame: ASIGetVideoData() -> %d", code);
        std::free(buffer);
        ASIStopVideoCapture(id);
        return false;
    }
    // Capture is stopped before delivery, so the camera is idle while the frame is converted.
    ASIStopVideoCapture(id);
    return deliver(handle, buffer, mode);
}

void ASICameraHelper::close(const ASICameraHandle &handle) {
    ASICloseCamera(cameraID(handle));
}

void ASICameraHelper::interrupt(const ASICameraHandle &handle, bool letGo) {
    {
        // The flag is set under waitLock and the waiters are woken after it is released. Waiters
        // recheck the flag, so the wake cannot be missed.
        std::lock_guard guard(handle->waitLock);
        handle->interrupted = true;
    }
    handle->waitWake.notify_all();
    // Only a close asks the kit to cut its transfers; an abort only wakes this code's own waits.
    if (letGo)
        ASIInterruptCamera(cameraID(handle), ASI_TRUE);
}

void ASICameraHelper::resume(const ASICameraHandle &handle) {
    // Undoes both halves of interrupt, whichever were set.
    clearInterrupt(*handle);
    ASIInterruptCamera(cameraID(handle), ASI_FALSE);
}

int64_t ASICameraHelper::get(const ASICameraHandle &handle, int control) {
    long value = 0;
    ASI_BOOL isAuto = ASI_FALSE;
    // A failed read logs and yields 0, the same as a real 0.
    const int code = ASIGetControlValue(cameraID(handle), control, &value, &isAuto);
    if (code != ASI_OK) {
        qCWarning(lcASICamera, "set: ASIGetControlValue(%d) -> %d", control, code);
        return 0;
    }
    return value;
}

bool ASICameraHelper::set(const ASICameraHandle &handle, int control, int64_t value) {
    const int code = ASISetControlValue(cameraID(handle), control, long(value), ASI_FALSE);
    if (code != ASI_OK) {
        qCWarning(lcASICamera, "set: ASISetControlValue(%d, %ld) -> %d", control, long(value), code);
        return false;
    }
    return true;
}

bool ASICameraHelper::removed(const ASICameraHandle &handle) {
    ASI_BOOL gone = ASI_FALSE;
    // A failing call counts as "still present", so only the kit's own yes reports the camera gone.
    return ASIGetCameraRemoved(cameraID(handle), &gone) == ASI_OK && gone == ASI_TRUE;
}

QString ASICameraHelper::frameFault(const ASICameraHandle &handle) {
    // Zeroed so the text is terminated even when the kit writes none. Callers treat an empty
    // result as no reason.
    char text[256] = {};
    if (ASIGetFrameFaultText(cameraID(handle), text, int(sizeof text)) != ASI_OK)
        return {};
    return QString::fromUtf8(text);
}

QString ASICameraHelper::openFailure(const ASICameraHandle &handle) {
    char text[512] = {};
    if (ASIGetLastErrorText(cameraID(handle), text, int(sizeof text)) != ASI_OK)
        return {};
    return QString::fromUtf8(text);
}

// The poll tick's path: it sends the wish last stored by setCooler, read under the same lock that
// setCooler holds while changing it.
bool ASICameraHelper::applyCoolerWish(const ASICameraHandle &handle) {
    ASICameraRecord &record = *handle;
    std::lock_guard serial(record.coolerCalls);
    return applyCoolerLocked(handle, record.wishOn, record.wishTemperature);
}

bool ASICameraHelper::setCooler(const ASICameraHandle &handle, bool status, double temperature) {
    ASICameraRecord &record = *handle;
    std::lock_guard serial(record.coolerCalls);
    // The wish changes with the lock held, so a tick that applies it never sends an older one.
    record.wishOn = status;
    record.wishTemperature = temperature;
    return applyCoolerLocked(handle, status, temperature);
}

// Expects coolerCalls to be held. A camera without a cooler skips the controls but still reads and
// reports its temperature.
bool ASICameraHelper::applyCoolerLocked(const ASICameraHandle &handle, bool status, double temperature) {
    ASICameraRecord &record = *handle;
    const int id = cameraID(handle);
    if (record.property.IsCoolerCam) {
        if (status) {
            // Fan first, then cooler. If the second call fails, coolerOn stays false, so the next
            // tick sends both again.
            if (!record.coolerOn) {
                if (!setCoolerControl(id, ASI_FAN_ON, 1, "ASI_FAN_ON, ASI_TRUE") ||
                    !setCoolerControl(id, ASI_COOLER_ON, 1, "ASI_COOLER_ON, ASI_TRUE"))
                    return false;
                record.coolerOn = true;
            }
            const double last = record.lastTargetTemperature;
            // A NaN set point never compares equal, so it reaches the refusal below instead of
            // being taken as unchanged.
            if (!(last == temperature)) {
                // Set points the kit's long cannot hold are not sent.
                if (!std::isfinite(temperature) || std::fabs(temperature) > 1e6) {
                    qCWarning(lcASICamera, "ASICameraHelper.setCooler: set point %g refused", temperature);
                    return false;
                }
                // The kit takes whole degrees: a set point of -10.7 is sent as -10, while -10.7 is
                // what is kept as last sent.
                if (!setCoolerControl(id, ASI_TARGET_TEMP, long(temperature), "ASI_TARGET_TEMP"))
                    return false;
                record.lastTargetTemperature = temperature;
            }
        } else if (record.coolerOn) {
            // Turning off runs in the reverse order, cooler then fan, and again only while
            // coolerOn says they were turned on.
            if (!setCoolerControl(id, ASI_COOLER_ON, 0, "ASI_COOLER_ON, ASI_FALSE") ||
                !setCoolerControl(id, ASI_FAN_ON, 0, "ASI_FAN_ON, ASI_FALSE"))
                return false;
            record.coolerOn = false;
        }
    }
    long value = 0;
    ASI_BOOL isAuto = ASI_FALSE;
    const int code = ASIGetControlValue(id, ASI_TEMPERATURE, &value, &isAuto);
    if (code != ASI_OK) {
        qCWarning(lcASICamera, "ASICameraHelper.setCooler: ASIGetControlValue(ASI_TEMPERATURE) -> %d", code);
        return false;
    }
    if (ASICameraCallbacks *delegate = record.delegate.load())
        delegate->cooler(false, double(value) / 10.0);
    return true;
}

std::shared_ptr<FITSImage> ASICameraHelper::imageFromBuffer(unsigned char *buffer, int width, int height,
                                                            int mode) {
    const size_t pixels = size_t(std::max(width, 0)) * size_t(std::max(height, 0));
    // When the image takes the buffer as its plane, the buffer must be a pool plane, which is what
    // allocateFrame gives for RAW16.
    if (mode == ASI_FMT_RAW16) {
        // The kit's 16-bit samples become the image's plane as they are.
        return FITSImage::initWithPixelsWidthHeightGray(width, height, reinterpret_cast<uint16_t *>(buffer));
    }
    if (mode == ASI_FMT_RGB24) {
        // Each pixel's three bytes are blue, green, red. Each 8-bit sample is moved into the high
        // byte, so 200 becomes 51200.
        uint16_t *red = allocatePlane(pixels), *green = allocatePlane(pixels), *blue = allocatePlane(pixels);
        if (red && green && blue) {
            for (size_t i = 0; i < pixels; ++i) {
                blue[i] = uint16_t(buffer[3 * i] << 8);
                green[i] = uint16_t(buffer[3 * i + 1] << 8);
                red[i] = uint16_t(buffer[3 * i + 2] << 8);
            }
        }
        std::free(buffer);
        // If any plane could not be had, all three are freed, as std::free on null does nothing,
        // and the kit buffer is already gone.
        if (!(red && green && blue)) {
            std::free(red);
            std::free(green);
            std::free(blue);
            return nullptr;
        }
        return FITSImage::initWithPixelsWidthHeightRedGreenBlue(width, height, red, green, blue);
    }
    // Any mode other than RAW16 and RGB24 is read as one byte per pixel, gray.
    uint16_t *gray = allocatePlane(pixels);
    if (gray) {
        for (size_t i = 0; i < pixels; ++i)
            gray[i] = uint16_t(buffer[i] << 8);
    }
    std::free(buffer);
    if (!gray)
        return nullptr;
    return FITSImage::initWithPixelsWidthHeightGray(width, height, gray);
}
