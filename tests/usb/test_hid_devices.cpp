// The HID families on the emulated HID bus: the Starlight Xpress and Atik EFW2 filter wheels and
// the Shoestring FCUSB focuser; their report bytes, moves and polls, the bounded move, malformed
// reports, and unplugging.

#include "AtikDriver/EFW2FilterWheelDriver.h"
#include "DriverAPI/QKDeviceLane.h"
#include "EmulatedHID.h"
#include "QBTestSupport.h"
#include "SXDriver/SXFilterWheelDriver.h"
#include "Shoestring/FCUSBFocuserDriver.h"
#include "StallChecks.h"
#include "USBRecorder.h"
#include "usb/USBMoveWatchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// What the Linux transport writes to the hidraw node: report ID 0 (which the kernel drops), then
// the report as the device is to receive it (the devices' report tables).
using Writes = std::vector<std::vector<uint8_t>>;

// The node bytes the device got, once the reports queued so far have been written (on the
// devices' lanes, off the caller's thread); taken away when `take`.
Writes hidNodeWritesDone(EmulatedHIDDevice &device, bool take = false) {
    EXPECT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
    return take ? device.takeWrites() : device.writes();
}

// An EFW2 report of 64 bytes with its first two bytes, as written to the node.
std::vector<uint8_t> efw2(uint8_t byte0, uint8_t byte1 = 0) {
    std::vector<uint8_t> w(65, 0);
    w[1] = byte0;
    w[2] = byte1;
    return w;
}

template <class Driver, class Emulator> class HIDFamily : public ::testing::Test {
public:
    // Plugs a device and waits for it to be announced.
    template <class Device> std::shared_ptr<Device> plug(const std::shared_ptr<Emulator> &device) {
        const size_t before = recorder.addedDevices().size();
        bus.plug(device);
        EXPECT_TRUE(waitUntil([&] { return recorder.addedDevices().size() > before; }));
        return std::dynamic_pointer_cast<Device>(recorder.addedDevices().back());
    }
    QStringList filters() const {
        QStringList f;
        for (const QString &e : recorder.events())
            if (e.contains(" filter ") && !e.contains(" error "))
                f << e.section(' ', -1);
        return f;
    }

    // Query periods of 1 s of device time are 50 ms here. A slot step (and a connection) is given
    // 5 s, a give-up bound this leaves at real time; a test of the give-up lowers it itself.
    TimeScale fast{0.05};
    EmulatedHIDBus bus;
    USBRecorder recorder;
    std::unique_ptr<Driver> driver = std::make_unique<Driver>(&recorder);
};

using SXWheel = HIDFamily<SXFilterWheelDriver, SXWheelEmulator>;

TEST_F(SXWheel, ConnectsOnTheFirstCountAndMovesThroughQueries) {
    auto emulator = std::make_shared<SXWheelEmulator>(5);
    auto wheel = plug<SXFilterWheel>(emulator);
    EXPECT_EQ(wheel->name(), "SX Filter Wheel");
    wheel->connect(&recorder);
    ASSERT_TRUE(waitUntil([&] { return filters() == QStringList{"0", "1"}; }));
    EXPECT_TRUE(recorder.events().contains("SX Filter Wheel connected 1"));
    EXPECT_EQ(wheel->filterCount(), 5);
    EXPECT_EQ(hidNodeWritesDone(*emulator, true), (Writes{{0x00, 0x00}}));

    wheel->setFilter(3);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 3; }));
    EXPECT_EQ(filters(), (QStringList{"0", "1", "0", "3"}));
    // The move {0x83, 0}, then queries: the move's answer is ignored, the wheel turns for two
    // queries.
    EXPECT_EQ(hidNodeWritesDone(*emulator, true), (Writes{{0x00, 0x83, 0x00}, {0x00, 0x00}, {0x00, 0x00}}));

    // The slot it is at answers at once and sends nothing.
    wheel->setFilter(3);
    EXPECT_EQ(filters().last(), "3");
    EXPECT_TRUE(hidNodeWritesDone(*emulator).empty());
}

// A slot the wheel does not have (it reported 5) is refused at once: nothing goes to the wheel and
// the panel keeps the slot it shows.
template <class Wheel, class Fixture, class Emulator>
void refusesSlotsBeyondTheCount(Fixture &test, const char *name) {
    auto emulator = std::make_shared<Emulator>(5);
    auto wheel = test.template plug<Wheel>(emulator);
    wheel->connect(&test.recorder);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 1; }));
    hidNodeWritesDone(*emulator, true);
    const QStringList shown = test.filters();
    for (const int slot : {6, 0, 255, -1}) {
        wheel->setFilter(slot);
        EXPECT_TRUE(test.recorder.events().contains(
            QStringLiteral("%1 error 1 %1 has no filter slot %2 (slots 1 to 5)").arg(name).arg(slot)))
            << slot;
    }
    processEventsFor(30);
    EXPECT_TRUE(hidNodeWritesDone(*emulator).empty());
    EXPECT_EQ(test.filters(), shown);
    EXPECT_EQ(wheel->filter(), 1);
}

TEST_F(SXWheel, RefusesSlotsBeyondItsCount) {
    refusesSlotsBeyondTheCount<SXFilterWheel, SXWheel, SXWheelEmulator>(*this, "SX Filter Wheel");
}

TEST_F(SXWheel, ANodeTheUserMayNotOpenIsNamedToThePanel) {
    auto emulator = std::make_shared<SXWheelEmulator>(5);
    emulator->noPermission = true;
    emulator->nodePath = QStringLiteral("/dev/hidraw3");
    bus.plug(emulator);
    ASSERT_TRUE(waitUntil([&] { return !recorder.events().isEmpty(); }));
    EXPECT_EQ(recorder.events(),
              QStringList{"SX Filter Wheel Driver message Cannot open /dev/hidraw3: no permission "
                          "to read and write it (install the udev rules, see the README)"});
    EXPECT_TRUE(driver->devices().empty());
}

// A wheel silent at its connection says why once its slot count has not come within a slot step's
// time (5 s of a give-up bound): once, and never before that time has passed (a lower bound, which
// holds on any machine); it asks once and does not poll a wheel that never answered. Its late
// answer connects nothing, and a new connection once it answers connects.
template <class Wheel, class Fixture, class Emulator>
void silentAtConnectionSaysWhy(Fixture &test, const char *name, const std::vector<uint8_t> &lateReport) {
    auto emulator = std::make_shared<Emulator>(5);
    auto wheel = test.template plug<Wheel>(emulator);
    emulator->silent = true;
    const QString failure =
        QStringLiteral("%1 error 1 Failed to open filter wheel: the wheel does not answer").arg(name);
    {
        // The wheel never answers, so the give-up is certain: its bound is 250 ms here.
        LimitScale quick(0.05);
        const auto asked = std::chrono::steady_clock::now();
        wheel->connect(&test.recorder);
        ASSERT_TRUE(waitUntil([&] { return test.recorder.events().contains(failure); }))
            << test.recorder.events().join(" | ").toStdString();
        EXPECT_GE(limitSecondsBetween(asked, *test.recorder.firstTimeOf(failure)),
                  USBMoveWatchdog::kSecondsPerStep * 0.99);
    }
    EXPECT_EQ(hidNodeWritesDone(*emulator).size(), 1u); // the connection's query only
    emulator->sendInputReport(lateReport);
    processEventsFor(300);
    EXPECT_EQ(test.recorder.events().count(failure), 1);
    EXPECT_FALSE(test.recorder.events().contains(QStringLiteral("%1 connected 1").arg(name)));
    EXPECT_EQ(wheel->filterCount(), 0);

    // The answer to the new connection must come within its bound, here at real time: five seconds,
    // far beyond what a loaded machine adds to a reply.
    emulator->silent = false;
    wheel->connect(&test.recorder);
    // Queued after the connection's bound and due later, so the main queue runs it after the bound's
    // block: once it has run, the bound has come and gone.
    auto pastTheBound = std::make_shared<std::atomic<bool>>(false);
    dispatchMainAtLimit(USBMoveWatchdog::kSecondsPerStep + 0.1, [pastTheBound] { *pastTheBound = true; });
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 1; }));
    EXPECT_TRUE(test.recorder.events().contains(QStringLiteral("%1 connected 1").arg(name)));
    ASSERT_TRUE(waitUntil([&] { return pastTheBound->load(); })); // it ended with the count
    EXPECT_EQ(test.recorder.events().count(failure), 1);
}

TEST_F(SXWheel, ACountOfZeroLeavesTheWheelUnannouncedAndMalformedReportsAreDropped) {
    // The good report must come within the connection's bound, a give-up bound at real time here.
    auto emulator = std::make_shared<SXWheelEmulator>(5);
    auto wheel = plug<SXFilterWheel>(emulator);
    emulator->silent = true;
    wheel->connect(&recorder);
    for (const std::vector<uint8_t> &bad : std::vector<std::vector<uint8_t>>{{2, 0}, {3}, {9, 5}, {1, 200}})
        emulator->sendInputReport(bad);
    processEventsFor(30);
    EXPECT_FALSE(recorder.events().contains("SX Filter Wheel connected 1"));
    EXPECT_EQ(wheel->filterCount(), 0);
    emulator->sendInputReport({2, 5});
    ASSERT_TRUE(waitUntil([&] { return wheel->filterCount() == 5; }));
    EXPECT_TRUE(recorder.events().contains("SX Filter Wheel connected 1"));
    EXPECT_EQ(wheel->filter(), 2);
}

TEST_F(SXWheel, SilentAtItsConnectionSaysWhy) {
    silentAtConnectionSaysWhy<SXFilterWheel, SXWheel, SXWheelEmulator>(*this, "SX Filter Wheel", {1, 5});
}

// A wheel that answers, but with a slot count of 0 only, is given up the same way, and says so.
template <class Wheel, class Fixture, class Emulator>
void answeringNoSlotsSaysSo(Fixture &test, const char *name) {
    // The reply of no slots must come within the connection's bound, which is then what ends the
    // wait: the bound stays at real time, five seconds, far beyond what a loaded machine adds to a
    // reply (lowered, the give-up would race the reply).
    auto emulator = std::make_shared<Emulator>(0);
    auto wheel = test.template plug<Wheel>(emulator);
    wheel->connect(&test.recorder);
    const QString failure =
        QStringLiteral("%1 error 1 Failed to open filter wheel: the wheel reports no filter slots").arg(name);
    ASSERT_TRUE(waitUntil([&] { return test.recorder.events().contains(failure); }))
        << test.recorder.events().join(" | ").toStdString();
    EXPECT_FALSE(test.recorder.events().contains(QStringLiteral("%1 connected 1").arg(name)));
}

TEST_F(SXWheel, AnsweringOnlyNoSlotsAtItsConnectionSaysSo) {
    answeringNoSlotsSaysSo<SXFilterWheel, SXWheel, SXWheelEmulator>(*this, "SX Filter Wheel");
}

TEST_F(SXWheel, AMoveThatNeverEndsIsReportedAndPollingStops) {
    auto emulator = std::make_shared<SXWheelEmulator>(5);
    auto wheel = plug<SXFilterWheel>(emulator);
    wheel->connect(&recorder);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 1; }));
    emulator->turnQueries = 1000000; // stuck turning
    {
        // The wheel never arrives, so the give-up is certain: its bound is lowered for this move.
        LimitScale quick(0.05);
        wheel->setFilter(2);
        ASSERT_TRUE(waitUntil([&] {
            return recorder.events().contains("SX Filter Wheel error 1 Filter wheel did not reach filter 2");
        }));
    }
    // Given up while it turns, the wheel is at no slot anyone knows: not the one the move left.
    EXPECT_EQ(filters().last(), "0");
    EXPECT_EQ(wheel->filter(), 0);
    const size_t sent = hidNodeWritesDone(*emulator).size();
    processEventsFor(300); // several query periods
    EXPECT_LE(hidNodeWritesDone(*emulator).size(), sent + 1);
    // A later move works again, and one to the slot the given-up move left goes to the wheel.
    emulator->turnQueries = 1;
    hidNodeWritesDone(*emulator, true);
    wheel->setFilter(1);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 1; }));
    const Writes writes = hidNodeWritesDone(*emulator);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), (std::vector<uint8_t>{0x00, 0x81, 0x00}));
}

// A wheel that reports its slot count at its connection but only ever "turning" (slot 0) is given a
// whole turn's time to come to a slot; then it says why, once, polling stops, and a move still works.
TEST_F(SXWheel, TurningForEverFromItsConnectionSaysWhyAndPollingStops) {
    auto emulator = std::make_shared<SXWheelEmulator>(5);
    emulator->position = 0;
    auto wheel = plug<SXFilterWheel>(emulator);
    const QString failure = QStringLiteral(
        "SX Filter Wheel error 1 Filter wheel did not come to a filter slot: it reports turning");
    {
        // The connection's bound starts with the call, at real time; the wheel's reports are handled
        // on this thread only once it waits, so the bound of the first slot, which the report of the
        // count starts, is the lowered one. The wheel never comes to a slot: the give-up is certain.
        wheel->connect(&recorder);
        LimitScale quick(0.05);
        ASSERT_TRUE(waitUntil([&] { return recorder.events().contains(failure); }))
            << recorder.events().join(" | ").toStdString();
    }
    EXPECT_TRUE(recorder.events().contains("SX Filter Wheel connected 1"));
    const size_t sent = hidNodeWritesDone(*emulator).size();
    processEventsFor(300); // several query periods
    EXPECT_LE(hidNodeWritesDone(*emulator).size(), sent + 1);
    EXPECT_EQ(recorder.events().count(failure), 1);
    emulator->turnQueries = 1;
    wheel->setFilter(2);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 2; }));
}

TEST_F(SXWheel, UnplugDisconnectsThenRemoves) {
    // The move's bound must not run out before the unplug is heard of: it stays at real time, 15 s,
    // which only a hang reaches.
    auto emulator = std::make_shared<SXWheelEmulator>(5);
    auto wheel = plug<SXFilterWheel>(emulator);
    wheel->connect(&recorder);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 1; }));
    emulator->turnQueries = 1000000;
    wheel->setFilter(3); // a query is pending when the wheel goes
    bus.unplug(emulator);
    ASSERT_TRUE(waitUntil(
        [&] { return recorder.events().contains("SX Filter Wheel Driver removed SX Filter Wheel"); }));
    const QStringList events = recorder.events();
    EXPECT_LT(events.indexOf("SX Filter Wheel connected 0"),
              events.indexOf("SX Filter Wheel Driver removed SX Filter Wheel"));
    const size_t sent = hidNodeWritesDone(*emulator).size();
    processEventsFor(300); // what the wheel's lane and the main queue still held
    EXPECT_EQ(hidNodeWritesDone(*emulator).size(), sent);
    EXPECT_FALSE(events.contains("SX Filter Wheel error 1 Filter wheel did not reach filter 3"));
}

using EFW2Wheel = HIDFamily<EFW2FilterWheelDriver, EFW2Emulator>;

TEST_F(EFW2Wheel, PassesEveryReportedSlotUntilTheOneAskedFor) {
    // Three polls a second apart (of device time) fit the move's bound, which stays at real time.
    auto emulator = std::make_shared<EFW2Emulator>(5);
    auto wheel = plug<EFW2FilterWheel>(emulator);
    EXPECT_EQ(wheel->name(), "Atik EFW2 Filter Wheel");
    EXPECT_EQ(driver->name(), "Atik EFW2 Filter Wheel Driver");
    wheel->connect(&recorder);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 1; }));
    EXPECT_EQ(hidNodeWritesDone(*emulator, true), (Writes{efw2(0x37)}));
    wheel->setFilter(4);
    ASSERT_TRUE(waitUntil([&] { return filters().last() == "4"; }));
    EXPECT_EQ(filters(), (QStringList{"0", "1", "0", "2", "3", "4"}));
    const Writes writes = hidNodeWritesDone(*emulator, true);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0], efw2(0x80, 3));
    EXPECT_EQ(writes[1], efw2(0x37));
    // Reached: polling stops.
    processEventsFor(250); // a few poll periods
    EXPECT_TRUE(hidNodeWritesDone(*emulator).empty());
    wheel->setFilter(4);
    EXPECT_EQ(filters().last(), "4");
    EXPECT_TRUE(hidNodeWritesDone(*emulator).empty());
}

TEST_F(EFW2Wheel, RefusesSlotsBeyondItsCount) {
    refusesSlotsBeyondTheCount<EFW2FilterWheel, EFW2Wheel, EFW2Emulator>(*this, "Atik EFW2 Filter Wheel");
}

TEST_F(EFW2Wheel, AFirstReportBeforeAnyMoveSetsTheSlot) {
    auto emulator = std::make_shared<EFW2Emulator>(7);
    emulator->position = 4; // slot 5
    auto wheel = plug<EFW2FilterWheel>(emulator);
    wheel->connect(&recorder);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 5; }));
    EXPECT_EQ(wheel->filterCount(), 7);
    processEventsFor(50);
    EXPECT_EQ(hidNodeWritesDone(*emulator).size(), 1u); // the connect's query only
}

TEST_F(EFW2Wheel, SilentAtItsConnectionSaysWhy) {
    silentAtConnectionSaysWhy<EFW2FilterWheel, EFW2Wheel, EFW2Emulator>(*this, "Atik EFW2 Filter Wheel",
                                                                        {0, 0, 0, 0, 0, 5});
}

TEST_F(EFW2Wheel, AnsweringOnlyNoSlotsAtItsConnectionSaysSo) {
    answeringNoSlotsSaysSo<EFW2FilterWheel, EFW2Wheel, EFW2Emulator>(*this, "Atik EFW2 Filter Wheel");
}

TEST_F(EFW2Wheel, APollThatNeverSeesTheSlotIsBounded) {
    auto emulator = std::make_shared<EFW2Emulator>(5);
    auto wheel = plug<EFW2FilterWheel>(emulator);
    wheel->connect(&recorder);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 1; }));
    emulator->silent = true; // the move and the queries get no answer
    {
        // No answer ever comes, so the give-up is certain: its bound is lowered for this move.
        LimitScale quick(0.05);
        wheel->setFilter(2);
        ASSERT_TRUE(waitUntil([&] {
            return recorder.events().contains(
                "Atik EFW2 Filter Wheel error 1 Filter wheel did not reach filter 2");
        }));
    }
    // A wheel that answers, but never with the slot asked for, is bounded the same way.
    emulator->silent = false;
    emulator->sendInputReport({0, 0, 0, 0, 2, 5}); // slot 3, and the wheel stays there
    processEventsFor(80);
    const size_t sent = hidNodeWritesDone(*emulator).size();
    processEventsFor(80);
    EXPECT_EQ(hidNodeWritesDone(*emulator).size(), sent);
    // Short reports are dropped.
    emulator->sendInputReport({0, 0, 0, 0, 1});
    processEventsFor(20);
    EXPECT_NE(filters().last(), "2");
}

using FCUSB = HIDFamily<FCUSBFocuserDriver, FCUSBEmulator>;

TEST_F(FCUSB, ReportsOfConnectTimedMovesSpeedAndDisconnect) {
    auto emulator = std::make_shared<FCUSBEmulator>(0x9023);
    auto focuser = plug<FCUSBFocuser>(emulator);
    EXPECT_EQ(focuser->name(), "FCUSB Focuser");
    EXPECT_EQ(focuser->type(), QKFocuserType::Timed);
    focuser->connect(&recorder);
    EXPECT_TRUE(recorder.events().contains("FCUSB Focuser connected 1"));
    EXPECT_EQ(hidNodeWritesDone(*emulator, true), (Writes{{0x00, 0x20, 0x00}}));

    struct {
        double speed;
        uint8_t power;
    } speeds[] = {{1.0, 255}, {0.5, 127}, {0.0, 0}, {2.0, 255}, {-1.0, 0}, {0.999, 254}};
    for (const auto &s : speeds) {
        focuser->setSpeed(s.speed);
        focuser->moveOut();
        EXPECT_EQ(hidNodeWritesDone(*emulator, true), (Writes{{0x00, 0x32, s.power}})) << s.speed;
    }

    focuser->setSpeed(0.5);
    recorder.clearValues();
    focuser->moveIn(500);
    EXPECT_EQ(hidNodeWritesDone(*emulator), (Writes{{0x00, 0x31, 127}}));
    ASSERT_TRUE(waitUntil([&] { return emulator->writes().size() == 2; }));
    EXPECT_EQ(hidNodeWritesDone(*emulator, true)[1], (std::vector<uint8_t>{0x00, 0x20, 127}));
    EXPECT_EQ(recorder.positions(), (std::vector<std::optional<int64_t>>{std::nullopt, 0}));

    focuser->disconnect();
    EXPECT_EQ(hidNodeWritesDone(*emulator, true), (Writes{{0x00, 0x00, 0x00}}));
    EXPECT_TRUE(recorder.events().contains("FCUSB Focuser connected 0"));
}

TEST_F(FCUSB, ATimedMoveAskedBeforeTheLastOneStoppedRunsItsWholeTime) {
    // Two clicks of a step within one step's time: the first step's stop does not cut the second
    // short, and a continuous move asked meanwhile is not stopped by it either.
    auto emulator = std::make_shared<FCUSBEmulator>(0x9023);
    auto focuser = plug<FCUSBFocuser>(emulator);
    focuser->connect(&recorder);
    focuser->setSpeed(1);
    hidNodeWritesDone(*emulator, true);
    // Queued after the first move's stop, due later and before the second move's: once it has
    // run, so has that stop.
    const auto afterTheFirstStop = [] {
        auto passed = std::make_shared<std::atomic<bool>>(false);
        dispatchMain(0.3, [passed] { *passed = true; });
        return passed;
    };
    focuser->moveIn(200);
    auto passed = afterTheFirstStop();
    focuser->moveIn(2000);
    ASSERT_TRUE(waitUntil([&] { return passed->load(); }));
    EXPECT_EQ(hidNodeWritesDone(*emulator), (Writes{{0x00, 0x31, 255}, {0x00, 0x31, 255}}));
    ASSERT_TRUE(waitUntil([&] { return hidNodeWritesDone(*emulator).size() == 3; }));
    EXPECT_EQ(hidNodeWritesDone(*emulator, true)[2], (std::vector<uint8_t>{0x00, 0x20, 255}));

    focuser->moveOut(200);
    passed = afterTheFirstStop();
    focuser->moveOut();
    ASSERT_TRUE(waitUntil([&] { return passed->load(); }));
    EXPECT_EQ(hidNodeWritesDone(*emulator, true), (Writes{{0x00, 0x32, 255}, {0x00, 0x32, 255}}));
    focuser->stop();
    EXPECT_EQ(hidNodeWritesDone(*emulator, true), (Writes{{0x00, 0x20, 255}}));
    focuser->disconnect();
}

TEST_F(FCUSB, EveryProductIsAnnouncedAndAStopAfterTheUnplugSendsNothing) {
    std::vector<std::shared_ptr<FCUSBEmulator>> devices;
    for (const uint16_t product : {0x9023, 0x9024, 0x903F})
        devices.push_back(std::make_shared<FCUSBEmulator>(product));
    std::shared_ptr<FCUSBFocuser> last;
    for (const auto &d : devices)
        last = plug<FCUSBFocuser>(d);
    EXPECT_EQ(driver->devices().size(), 3u);
    last->connect(&recorder);
    last->setSpeed(1);
    last->moveOut(300);
    bus.unplug(devices.back());
    ASSERT_TRUE(
        waitUntil([&] { return recorder.events().contains("FCUSB Focuser Driver removed FCUSB Focuser"); }));
    EXPECT_LT(recorder.events().indexOf("FCUSB Focuser connected 0"),
              recorder.events().indexOf("FCUSB Focuser Driver removed FCUSB Focuser"));
    const size_t sent = hidNodeWritesDone(*devices.back()).size();
    processEventsFor(60);
    EXPECT_EQ(hidNodeWritesDone(*devices.back()).size(), sent);
}

} // namespace
