#pragma once
// What the FLI tests share: the emulated USB bus with FLI devices plugged in and out (the fake
// libfli knows each by its location), a recording delegate that also keeps the remaining times,
// and the log lines of the FLI bridges.

#include "EmulatedFLIDevice.h"
#include "FakeLibfli.h"
#include "RecordingDelegate.h"
#include "TimelineDelegate.h"

#include "QBLogCapture.h"
#include "QBTestSupport.h"

#include <QStringList>

#include <mutex>

class FLITest : public ::testing::Test {
protected:
    // Devices still held when a test ends let their handles go afterwards; the next test resets.
    FLITest() { FakeFLI::reset(); }
    // Every device disconnects before the delegate goes, so no worker reports to it afterwards.
    void TearDown() override {
        for (const std::shared_ptr<QKDevice> &device : delegate.addedDevices()) {
            if (auto camera = std::dynamic_pointer_cast<QKCamera>(device))
                camera->disconnect();
            else if (auto wheel = std::dynamic_pointer_cast<QKFilterWheel>(device))
                wheel->disconnect();
        }
        // A camera closes its handle on its own lane: wait for every close, so none lands in the
        // next test's library state.
        EXPECT_TRUE(waitUntil([&] {
            for (const uint32_t location : plugged)
                if (FakeFLI::openHandles(location) != 0)
                    return false;
            return true;
        }));
    }

    std::shared_ptr<EmulatedFLIDevice> plugCamera(uint32_t location, const FakeFLI::Camera &camera = {},
                                                  uint16_t product = EmulatedFLIDevice::kMaxCam) {
        FakeFLI::addCamera(location, camera);
        plugged.push_back(location);
        auto device = std::make_shared<EmulatedFLIDevice>(product, location);
        usb.plug(device);
        return device;
    }
    std::shared_ptr<EmulatedFLIDevice> plugWheel(uint32_t location, const FakeFLI::Wheel &wheel = {}) {
        FakeFLI::addWheel(location, wheel);
        plugged.push_back(location);
        auto device = std::make_shared<EmulatedFLIDevice>(EmulatedFLIDevice::kFilterWheel, location);
        usb.plug(device);
        return device;
    }
    // The bus reports the device gone before its library calls fail, so the driver hears of the
    // unplug ahead of anything a failing call reports, however briefly the two were apart.
    void unplug(const std::shared_ptr<EmulatedFLIDevice> &device) {
        usb.unplug(device);
        FakeFLI::unplug(device->location);
    }
    // The texts of the calls made since the last take, for one device, without the listing.
    static std::vector<std::string> takeCallsOf(uint32_t location) {
        std::vector<std::string> texts = FakeFLI::callsOf(location);
        FakeFLI::takeCalls();
        return texts;
    }
    bool hasEvent(const QString &event) const { return delegate.events().contains(event); }

    std::vector<uint32_t> plugged;
    EmulatedUSBBus usb;
    TimelineDelegate delegate;
    LogCapture log;
};
