// ZWO EFW wheels through the real filter wheel panel, over the EFW kit and emulated wheels at its
// HID seam: listing when the panel is made, connecting, moving, the slot already shown, a filter
// chosen while the wheel turns, and the failures the panel shows (a wheel that cannot be opened, a
// wheel unplugged mid-move).

#include "EFWWheelEmulator.h"
#include "PanelTestSupport.h"

#include "Common/QKStatusController.h"
#include "Common/QKUserDefaults.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "ZWOCameraKit.h"

#include <gtest/gtest.h>

namespace {

using Report = EmulatedEFWWheel::Report;

class ASIWheelPanel : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *key : {"useSimulator", "useSX", "useAtik", "useFLI"})
            standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
        standardDefaults().setBoolForKey(true, QStringLiteral("useASI"));
        status.setStatusSink([this](const QString &text) { messages << text; });
        panel.statusController = &status;
    }
    void TearDown() override {
        panel.shutdown();
        drainMainQueue();
        ASISetTimeScale(1.0);
        ASISetLimitScale(1.0);
    }

    std::shared_ptr<EmulatedEFWWheel> plug(int slotCount, int slot = 1) {
        auto wheel = std::make_shared<EmulatedEFWWheel>(slotCount, slot);
        bus.plug(wheel);
        return wheel;
    }
    void start() {
        panel.initialize();
        drainMainQueue();
    }
    void chooseWheel(int entry) {
        panel.filterWheelPopup()->setCurrentIndex(entry);
        emit panel.filterWheelPopup()->activated(entry);
    }
    void chooseFilter(int entry) {
        panel.filterPopup()->setCurrentIndex(entry);
        emit panel.filterPopup()->activated(entry);
    }

    // A tenth of real time: the move watchdog allows 5 s of device time a step, which at a hundredth
    // was 50 ms of real time, and a loaded machine ran it out before the emulated wheel arrived.
    TimeScale fast{0.1};
    EmulatedEFWBus bus; // before the panel: its driver's wheels use it to the end
    TemporarySettings settings;
    QKStatusController status;
    QStringList messages;
    QKFilterWheelController panel;
};

TEST_F(ASIWheelPanel, WheelsPresentAtStartAreListedConnectedAndMoved) {
    auto first = plug(5, 1);
    plug(7, 2);
    start();
    plug(5, 1); // plugged in after the panel was made: not listed
    processEventsFor(30);
    EXPECT_EQ(itemTexts(panel.filterWheelPopup()).mid(1), (QStringList{"ASI EFW", "ASI EFW #1"}));

    chooseWheel(1);
    ASSERT_TRUE(
        waitUntil([&] { return panel.filterWheelConnected && panel.filterPopup()->currentIndex() == 0; }));
    EXPECT_TRUE(messages.contains("ASI EFW connected"));
    EXPECT_EQ(panel.filterPopup()->count(), 5);

    first->setStepMs(1000);
    first->takeReports();
    chooseFilter(2);
    // Slot 3 is slot 2 in the kit, sent in the form the bridge chose at open (direction flag on),
    // from the wheel's lane.
    ASSERT_TRUE(waitUntil([&] { return first->reports().size() >= 2; }));
    EXPECT_EQ(first->reports().at(1), (Report{3, 0x7E, 0x5A, 1, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The panel hears of the move from the wheel's lane, after the wheel got the command.
    EXPECT_TRUE(waitUntil([&] { return panel.isMoving && panel.filterPopup()->currentIndex() == -1; }));
    ASSERT_TRUE(waitUntil([&] { return !panel.isMoving && panel.filterPopup()->currentIndex() == 2; },
                          sanitizerBound(20000)));
    EXPECT_EQ(first->position(), 3);

    // The slot already shown: the panel hears it again and nothing reaches the wheel.
    first->takeReports();
    chooseFilter(2);
    ASSERT_TRUE(waitUntil([&] { return !panel.isMoving && panel.filterPopup()->currentIndex() == 2; }));
    EXPECT_TRUE(first->reports().empty());
}

TEST_F(ASIWheelPanel, AFilterChosenWhileTheWheelTurnsIsReachedOnceItRests) {
    auto wheel = plug(5, 1);
    start();
    chooseWheel(1);
    ASSERT_TRUE(
        waitUntil([&] { return panel.filterWheelConnected && panel.filterPopup()->currentIndex() == 0; }));
    // The wheel turns to Filter #2 until Filter #4 has been chosen.
    wheel->setStuck(true);
    wheel->takeReports();
    messages.clear();
    chooseFilter(1);
    ASSERT_TRUE(waitUntil([&] { return wheel->reports().size() >= 2; }));
    chooseFilter(3);
    wheel->setStuck(false);
    ASSERT_TRUE(waitUntil([&] { return !panel.isMoving; }, sanitizerBound(20000)))
        << messages.join(" | ").toStdString();
    EXPECT_EQ(panel.filterPopup()->currentIndex(), 3);
    EXPECT_EQ(panel.filterTitle, QStringLiteral("Filter #4"));
    EXPECT_EQ(wheel->position(), 4);
    // Slot 2 was only passed on the way: nothing names it, and nothing was given up.
    EXPECT_EQ(messages, QStringList{"Filter changed to Filter #4"});
}

TEST_F(ASIWheelPanel, AWheelThatCannotBeOpenedIsNotConnected) {
    auto wheel = plug(5, 1);
    wheel->setOpenFails(true);
    start();
    chooseWheel(1);
    // The status line says why, in the one message of the failed open.
    const QString failed = QStringLiteral("Failed to open filter wheel: its HID device cannot be opened "
                                          "(unplugged, or not readable and writable)");
    ASSERT_TRUE(waitUntil([&] { return messages.contains(failed); })) << messages.join(" | ").toStdString();
    processEventsFor(50);
    EXPECT_EQ(messages.last(), failed);
    EXPECT_FALSE(panel.filterWheelConnected);
    EXPECT_FALSE(panel.filterPopup()->isEnabled());
}

TEST_F(ASIWheelPanel, AWheelUnpluggedMidMoveShowsAnErrorAndStopsMoving) {
    auto wheel = plug(5, 1);
    start();
    chooseWheel(1);
    ASSERT_TRUE(
        waitUntil([&] { return panel.filterWheelConnected && panel.filterPopup()->currentIndex() == 0; }));
    wheel->setStepMs(100000);
    // The move's give-up is what is tested, and the wheel, unplugged, never arrives.
    LimitScale quick(0.1);
    chooseFilter(3);
    ASSERT_TRUE(panel.isMoving);
    bus.unplug(wheel);
    // The move's bound is five seconds a slot step (half a second here): an eventual bound well
    // beyond it.
    ASSERT_TRUE(waitUntil([&] { return messages.contains("Filter wheel did not reach filter 4"); },
                          sanitizerBound(20000)));
    ASSERT_TRUE(waitUntil([&] { return !panel.isMoving; }));
    // The wheel said no slot since the move began: none is named, not the one the move left.
    EXPECT_EQ(panel.filterPopup()->currentIndex(), -1);
    EXPECT_TRUE(panel.filterTitle.isEmpty());
}

// Over real hidapi, on a machine without an EFW wheel: the panel makes the driver, lists nothing and
// shuts down.
TEST(ASIWheelPanelOnHidapi, ListsNoWheelAndShutsDown) {
    TemporarySettings settings;
    for (const char *key : {"useSimulator", "useSX", "useAtik", "useFLI"})
        standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
    QKFilterWheelController panel;
    panel.initialize();
    drainMainQueue();
    EXPECT_EQ(panel.filterWheelPopup()->count(), 1);
    panel.shutdown();
    drainMainQueue();
}

} // namespace
