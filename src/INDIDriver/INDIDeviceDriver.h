#pragma once
// INDIDeviceDriver: what the three INDI device drivers (camera, filter wheel, focuser) share. Each is a
// driver of its family and a listener of the INDI connection manager: it makes a device object for
// every device a server announces (except the family's own applications, whose names begin with
// "Quill"), keyed by the INDI device itself, and hands it every item defined or updated for that
// device. Two servers may each offer a device of one name; the connection manager gives the second
// its server's port in its alias, so the panel can offer both, but keyed by the alias one object took
// the other's items and frames, and the second announcement threw the first object away.
// When the device defines DRIVER_INFO.DRIVER_INTERFACE the driver decides: with its bit set it
// announces the object to its panel; without it drops the object. The server's messages about a
// device it holds and the end of a connection go to the panel as they stand.
//
// The panel always hears of an object going away once it heard of it: an announced object that a
// later interface definition drops, or that a second announcement of the same device replaces, is
// reported removed first.
//
// Threads: made and destroyed on the main thread, while the connection manager lives. Every
// notification runs on a connection's parser thread holding the manager's lock, so the table is
// never touched by two threads at once; the driver calls its panel and its objects on that thread.

#include "Common/QKText.h"
#include "DriverAPI/QKDriverDelegate.h"
#include "INDIDriver/INDIClientDelegate.h"
#include "INDIDriver/INDIController.h"
#include "INDIDriver/INDIDevice.h"
#include "INDIDriver/INDIDeviceSupport.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"

#include <QHash>
#include <QString>

#include <cmath>
#include <memory>

// The interface value of a DRIVER_INTERFACE item: the leading number of its text cut toward zero; 0
// for an item that is not text and for a number that is not finite or lies beyond 64 bits.
int64_t indiInterfaceValue(const INDIItem &item);

template <class Base, class Device> class INDIDeviceDriver : public Base, public INDIClientDelegate {
public:
    // `logName` starts the debug lines ("INDICameraDriver").
    INDIDeviceDriver(QKDriverDelegate *delegate, INDIController *indiController, const char *logName)
        : Base(delegate), indiController_(indiController), logName_(QLatin1String(logName)) {
        if (indiController_)
            indiController_->addDelegate(this);
    }
    ~INDIDeviceDriver() override { leaveController(); }

    // The device objects held (for tests): one of that alias, and that of the INDI device.
    std::shared_ptr<Device> device(const QString &alias) const {
        for (const Entry &entry : devices_) {
            if (entry.device->name() == alias)
                return entry.device;
        }
        return nullptr;
    }
    std::shared_ptr<Device> device(const std::shared_ptr<INDIDevice> &device) const {
        const auto found = devices_.constFind(device.get());
        return found == devices_.cend() ? nullptr : found->device;
    }

    void messageMessage(const std::shared_ptr<INDIDevice> &device, const QString &message) override {
        if (!device)
            return;
        const auto found = devices_.constFind(device.get());
        if (found == devices_.cend())
            return;
        // A device that is more than one of our families (the CCD simulator is a camera and a filter
        // wheel) has its messages said, and logged, once: by the panel of its first family in the
        // order camera, focuser, filter wheel.
        constexpr int64_t families = 2 | 8 | 16;
        if (found->interface & families & (Device::interfaceBit - 1))
            return;
        this->delegate()->driverNotificationMessage(this, indiLineText(message));
    }

    void added(const std::shared_ptr<INDIDevice> &device) override {
        if (device->alias().startsWith(QLatin1String("Quill")))
            return;
        // The entry's object holds the INDI device, so the key stays that device's until the entry goes.
        const Key key = device.get();
        forget(key); // a second announcement of the device: the old object goes first
        devices_.insert(key, Entry{std::make_shared<Device>(device), false});
        log(".added ", key);
    }

    void defined(const std::shared_ptr<INDIItem> &item) override {
        const std::shared_ptr<INDIDevice> indiDevice = INDIDeviceSupport::itemDevice(*item);
        const Key key = indiDevice.get();
        const auto found = devices_.find(key);
        if (found == devices_.end())
            return;
        const std::shared_ptr<Device> object = found->device;
        object->defined(item);
        if (item->fullName() != QLatin1String("DRIVER_INFO.DRIVER_INTERFACE"))
            return;
        const int64_t interface = indiInterfaceValue(*item);
        found->interface = interface;
        if constexpr (requires { object->setMask(interface); }) {
            object->setMask(interface);
            if (object->mask() & Device::interfaceBit)
                return announce(key);
        } else if (interface & Device::interfaceBit) {
            return announce(key);
        }
        forget(key);
        log(".ignored ", key);
    }

    void updated(const std::shared_ptr<INDIItem> &item) override {
        const auto found = devices_.constFind(INDIDeviceSupport::itemDevice(*item).get());
        if (found != devices_.cend())
            found->device->updated(item);
    }

    void removed(const std::shared_ptr<INDIDevice> &device) override {
        const Key key = device.get();
        const auto found = devices_.find(key);
        if (found == devices_.end())
            return;
        const std::shared_ptr<Device> object = found->device;
        devices_.erase(found);
        this->delegate()->driverNotificationDeviceRemoved(this, object);
        log(".removed ", key);
    }

    void disconnectedMessage(const std::shared_ptr<INDIClient> &, const QString &message) override {
        this->delegate()->driverNotificationMessage(this, indiLineText(message));
    }

protected:
    // Stops the controller's calls to this driver, waiting for one in progress (the controller
    // calls its delegates under the lock that removal takes). Each driver class calls it first in
    // its own destructor: once a base destructor runs, the object is no longer the one the
    // controller calls through, so no call may reach it then. Calling it again does nothing.
    void leaveController() {
        if (indiController_)
            indiController_->removeDelegate(this);
    }

private:
    using Key = const INDIDevice *;
    struct Entry {
        std::shared_ptr<Device> device;
        bool announced = false;
        int64_t interface = 0; // the device's DRIVER_INTERFACE, once defined
    };

    void announce(Key key) {
        Entry &entry = devices_[key];
        entry.announced = true;
        this->delegate()->driverNotificationDeviceAdded(this, entry.device);
    }

    // Drops the alias's object, telling the panel when it had been told of it.
    void forget(Key key) {
        const auto found = devices_.find(key);
        if (found == devices_.end())
            return;
        const Entry entry = *found;
        devices_.erase(found);
        if (entry.announced)
            this->delegate()->driverNotificationDeviceRemoved(this, entry.device);
    }

    void log(const char *what, Key key) const {
        if (INDIDeviceSupport::debugging() && key)
            INDIDeviceSupport::logLine(logName_ + QLatin1String(what) + indiQuoted(key->alias()));
    }

    INDIController *const indiController_;
    const QString logName_;
    QHash<Key, Entry> devices_;
};
