// The FLI filter wheel over the fake libfli: the driver lists wheels as they are plugged in, the
// open's calls and first reports, moves and their polling, and the faults (failed open, move and
// query, a wheel that never arrives, unplug and disconnect mid-move). The wheel's calls return at
// once and the library works on the wheel's lane, so the tests wait for the reports.

#include "FLITestSupport.h"

#include "FLIDriver/FLIFilterWheel.h"
#include "FLIDriver/FLIFilterWheelDriver.h"

#include <libfli.h>

namespace {

using Texts = std::vector<std::string>;
constexpr uint32_t kWheel = 0x02200000, kOther = 0x02300000;

class FLIWheel : public FLITest {
protected:
    std::shared_ptr<QKFilterWheel> listedWheel(int index = 0) {
        EXPECT_TRUE(waitUntil([&] { return int(delegate.addedDevices().size()) > index; }));
        if (int(delegate.addedDevices().size()) <= index)
            return nullptr;
        return std::dynamic_pointer_cast<QKFilterWheel>(delegate.addedDevices()[size_t(index)]);
    }
    // Connects the wheel and waits for its first slot report.
    std::shared_ptr<QKFilterWheel> connected(const FakeFLI::Wheel &script = {}) {
        device = plugWheel(kWheel, script);
        auto wheel = listedWheel();
        if (wheel) {
            EXPECT_TRUE(wheel->connect(&delegate));
            EXPECT_TRUE(waitUntil([&] { return !filterEvents().isEmpty(); }))
                << delegate.events().join(" | ").toStdString();
        }
        return wheel;
    }
    // Waits until the wheel's library calls since the last take are `expected`.
    void waitForCalls(const Texts &expected) {
        EXPECT_TRUE(waitUntil([&] { return FakeFLI::callsOf(kWheel).size() >= expected.size(); }));
        EXPECT_EQ(FakeFLI::callsOf(kWheel), expected);
    }
    QStringList filterEvents() const { return delegate.events().filter(" filter "); }

    FLIFilterWheelDriver driver{&delegate};
    std::shared_ptr<EmulatedFLIDevice> device;
};

TEST_F(FLIWheel, PluggedWheelsAreListedUnderTheModelNameAndLeaveWhenUnplugged) {
    auto first = plugWheel(kWheel);
    auto second = plugWheel(kOther);
    ASSERT_TRUE(waitUntil([&] { return delegate.addedDevices().size() == 2; }));
    EXPECT_EQ(delegate.events(), (QStringList{"FLI Filter Wheel Driver added FLI Filterwheel",
                                              "FLI Filter Wheel Driver added FLI Filterwheel"}));
    EXPECT_EQ(driver.devices().size(), 2u);
    unplug(first);
    ASSERT_TRUE(waitUntil([&] { return delegate.removedDevices().size() == 1; }));
    EXPECT_EQ(delegate.removedDevices()[0], delegate.addedDevices()[0]);
    EXPECT_EQ(driver.devices().size(), 1u);
}

TEST_F(FLIWheel, OpenMovesToTheSecondSlotAndReportsWhereTheWheelIs) {
    FakeFLI::takeCalls();
    auto wheel = connected();
    ASSERT_TRUE(wheel);
    const std::vector<FakeFLI::Call> all = FakeFLI::calls();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().text, "FLIList(0x202)");
    EXPECT_EQ(FakeFLI::callsOf(kWheel),
              (Texts{"FLIOpen(" + FakeFLI::listedName(kWheel) + ", 0x202)", "FLIGetModel(32)",
                     "FLIGetHWRevision()", "FLIGetFWRevision()", "FLIGetFilterCount()", "FLISetFilterPos(1)",
                     "FLIGetStepsRemaining()", "FLIGetFilterPos()"}));
    EXPECT_EQ(delegate.events().mid(1),
              (QStringList{"FLI Filterwheel connected 1", "FLI Filterwheel filter 2"}));
    EXPECT_EQ(wheel->filterCount(), 5);
    EXPECT_EQ(wheel->filter(), 2);
    EXPECT_TRUE(log.contains("Count:       5"));
}

TEST_F(FLIWheel, DriverTurnsTheLibraryDiagnosticsOnOnce) {
    // The driver of this fixture started before the calls were looked at.
    const std::vector<FakeFLI::Call> all = FakeFLI::calls();
    const auto debug = std::count_if(all.begin(), all.end(), [](const FakeFLI::Call &c) {
        return c.text.rfind("FLISetDebugLevel", 0) == 0;
    });
    EXPECT_EQ(debug, 1);
    EXPECT_EQ(all.front().text, "FLISetDebugLevel(host, 1)");
}

struct OpenCase {
    std::string name;
    std::string failing;   // libfli function that fails during the open ("" none)
    double secondsPerStep; // the wheel is still turning after the open's move
    long libraryCount;     // the slot count the library gives
    int count;             // slot count reported
    QStringList first;     // the reports of the open
};

void PrintTo(const OpenCase &c, std::ostream *os) {
    *os << c.name;
}

class FLIWheelOpen : public FLIWheel, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(FLIWheelOpen, ReportsAndPollsUntilASlotArrives) {
    const OpenCase &c = GetParam();
    TimeScale fast(0.02);
    if (!c.failing.empty())
        FakeFLI::fail(c.failing, -5, 1);
    FakeFLI::Wheel script;
    script.secondsPerStep = c.secondsPerStep;
    script.count = c.libraryCount;
    // A wheel still turning keeps turning until the open's report has been seen, so the open's
    // look at it comes before the arrival however late a busy machine runs the wheel's lane.
    script.stuck = c.secondsPerStep > 0;
    auto wheel = connected(script);
    ASSERT_TRUE(wheel);
    EXPECT_EQ(filterEvents().mid(0, 1), c.first);
    EXPECT_EQ(wheel->filterCount(), c.count);
    FakeFLI::setWheelStuck(kWheel, false);
    // Polling ends at slot 2, once the wheel got there.
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 2; }));
    EXPECT_EQ(filterEvents().last(), "FLI Filterwheel filter 2");
    FakeFLI::takeCalls();
    processEventsFor(100);
    EXPECT_TRUE(FakeFLI::callsOf(kWheel).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FLIWheelOpen,
    ::testing::Values(OpenCase{"Arrived", "", 0, 5, 5, {"FLI Filterwheel filter 2"}},
                      OpenCase{"StillTurning", "", 1.0, 5, 5, {"FLI Filterwheel filter 0"}},
                      OpenCase{"CountFails", "FLIGetFilterCount", 0, 5, 0, {"FLI Filterwheel filter 2"}},
                      OpenCase{"CountNoWheelHas", "", 0, 1L << 40, 0, {"FLI Filterwheel filter 2"}},
                      OpenCase{"NegativeCount", "", 0, -3, 0, {"FLI Filterwheel filter 2"}},
                      OpenCase{"PositionFails", "FLIGetFilterPos", 0, 5, 5, {"FLI Filterwheel filter 0"}}),
    CaseName());

// The move's bound (five seconds a slot) is a give-up bound, at real time whatever the scale.
TEST_F(FLIWheel, SlotThreeMovesToLibraryPositionTwo) {
    TimeScale fast(0.02);
    FakeFLI::Wheel script;
    script.secondsPerStep = 1.0;
    auto wheel = connected(script);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 2; }));
    delegate.clear();
    FakeFLI::takeCalls();
    // The wheel keeps turning until its first report after the move has been seen, so the look
    // after the move comes before the arrival however late a busy machine runs the wheel's lane.
    FakeFLI::setWheelStuck(kWheel, true);
    wheel->setFilter(3);
    waitForCalls(Texts{"FLISetFilterPos(2)", "FLIGetStepsRemaining()"});
    ASSERT_TRUE(waitUntil([&] { return !delegate.events().isEmpty(); }));
    EXPECT_EQ(delegate.events().first(), "FLI Filterwheel filter 0");
    FakeFLI::setWheelStuck(kWheel, false);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 3; }));
    EXPECT_EQ(delegate.events().last(), "FLI Filterwheel filter 3");
}

TEST_F(FLIWheel, FailedMoveIsReportedAndThePositionAskedAgain) {
    auto wheel = connected();
    ASSERT_TRUE(wheel);
    delegate.clear();
    FakeFLI::fail("FLISetFilterPos", -22, 1);
    wheel->setFilter(4);
    ASSERT_TRUE(waitUntil([&] { return delegate.events().size() >= 2; }));
    EXPECT_TRUE(log.contains("FLISetFilterPos failed 4 -> -22"));
    EXPECT_EQ(delegate.events(), (QStringList{"FLI Filterwheel error 1 Failed to move filter wheel",
                                              "FLI Filterwheel filter 2"}));
}

struct StuckCase {
    std::string name;
    bool queryFails; // the query fails instead of reporting steps for ever
    QString error;
};

void PrintTo(const StuckCase &c, std::ostream *os) {
    *os << c.name;
}

class FLIWheelStuck : public FLIWheel, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(FLIWheelStuck, MoveThatNeverEndsIsReportedAndPollingStops) {
    TimeScale fast(0.01);
    const StuckCase &c = GetParam();
    // The move's bound is shortened only where it is the subject (the wheel never arrives, so it is
    // met, never raced); a failing query is reported long before the bound at real time.
    LimitScale quick(c.queryFails ? 1.0 : 0.01);
    auto wheel = connected();
    ASSERT_TRUE(wheel);
    FakeFLI::setWheelStuck(kWheel, true);
    delegate.clear();
    wheel->setFilter(3);
    // The move itself went through: the wheel reports that it turns.
    ASSERT_TRUE(waitUntil([&] { return hasEvent("FLI Filterwheel filter 0"); }));
    if (c.queryFails)
        FakeFLI::fail("FLIGetStepsRemaining", -5);
    ASSERT_TRUE(waitUntil([&] { return hasEvent(c.error); })) << delegate.events().join(" | ").toStdString();
    // A query already on the wheel's lane when the error was reported may still end; after that
    // nothing more is asked.
    processEventsFor(100);
    FakeFLI::takeCalls();
    processEventsFor(200);
    EXPECT_TRUE(FakeFLI::callsOf(kWheel).empty());
    EXPECT_EQ(delegate.events().filter("error").size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FLIWheelStuck,
    ::testing::Values(StuckCase{"StepsForEver", false,
                                "FLI Filterwheel error 1 Filter wheel did not reach filter 3"},
                      StuckCase{"QueryFails", true, "FLI Filterwheel error 1 Failed to read filter wheel"}),
    CaseName());

TEST_F(FLIWheel, FailedOpenIsReportedAndLeavesTheWheelUnconnected) {
    FakeFLI::fail("FLIOpen", -19);
    device = plugWheel(kWheel);
    auto wheel = listedWheel();
    ASSERT_TRUE(wheel);
    wheel->connect(&delegate);
    ASSERT_TRUE(waitUntil([&] { return delegate.events().size() >= 2; }));
    EXPECT_TRUE(log.contains(QString("FLIOpen failed %1 -> -19").arg(FakeFLI::listedName(kWheel).c_str())));
    // The library's code goes to the panel with the failure.
    EXPECT_EQ(delegate.events().mid(1),
              QStringList{
                  "FLI Filterwheel error 1 Failed to open filter wheel: libfli cannot open it (error -19)"});
    EXPECT_EQ(wheel->delegate(), nullptr);
    FakeFLI::takeCalls();
    wheel->setFilter(3);
    processEventsFor(50);
    EXPECT_TRUE(FakeFLI::callsOf(kWheel).empty());
}

TEST_F(FLIWheel, DisconnectMidMoveEndsThePollingAndClosesTheHandle) {
    TimeScale fast(0.02);
    // The open's move never ends: the disconnect comes mid-move however late it runs.
    FakeFLI::Wheel script;
    script.stuck = true;
    auto wheel = connected(script);
    ASSERT_TRUE(wheel);
    wheel->disconnect();
    EXPECT_TRUE(waitUntil([&] { return FakeFLI::openHandles(kWheel) == 0; }));
    FakeFLI::takeCalls();
    processEventsFor(150);
    EXPECT_TRUE(FakeFLI::callsOf(kWheel).empty());
    EXPECT_EQ(delegate.events().last(), "FLI Filterwheel connected 0");
    // It connects again with a fresh handle.
    EXPECT_TRUE(wheel->connect(&delegate));
    EXPECT_TRUE(waitUntil([&] { return FakeFLI::openHandles(kWheel) == 1; }));
}

TEST_F(FLIWheel, UnplugMidMoveReportsTheMoveAndCallsNothingMore) {
    TimeScale fast(0.02);
    // The open's move never ends, and its bound is at real time: the report is the unplug's, which
    // comes mid-move however late it runs.
    FakeFLI::Wheel script;
    script.stuck = true;
    auto wheel = connected(script);
    ASSERT_TRUE(wheel);
    unplug(device);
    ASSERT_TRUE(waitUntil([&] { return !delegate.removedDevices().empty(); }));
    EXPECT_TRUE(hasEvent("FLI Filterwheel error 1 Filter wheel did not reach filter 2"));
    EXPECT_TRUE(waitUntil([&] { return FakeFLI::openHandles(kWheel) == 0; }));
    FakeFLI::takeCalls();
    processEventsFor(150);
    wheel->setFilter(3);
    wheel->disconnect();
    processEventsFor(50);
    EXPECT_TRUE(FakeFLI::callsOf(kWheel).empty());
}

TEST_F(FLIWheel, EachWheelOpensUnderItsOwnListedName) {
    // With two wheels only names that are location IDs tie the listing to the bus.
    FakeFLI::nameByLocation(true);
    plugWheel(kWheel);
    plugWheel(kOther);
    ASSERT_TRUE(waitUntil([&] { return delegate.addedDevices().size() == 2; }));
    for (const int index : {1, 0}) {
        auto wheel = std::dynamic_pointer_cast<QKFilterWheel>(delegate.addedDevices()[size_t(index)]);
        const uint32_t location = index == 0 ? kWheel : kOther;
        EXPECT_TRUE(wheel->connect(&delegate));
        EXPECT_TRUE(waitUntil([&] { return FakeFLI::openHandles(location) == 1; })) << index;
    }
}

} // namespace
