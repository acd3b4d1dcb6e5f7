// The HID bus over hidapi's hidraw backend, with libudev for arrival and removal: the devices of
// subsystem "hidraw" present at start are enumerated, and one monitor thread waits (poll, no
// time-out) on the udev monitor and on a wake pipe that the destructor writes. A device's vendor
// and product ID come from the HID_ID of its "hid" parent. Each subscribed device is opened by its
// node with hid_open_path and becomes a hidraw transport (HidrawTransport.h: what is written to
// the node, and the reader thread of its input reports). A node the user may not read and write is
// reported to the subscription as refused.

#include "usb/HidrawTransport.h"
#include "usb/USBLog.h"
#include "usb/USBPlatformBuses.h"

#include <hidapi/hidapi.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A hidraw node opened by hidapi.
class HidapiNode : public HIDNode {
public:
    explicit HidapiNode(hid_device *device) : _device(device) {}
    ~HidapiNode() override { hid_close(_device); }

    bool write(std::span<const uint8_t> bytes) override {
        return hid_write(_device, bytes.data(), bytes.size()) >= 0;
    }
    int read(std::span<uint8_t> buffer, int timeoutMs) override {
        return hid_read_timeout(_device, buffer.data(), buffer.size(), timeoutMs);
    }

private:
    hid_device *const _device;
};

// A hidraw node and its IDs.
struct Node {
    std::string node; // "/dev/hidrawN"
    uint16_t vendorID = 0;
    uint16_t productID = 0;
};

bool describe(udev_device *device, Node *out) {
    const char *node = udev_device_get_devnode(device);
    udev_device *hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
    const char *id = hid ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
    unsigned bus = 0, vendor = 0, product = 0;
    if (!node || !id || std::sscanf(id, "%x:%x:%x", &bus, &vendor, &product) != 3)
        return false;
    out->node = node;
    out->vendorID = uint16_t(vendor);
    out->productID = uint16_t(product);
    return true;
}

class HidapiBus : public HIDBus {
public:
    HidapiBus() {
        if (hid_init() != 0)
            qCWarning(lcUSB, "Failed to start HID access");
        _udev = udev_new();
        if (!_udev) {
            qCWarning(lcUSB, "Failed to open HID manager (0x%08x)", 0u);
            return;
        }
        _monitor = udev_monitor_new_from_netlink(_udev, "udev");
        if (_monitor) {
            udev_monitor_filter_add_match_subsystem_devtype(_monitor, "hidraw", nullptr);
            if (udev_monitor_enable_receiving(_monitor) < 0) {
                udev_monitor_unref(_monitor);
                _monitor = nullptr;
            }
        }
        if (!_monitor)
            qCWarning(lcUSB, "HID hot-plug is not available; only devices present now are found");
        enumerate();
        if (_monitor && pipe(_wake) == 0)
            _thread = std::thread([this] { watch(); });
    }

    ~HidapiBus() override {
        if (_thread.joinable()) {
            const char byte = 0;
            [[maybe_unused]] const ssize_t n = write(_wake[1], &byte, 1);
            _thread.join();
        }
        if (_wake[0] >= 0) {
            ::close(_wake[0]);
            ::close(_wake[1]);
        }
        {
            std::lock_guard guard(_lock);
            _open.clear();
        }
        if (_monitor)
            udev_monitor_unref(_monitor);
        if (_udev)
            udev_unref(_udev);
        hid_exit();
    }

    int subscribe(uint16_t vendorID, uint16_t productID, Arrived arrived, Left left,
                  Refused refused) override {
        std::lock_guard guard(_lock);
        const int id = ++_next;
        _subscriptions.emplace(
            id, Subscription{vendorID, productID, std::move(arrived), std::move(left), std::move(refused)});
        for (const auto &[syspath, node] : _nodes)
            offer(id, _subscriptions.at(id), syspath, node);
        return id;
    }

    void unsubscribe(int subscription) override {
        std::vector<std::shared_ptr<HIDTransport>> dropped;
        {
            std::lock_guard guard(_lock);
            _subscriptions.erase(subscription);
            for (auto it = _open.begin(); it != _open.end();) {
                if (it->first.second == subscription) {
                    dropped.push_back(it->second);
                    it = _open.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Closed outside the lock: a reader thread may be delivering a report.
    }

private:
    struct Subscription {
        uint16_t vendorID;
        uint16_t productID;
        Arrived arrived;
        Left left;
        Refused refused;
    };

    void enumerate() {
        udev_enumerate *list = udev_enumerate_new(_udev);
        if (!list)
            return;
        udev_enumerate_add_match_subsystem(list, "hidraw");
        udev_enumerate_scan_devices(list);
        udev_list_entry *entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(list)) {
            const char *syspath = udev_list_entry_get_name(entry);
            if (udev_device *device = udev_device_new_from_syspath(_udev, syspath)) {
                Node node;
                if (describe(device, &node))
                    _nodes.emplace(syspath, node);
                udev_device_unref(device);
            }
        }
        udev_enumerate_unref(list);
    }

    // Opens the node for a subscription whose IDs it has and reports it. Under _lock.
    void offer(int id, const Subscription &subscription, const std::string &syspath, const Node &node) {
        if (node.vendorID != subscription.vendorID || node.productID != subscription.productID)
            return;
        // hidapi keeps no errno of its own; the node's rights tell why an open would fail.
        const bool permitted = access(node.node.c_str(), R_OK | W_OK) == 0;
        hid_device *device = permitted ? hid_open_path(node.node.c_str()) : nullptr;
        if (!device) {
            qCWarning(lcUSB, "Failed to open HID device %s", node.node.c_str());
            if (!permitted && subscription.refused)
                subscription.refused(QString::fromStdString(node.node));
            return;
        }
        std::shared_ptr<HIDTransport> transport = makeHidrawTransport(std::make_unique<HidapiNode>(device));
        _open[{syspath, id}] = transport;
        subscription.arrived(transport);
    }

    void watch() {
        pollfd fds[2] = {{udev_monitor_get_fd(_monitor), POLLIN, 0}, {_wake[0], POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents)
                return;
            udev_device *device = udev_monitor_receive_device(_monitor);
            if (!device)
                continue;
            const std::string syspath = udev_device_get_syspath(device);
            const char *action = udev_device_get_action(device);
            Node node;
            const bool known = describe(device, &node);
            udev_device_unref(device);
            std::vector<std::shared_ptr<HIDTransport>> dropped;
            std::lock_guard guard(_lock);
            if (action && std::string(action) == "add" && known) {
                _nodes[syspath] = node;
                for (const auto &[id, subscription] : _subscriptions)
                    offer(id, subscription, syspath, node);
            } else if (action && std::string(action) == "remove") {
                _nodes.erase(syspath);
                for (auto it = _open.begin(); it != _open.end();) {
                    if (it->first.first != syspath) {
                        ++it;
                        continue;
                    }
                    if (const auto s = _subscriptions.find(it->first.second); s != _subscriptions.end())
                        s->second.left(it->second);
                    dropped.push_back(it->second);
                    it = _open.erase(it);
                }
            }
        }
    }

    udev *_udev = nullptr;
    udev_monitor *_monitor = nullptr;
    int _wake[2] = {-1, -1};
    std::thread _thread;

    std::mutex _lock; // guards the four fields below (monitor thread against subscribers)
    std::map<int, Subscription> _subscriptions;
    std::map<std::string, Node> _nodes;                                         // by syspath
    std::map<std::pair<std::string, int>, std::shared_ptr<HIDTransport>> _open; // by syspath, subscription
    int _next = 0;
};

} // namespace

std::unique_ptr<HIDBus> makeHidapiBus() {
    return std::make_unique<HidapiBus>();
}
