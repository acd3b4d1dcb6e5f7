// The simulated filter wheel: slot checks, turning forwards one slot a step, requests during a
// turn, and disconnecting mid-turn. Timelines run under a lowered QKTime scale.

#include "QBTestSupport.h"
#include "SimulatorRecorders.h"
#include "simulators/SIFilterWheel.h"
#include "simulators/SIFilterWheelDriver.h"

#include <gtest/gtest.h>

namespace {

class FilterWheelTest : public ::testing::Test {
protected:
    void SetUp() override {
        SIFilterWheelDriver driver(&driverDelegate);
        EXPECT_EQ(driver.name(), "Filter Wheel Simulator Driver");
        ASSERT_EQ(driverDelegate.added.size(), 1u);
        wheel = std::dynamic_pointer_cast<SIFilterWheel>(driverDelegate.added.front());
        ASSERT_TRUE(wheel);
        driverDelegate.added.clear();
        ASSERT_TRUE(wheel->connect(&delegate));
        delegate.clear();
    }
    void TearDown() override {
        if (wheel)
            wheel->disconnect();
    }
    // Waits until the wheel reports `slot`, noting every slot the wheel passes on the way.
    bool waitForReport(int slot, std::vector<int> *passed = nullptr) {
        return waitUntil([&] {
            if (passed && (passed->empty() || passed->back() != wheel->filter()))
                passed->push_back(wheel->filter());
            return reported(slot);
        });
    }
    bool reported(int slot) const {
        for (const Recorded &report : delegate.reports(Report::Filter))
            if (report.value == slot)
                return true;
        return false;
    }
    void moveTo(int slot) {
        wheel->setFilter(slot);
        ASSERT_TRUE(waitForReport(slot));
        delegate.clear();
    }

    TimeScale scale{0.01};
    RecordingDriverDelegate driverDelegate;
    RecordingFilterWheelDelegate delegate;
    std::shared_ptr<SIFilterWheel> wheel;
};

TEST_F(FilterWheelTest, RefusesSlotsOutsideTheWheel) {
    EXPECT_EQ(wheel->name(), "FW Simulator");
    EXPECT_EQ(wheel->filterCount(), 5);
    EXPECT_EQ(wheel->filter(), 1);
    for (int slot : {0, 6, -1, 100}) {
        delegate.clear();
        wheel->setFilter(slot);
        const std::vector<Recorded> reports = delegate.reports();
        ASSERT_EQ(reports.size(), 1u) << slot;
        EXPECT_EQ(reports[0].kind, Report::Error);
        EXPECT_TRUE(reports[0].flag);
    }
    // Nothing was stored: a valid request afterwards turns straight to its slot.
    delegate.clear();
    wheel->setFilter(2);
    ASSERT_TRUE(waitForReport(2));
    EXPECT_EQ(delegate.values(Report::Filter), (std::vector<double>{0, 2}));
    EXPECT_EQ(delegate.count(Report::Error), 0u);
}

struct Turn {
    int from, to;
    std::vector<int> passed; // slots the wheel stands at, from `from` to `to`
};

void PrintTo(const Turn &turn, std::ostream *out) {
    *out << "from " << turn.from << " to " << turn.to;
}

class FilterWheelTurnTest : public FilterWheelTest, public ::testing::WithParamInterface<Turn> {};

// The slots passed are recorded step by step: the test takes each step itself, with the wheel's
// own steps held back by a scale no test outlives. Sampling the slot while the steps run on their
// own would miss a step whenever two fall due within one turn of the event loop on a busy machine.
TEST_P(FilterWheelTurnTest, TurnsForwardsAndReportsOnlyTheTarget) {
    const Turn turn = GetParam();
    moveTo(turn.from);
    const TimeScale heldBack(1e6);
    std::vector<int> passed{wheel->filter()};
    wheel->setFilter(turn.to);
    for (size_t step = 0; step < turn.passed.size() && !reported(turn.to); ++step) {
        wheel->timerHit();
        if (wheel->filter() != passed.back())
            passed.push_back(wheel->filter());
    }
    EXPECT_TRUE(reported(turn.to));
    EXPECT_EQ(passed, turn.passed);
    const std::vector<double> expected =
        turn.from == turn.to ? std::vector<double>{double(turn.to)} : std::vector<double>{0, double(turn.to)};
    EXPECT_EQ(delegate.values(Report::Filter), expected);
}

INSTANTIATE_TEST_SUITE_P(Slots, FilterWheelTurnTest,
                         ::testing::Values(Turn{1, 3, {1, 2, 3}}, Turn{3, 1, {3, 4, 5, 1}}, Turn{2, 2, {2}},
                                           Turn{5, 4, {5, 1, 2, 3, 4}}),
                         [](const ::testing::TestParamInfo<Turn> &info) {
                             return "From" + std::to_string(info.param.from) + "To" +
                                    std::to_string(info.param.to);
                         });

// Requests during a turn retarget the one running turn: the wheel passes each slot once, in
// order, and stops on the last slot requested, reporting it once. The test takes the steps itself
// (see above), so a request lands at the slot it is meant for however busy the machine is.
TEST_F(FilterWheelTest, RequestsDuringATurnEndOnTheLastRequest) {
    const TimeScale heldBack(1e6);
    wheel->setFilter(4);
    wheel->timerHit();
    ASSERT_EQ(wheel->filter(), 2);
    wheel->setFilter(3);
    wheel->setFilter(5);
    wheel->setFilter(3);
    wheel->timerHit();
    EXPECT_EQ(wheel->filter(), 3);
    EXPECT_EQ(delegate.values(Report::Filter), (std::vector<double>{0, 0, 0, 0, 3}));

    // Asking for the slot the wheel is at during a turn reports it at once and stops the turn
    // there: the steps still due move nothing and report nothing, not even a full turn later.
    delegate.clear();
    wheel->setFilter(1);
    wheel->timerHit();
    ASSERT_EQ(wheel->filter(), 4);
    wheel->setFilter(4);
    for (int step = 0; step < 2 * SIFilterWheel::FILTER_COUNT; ++step)
        wheel->timerHit();
    EXPECT_EQ(wheel->filter(), 4);
    EXPECT_EQ(delegate.values(Report::Filter), (std::vector<double>{0, 4}));
}

TEST_F(FilterWheelTest, IgnoredWhileDisconnectedAndSafeToDropMidTurn) {
    wheel->disconnect();
    ASSERT_EQ(delegate.size(), 1u);
    EXPECT_FALSE(delegate.reports().front().flag);
    delegate.clear();
    wheel->setFilter(3);
    EXPECT_EQ(delegate.size(), 0u);
    EXPECT_EQ(wheel->filter(), 1);

    // A turn goes on after a disconnect, without its final report.
    ASSERT_TRUE(wheel->connect(&delegate));
    wheel->setFilter(3);
    wheel->disconnect();
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 3; }));
    EXPECT_EQ(delegate.values(Report::Filter), std::vector<double>{0});

    // A wheel dropped while its turn is scheduled simply stops.
    ASSERT_TRUE(wheel->connect(&delegate));
    wheel->setFilter(2);
    std::weak_ptr<SIFilterWheel> weak = wheel;
    wheel->disconnect();
    wheel.reset();
    EXPECT_TRUE(weak.expired());
    processEventsFor(50);
}

} // namespace
