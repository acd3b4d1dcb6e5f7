// The USB and HID device layers over the emulated buses (announcement by model table, records,
// open and close, removal), and the platform's own buses (libusb, hidapi with udev) starting and
// stopping on a machine that has no USB devices or no USB bus at all.

#include "AtikDriver/EFW2FilterWheelDriver.h"
#include "EmulatedHID.h"
#include "EmulatedUSB.h"
#include "QBTestSupport.h"
#include "SXDriver/SXCameraDriver.h"
#include "SXDriver/SXFilterWheelDriver.h"
#include "Shoestring/FCUSBFocuserDriver.h"
#include "USBRecorder.h"
#include "usb/HIDDeviceLayer.h"
#include "usb/USBDeviceLayer.h"
#include "usb/USBPlatformBuses.h"

#include <gtest/gtest.h>

#include <array>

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

    const std::array<uint8_t, 2> block{0x81, 0};
    hidSendOutputReport(driver.devices[0], 0x81, block);
    // Written on the device's lane, off the caller's thread.
    ASSERT_TRUE(waitUntil([&] { return first->reports().size() == 1u; }));
    EXPECT_EQ(first->reports()[0].reportID, 0x81);
    EXPECT_EQ(first->reports()[0].data, (std::vector<uint8_t>{0x81, 0}));

    bus.unplug(second);
    ASSERT_TRUE(waitUntil([&] { return driver.gone.size() == 1; }));
    EXPECT_EQ(driver.gone[0], driver.devices[1]);
    EXPECT_FALSE(second->readingReports());
    // The released handle sends nothing.
    hidSendOutputReport(driver.gone[0], 0, block);
    EXPECT_TRUE(second->reports().empty());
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
            0x1278, 0x0920, [&](const auto &) { ++hidSeen; }, [](const auto &) {});
        processEventsFor(100);
        EXPECT_EQ(usbSeen, 0);
        EXPECT_EQ(hidSeen, 0);
        usb->unsubscribe(u);
        hid->unsubscribe(h);
    }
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

} // namespace
