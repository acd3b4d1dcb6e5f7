// The simulated focuser: counted and continuous moves, the run gate, speed limits, and connect or
// disconnect in the middle of a move. Timelines run under a lowered QKTime scale.

#include "QBTestSupport.h"
#include "SimulatorRecorders.h"
#include "simulators/SIFocuser.h"
#include "simulators/SIFocuserDriver.h"
#include "simulators/SISimulators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kNone = -999999; // how Recorder::values shows an absent position

bool hasPosition(const std::vector<Recorded> &reports, double position) {
    for (const Recorded &report : reports)
        if (report.kind == Report::Position && report.value == position)
            return true;
    return false;
}

class FocuserTest : public ::testing::Test {
protected:
    void SetUp() override {
        SIFocuserDriver driver(&driverDelegate);
        EXPECT_EQ(driver.name(), "Focuser Simulator Driver");
        ASSERT_EQ(driverDelegate.added.size(), 1u);
        focuser = std::dynamic_pointer_cast<SIFocuser>(driverDelegate.added.front());
        ASSERT_TRUE(focuser);
        driverDelegate.added.clear();
    }
    void TearDown() override {
        focuser->disconnect();
        simulatorFocusOffset = 0;
    }
    void connect() {
        ASSERT_TRUE(focuser->connect(&delegate));
        delegate.clear();
    }

    TimeScale scale{0.01};
    RecordingDriverDelegate driverDelegate;
    RecordingFocuserDelegate delegate;
    std::shared_ptr<SIFocuser> focuser;
};

TEST_F(FocuserTest, ConnectStartsInFocusAndReportsTemperature) {
    simulatorFocusOffset = 37;
    ASSERT_TRUE(focuser->connect(&delegate));
    EXPECT_EQ(focuser->name(), "Focuser Simulator");
    EXPECT_EQ(focuser->type(), QKFocuserType::Timed);
    EXPECT_EQ(focuser->position(), 0);
    const std::vector<Recorded> reports = delegate.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].kind, Report::Connected);
    EXPECT_TRUE(reports[0].flag);
    EXPECT_EQ(reports[1].kind, Report::Temperature);
    EXPECT_EQ(reports[1].value, 20.0);
}

TEST_F(FocuserTest, CountedMovesStepOnePositionAtATime) {
    connect();
    focuser->moveOut(5);
    ASSERT_TRUE(waitUntil([&] { return hasPosition(delegate.reports(), 5); }));
    EXPECT_EQ(delegate.values(Report::Position), (std::vector<double>{kNone, 1, 2, 3, 4, 5}));
    EXPECT_EQ(simulatorFocusOffset, 5);

    delegate.clear();
    focuser->moveIn(3);
    ASSERT_TRUE(waitUntil([&] { return hasPosition(delegate.reports(), 2); }));
    EXPECT_EQ(delegate.values(Report::Position), (std::vector<double>{kNone, 4, 3, 2}));
    EXPECT_EQ(focuser->position(), 2);
}

// The job that closes the gate after a counted move must not stop a move issued after that move
// ended but before the job ran.
TEST_F(FocuserTest, GateCloseDoesNotStopALaterMove) {
    connect();
    focuser->moveOut(3);
    // Wait without running main-thread work, so the closing job is still queued.
    ASSERT_TRUE(delegate.blockUntil([](const std::vector<Recorded> &r) { return hasPosition(r, 3); }));
    focuser->moveOut();
    EXPECT_TRUE(waitUntil([&] { return focuser->position() >= 8; }));
    focuser->stop();
    const std::vector<double> positions = delegate.values(Report::Position);
    EXPECT_EQ(positions.back(), focuser->position()) << "stop reports the final position";
}

TEST_F(FocuserTest, StopEndsAContinuousMoveAndIsSilentAtRest) {
    connect();
    focuser->stop();
    EXPECT_EQ(delegate.size(), 0u) << "stop at rest reports nothing";

    focuser->moveIn();
    ASSERT_TRUE(waitUntil([&] { return focuser->position() <= -3; }));
    focuser->stop();
    const int64_t stopped = focuser->position();
    EXPECT_EQ(delegate.values(Report::Position).back(), stopped);
    // The gate is closed: a later counted move starts from exactly where the stop left it.
    delegate.clear();
    focuser->moveOut(2);
    ASSERT_TRUE(waitUntil([&] { return hasPosition(delegate.reports(), double(stopped + 2)); }));
    EXPECT_EQ(delegate.values(Report::Position),
              (std::vector<double>{kNone, double(stopped + 1), double(stopped + 2)}));
}

TEST_F(FocuserTest, SpeedIsClampedToTheUnitRange) {
    const struct {
        double set, expected;
    } cases[] = {
        {0.5, 0.5}, {1.5, 1.0}, {20.0, 1.0}, {-0.5, 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0}};
    for (const auto &c : cases) {
        focuser->setSpeed(c.set);
        EXPECT_EQ(focuser->speed(), c.expected) << c.set;
    }
    // A speed far above 1 once made the interval between steps negative; now it moves at full speed.
    connect();
    focuser->setSpeed(5.0);
    focuser->moveOut(4);
    EXPECT_TRUE(waitUntil([&] { return hasPosition(delegate.reports(), 4); }));
}

// A move still set when the focuser was disconnected must not run on after the next connect.
TEST_F(FocuserTest, ConnectClearsAStaleMove) {
    connect();
    focuser->moveOut();
    ASSERT_TRUE(waitUntil([&] { return focuser->position() >= 2; }));
    focuser->disconnect();
    const std::vector<Recorded> reports = delegate.reports();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[reports.size() - 2].kind, Report::Position);
    EXPECT_FALSE(reports[reports.size() - 2].value.has_value());
    EXPECT_EQ(reports.back().kind, Report::Connected);
    EXPECT_FALSE(reports.back().flag);
    // The stepping thread was joined: the position no longer moves.
    const int64_t left = focuser->position();
    processEventsFor(30);
    EXPECT_EQ(focuser->position(), left);

    connect();
    EXPECT_EQ(focuser->position(), 0);
    focuser->moveOut(2);
    ASSERT_TRUE(waitUntil([&] { return hasPosition(delegate.reports(), 2); }));
    EXPECT_EQ(delegate.values(Report::Position), (std::vector<double>{kNone, 1, 2}));
}

TEST_F(FocuserTest, DroppingAMovingFocuserIsSafe) {
    connect();
    focuser->moveIn();
    ASSERT_TRUE(waitUntil([&] { return focuser->position() <= -2; }));
    std::weak_ptr<SIFocuser> weak = focuser;
    focuser->disconnect();
    focuser.reset();
    EXPECT_TRUE(weak.expired());
    focuser = std::make_shared<SIFocuser>(); // for TearDown
}

} // namespace
