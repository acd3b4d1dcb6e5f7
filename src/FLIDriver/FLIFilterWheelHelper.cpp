/*
 * Carries out the filter wheel's libfli work on the USB record it is handed. open hangs a library
 * device on the record and reports model, count and slot; set and query report the slot; letGo and
 * close end the device. Each report goes to whatever delegate the record holds at that moment,
 * read under the record's mutex. Library positions count from 0 and are shifted to slots from 1,
 * and any report made while steps remain gives slot 0.
 */
#include "FLIDriver/FLIFilterWheelHelper.h"

#include "FLIDriver/FLIDevice.h"

namespace {
const USBModelEntry kWheelModels[] = {
    {0x0F18, 0x0007, "FLI Filterwheel"},
    {0, 0, nullptr},
};

// Gives the record's delegate only if it is a wheel protocol; otherwise null, and the caller
// reports nothing.
FLIFilterWheelProtocol *receiver(USBDeviceRecord &record) {
    std::lock_guard guard(record.mutex);
    return dynamic_cast<FLIFilterWheelProtocol *>(record.delegate);
}

} // namespace

std::unique_ptr<USBWatch> FLIFilterWheelHelper::initialize(USBDriverDelegate *driver) {
    fliSetDebugLevel();
    return usbWatchDevices(driver, kWheelModels);
}

bool FLIFilterWheelHelper::open(const USBHandle &handle, FLIFilterWheelProtocol *wheel, QString &why,
                                const std::function<bool()> &abandoned) {
    why.clear();
    // `why` was cleared just above, so the reason left in it belongs to this attempt only.
    const std::optional<flidev_t> opened = fliOpen(*handle, kDomain, &why);
    if (!opened)
        return false;
    auto device = std::make_shared<FLIDevice>(*opened);
    fliAttach(*handle, wheel, device);
    // Hung on the record first: a disconnect from now on finds it, one made before is seen here.
    if (abandoned())
        device->letGo();

    // position starts at -1 so that an unread position turns into slot 0 through position + 1.
    long count = 0, steps = 0, position = -1;
    const QString model = fliReadIdentity(*device, FLIFailureWording::Arrow);
    long code = device->call([&](flidev_t dev) { return FLIGetFilterCount(dev, &count); });
    if (code == 0) {
        qCInfo(lcFLI, "Count:       %ld", count);
        // The panel lists one entry per slot: a count no wheel has is not taken.
        if (count < 0 || count > kLargestCount) {
            qCWarning(lcFLI, "FLI filter wheel count %ld refused", count);
            count = 0;
        }
    } else {
        count = 0;
        qCWarning(lcFLI, "FLIGetFilterCount failed -> %ld", code);
    }
    // This starts the move to library position 1 (slot 2); a failure is only logged and the open
    // still succeeds.
    code = device->call([](flidev_t dev) { return FLISetFilterPos(dev, 1); });
    if (code != 0)
        qCWarning(lcFLI, "FLISetFilterPos failed 1 -> %ld", code);
    code = device->call([&](flidev_t dev) { return FLIGetStepsRemaining(dev, &steps); });
    if (code == 0) {
        qCInfo(lcFLI, "Remaining:   %ld", steps);
    } else {
        steps = 0;
        qCWarning(lcFLI, "FLIGetStepsRemaining failed -> %ld", code);
    }
    // While steps remain the position is not read: the report gives slot 0 and the wheel times the
    // move itself.
    if (steps == 0) {
        code = device->call([&](flidev_t dev) { return FLIGetFilterPos(dev, &position); });
        if (code == 0) {
            qCInfo(lcFLI, "Position:    %ld", position);
        } else {
            position = -1;
            qCWarning(lcFLI, "FLIGetFilterPos failed -> %ld", code);
        }
    }
    // Example: at rest on library position 3 the report is slot 4; with 5 steps left or an unread
    // position it is 0.
    if (FLIFilterWheelProtocol *receiver = ::receiver(*handle))
        receiver->modelCountPosition(model, count, steps != 0 ? 0 : position + 1);
    return true;
}

bool FLIFilterWheelHelper::set(const USBHandle &handle, int64_t slot) {
    const std::shared_ptr<FLIDevice> device = fliDevice(*handle);
    // With no device on the record no call is made and kClosed stands as the failure code, logged
    // like any other; slot 3 is sent as library position 2.
    const long code = device
                          ? device->call([&](flidev_t dev) { return FLISetFilterPos(dev, long(slot - 1)); })
                          : FLIDevice::kClosed;
    if (code != 0) {
        qCWarning(lcFLI, "FLISetFilterPos failed %ld -> %ld", long(slot), code);
        return false;
    }
    // The slot is read back at once, so a wheel already at rest reports it without waiting for the
    // poll.
    return query(handle);
}

bool FLIFilterWheelHelper::query(const USBHandle &handle) {
    const std::shared_ptr<FLIDevice> device = fliDevice(*handle);
    long steps = 0, position = -1;
    long code = device ? device->call([&](flidev_t dev) { return FLIGetStepsRemaining(dev, &steps); })
                       : FLIDevice::kClosed;
    if (code != 0) {
        qCWarning(lcFLI, "FLIGetStepsRemaining failed -> %ld", code);
        return false;
    }
    if (steps == 0) {
        code = device->call([&](flidev_t dev) { return FLIGetFilterPos(dev, &position); });
        if (code != 0) {
            qCWarning(lcFLI, "FLIGetFilterPos failed -> %ld", code);
            return false;
        }
    }
    if (FLIFilterWheelProtocol *receiver = ::receiver(*handle))
        receiver->position(steps != 0 ? 0 : position + 1);
    return true;
}

void FLIFilterWheelHelper::letGo(const USBHandle &handle) {
    // Only a device hung on the record is let go; without one nothing happens.
    if (const std::shared_ptr<FLIDevice> device = fliDevice(*handle))
        device->letGo();
}

void FLIFilterWheelHelper::close(const USBHandle &handle) {
    // After the detach, later set and query calls find no device and fail with kClosed.
    if (const std::shared_ptr<FLIDevice> device = fliDetach(*handle))
        device->close();
}
