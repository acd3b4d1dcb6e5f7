#pragma once
// QKDevice: the root of every camera, filter wheel and focuser.
//
// Ownership: devices are shared between the driver that found them, the panel that lists them
// and the worker threads that run them, so they are always created with std::make_shared and
// held by std::shared_ptr. A device hands itself to its delegate and to the built-in device
// drivers through shared<Kind>(), which is why QKDevice derives from enable_shared_from_this.
//
// Threads: `name`, `baseName` and `isINDI` are read from any thread; concrete devices must
// return values that do not change while the device is listed.

#include <QString>
#include <memory>

class QKDevice : public std::enable_shared_from_this<QKDevice> {
public:
    QKDevice() = default;
    QKDevice(const QKDevice &) = delete;
    QKDevice &operator=(const QKDevice &) = delete;
    virtual ~QKDevice() = default;

    // The name shown in the device pop-ups and status messages; per-device settings keys are
    // this name followed by a suffix (".binning", ".speed", ...).
    virtual QString name() const = 0;

    // The device's own name on its server; devices that are not INDI-backed return `name`.
    virtual QString baseName() const { return name(); }

    // True for devices that live on an INDI server.
    virtual bool isINDI() const { return false; }

    // This device as a shared pointer of its own kind (QKCamera, QKFilterWheel, QKFocuser or a
    // concrete class), for passing itself to delegates and drivers. Null while no shared_ptr
    // owns the device: during its construction and destruction, or when it was not created
    // with std::make_shared.
    template <class Kind> std::shared_ptr<Kind> shared() {
        return std::static_pointer_cast<Kind>(weak_from_this().lock());
    }
};
