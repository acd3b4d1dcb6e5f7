// Connecting and disconnecting devices of every kind against a recording panel, including a
// report racing a disconnect, and the stop of abstract operations.

#include "DriverAPI/QKInternalFilterWheel.h"
#include "DriverAPI/QKInternalFocuser.h"
#include "RecordingDelegate.h"
#include "TestCamera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

// One device of a kind, seen the way a panel and a device's worker see it.
struct DeviceUnderTest {
    QString name;
    std::function<bool(RecordingDelegate *)> connect;
    std::function<void()> disconnect;
    std::function<bool()> hasDelegate;
    // One report as the device's worker sends it: read the delegate, skip when there is none.
    std::function<void()> report;
};

struct Kind {
    const char *label;
    std::function<DeviceUnderTest()> make;
};

DeviceUnderTest camera() {
    auto camera = std::make_shared<TestCamera>("Cam");
    return {camera->name(), [camera](RecordingDelegate *d) { return camera->connect(d); },
            [camera] { camera->disconnect(); }, [camera] { return camera->delegate() != nullptr; },
            [camera] {
                if (QKCameraDelegate *d = camera->delegate())
                    d->cameraNotificationRemainingTime(camera, 1.0);
            }};
}

// The built-in focuser exercises QKFocuser's own disconnect (it does not override it).
DeviceUnderTest internalFocuser() {
    auto focuser = std::make_shared<QKInternalFocuser>(std::make_shared<TestCamera>("Cam"));
    return {focuser->name(), [focuser](RecordingDelegate *d) { return focuser->connect(d); },
            [focuser] { focuser->disconnect(); }, [focuser] { return focuser->delegate() != nullptr; },
            [focuser] {
                if (QKFocuserDelegate *d = focuser->delegate())
                    d->focuserNotificationPosition(focuser, 0);
            }};
}

// The built-in wheel follows the wheel rule: it sends its false notification itself, then the
// base drops the delegate. (Its connect also shows the camera's slot; only the connection
// notifications are compared here.)
DeviceUnderTest internalWheel() {
    auto wheel = std::make_shared<QKInternalFilterWheel>(std::make_shared<TestCamera>("Cam"));
    return {wheel->name(),
            [wheel](RecordingDelegate *d) {
                d->recordFilters = false;
                return wheel->connect(d);
            },
            [wheel] { wheel->disconnect(); }, [wheel] { return wheel->delegate() != nullptr; },
            [wheel] {
                if (QKFilterWheelDelegate *d = wheel->delegate())
                    d->filterWheelNotificationFilter(wheel, 1);
            }};
}

void PrintTo(const Kind &kind, std::ostream *os) {
    *os << kind.label;
}

class Connection : public testing::TestWithParam<Kind> {};

TEST_P(Connection, DisconnectWithoutConnectSendsNothing) {
    DeviceUnderTest device = GetParam().make();
    device.disconnect();
    EXPECT_FALSE(device.hasDelegate());
}

TEST_P(Connection, ConnectDisconnectTwiceThenAnotherPanel) {
    DeviceUnderTest device = GetParam().make();
    RecordingDelegate first, second;

    EXPECT_TRUE(device.connect(&first));
    EXPECT_TRUE(device.hasDelegate());
    device.disconnect();
    EXPECT_FALSE(device.hasDelegate());
    device.disconnect(); // already dropped: nothing more
    EXPECT_TRUE(device.connect(&second));

    EXPECT_EQ(first.events(), QStringList({device.name + " connected 1", device.name + " connected 0"}));
    EXPECT_EQ(second.events(), QStringList({device.name + " connected 1"}));
    EXPECT_TRUE(device.hasDelegate());
}

// A worker keeps reporting while the panel connects and disconnects over and over: no report
// may crash, and every connection still gets exactly one true and one false notification.
TEST_P(Connection, ReportsRacingDisconnect) {
    DeviceUnderTest device = GetParam().make();
    RecordingDelegate panel;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop.load())
            device.report();
    });

    device.connect(&panel);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (panel.frequentReports.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GT(panel.frequentReports.load(), 0) << "the worker never reported";
    device.disconnect();

    constexpr int cycles = 2000;
    for (int i = 0; i < cycles; ++i) {
        device.connect(&panel);
        device.disconnect();
    }
    stop = true;
    worker.join();

    const QStringList events = panel.events();
    EXPECT_EQ(events.count(device.name + " connected 1"), cycles + 1);
    EXPECT_EQ(events.count(device.name + " connected 0"), cycles + 1);
    EXPECT_FALSE(device.hasDelegate());
}

INSTANTIATE_TEST_SUITE_P(Kinds, Connection,
                         testing::Values(Kind{"Camera", camera}, Kind{"InternalFocuser", internalFocuser},
                                         Kind{"InternalFilterWheel", internalWheel}),
                         [](const testing::TestParamInfo<Kind> &info) {
                             return std::string(info.param.label);
                         });

// A camera without the optional controls, to reach the operations only some cameras provide.
class PlainCamera : public TestCamera {
public:
    PlainCamera() : TestCamera("Plain") {}
    // Keep the base bodies of the conditional operations.
    int filterCount() const override { return QKCamera::filterCount(); }
    void moveIn(int64_t amount) override { QKCamera::moveIn(amount); }
};

TEST(AbstractOperationDeathTest, ConditionalOperationsStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto camera = std::make_shared<PlainCamera>();
    EXPECT_DEATH(camera->gain(), "Abstract method called");
    EXPECT_DEATH(camera->setCooler(-10), "Abstract method called");
    EXPECT_DEATH(camera->filterCount(), "Abstract method called");
    EXPECT_DEATH(camera->moveIn(500), "Abstract method called");
    auto focuser = std::make_shared<QKInternalFocuser>(camera);
    EXPECT_DEATH(focuser->temperatureCompensation(), "Abstract method called");
}

} // namespace
