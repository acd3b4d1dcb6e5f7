// The built-in filter wheel and focuser of a camera: announce, withdraw, replacement, slot
// reports and forwarding to the camera.

#include "DriverAPI/QKInternalFilterWheel.h"
#include "DriverAPI/QKInternalFilterWheelDriver.h"
#include "DriverAPI/QKInternalFocuser.h"
#include "DriverAPI/QKInternalFocuserDriver.h"
#include "RecordingDelegate.h"
#include "TestCamera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

// The two built-in device drivers behind one face.
struct BuiltInDriver {
    // Names the instantiated tests, through PrintTo and the suite's name generator.
    const char *label;
    QString driverName;
    // Builds a driver that reports to the given delegate; the tests show it becomes the instance
    // the static hooks use.
    std::function<std::unique_ptr<QKDriver>(QKDriverDelegate *)> make;
    // Static hooks a camera calls to announce and withdraw its built-in device; they reach only
    // the current instance.
    std::function<void(const std::shared_ptr<QKCamera> &)> added;
    std::function<void(const std::shared_ptr<QKCamera> &)> removed;
    std::function<QKDriver *()> instance;
    // The devices the current instance lists, by camera.
    std::function<std::map<const QKCamera *, std::shared_ptr<QKDevice>>()> devices;
};

// Range-builds the common map from a driver's own device map, each shared pointer converting to
// one of QKDevice, so both kinds compare through one type.
template <class Map> std::map<const QKCamera *, std::shared_ptr<QKDevice>> asDevices(const Map &map) {
    return {map.begin(), map.end()};
}

const BuiltInDriver wheelDriver{
    "FilterWheel",
    "Internal Filter Wheel Driver",
    [](QKDriverDelegate *d) { return std::make_unique<QKInternalFilterWheelDriver>(d); },
    QKInternalFilterWheelDriver::added,
    QKInternalFilterWheelDriver::removed,
    [] { return QKInternalFilterWheelDriver::instance(); },
    [] { return asDevices(QKInternalFilterWheelDriver::instance()->devices()); }};

const BuiltInDriver focuserDriver{
    "Focuser",
    "Internal Focuser Driver",
    [](QKDriverDelegate *d) { return std::make_unique<QKInternalFocuserDriver>(d); },
    QKInternalFocuserDriver::added,
    QKInternalFocuserDriver::removed,
    [] { return QKInternalFocuserDriver::instance(); },
    [] { return asDevices(QKInternalFocuserDriver::instance()->devices()); }};

// Lets gtest print a parameter as its label instead of its bytes.
void PrintTo(const BuiltInDriver &kind, std::ostream *os) {
    *os << kind.label;
}

class BuiltIn : public testing::TestWithParam<BuiltInDriver> {};

// Once the driver is destroyed, instance() is null, and neither the hooks nor a slot report reach
// any delegate. The filter-wheel slot report is sent under both parameters.
TEST_P(BuiltIn, WithoutDriverNothingHappens) {
    const BuiltInDriver &kind = GetParam();
    auto camera = std::make_shared<TestCamera>("Cam");
    RecordingDelegate panel;
    {
        auto driver = kind.make(&panel);
        EXPECT_EQ(kind.instance(), driver.get());
    }
    // The destroyed driver is no longer the instance: nothing is built or reported.
    EXPECT_EQ(kind.instance(), nullptr);
    kind.added(camera);
    kind.removed(camera);
    QKInternalFilterWheelDriver::filterWheelNotificationFilter(camera, 3);
    EXPECT_TRUE(panel.events().isEmpty());
}

TEST_P(BuiltIn, AnnounceAndWithdraw) {
    const BuiltInDriver &kind = GetParam();
    RecordingDelegate panel;
    auto driver = kind.make(&panel);
    auto camera = std::make_shared<TestCamera>("Cam");
    auto stranger = std::make_shared<TestCamera>("Other");

    kind.added(camera);
    ASSERT_EQ(kind.devices().size(), 1u);
    const std::shared_ptr<QKDevice> device = kind.devices().at(camera.get());
    // The built-in device takes the camera's name with " (internal)" appended, as both its name
    // and its base name.
    EXPECT_EQ(device->name(), "Cam (internal)");
    EXPECT_EQ(device->baseName(), "Cam (internal)");

    // Withdrawing a camera that was never added, or one already withdrawn, reports nothing, so
    // only one added and one removed event follow.
    kind.removed(stranger); // never added: nothing
    kind.removed(camera);
    kind.removed(camera); // already withdrawn: nothing
    EXPECT_TRUE(kind.devices().empty());
    EXPECT_EQ(panel.events(), QStringList({kind.driverName + " added Cam (internal)",
                                           kind.driverName + " removed Cam (internal)"}));
    // The removal hands out the very object that was listed, not a new one.
    ASSERT_EQ(panel.removedDevices().size(), 1u);
    EXPECT_EQ(panel.removedDevices()[0], device);
}

// A camera that announces its built-in device again (reconnected without a removal) replaces
// the listed one; the panel is told the old one went away first, so it keeps no orphan entry.
TEST_P(BuiltIn, ReplacementReportsTheOldDeviceRemovedFirst) {
    const BuiltInDriver &kind = GetParam();
    RecordingDelegate panel;
    auto driver = kind.make(&panel);
    auto camera = std::make_shared<TestCamera>("Cam");

    kind.added(camera);
    // Announced again without a removal: the old device is reported removed before the new one is
    // added, and the new object replaces it in the list.
    kind.added(camera);

    const QString added = kind.driverName + " added Cam (internal)";
    EXPECT_EQ(panel.events(), QStringList({added, kind.driverName + " removed Cam (internal)", added}));
    const auto addedDevices = panel.addedDevices();
    ASSERT_EQ(addedDevices.size(), 2u);
    ASSERT_EQ(panel.removedDevices().size(), 1u);
    EXPECT_EQ(panel.removedDevices()[0], addedDevices[0]);
    EXPECT_NE(addedDevices[0], addedDevices[1]);
    ASSERT_EQ(kind.devices().size(), 1u);
    EXPECT_EQ(kind.devices().at(camera.get()), addedDevices[1]);
}

// With two drivers made, the newer one is the instance. Destroying the older one leaves it in
// place, so the older panel hears nothing.
TEST_P(BuiltIn, NewestDriverTakesOver) {
    const BuiltInDriver &kind = GetParam();
    RecordingDelegate oldPanel, newPanel;
    auto oldDriver = kind.make(&oldPanel);
    auto newDriver = kind.make(&newPanel);
    auto camera = std::make_shared<TestCamera>("Cam");

    kind.added(camera);
    oldDriver.reset(); // the older driver going away leaves the newer one in place
    kind.removed(camera);

    EXPECT_TRUE(oldPanel.events().isEmpty());
    EXPECT_EQ(newPanel.events(), QStringList({kind.driverName + " added Cam (internal)",
                                              kind.driverName + " removed Cam (internal)"}));
}

// Runs each BuiltIn test once per driver, named by its label, e.g.
// AnnounceAndWithdraw/FilterWheel.
INSTANTIATE_TEST_SUITE_P(Drivers, BuiltIn, testing::Values(wheelDriver, focuserDriver),
                         [](const testing::TestParamInfo<BuiltInDriver> &info) {
                             return std::string(info.param.label);
                         });

// A slot report reaches the wheel's delegate only while that wheel is connected and listed for the
// reporting camera.
TEST(InternalFilterWheel, SlotReportsReachOnlyAConnectedWheel) {
    RecordingDelegate driverPanel, wheelPanel;
    QKInternalFilterWheelDriver driver(&driverPanel);
    auto camera = std::make_shared<TestCamera>("Cam");
    auto stranger = std::make_shared<TestCamera>("Other");

    QKInternalFilterWheelDriver::added(camera);
    // at() throws if the camera's wheel is not listed, which fails the test.
    std::shared_ptr<QKInternalFilterWheel> wheel = driver.devices().at(camera.get());

    QKInternalFilterWheelDriver::filterWheelNotificationFilter(camera, 3); // not connected yet
    // Connecting reports the camera's current slot, here TestCamera::filter()'s 2, before any
    // move.
    EXPECT_TRUE(wheel->connect(&wheelPanel));
    QKInternalFilterWheelDriver::filterWheelNotificationFilter(camera, 3);
    QKInternalFilterWheelDriver::filterWheelNotificationFilter(stranger, 4); // no wheel listed
    wheel->disconnect();
    QKInternalFilterWheelDriver::filterWheelNotificationFilter(camera, 5); // disconnected

    // The report before the connect is lost, but the connect shows the slot the camera last read
    // (the test camera's 2): the panel does not wait for a move to show one.
    EXPECT_EQ(wheelPanel.events(), QStringList({"Cam (internal) connected 1", "Cam (internal) filter 2",
                                                "Cam (internal) filter 3", "Cam (internal) connected 0"}));
}

TEST(InternalFilterWheel, ForwardsToTheCamera) {
    auto camera = std::make_shared<TestCamera>("Cam");
    auto wheel = std::make_shared<QKInternalFilterWheel>(camera);
    // Count and slot are read from the camera: 5 and 2 for the test camera.
    EXPECT_EQ(wheel->filterCount(), camera->filterCount());
    EXPECT_EQ(wheel->filter(), camera->filter());
    EXPECT_FALSE(wheel->filterNames().has_value());
    wheel->setFilter(4);
    EXPECT_EQ(camera->calls(), QStringList({"setFilter 4"}));
}

// Camera workers report slots while the main thread announces, connects, disconnects and
// withdraws the wheel over and over (the camera's connect and disconnect).
TEST(InternalFilterWheel, SlotReportsRacingConnectionAndWithdrawal) {
    RecordingDelegate driverPanel, wheelPanel;
    // Slot reports are only counted, so the event list holds just the connect and disconnect lines
    // that the counts below check.
    wheelPanel.recordFilters = false;
    QKInternalFilterWheelDriver driver(&driverPanel);
    auto camera = std::make_shared<TestCamera>("Cam");
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        // Cycles through slots 1 to 5: slot % 5 + 1 turns 5 back into 1.
        for (int slot = 1; !stop.load(); slot = slot % 5 + 1)
            QKInternalFilterWheelDriver::filterWheelNotificationFilter(camera, slot);
    });

    constexpr int cycles = 1000;
    for (int i = 0; i < cycles; ++i) {
        QKInternalFilterWheelDriver::added(camera);
        std::shared_ptr<QKInternalFilterWheel> wheel = driver.devices().at(camera.get());
        wheel->connect(&wheelPanel);
        // On even cycles the wheel is replaced while connected. The local pointer still holds the
        // old one, and that is the one disconnected next.
        if (i % 2 == 0)
            QKInternalFilterWheelDriver::added(camera); // replaced while connected
        wheel->disconnect();
        QKInternalFilterWheelDriver::removed(camera);
    }
    stop = true;
    worker.join();

    const QStringList wheelEvents = wheelPanel.events();
    // Exactly one connect and one disconnect per cycle, replaced or not, despite the racing slot
    // reports.
    EXPECT_EQ(wheelEvents.count("Cam (internal) connected 1"), cycles);
    EXPECT_EQ(wheelEvents.count("Cam (internal) connected 0"), cycles);
    // Every reported addition has its removal: two of each on even cycles, one of each on odd
    // ones.
    EXPECT_EQ(driverPanel.addedDevices().size(), driverPanel.removedDevices().size());
    EXPECT_TRUE(driver.devices().empty());
}

TEST(InternalFocuser, IsATimedFocuserThatForwardsToTheCamera) {
    auto camera = std::make_shared<TestCamera>("Cam");
    auto focuser = std::make_shared<QKInternalFocuser>(camera);
    // A built-in focuser is timed, at position 0, with no temperature reading or compensation.
    EXPECT_EQ(focuser->type(), QKFocuserType::Timed);
    EXPECT_EQ(focuser->position(), 0);
    EXPECT_FALSE(focuser->temperature().has_value());
    EXPECT_FALSE(focuser->hasTemperatureCompensation());

    // Each move and stop reaches the camera with its amount, in the order made.
    focuser->moveIn(500);
    focuser->moveOut(7);
    focuser->moveIn();
    focuser->stop();
    focuser->moveOut();
    EXPECT_EQ(camera->calls(), QStringList({"moveIn 500", "moveOut 7", "moveIn", "stop", "moveOut"}));
    // After setSpeed, both the camera and the focuser read 0.5, up from the camera's starting
    // 0.25.
    focuser->setSpeed(0.5);
    EXPECT_EQ(camera->speed(), 0.5);
    EXPECT_EQ(focuser->speed(), 0.5);
}

} // namespace
