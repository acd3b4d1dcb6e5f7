// The USB and HID device layers over the emulated buses (announcement by model table, records,
// open and close, removal), and the platform's own buses (libusb, hidapi with udev) starting and
// stopping on a machine that has no USB devices or no USB bus at all.

#include "AtikDriver/EFW2FilterWheelDriver.h"
#include "AtikDriver/GPProtocol.h"
#include "AtikDriver/IC24Protocol.h"
#include "AtikDriver/LFProtocol.h"
#include "AtikDriver/QuickerProtocol.h"
#include "AtikDriver/SciProtocol.h"
#include "EmulatedHID.h"
#include "EmulatedUSB.h"
#include "QBTestSupport.h"
#include "SXDriver/SXCameraDriver.h"
#include "SXDriver/SXFilterWheelDriver.h"
#include "SXDriver/SXProtocol.h"
#include "Shoestring/FCUSBFocuserDriver.h"
#include "USBRecorder.h"
#include "usb/HIDDeviceLayer.h"
#include "usb/USBDeviceLayer.h"
#include "usb/USBPlatformBuses.h"
#include "zwo/CameraRegistry.h"
#include "zwo/ZWOEFWKit.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <thread>

namespace {

class PlainDevice : public EmulatedUSBDevice {
public:
    PlainDevice(uint16_t vendor, uint16_t product) : EmulatedUSBDevice(vendor, product, 4) {}

protected:
    void received(int, const std::vector<uint8_t> &) override {}
};

struct USBDriver : USBDriverDelegate {
    void addedName(const USBHandle &handle, const QString &name) override {
        added.push_back(handle);
        names << name;
    }
    void removed(const USBHandle &handle) override { gone.push_back(handle); }
    std::vector<USBHandle> added, gone;
    QStringList names;
};

const USBModelEntry kModels[] = {{0x1278, 0x0105, "Cam A"},
                                 {0x1278, 0x0105, "Cam A twin row"},
                                 {0x1278, 0x0200, nullptr},
                                 {0xF0F0, 0xFFFF, "High IDs"},
                                 {0, 0, nullptr}};

TEST(USBLayer, AnnouncesListedDevicesOnlyWithTheFirstMatchingRow) {
    EmulatedUSBBus bus;
    auto early = std::make_shared<PlainDevice>(0x1278, 0x0105);
    bus.plug(early); // present before the watch starts
    USBDriver driver;
    auto watch = usbWatchDevices(&driver, kModels);
    ASSERT_TRUE(waitUntil([&] { return driver.added.size() == 1; }));
    auto twin = std::make_shared<PlainDevice>(0x1278, 0x0105);
    auto unnamed = std::make_shared<PlainDevice>(0x1278, 0x0200);
    auto high = std::make_shared<PlainDevice>(0xF0F0, 0xFFFF);
    auto stranger = std::make_shared<PlainDevice>(0x1278, 0x0999);
    for (const auto &d : {twin, unnamed, high, stranger})
        bus.plug(d);
    ASSERT_TRUE(waitUntil([&] { return driver.added.size() == 4; }));
    processEventsFor(20);
    EXPECT_EQ(driver.names, (QStringList{"Cam A", "Cam A", unnamed->identity().registryName, "High IDs"}));
    EXPECT_NE(driver.added[0], driver.added[1]);
    EXPECT_EQ(driver.added[3]->vendorID, 0xF0F0);
    EXPECT_EQ(driver.added[3]->productID, 0xFFFF);
}

TEST(USBLayer, RemovalSendsTheSameHandleOnceAndMarksItGone) {
    EmulatedUSBBus bus;
    USBDriver driver;
    auto watch = usbWatchDevices(&driver, kModels);
    auto opened = std::make_shared<PlainDevice>(0x1278, 0x0105);
    auto never = std::make_shared<PlainDevice>(0x1278, 0x0105);
    bus.plug(opened);
    bus.plug(never);
    ASSERT_TRUE(waitUntil([&] { return driver.added.size() == 2; }));
    USBHandle handle = driver.added[0];
    ASSERT_TRUE(usbOpenDevice(*handle));
    EXPECT_TRUE(opened->isOpen());
    usbCloseDevice(*handle);
    EXPECT_FALSE(opened->isOpen());
    bus.unplug(opened);
    bus.unplug(never);
    bus.unplug(never);
    ASSERT_TRUE(waitUntil([&] { return driver.gone.size() == 2; }));
    processEventsFor(20);
    EXPECT_EQ(driver.gone.size(), 2u);
    EXPECT_EQ(driver.gone[0], handle);
    EXPECT_TRUE(handle->gone);
    // A record its holders still keep stays whole: opening and closing it again are harmless.
    EXPECT_FALSE(usbOpenDevice(*handle));
    usbCloseDevice(*handle);
    // Plugged in again: a new record.
    bus.plug(opened);
    ASSERT_TRUE(waitUntil([&] { return driver.added.size() == 3; }));
    EXPECT_NE(driver.added[2], handle);
}

TEST(USBLayer, OpenReportsFailureAndPipesFollowTheInterface) {
    EmulatedUSBBus bus;
    USBDriver driver;
    auto watch = usbWatchDevices(&driver, kModels);
    auto device = std::make_shared<PlainDevice>(0x1278, 0x0105);
    device->refuseOpen = true;
    bus.plug(device);
    ASSERT_TRUE(waitUntil([&] { return driver.added.size() == 1; }));
    EXPECT_FALSE(usbOpenDevice(*driver.added[0]));
    device->refuseOpen = false;
    ASSERT_TRUE(usbOpenDevice(*driver.added[0]));
    EXPECT_EQ(device->pipes().size(), 4u);
    usbListPipes(*driver.added[0]);
    EXPECT_EQ(device->opens(), 1);
}

TEST(USBLayer, NothingReachesADriverWhoseWatchHasStopped) {
    EmulatedUSBBus bus;
    USBDriver driver;
    auto watch = usbWatchDevices(&driver, kModels);
    bus.plug(std::make_shared<PlainDevice>(0x1278, 0x0105));
    watch.reset(); // before the queued announcement runs
    processEventsFor(30);
    EXPECT_TRUE(driver.added.empty());
}

// Answers each bulk write with the same bytes on pipe 1.
class EchoDevice : public PlainDevice {
public:
    EchoDevice() : PlainDevice(0x1278, 0x0105) {}

protected:
    void received(int, const std::vector<uint8_t> &data) override { answer(1, data); }
};

// An abort or disconnect interrupts the record: the transfer waiting on a hung device ends at
// once, cut on the device (not left to its time-out, nor to the next slice of a bulk transfer),
// as a time-out; while interrupted nothing reaches the device; resumed, the device is reached
// again. Each kind of transfer the families make: control (the firmware load, the GP camera's
// registers), bulk write and bulk read.
TEST(USBLayer, InterruptCutsTheTransferInFlightOnTheDeviceUntilResumed) {
    // Far beyond the wait for the cut below: a transfer that ran to its time-out fails the test.
    constexpr unsigned kLongTimeoutMs = 30000;
    using Transfer = std::function<USBResult(USBTransport &, unsigned timeoutMs)>;
    struct Kind {
        const char *name;
        Transfer transfer;
        USBStatus resumed; // what the device answers once resumed
    };
    const std::vector<Kind> kinds = {
        {"control in",
         [](USBTransport &t, unsigned ms) {
             std::array<uint8_t, 4> data{};
             return t.controlTransfer(0xC0, 0x7F, 0x0100, 0xF0F0, data, ms);
         },
         USBStatus::Stall}, // the plain device takes no control requests
        {"control out",
         [](USBTransport &t, unsigned ms) {
             std::array<uint8_t, 16> data{};
             return t.controlTransfer(0x40, 0xA0, 0xE600, 0, data, ms);
         },
         USBStatus::Stall},
        {"bulk write",
         [](USBTransport &t, unsigned ms) {
             const std::array<uint8_t, 8> data{1, 2, 3, 4, 5, 6, 7, 8};
             return t.bulkWrite(2, data, ms);
         },
         USBStatus::Success},
        {"bulk read",
         [](USBTransport &t, unsigned ms) {
             std::array<uint8_t, 8> data{};
             return t.bulkRead(1, data, ms);
         },
         USBStatus::Success},
    };
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        auto device = std::make_shared<EchoDevice>();
        auto record = std::make_shared<USBDeviceRecord>(device, device->identity());
        ASSERT_TRUE(usbOpenDevice(*record));
        USBTransport &transport = *record->transport;
        device->setSilent(true);
        std::atomic<bool> ended{false};
        USBResult cut;
        std::thread worker([&] {
            cut = kind.transfer(transport, kLongTimeoutMs);
            ended = true;
        });
        ASSERT_TRUE(waitUntil([&] { return device->silentTransfers() > 0; }));
        usbInterrupt(*record);
        const bool endedSoon = waitUntil([&] { return ended.load(); }, 10000);
        worker.join();
        EXPECT_TRUE(endedSoon);
        EXPECT_EQ(cut.status, USBStatus::Timeout);
        EXPECT_EQ(cut.transferred, 0u);
        EXPECT_EQ(device->interruptedTransfers(), 1);

        // Answering again, but still interrupted: refused at once, before the device.
        device->setSilent(false);
        EXPECT_EQ(kind.transfer(transport, kLongTimeoutMs).status, USBStatus::Timeout);
        EXPECT_TRUE(device->transfers().empty());

        usbResume(*record);
        const std::array<uint8_t, 8> echo{8, 7, 6, 5, 4, 3, 2, 1};
        ASSERT_TRUE(device->bulkWrite(2, echo, 1000).ok()); // an answer waits on pipe 1
        EXPECT_EQ(kind.transfer(transport, 1000).status, kind.resumed);
        EXPECT_EQ(device->interruptedTransfers(), 1);
        usbCloseDevice(*record);
    }
}

struct HIDDriver : HIDDriverDelegate {
    void added(const HIDHandle &handle) override { devices.push_back(handle); }
    void removed(const HIDHandle &handle) override { gone.push_back(handle); }
    void reportFilterFilterCount(const HIDHandle &handle, int filter, int count) override {
        reports.push_back({handle, filter, count});
    }
    struct Report {
        HIDHandle handle;
        int filter, count;
    };
    std::vector<HIDHandle> devices, gone;
    std::vector<Report> reports;
};

void echoFirstTwo(const HIDHandle &handle, HIDDriverDelegate *driver, std::span<const uint8_t> report) {
    driver->reportFilterFilterCount(handle, report.size() > 0 ? report[0] : -1, int(report.size()));
}

TEST(HIDLayer, AnnouncesEachDeviceAndHandsItsReportsToTheHandler) {
    EmulatedHIDBus bus;
    auto first = std::make_shared<EmulatedHIDDevice>(0x8888, 0xFFFE);
    bus.plug(first);
    HIDDriver driver;
    auto watch = hidWatchDevices(&driver, 0x8888, 0xFFFE, echoFirstTwo, 4);
    auto second = std::make_shared<EmulatedHIDDevice>(0x8888, 0xFFFE);
    bus.plug(second);
    bus.plug(std::make_shared<EmulatedHIDDevice>(0x8888, 0x0001));
    ASSERT_TRUE(waitUntil([&] { return driver.devices.size() == 2; }));
    EXPECT_NE(driver.devices[0], driver.devices[1]);
    second->sendInputReport({7, 1, 2, 3, 4, 5, 6}); // longer than the report size
    ASSERT_TRUE(waitUntil([&] { return driver.reports.size() == 1; }));
    EXPECT_EQ(driver.reports[0].handle, driver.devices[1]);
    EXPECT_EQ(driver.reports[0].filter, 7);
    EXPECT_EQ(driver.reports[0].count, 4);

    // The node gets report ID 0 and the block, so the device receives the block as it stands.
    const std::array<uint8_t, 2> block{0x81, 0};
    hidSendOutputReport(driver.devices[0], 0x81, block);
    // Written on the device's lane, off the caller's thread.
    ASSERT_TRUE(waitUntil([&] { return first->writes().size() == 1u; }));
    EXPECT_EQ(first->writes(), (std::vector<std::vector<uint8_t>>{{0x00, 0x81, 0x00}}));

    bus.unplug(second);
    ASSERT_TRUE(waitUntil([&] { return driver.gone.size() == 1; }));
    EXPECT_EQ(driver.gone[0], driver.devices[1]);
    EXPECT_FALSE(second->readingReports());
    // The released handle sends nothing.
    hidSendOutputReport(driver.gone[0], 0, block);
    EXPECT_TRUE(second->writes().empty());
}

TEST(HIDLayer, WatchWithoutHandlerReadsNoReports) {
    EmulatedHIDBus bus;
    HIDDriver driver;
    auto watch = hidWatchDevices(&driver, 0x134A, 0x9023, nullptr, 2);
    auto device = std::make_shared<EmulatedHIDDevice>(0x134A, 0x9023);
    bus.plug(device);
    ASSERT_TRUE(waitUntil([&] { return driver.devices.size() == 1; }));
    EXPECT_FALSE(device->readingReports());
    bus.unplug(device);
    ASSERT_TRUE(waitUntil([&] { return driver.gone.size() == 1; }));
}

// This machine may have no USB bus at all: both platform buses still start, find none of the
// watched devices, and stop cleanly (threads joined, handles released).
TEST(PlatformBuses, StartFindNothingWatchedAndStop) {
    for (int round = 0; round < 2; ++round) {
        std::unique_ptr<USBBus> usb = makeLibusbBus();
        std::unique_ptr<HIDBus> hid = makeHidapiBus();
        std::atomic<int> usbSeen{0}, hidSeen{0};
        const int u = usb->subscribe(
            [&](const auto &, const USBDeviceIdentity &id) {
                usbSeen += id.vendorID == 0x1278 || id.vendorID == 0x4444;
            },
            [](const auto &) {});
        const int h = hid->subscribe(
            0x1278, 0x0920, [&](const auto &) { ++hidSeen; }, [](const auto &) {}, [](const QString &) {});
        processEventsFor(100);
        EXPECT_EQ(usbSeen, 0);
        EXPECT_EQ(hidSeen, 0);
        usb->unsubscribe(u);
        hid->unsubscribe(h);
    }
}

// Without hot-plug the libusb bus lists the devices present at start once: it finds what the
// hot-plug bus finds (on a machine without USB, nothing on both ways).
TEST(PlatformBuses, ListingOnceFindsWhatHotPlugFinds) {
    const auto found = [](USBDiscovery discovery) {
        std::unique_ptr<USBBus> usb = makeLibusbBus(discovery);
        std::vector<std::pair<uint32_t, uint32_t>> seen;
        std::mutex lock;
        const int id = usb->subscribe(
            [&](const auto &, const USBDeviceIdentity &identity) {
                std::lock_guard guard(lock);
                seen.emplace_back(identity.locationID,
                                  uint32_t(identity.vendorID) << 16 | identity.productID);
            },
            [](const auto &) {});
        usb->unsubscribe(id);
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    EXPECT_EQ(found(USBDiscovery::EnumerateOnce), found(USBDiscovery::HotPlug));
}

// The application's drivers on the platform's buses: they start their watches, find nothing here
// and stop.
TEST(PlatformBuses, TheDriversStartFindNothingAndStop) {
    USBRecorder recorder;
    {
        SXCameraDriver camera(&recorder);
        SXFilterWheelDriver sxWheel(&recorder);
        EFW2FilterWheelDriver efw2(&recorder);
        FCUSBFocuserDriver focuser(&recorder);
        processEventsFor(100);
        EXPECT_TRUE(camera.devices().empty());
        EXPECT_TRUE(sxWheel.devices().empty());
        EXPECT_TRUE(efw2.devices().empty());
        EXPECT_TRUE(focuser.devices().empty());
    }
    processEventsFor(20);
    EXPECT_TRUE(recorder.events().isEmpty());
}

// The shipped udev rules grant every USB device the drivers' model tables accept and every HID
// device the HID families watch, each by its vendor and product ID; no rule names a vendor alone
// (04B4 is the chip maker Cypress's own ID, used by unrelated devices).
TEST(UdevRules, NameEveryDeviceTheDriversAcceptByVendorAndProduct) {
    QFile file(QStringLiteral(QB_UDEV_RULES));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QRegularExpression rule(QStringLiteral(
        R"re(^(SUBSYSTEM=="usb", ATTR|KERNEL=="hidraw\*", ATTRS)\{idVendor\}=="([0-9a-f]{4})", ATTRS?\{idProduct\}=="([0-9a-f]{4})", MODE="0660", GROUP="plugdev", TAG\+="uaccess"$)re"));
    std::set<std::pair<int, int>> usb, hidraw;
    for (const QString &line : QString::fromUtf8(file.readAll()).split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QRegularExpressionMatch m = rule.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        const std::pair<int, int> pair{m.captured(2).toInt(nullptr, 16), m.captured(3).toInt(nullptr, 16)};
        (m.captured(1).startsWith(QStringLiteral("KERNEL")) ? hidraw : usb).insert(pair);
    }
    for (const USBModelEntry *table : {sxModels, ic24Models, sciModels, lfModels, quickerModels, gpModels})
        for (const USBModelEntry *row = table; row->vendorID != 0; ++row)
            EXPECT_TRUE(usb.count({row->vendorID, row->productID}))
                << std::hex << row->vendorID << ":" << row->productID << " " << row->model;
    for (const int product : zwo::kProductIds)
        EXPECT_TRUE(usb.count({zwo::kZwoVendorId, product})) << std::hex << product;
    // The FLI camera and wheel products and the QSI cameras' own FTDI products.
    for (const std::pair<int, int> &pair :
         {std::pair{0x0F18, 0x0002}, {0x0F18, 0x000A}, {0x0F18, 0x0007}, {0x0403, 0xEB48}, {0x0403, 0xEB49}})
        EXPECT_TRUE(usb.count(pair)) << std::hex << pair.first << ":" << pair.second;
    // The HID families: SX wheel, EFW2, the three FCUSB products, the ZWO EFW.
    for (const std::pair<int, int> &pair : {std::pair{0x1278, 0x0920},
                                            {0x04D8, 0x003F},
                                            {0x134A, 0x9023},
                                            {0x134A, 0x9024},
                                            {0x134A, 0x903F},
                                            {EFW_VENDOR_ID, EFW_PRODUCT_ID}})
        EXPECT_TRUE(hidraw.count(pair)) << std::hex << pair.first << ":" << pair.second;
}

} // namespace
