// The ZWO EFW wheel, driver and bridge over the EFW kit and emulated wheels: listing, connecting, the
// slot reports and moves, and the faults: a wheel that cannot be opened or read, unplugged or
// disconnected mid-move, stuck in its error state, or gone while a check is queued. Last, the driver
// over real hidapi on a machine without wheels. Slots asked for while the wheel turns are carried out
// once it rests. The wheel's calls return at once and the kit works
// on the wheel's lane, so the tests wait for what the kit and the wheel report.

#include "ASIDriver/ASIFilterWheel.h"
#include "DriverAPI/QKDeviceLane.h"
#include "EFWWheelEmulator.h"
#include "QBTestSupport.h"
#include "RecordingDelegate.h"
#include "ZWOCameraKit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

namespace {

// The bridge's log lines while it lives.
class LogLines {
public:
    LogLines() {
        {
            std::lock_guard guard(lock);
            lines.clear();
        }
        previous = qInstallMessageHandler(&LogLines::handle);
    }
    ~LogLines() { qInstallMessageHandler(previous); }
    int count(const QString &containing) const {
        std::lock_guard guard(lock);
        return int(lines.filter(containing).size());
    }

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &text) {
        std::lock_guard guard(lock);
        lines << text;
    }
    static inline std::mutex lock;
    static inline QStringList lines;
    QtMessageHandler previous = nullptr;
};

using Report = EmulatedEFWWheel::Report;

Report command(std::initializer_list<uint8_t> head) {
    Report r(16, 0);
    std::copy(head.begin(), head.end(), r.begin());
    return r;
}

// The slots (from 1) of the moves the wheel was sent, in order.
std::vector<int> moves(const EmulatedEFWWheel &wheel) {
    std::vector<int> targets;
    for (const Report &r : wheel.reports())
        if (r.size() > 5 && r[3] == 1 && (r[4] == 2 || r[4] == 3))
            targets.push_back(r[5]);
    return targets;
}

class ASIWheel : public ::testing::Test {
public:
    void TearDown() override {
        // A wheel left connected keeps checking its slot on its lane, past the bus the test owns:
        // its disconnect ends the checks and puts the close on the lane, which is waited for.
        for (const auto &wheel : connected)
            if (wheel->delegate())
                wheel->disconnect();
        connected.clear();
        driver.reset();
        // A check or close still on a wheel's lane uses the emulated bus, which goes with the test.
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
        processEventsFor(20);
        for (const auto &wheel : wheels)
            EXPECT_EQ(wheel->malformedReports(), 0);
        ASISetTimeScale(1.0);
        ASISetLimitScale(1.0);
    }

    std::shared_ptr<EmulatedEFWWheel> plug(int slotCount = 5, int slot = 1) {
        auto wheel = std::make_shared<EmulatedEFWWheel>(slotCount, slot);
        bus.plug(wheel);
        wheels.push_back(wheel);
        return wheel;
    }
    // Makes the driver and returns its first wheel, connected (its connection reports waited for when
    // `settled`).
    std::shared_ptr<ASIFilterWheel> connectFirst(bool settled = true) {
        driver = std::make_unique<ASIFilterWheelDriver>(&recorder);
        auto wheel = std::dynamic_pointer_cast<ASIFilterWheel>(recorder.addedDevices().at(0));
        recorder.clear();
        wheel->connect(&recorder);
        connected.push_back(wheel);
        if (settled) {
            EXPECT_TRUE(waitUntil([&] { return wheel->filter() > 0; }));
        }
        return wheel;
    }
    QStringList events(const QString &containing) const { return recorder.events().filter(containing); }
    // Waits `ms` and tells whether the emulator got any report meanwhile.
    bool quietFor(EmulatedEFWWheel &wheel, int ms) {
        // A kit call already on the wheel's lane when the chain ended still runs to its end.
        processEventsFor(30);
        wheel.takeReports();
        processEventsFor(ms);
        return wheel.reports().empty();
    }

    TimeScale fast{0.01};
    EmulatedEFWBus bus;
    std::vector<std::shared_ptr<EmulatedEFWWheel>> wheels;
    RecordingDelegate recorder;
    std::unique_ptr<ASIFilterWheelDriver> driver;
    std::vector<std::shared_ptr<ASIFilterWheel>> connected; // by connectFirst
};

TEST_F(ASIWheel, TheDriverListsTheWheelsPresentWhenItIsMade) {
    plug(5);
    plug(7);
    driver = std::make_unique<ASIFilterWheelDriver>(&recorder);
    EXPECT_EQ(driver->name(), "ASI EFW Driver");
    EXPECT_EQ(recorder.events(),
              (QStringList{"ASI EFW Driver added ASI EFW", "ASI EFW Driver added ASI EFW #1"}));
    plug(5);
    processEventsFor(20);
    EXPECT_EQ(recorder.addedDevices().size(), 2u);
    // Made again, the driver finds the newcomer too.
    recorder.clear();
    driver = std::make_unique<ASIFilterWheelDriver>(&recorder);
    EXPECT_EQ(recorder.events().size(), 3);
    EXPECT_EQ(recorder.events().last(), "ASI EFW Driver added ASI EFW #2");
    // Nothing was opened for listing.
    for (const auto &wheel : wheels)
        EXPECT_FALSE(wheel->isOpen());
}

TEST_F(ASIWheel, ConnectingReportsConnectedSlot0ThenTheSlotAndMovesCountFrom0InTheKit) {
    // The wheel is looked at while it turns: a slower scale keeps it turning on a busy machine.
    TimeScale slower(0.1);
    auto emulator = plug(5, 3);
    auto wheel = connectFirst();
    EXPECT_EQ(events("ASI EFW "),
              (QStringList{"ASI EFW connected 1", "ASI EFW filter 0", "ASI EFW filter 3"}));
    EXPECT_EQ(wheel->filterCount(), 5);
    EXPECT_EQ(wheel->handle()->wheelID, 0);
    emulator->takeReports();

    // The slot already shown: reported again, nothing sent.
    recorder.clear();
    wheel->setFilter(3);
    EXPECT_EQ(recorder.events(), QStringList{"ASI EFW filter 3"});
    EXPECT_TRUE(emulator->reports().empty());

    // Slot 5 is slot 4 in the kit; the wheel was opened with the direction flag on.
    recorder.clear();
    emulator->setStepMs(2000);
    wheel->setFilter(5);
    ASSERT_TRUE(waitUntil([&] { return emulator->reports().size() >= 2; }));
    EXPECT_EQ(emulator->reports().at(1), command({3, 0x7E, 0x5A, 1, 3, 5}));
    EXPECT_EQ(wheel->filter(), 0); // unknown while it turns: it has left slot 3
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 5; }));
    EXPECT_EQ(recorder.events(), QStringList{"ASI EFW filter 5"});
    EXPECT_EQ(emulator->position(), 5);
    // Once there, the checks end.
    EXPECT_TRUE(quietFor(*emulator, 60));

    wheel->disconnect();
    EXPECT_EQ(recorder.events().last(), "ASI EFW connected 0");
    EXPECT_TRUE(waitUntil([&] { return !emulator->isOpen() && wheel->handle()->wheelID == -1; }));
}

struct OpenFault {
    const char *name;
    std::function<void(EmulatedEFWWheel &)> fault;
    QString why; // what the failure says after "Failed to open filter wheel: "
};
void PrintTo(const OpenFault &c, std::ostream *out) {
    *out << c.name;
}

class ASIWheelOpenFaults : public ASIWheel, public ::testing::WithParamInterface<OpenFault> {};

TEST_P(ASIWheelOpenFaults, FailTheConnectionWithAMessageAndNoChecks) {
    // A silent wheel's reports fail at the HID layer's time-out, a give-up this table tests.
    LimitScale quick(0.01);
    auto emulator = plug(5, 2);
    GetParam().fault(*emulator);
    driver = std::make_unique<ASIFilterWheelDriver>(&recorder);
    auto wheel = std::dynamic_pointer_cast<ASIFilterWheel>(recorder.addedDevices().at(0));
    recorder.clear();
    wheel->connect(&recorder);
    ASSERT_TRUE(waitUntil([&] { return !recorder.events().isEmpty(); }));
    EXPECT_EQ(recorder.events(),
              QStringList{"ASI EFW error 1 Failed to open filter wheel: " + GetParam().why});
    EXPECT_EQ(wheel->delegate(), nullptr);
    EXPECT_EQ(wheel->filterCount(), 0);
    EXPECT_FALSE(emulator->isOpen());
    EXPECT_TRUE(quietFor(*emulator, 60));
    EXPECT_EQ(recorder.events().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ASIWheelOpenFaults,
    ::testing::Values(OpenFault{"PathCannotBeOpened", [](EmulatedEFWWheel &w) { w.setOpenFails(true); },
                                "its HID device cannot be opened (unplugged, or not readable and writable)"},
                      // The state byte lies beyond a status of four bytes: it reads 0.
                      OpenFault{"SlotCountCannotBeRead", [](EmulatedEFWWheel &w) { w.setShortStatus(4); },
                                "the wheel does not give its slot count"},
                      OpenFault{"HIDFailure", [](EmulatedEFWWheel &w) { w.setFailure(-2); },
                                "the wheel's answer cannot be read"},
                      // Each report waits out the HID layer's time-out and fails as hidapi fails it.
                      OpenFault{"Silent", [](EmulatedEFWWheel &w) { w.setSilent(true); },
                                "the wheel does not answer"}),
    CaseName());

TEST_F(ASIWheel, DisconnectingMidMoveEndsTheChecksAndAReconnectRunsOneChain) {
    auto emulator = plug(5, 1);
    auto wheel = connectFirst();
    emulator->setStepMs(100000);
    wheel->setFilter(4);
    // The move's two reports and two checks: the chain is running. (Waiting for more could miss
    // it: at this scale the chain's bound, three slot steps, is 150 ms, which a loaded machine
    // can spend before the checks come round.)
    ASSERT_TRUE(waitUntil([&] { return emulator->reports().size() > 3; }, sanitizerBound(20000)));
    wheel->disconnect();
    // The close runs after the kit calls queued before it.
    ASSERT_TRUE(waitUntil([&] { return !emulator->isOpen(); }));
    LogLines log;
    EXPECT_TRUE(quietFor(*emulator, 80));
    // Not even asked of the kit.
    EXPECT_EQ(log.count("EFWGetPosition"), 0);

    // Connected again while the wheel still turns: one check a second, not two.
    recorder.clear();
    wheel->connect(&recorder);
    emulator->takeReports();
    processEventsFor(100); // about ten seconds of device time
    const size_t polls = emulator->reports().size();
    EXPECT_GE(polls, 1u);
    EXPECT_LE(polls, 12u);
}

struct MoveFault {
    const char *name;
    std::function<void(ASIWheel &, const std::shared_ptr<EmulatedEFWWheel> &)> fault;
};
void PrintTo(const MoveFault &c, std::ostream *out) {
    *out << c.name;
}

class ASIWheelMoveFaults : public ASIWheel, public ::testing::WithParamInterface<MoveFault> {};

TEST_P(ASIWheelMoveFaults, EndInAnErrorAndTheChecksStop) {
    auto emulator = plug(5, 1);
    auto wheel = connectFirst();
    emulator->setStepMs(100000);
    // The move's give-up is what is tested, and the wheel never arrives: three slot steps at five
    // seconds each, 0.15 s here.
    LimitScale quick(0.01);
    wheel->setFilter(4);
    GetParam().fault(*this, emulator);
    ASSERT_TRUE(waitUntil([&] { return !events(" error ").isEmpty(); }, sanitizerBound(20000)));
    EXPECT_EQ(events(" error "), QStringList{"ASI EFW error 1 Filter wheel did not reach filter 4"});
    // The wheel gave no slot since the move began: none is named (not the one the move left), and
    // its slot is unknown, so the next request goes to the wheel whatever it asks for.
    EXPECT_EQ(recorder.events().last(), "ASI EFW error 1 Filter wheel did not reach filter 4");
    EXPECT_EQ(wheel->filter(), 0);
    EXPECT_TRUE(quietFor(*emulator, 80));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ASIWheelMoveFaults,
    ::testing::Values(MoveFault{"Unplugged", [](ASIWheel &t, const auto &w) { t.bus.unplug(w); }},
                      MoveFault{"NeverArrives", [](ASIWheel &, const auto &w) { w->setStuck(true); }},
                      MoveFault{"ErrorStateThatStays",
                                [](ASIWheel &, const auto &w) { w->enterErrorState(true); }}),
    CaseName());

struct TurningRequests {
    const char *name;
    std::vector<int> asked; // asked one after the other, the first setting the wheel turning
    std::vector<int> sent;  // the moves the wheel gets, in order
    int reached;            // where it ends, the only slot the panel hears of
};
void PrintTo(const TurningRequests &c, std::ostream *out) {
    *out << c.name;
}

class ASIWheelTurningRequests : public ASIWheel, public ::testing::WithParamInterface<TurningRequests> {};

// The kit refuses a move while the wheel turns: what is asked meanwhile is carried out once the
// wheel rests, as the other wheel families do, never given up at the first move's end.
TEST_P(ASIWheelTurningRequests, AreCarriedOutOnceTheWheelRestsTheLastOneWinning) {
    const TurningRequests &c = GetParam();
    // The first move's bound runs while the requests are made and the wheel comes to rest: a
    // slower scale keeps that within it on a busy machine.
    TimeScale slower(0.1);
    auto emulator = plug(5, 1);
    auto wheel = connectFirst();
    emulator->takeReports();
    recorder.clear();
    // The wheel turns until every request has been made.
    emulator->setStuck(true);
    wheel->setFilter(c.asked.front());
    ASSERT_TRUE(waitUntil([&] { return moves(*emulator) == std::vector<int>{c.asked.front()}; }));
    for (size_t k = 1; k < c.asked.size(); ++k)
        wheel->setFilter(c.asked[k]);
    EXPECT_EQ(wheel->filter(), 0);
    emulator->setStuck(false);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() > 0; }, sanitizerBound(20000)))
        << recorder.events().join(" | ").toStdString();
    EXPECT_EQ(wheel->filter(), c.reached);
    EXPECT_EQ(moves(*emulator), c.sent);
    EXPECT_EQ(emulator->position(), c.reached);
    EXPECT_EQ(recorder.events(), QStringList{QStringLiteral("ASI EFW filter %1").arg(c.reached)});
    EXPECT_TRUE(quietFor(*emulator, 60));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ASIWheelTurningRequests,
    ::testing::Values(TurningRequests{"Second", {2, 4}, {2, 4}, 4},
                      TurningRequests{"LastOfSeveral", {2, 5, 3, 4}, {2, 4}, 4},
                      // Its slot is unknown from the move's start: the slot it left is sent again.
                      TurningRequests{"TheSlotItLeaves", {3, 1}, {3, 1}, 1}),
    CaseName());

TEST_F(ASIWheel, AMoveAskedWhileTheWheelTurnsIsBoundedFromWhenItIsSent) {
    // Each move turns two slots a step's bound each, against a bound of three steps (the longer way
    // round): together they run well past the first move's bound, which must not give the second up.
    // The bounds are what is tested, so they run on the wheel's clock.
    TimeScale slower(0.2);
    LimitScale quick(0.2);
    auto emulator = plug(5, 1);
    auto wheel = connectFirst();
    emulator->takeReports();
    recorder.clear();
    emulator->setStepMs(USBMoveWatchdog::kSecondsPerStep * 1000);
    wheel->setFilter(3);
    ASSERT_TRUE(waitUntil([&] { return moves(*emulator) == std::vector<int>{3}; }));
    wheel->setFilter(1);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() > 0 || !events(" error ").isEmpty(); },
                          sanitizerBound(30000)));
    EXPECT_EQ(recorder.events(), QStringList{"ASI EFW filter 1"});
    EXPECT_EQ(moves(*emulator), (std::vector<int>{3, 1}));
}

TEST_F(ASIWheel, AMoveTheKitRefusesWhileTheWheelStillTurnsIsSentOnceItRests) {
    // The first move is given up, the stuck wheel never arriving: that give-up is what is tested,
    // at a shortened bound; the wait for the wheel after it runs at bounds only a hang reaches.
    TimeScale slower(0.1);
    std::optional<LimitScale> quick(std::in_place, 0.1);
    auto emulator = plug(5, 1);
    auto wheel = connectFirst();
    emulator->takeReports();
    recorder.clear();
    emulator->setStuck(true);
    wheel->setFilter(2);
    ASSERT_TRUE(waitUntil([&] { return moves(*emulator) == std::vector<int>{2}; }));
    // Held while the wheel turns, and given up with the move under way: in the words of the slot
    // asked for last, and never sent.
    wheel->setFilter(4);
    ASSERT_TRUE(waitUntil([&] { return !events(" error ").isEmpty(); }, sanitizerBound(20000)));
    EXPECT_EQ(recorder.events(), QStringList{"ASI EFW error 1 Filter wheel did not reach filter 4"});
    EXPECT_EQ(wheel->filter(), 0);
    quick.reset();

    // Asked again while the wheel still turns on the move given up: the kit answers "moving", and
    // the move is sent once the wheel rests.
    LogLines log;
    wheel->setFilter(3);
    ASSERT_TRUE(waitUntil([&] { return log.count("EFWSetPosition(2) -> 5") == 1; }));
    emulator->setStuck(false);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() > 0; }, sanitizerBound(20000)))
        << recorder.events().join(" | ").toStdString();
    EXPECT_EQ(recorder.events(),
              (QStringList{"ASI EFW error 1 Filter wheel did not reach filter 4", "ASI EFW filter 3"}));
    EXPECT_EQ(moves(*emulator), (std::vector<int>{2, 3}));
    EXPECT_EQ(emulator->position(), 3);
}

TEST_F(ASIWheel, AWheelStuckInItsErrorStateFromTheStartReportsAnErrorOnce) {
    auto emulator = plug(5, 1);
    emulator->enterErrorState(true);
    // The give-up on a wheel that never gives its slot is what is tested.
    LimitScale quick(0.01);
    auto wheel = connectFirst(false);
    ASSERT_TRUE(waitUntil([&] { return events("ASI EFW ").size() >= 2; }));
    EXPECT_EQ(events("ASI EFW "), (QStringList{"ASI EFW connected 1", "ASI EFW filter 0"}));
    // A whole turn of five slotCount: 0.25 s here.
    ASSERT_TRUE(waitUntil([&] { return !events(" error ").isEmpty(); }, sanitizerBound(20000)));
    EXPECT_EQ(events(" error "), QStringList{"ASI EFW error 1 Filter wheel did not report its filter"});
    EXPECT_TRUE(quietFor(*emulator, 80));
    EXPECT_EQ(wheel->filter(), 0);
}

// A driver delegate that keeps the wheels it hears of only weakly, as a panel that dropped them.
struct ForgetfulPanel : QKDriverDelegate {
    void driverNotificationDeviceAdded(QKDriver *, const std::shared_ptr<QKDevice> &device) override {
        added.push_back(device);
    }
    void driverNotificationDeviceRemoved(QKDriver *, const std::shared_ptr<QKDevice> &) override {}
    void driverNotificationMessage(QKDriver *, const QString &) override {}
    std::vector<std::weak_ptr<QKDevice>> added;
};

TEST_F(ASIWheel, AWheelGoneWhileACheckIsQueuedIsLeftAlone) {
    auto emulator = plug(5, 1);
    ForgetfulPanel panel;
    driver = std::make_unique<ASIFilterWheelDriver>(&panel);
    auto wheel = std::dynamic_pointer_cast<ASIFilterWheel>(panel.added.at(0).lock());
    wheel->connect(&recorder);
    ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 1; }));
    emulator->setStepMs(100000);
    wheel->setFilter(2);
    wheel.reset();
    driver.reset();
    recorder.clear();
    // Its kit calls still queued hold it until they have run.
    EXPECT_TRUE(waitUntil([&] { return panel.added.at(0).expired(); }));
    recorder.clear();
    // Its queued check and time-out find nothing; the kit keeps the wheel open until it is closed.
    EXPECT_TRUE(quietFor(*emulator, 200));
    EXPECT_TRUE(recorder.events().isEmpty());
    EXPECT_TRUE(emulator->isOpen());
}

TEST(ASIWheelOnHidapi, FindsNoWheelWhereThereIsNoneAndLeavesCleanly) {
    RecordingDelegate recorder;
    {
        ASIFilterWheelDriver driver(&recorder);
        EXPECT_TRUE(recorder.addedDevices().empty());
    }
    processEventsFor(10);
    EXPECT_TRUE(recorder.events().isEmpty());
}

} // namespace
