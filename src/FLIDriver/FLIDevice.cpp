/*
 * Holds the shared FLI plumbing. FLIDevice::close shuts the library handle. fliAttach, fliDevice
 * and fliDetach hang a device on a USB record, look it up and take it off, under the record's
 * mutex. A per-domain register of watched bus locations is kept by the device tables through
 * fliDeviceArrived and fliDeviceLeft. fliOpen names the device with fliDeviceName, which checks
 * libfli's listing against that register, and then opens the name.
 */
#include "FLIDriver/FLIDevice.h"

#include <QList>

#include <algorithm>
#include <map>
#include <set>

Q_LOGGING_CATEGORY(lcFLI, "quillbarrow.fli")

void FLIDevice::close() {
    // Set before the lock is taken, so a call waiting on the lock fails instead of using the
    // handle; the lock then waits out any call under way.
    _lettingGo = true;
    std::lock_guard guard(_lock);
    closeLocked();
}

void FLIDevice::closeLocked() {
    // Closes only once: the destructor, close() and a call that finds the device let go can each
    // reach here.
    if (_closed)
        return;
    _closed = true;
    FLIClose(_handle);
}

void fliAttach(USBDeviceRecord &record, USBDeviceDelegate *delegate, std::shared_ptr<FLIDevice> device) {
    std::lock_guard guard(record.mutex);
    record.delegate = delegate;
    // Replaces any family record hung before; a holder of the old device keeps that device alive.
    record.familyRecord = std::make_unique<FLIFamilyRecord>(std::move(device));
}

std::shared_ptr<FLIDevice> fliDevice(USBDeviceRecord &record) {
    std::lock_guard guard(record.mutex);
    const auto *family = dynamic_cast<const FLIFamilyRecord *>(record.familyRecord.get());
    return family ? family->device : nullptr;
}

std::shared_ptr<FLIDevice> fliDetach(USBDeviceRecord &record) {
    std::unique_ptr<USBFamilyRecord> taken;
    {
        std::lock_guard guard(record.mutex);
        // Moved out under the mutex; the device pointer is copied outside it, and the family
        // record is destroyed on return while the returned pointer keeps the device alive.
        taken = std::move(record.familyRecord);
        record.delegate = nullptr;
    }
    const auto *family = dynamic_cast<const FLIFamilyRecord *>(taken.get());
    return family ? family->device : nullptr;
}

namespace {
// Guards the register, which fliDeviceName reads during an open as well as where devices arrive
// and leave.
std::mutex watchedLock;
// A multiset: one location can be counted twice, and each leave removes one count.
std::map<flidomain_t, std::multiset<uint32_t>> &watched() {
    static std::map<flidomain_t, std::multiset<uint32_t>> devices;
    return devices;
}

// E.g. location 0x1A2B3 gives "0001a2b3".
QByteArray locationName(uint32_t locationID) {
    return QByteArray::number(locationID, 16).rightJustified(8, '0');
}

// libfli's listing of a domain: each entry is the device name, optionally followed by ';' and
// the model.
QList<QByteArray> listed(flidomain_t domain) {
    QList<QByteArray> names;
    char **list = nullptr;
    const long code = FLIList(domain, &list);
    if (code != 0) {
        qCWarning(lcFLI, "FLIList failed -> %ld", code);
        return names;
    }
    // A null list or a null entry ends the walk.
    for (char **entry = list; entry && *entry; ++entry) {
        const QByteArray text(*entry);
        const qsizetype separator = text.indexOf(';');
        names << (separator < 0 ? text : text.left(separator));
    }
    if (list)
        FLIFreeList(list);
    return names;
}
} // namespace

void fliDeviceArrived(flidomain_t domain, uint32_t locationID) {
    std::lock_guard guard(watchedLock);
    watched()[domain].insert(locationID);
}

void fliDeviceLeft(flidomain_t domain, uint32_t locationID) {
    std::lock_guard guard(watchedLock);
    // operator[] makes an empty set for a domain not seen before; a leave with no matching arrival
    // changes nothing.
    auto &devices = watched()[domain];
    if (const auto found = devices.find(locationID); found != devices.end())
        devices.erase(found);
}

QByteArray fliDeviceName(const USBDeviceRecord &record, flidomain_t domain, QString *why) {
    const QByteArray byLocation = locationName(record.locationID);
    const QList<QByteArray> names = listed(domain);
    // A listed name equal to the location always wins, even with several devices.
    if (names.contains(byLocation))
        return byLocation;
    std::vector<uint32_t> devices;
    {
        std::lock_guard guard(watchedLock);
        const auto &set = watched()[domain];
        devices.assign(set.begin(), set.end());
    }
    if (names.isEmpty())
        return byLocation;
    const auto found = std::find(devices.begin(), devices.end(), record.locationID);
    // Only when this location is the one watched device and libfli lists exactly one name are the
    // two taken as the same device.
    if (found != devices.end() && devices.size() == 1 && names.size() == 1)
        return names.first();
    // Nothing ties the library's order to the bus: with more than one device a pairing would be a
    // guess, and a guess opens another camera or wheel than the one chosen.
    qCWarning(lcFLI,
              "FLI device %s: libfli lists %d device(s) and the bus %d, none by location; "
              "cannot tell which one it is",
              byLocation.constData(), int(names.size()), int(devices.size()));
    if (why)
        *why =
            QStringLiteral("libfli lists %1 device(s) and the bus %2, none by its location; it cannot tell "
                           "which one this is")
                .arg(names.size())
                .arg(devices.size());
    return {};
}

QString fliReadIdentity(FLIDevice &device, FLIFailureWording wording) {
    const bool arrow = wording == FLIFailureWording::Arrow;
    // The model stays empty when its call fails, whatever the call left in the buffer.
    char model[32] = {};
    long code = device.call([&](flidev_t dev) { return FLIGetModel(dev, model, sizeof model); });
    // Forces a terminator in case the library filled the whole buffer.
    model[sizeof model - 1] = 0;
    if (code == 0)
        qCInfo(lcFLI, "Model:       %s", model);
    else if (arrow)
        qCWarning(lcFLI, "FLIGetModel failed -> %ld", code);
    else
        qCWarning(lcFLI, "FLIGetModel failed %ld", code);
    // One variable serves both revisions; each is logged before the next call overwrites it.
    long revision = 0;
    const long hardware = device.call([&](flidev_t dev) { return FLIGetHWRevision(dev, &revision); });
    if (hardware == 0)
        qCInfo(lcFLI, "HW revision: %ld", revision);
    else if (arrow)
        qCWarning(lcFLI, "FLIGetHWRevision failed -> %ld", hardware);
    else
        qCWarning(lcFLI, "FLIGetHWRevision failed %ld", hardware);
    const long firmware = device.call([&](flidev_t dev) { return FLIGetFWRevision(dev, &revision); });
    if (firmware == 0)
        qCInfo(lcFLI, "FW revision: %ld", revision);
    else if (arrow)
        qCWarning(lcFLI, "FLIGetFWRevision failed -> %ld", firmware);
    else
        qCWarning(lcFLI, "FLIGetFWRevision failed %ld", firmware);
    return code == 0 ? QString::fromLatin1(model) : QString();
}

void fliSetDebugLevel() {
    // A writable array, because FLISetDebugLevel takes a non-const char pointer.
    char host[] = "localhost";
    FLISetDebugLevel(host, FLIDEBUG_INFO);
}

std::optional<flidev_t> fliOpen(const USBDeviceRecord &record, flidomain_t domain, QString *why) {
    QByteArray name = fliDeviceName(record, domain, why);
    if (name.isEmpty())
        return std::nullopt; // ambiguous: said above
    flidev_t handle = FLI_INVALID_DEVICE;
    const long code = FLIOpen(&handle, name.data(), domain);
    if (code != 0) {
        qCWarning(lcFLI, "FLIOpen failed %s -> %ld", name.constData(), code);
        if (why)
            *why = code == -ETIMEDOUT ? QStringLiteral("the device does not answer")
                                      : QStringLiteral("libfli cannot open it (error %1)").arg(code);
        return std::nullopt;
    }
    return handle;
}
