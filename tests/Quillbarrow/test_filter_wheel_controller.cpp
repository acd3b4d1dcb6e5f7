// GUI tests of the filter wheel panel: drivers made at launch, the wheel list kept by position
// (wheels of one name), slot names from the stored sets and from the wheel, moves, reports of a
// wheel that is no longer selected, removal and self-disconnection, and outside texts.

#include "Quillbarrow/QKFilterWheelController.h"

#include "Common/QKStatusController.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKDriver.h"
#include "DriverAPI/QKFilterWheel.h"
#include "DriverAPI/QKFilterWheelDriver.h"
#include "PanelTestSupport.h"
#include "ScriptedWheel.h"

#include <QComboBox>
#include <gtest/gtest.h>

namespace {

// The panel in a private store with every hardware and simulator driver off, so the only wheels are
// the ones a test announces.
class FilterWheelPanel : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *key : {"useSimulator", "useSX", "useAtik", "useASI", "useFLI"})
            standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
        status.setStatusSink([this](const QString &text) { messages << text; });
        panel.statusController = &status;
        panel.initialize();
        drainMainQueue();
        messages.clear();
    }

    std::shared_ptr<FakeWheel> announce(const QString &name, int count = 5, int filter = 1) {
        auto wheel = std::make_shared<FakeWheel>(name, count, filter);
        driver.add(wheel);
        drainMainQueue();
        return wheel;
    }

    void choose(int item) {
        panel.filterWheelPopup()->setCurrentIndex(item);
        emit panel.filterWheelPopup()->activated(item);
        drainMainQueue();
    }

    TemporarySettings settings;
    QKStatusController status;
    QStringList messages;
    QKFilterWheelController panel;
    FakeWheelDriver driver{&panel};
};

} // namespace

TEST(FilterWheelPanelLaunch, CreatesTheDriversTheSettingsAllowInTheirOrder) {
    const QStringList all = {"Internal Filter Wheel Driver",
                             "Filter Wheel Simulator Driver",
                             "SX Filter Wheel Driver",
                             "Atik EFW2 Filter Wheel Driver",
                             "ASI EFW Driver",
                             "FLI Filter Wheel Driver",
                             "INDI Filter Wheel Driver"};
    struct Case {
        QStringList off; // keys stored false; the others are absent
        QStringList expected;
    };
    const Case cases[] = {
        {{}, all},
        {{"useSimulator", "useSX", "useAtik", "useASI", "useFLI"}, {all[0], all[6]}},
        {{"useSX", "useASI"}, {all[0], all[1], all[3], all[5], all[6]}},
        // QSI wheels arrive through the built-in driver; its key gates nothing here.
        {{"useQSI"}, all},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.off.join(QLatin1Char(' ')).toStdString());
        TemporarySettings settings;
        for (const QString &k : c.off)
            standardDefaults().setBoolForKey(false, k);
        QKFilterWheelController panel;
        panel.initialize();
        QStringList names;
        for (const auto &d : panel.drivers)
            names << d->name();
        EXPECT_EQ(names, c.expected);
        EXPECT_EQ(panel.filterWheelPopup()->count(), 1);
        EXPECT_FALSE(panel.filterPopup()->isEnabled());
        drainMainQueue(); // the simulated wheel's report, if any, reaches this panel while it exists
    }
}

// Slot titles at connection, then after a names report and after the preferences are confirmed.
TEST_F(FilterWheelPanel, SlotsAreNamedFromTheStoredSetsOrFromTheWheel) {
    struct Case {
        const char *what;
        QList<QPair<QString, QVariant>> stored;
        std::optional<QStringList> wheelNames;
        QStringList expected;
    };
    const QStringList plain = {"Filter #1", "Filter #2", "Filter #3", "Filter #4", "Filter #5"};
    const Case cases[] = {
        {"nothing stored", {}, std::nullopt, plain},
        {"set 2 when the set was never chosen",
         {{"set2filter1", "L"}, {"set1filter1", "One"}},
         std::nullopt,
         {"L", "Filter #2", "Filter #3", "Filter #4", "Filter #5"}},
        {"set 1 chosen",
         {{"filterSet", "1"}, {"set1filter2", "G"}, {"set2filter2", "Two"}},
         std::nullopt,
         {"Filter #1", "G", "Filter #3", "Filter #4", "Filter #5"}},
        {"set 2 chosen",
         {{"filterSet", "2"}, {"set2filter3", "Red"}},
         std::nullopt,
         {"Filter #1", "Filter #2", "Red", "Filter #4", "Filter #5"}},
        {"wheel names in use",
         {{"useINDIFilterNames", true}},
         QStringList{"A", "B", "C", "D", "E"},
         {"A", "B", "C", "D", "E"}},
        {"wheel names in use, wheel has none", {{"useINDIFilterNames", true}}, std::nullopt, plain},
        {"wheel names not in use", {}, QStringList{"A", "B", "C", "D", "E"}, plain},
        {"short and blank wheel names fall back to the set",
         {{"useINDIFilterNames", true}, {"set2filter4", "Ha"}},
         QStringList{"A", " ", "C"},
         {"A", "Filter #2", "C", "Ha", "Filter #5"}},
        {"empty wheel names list", {{"useINDIFilterNames", true}}, QStringList{}, plain},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TemporarySettings local;
        for (const auto &[k, v] : c.stored)
            standardDefaults().setObjectForKey(v, k);
        auto wheel = announce(QStringLiteral("Names"));
        wheel->names = c.wheelNames;
        choose(panel.filterWheelPopup()->count() - 1);
        EXPECT_EQ(itemTexts(panel.filterPopup()), c.expected);

        // A names report re-titles by the same rule and keeps the number of items and the selection.
        const int selected = panel.filterPopup()->currentIndex();
        panel.filterWheelNotificationNames(wheel, c.wheelNames);
        drainMainQueue();
        EXPECT_EQ(itemTexts(panel.filterPopup()), c.expected);
        EXPECT_EQ(panel.filterPopup()->currentIndex(), selected);
        choose(0);
        driver.remove(wheel);
        drainMainQueue();
    }
}

// A slot has one name at a time, the one the list shows: the filter the wheel stands at takes its
// new name at once, for the frames and on the status line, and keeps its slot (it was named by its
// old name until the wheel next reported a slot).
TEST_F(FilterWheelPanel, NamesChangedInThePreferencesRenameTheReachedFilterAtOnce) {
    auto wheel = announce(QStringLiteral("Wheel"), 5, 2);
    choose(1);
    wheel->report(2);
    drainMainQueue();
    ASSERT_EQ(panel.filterTitle, QStringLiteral("Filter #2"));
    messages.clear();
    standardDefaults().setObjectForKey(QStringLiteral("Green"), QStringLiteral("set2filter2"));
    panel.savePreferences();
    drainMainQueue();
    EXPECT_EQ(panel.filterPopup()->itemText(1), QStringLiteral("Green"));
    EXPECT_EQ(panel.filterPopup()->currentIndex(), 1);
    EXPECT_EQ(panel.filterTitle, QStringLiteral("Green"));
    EXPECT_EQ(messages, QStringList{QStringLiteral("Filter changed to Green")});
    EXPECT_EQ(panel.frameProblem(), std::nullopt);
    // Another slot's new name leaves the filter's name and the status line alone.
    messages.clear();
    standardDefaults().setObjectForKey(QStringLiteral("Blue"), QStringLiteral("set2filter3"));
    panel.savePreferences();
    drainMainQueue();
    EXPECT_EQ(panel.filterPopup()->itemText(2), QStringLiteral("Blue"));
    EXPECT_EQ(panel.filterTitle, QStringLiteral("Green"));
    EXPECT_EQ(messages, QStringList());
}

TEST_F(FilterWheelPanel, ConnectingSelectingAndMovingTheWheel) {
    auto wheel = announce(QStringLiteral("Wheel"), 5, 3);
    EXPECT_EQ(messages, QStringList{"Wheel detected"});
    EXPECT_EQ(itemTexts(panel.filterWheelPopup()).mid(1), QStringList{"Wheel"});

    choose(1);
    EXPECT_TRUE(panel.filterWheelConnected);
    EXPECT_EQ(panel.filterWheelIndex, 1);
    EXPECT_EQ(panel.filterWheelTitle, QStringLiteral("Wheel"));
    EXPECT_EQ(panel.filterIndex, 3);
    EXPECT_EQ(panel.filterPopup()->currentIndex(), 2);
    EXPECT_EQ(wheel->moves, std::vector<int>{3}); // a move to the slot it is at
    EXPECT_EQ(messages.mid(1), (QStringList{"Wheel selected", "Wheel connected"}));

    wheel->report(3);
    drainMainQueue();
    EXPECT_EQ(panel.filterTitle, QStringLiteral("Filter #3"));
    EXPECT_FALSE(panel.isMoving);
    EXPECT_EQ(messages.last(), QStringLiteral("Filter changed to Filter #3"));
    panel.updateControls(false);
    EXPECT_TRUE(panel.filterPopup()->isEnabled());

    panel.filterPopup()->setCurrentIndex(4);
    emit panel.filterPopup()->activated(4);
    EXPECT_EQ(wheel->moves.back(), 5);
    EXPECT_EQ(panel.filterIndex, 5);
    EXPECT_EQ(panel.filterPopup()->currentIndex(), -1);
    EXPECT_TRUE(panel.isMoving);

    const int shown = int(messages.size());
    wheel->report(0);
    drainMainQueue();
    EXPECT_EQ(messages.size(), shown); // moving: no message
    EXPECT_TRUE(panel.isMoving);
    panel.updateControls(false);
    EXPECT_FALSE(panel.filterPopup()->isEnabled());
    panel.updateControls(true);
    EXPECT_FALSE(panel.filterWheelPopup()->isEnabled());

    wheel->report(5);
    drainMainQueue();
    EXPECT_EQ(panel.filterTitle, QStringLiteral("Filter #5"));
    panel.updateControls(false);
    EXPECT_TRUE(panel.filterWheelPopup()->isEnabled());
    EXPECT_TRUE(panel.filterPopup()->isEnabled());

    // Leaving the wheel keeps the last reached filter's name.
    choose(0);
    EXPECT_FALSE(panel.filterWheelConnected);
    EXPECT_EQ(panel.device, nullptr);
    EXPECT_EQ(panel.filterPopup()->count(), 0);
    EXPECT_EQ(panel.filterTitle, QStringLiteral("Filter #5"));
}

TEST_F(FilterWheelPanel, SlotsLearntAfterTheConnectionAreListedWithTheNextReport) {
    auto wheel = announce(QStringLiteral("Wheel"), 0, 0);
    choose(1);
    EXPECT_TRUE(panel.filterWheelConnected);
    EXPECT_EQ(panel.filterPopup()->count(), 0);
    EXPECT_TRUE(messages.contains(QStringLiteral("Wheel reports no filter slots")));

    wheel->setCount(5);
    wheel->report(3);
    drainMainQueue();
    EXPECT_EQ(itemTexts(panel.filterPopup()),
              (QStringList{"Filter #1", "Filter #2", "Filter #3", "Filter #4", "Filter #5"}));
    EXPECT_EQ(panel.filterPopup()->currentIndex(), 2);
    EXPECT_FALSE(panel.isMoving);
    EXPECT_EQ(messages.last(), QStringLiteral("Filter changed to Filter #3"));
}

TEST_F(FilterWheelPanel, FilterSelectionWithoutAWheelChangesNothing) {
    announce(QStringLiteral("Wheel"));
    panel.filterPopup()->addItem(QStringLiteral("stale"));
    panel.filterPopup()->setCurrentIndex(0);
    panel.filterSelected(panel.filterPopup());
    EXPECT_FALSE(panel.isMoving);
    EXPECT_EQ(panel.filterIndex, 0);
}

TEST_F(FilterWheelPanel, WheelsOfOneNameKeepTheirOwnItems) {
    auto first = announce(QStringLiteral("EFW"));
    auto second = announce(QStringLiteral("EFW"));
    driver.add(first); // the same wheel again is listed once
    drainMainQueue();
    ASSERT_EQ(itemTexts(panel.filterWheelPopup()).mid(1), (QStringList{"EFW", "EFW"}));
    EXPECT_EQ(messages.count(QStringLiteral("EFW detected")), 1); // equal texts show once anyway
    ASSERT_EQ(panel.devices.size(), 2u);

    choose(2);
    ASSERT_EQ(panel.device, second);
    ASSERT_TRUE(panel.filterWheelConnected);

    // Removing the first wheel takes its own item, not the selected wheel's of the same title.
    driver.remove(first);
    drainMainQueue();
    EXPECT_EQ(panel.devices, std::vector<std::shared_ptr<QKFilterWheel>>{second});
    EXPECT_EQ(panel.filterWheelPopup()->count(), 2);
    EXPECT_EQ(panel.filterWheelPopup()->currentIndex(), 1);
    EXPECT_EQ(panel.filterWheelIndex, 1);
    EXPECT_EQ(panel.device, second);
    EXPECT_TRUE(panel.filterWheelConnected);

    // A wheel not listed is dropped silently.
    const int shown = int(messages.size());
    driver.remove(first);
    drainMainQueue();
    EXPECT_EQ(messages.size(), shown);
}

TEST_F(FilterWheelPanel, RemovingTheConnectedWheelReturnsToNoWheel) {
    auto wheel = announce(QStringLiteral("Wheel"));
    auto other = announce(QStringLiteral("Other"));
    choose(1);
    messages.clear();
    driver.remove(wheel);
    drainMainQueue();
    EXPECT_EQ(panel.devices, std::vector<std::shared_ptr<QKFilterWheel>>{other});
    EXPECT_EQ(itemTexts(panel.filterWheelPopup()).mid(1), QStringList{"Other"});
    EXPECT_EQ(panel.filterWheelPopup()->currentIndex(), 0);
    EXPECT_EQ(panel.filterPopup()->count(), 0);
    EXPECT_FALSE(panel.filterPopup()->isEnabled());
    EXPECT_FALSE(panel.filterWheelConnected);
    EXPECT_EQ(panel.device, nullptr);
    const auto disconnected = messages.indexOf(QStringLiteral("Wheel disconnected"));
    ASSERT_GE(disconnected, 0);
    EXPECT_GT(messages.indexOf(QStringLiteral("Wheel removed")), disconnected);
}

TEST_F(FilterWheelPanel, AWheelThatDisconnectsByItselfIsDeselected) {
    auto wheel = announce(QStringLiteral("Wheel"));
    choose(1);
    panel.filterWheelNotificationConnected(wheel, false);
    drainMainQueue();
    EXPECT_EQ(panel.filterWheelPopup()->currentIndex(), 0);
    EXPECT_EQ(panel.device, nullptr);
    EXPECT_FALSE(panel.filterWheelConnected);
    EXPECT_EQ(panel.filterPopup()->count(), 0);
    EXPECT_EQ(panel.devices.size(), 1u); // still listed
}

// After switching wheels, reports of the previous wheel that arrive late change nothing.
TEST_F(FilterWheelPanel, LateReportsOfThePreviousWheelAreIgnored) {
    auto previous = announce(QStringLiteral("Old"), 5, 1);
    auto current = announce(QStringLiteral("New"), 3, 2);
    choose(1);
    choose(2);
    current->report(2);
    drainMainQueue();
    ASSERT_TRUE(panel.filterWheelConnected);
    ASSERT_EQ(panel.filterTitle, QStringLiteral("Filter #2"));
    const QStringList items = itemTexts(panel.filterPopup());

    previous->report(4, &panel);
    panel.filterWheelNotificationNames(previous, QStringList{"x", "y", "z", "w", "v"});
    panel.filterWheelNotificationConnected(previous, false);
    panel.filterWheelNotificationConnected(previous, true);
    drainMainQueue();
    EXPECT_TRUE(panel.filterWheelConnected);
    EXPECT_EQ(panel.device, current);
    EXPECT_EQ(panel.filterTitle, QStringLiteral("Filter #2"));
    EXPECT_EQ(panel.filterPopup()->currentIndex(), 1);
    EXPECT_EQ(itemTexts(panel.filterPopup()), items);
    EXPECT_FALSE(panel.isMoving);
}

TEST_F(FilterWheelPanel, OutsideTextsAreShownAsTheyStand) {
    auto wheel = announce(QStringLiteral("Wheel"));
    const QString texts[] = {QStringLiteral("100%@ done %d %s %1"), QStringLiteral("%n%n%@%@")};
    for (const QString &text : texts) {
        panel.driverNotificationMessage(&driver, text);
        drainMainQueue();
        EXPECT_EQ(messages.last(), text);
        panel.deviceNotificationErrorMessage(wheel, true, text + QLatin1Char('!'));
        drainMainQueue();
        EXPECT_EQ(messages.last(), text + QLatin1Char('!'));
    }
}

// The move's account, whatever the family: a move to slot 3 from slot 1, then what the wheel says.
// A slot on the way is not an arrival, a message is not a failure, an error is the move given up
// (the slot shown afterwards is where the wheel rests), and a wheel that goes ends the move as lost.
TEST_F(FilterWheelPanel, AMoveEndsOnlyAsTheWheelSays) {
    using Outcome = QKFilterWheelController::MoveOutcome;
    enum class Event { Slot, DriverMessage, Note, Error, Removed, DisconnectsItself };
    struct Step {
        Step(Event event, int slot = 0, QString text = {})
            : event(event), slot(slot), text(std::move(text)) {}
        Event event;
        int slot;
        QString text;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        Outcome outcome;
        const char *title; // filterTitle afterwards
        const char *words; // moveWords afterwards
    };
    const QString gaveUp = QStringLiteral("Filter wheel did not reach filter 3");
    const Case cases[] = {
        {"a slot passed on the way", {{Event::Slot, 0}, {Event::Slot, 2}}, Outcome::Moving, "Filter #1", ""},
        {"the target after a slot passed",
         {{Event::Slot, 2}, {Event::Slot, 3}},
         Outcome::Arrived,
         "Filter #3",
         ""},
        {"a server's news on the way",
         {{Event::DriverMessage, 0, "[INFO] Setting current filter to slot 3"}, {Event::Slot, 3}},
         Outcome::Arrived,
         "Filter #3",
         ""},
        {"a note that is no error", {{Event::Note, 0, "Turning"}}, Outcome::Moving, "Filter #1", ""},
        {"given up, then the slot it rests at",
         {{Event::Slot, 2}, {Event::Error, 0, gaveUp}, {Event::Slot, 2}},
         Outcome::Failed,
         "Filter #2",
         "Filter wheel did not reach filter 3"},
        {"given up while it turns",
         {{Event::Slot, 0}, {Event::Error, 0, gaveUp}},
         Outcome::Failed,
         "",
         "Filter wheel did not reach filter 3"},
        {"given up as it is unplugged",
         {{Event::Error, 0, gaveUp}, {Event::Removed}},
         Outcome::Lost,
         "",
         "the filter wheel was lost before it reached Filter #3"},
        {"removed mid-move",
         {{Event::Slot, 2}, {Event::Removed}},
         Outcome::Lost,
         "Filter #1",
         "the filter wheel was lost before it reached Filter #3"},
        {"disconnected by itself mid-move",
         {{Event::DisconnectsItself}},
         Outcome::Lost,
         "Filter #1",
         "the filter wheel was lost before it reached Filter #3"},
        {"removed between moves",
         {{Event::Slot, 3}, {Event::Removed}},
         Outcome::Lost,
         "Filter #3",
         "the filter wheel was lost while at Filter #3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto wheel = announce(QStringLiteral("Wheel"), 5, 1);
        const int item = panel.filterWheelPopup()->count() - 1;
        choose(item);
        wheel->report(1);
        drainMainQueue();
        ASSERT_EQ(panel.filterTitle, QStringLiteral("Filter #1"));
        panel.filterPopup()->setCurrentIndex(2);
        emit panel.filterPopup()->activated(2);
        ASSERT_EQ(panel.moveOutcome, Outcome::Moving);
        messages.clear();
        for (const Step &step : c.steps) {
            switch (step.event) {
            case Event::Slot:
                wheel->report(step.slot);
                break;
            case Event::DriverMessage:
                driver.say(step.text);
                break;
            case Event::Note:
                panel.deviceNotificationErrorMessage(wheel, false, step.text);
                break;
            case Event::Error:
                panel.deviceNotificationErrorMessage(wheel, true, step.text);
                break;
            case Event::Removed:
                driver.remove(wheel);
                break;
            case Event::DisconnectsItself:
                wheel->disconnect();
                break;
            }
            drainMainQueue();
        }
        EXPECT_EQ(panel.moveOutcome, c.outcome);
        EXPECT_EQ(panel.isMoving, c.outcome == Outcome::Moving);
        EXPECT_EQ(panel.filterTitle, QString::fromLatin1(c.title));
        EXPECT_EQ(panel.moveWords, QString::fromLatin1(c.words));
        // Only a slot at rest is named: never the one passed on the way.
        EXPECT_FALSE(messages.contains(QStringLiteral("Filter changed to Filter #2")) &&
                     c.outcome != Outcome::Failed)
            << messages.join(" | ").toStdString();
        // A frame may start only with the wheel at rest on its filter, one the wheel reported.
        EXPECT_EQ(panel.frameProblem().has_value(), c.outcome == Outcome::Moving ||
                                                        c.outcome == Outcome::Lost ||
                                                        (c.outcome == Outcome::Failed && !*c.title));
        if (panel.device)
            choose(0);
        driver.remove(wheel);
        drainMainQueue();
    }
}

// A move given up with no slot at rest reported since (the wheel gave up while it turned) leaves
// the filter unknown: the panel names none and a frame is refused in words, until the wheel reports
// a slot at rest or the observer's next choice is reached. The slot the wheel rests at after the
// give-up is no filter changed to: the line keeps the give-up's words until the next move is asked.
TEST_F(FilterWheelPanel, AMoveGivenUpLeavesTheFilterUnknownUntilASlotAtRestOrTheNextChoice) {
    using Outcome = QKFilterWheelController::MoveOutcome;
    struct Case {
        const char *name;
        int chosen; // the observer's next choice (slot), 0: none
        int rests;  // the slot the wheel then reports at rest
        const char *title;
        bool changed; // the line says the filter changed
    };
    const Case cases[] = {
        {"the wheel reports a slot at rest", 0, 2, "Filter #2", false},
        {"the observer chooses a filter", 4, 4, "Filter #4", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto wheel = announce(QStringLiteral("Wheel"), 5, 1);
        choose(panel.filterWheelPopup()->count() - 1);
        wheel->report(1);
        drainMainQueue();
        panel.filterPopup()->setCurrentIndex(2);
        emit panel.filterPopup()->activated(2);
        wheel->report(0);
        panel.deviceNotificationErrorMessage(wheel, true,
                                             QStringLiteral("Filter wheel did not reach filter 3"));
        drainMainQueue();
        EXPECT_EQ(panel.moveOutcome, Outcome::Failed);
        EXPECT_TRUE(panel.filterTitle.isEmpty());
        EXPECT_EQ(panel.filterPopup()->currentIndex(), -1);
        EXPECT_EQ(panel.frameProblem(),
                  QStringLiteral("the filter wheel's position is not known since its move to Filter #3 "
                                 "failed; choose a filter"));
        messages.clear();
        if (c.chosen > 0) {
            panel.filterPopup()->setCurrentIndex(c.chosen - 1);
            emit panel.filterPopup()->activated(c.chosen - 1);
            EXPECT_EQ(wheel->moves.back(), c.chosen);
            EXPECT_EQ(panel.frameProblem(), QStringLiteral("the filter wheel is moving to Filter #4"));
        }
        wheel->report(c.rests);
        drainMainQueue();
        EXPECT_EQ(panel.filterTitle, QString::fromLatin1(c.title));
        EXPECT_EQ(panel.frameProblem(), std::nullopt);
        EXPECT_EQ(messages.contains(QStringLiteral("Filter changed to ") + QString::fromLatin1(c.title)),
                  c.changed)
            << messages.join(" | ").toStdString();
        choose(0);
        driver.remove(wheel);
        drainMainQueue();
    }
}

// A wheel with no slots names none as reached; a slot's name from outside, however long, is quoted
// short in the log line.
TEST_F(FilterWheelPanel, OnlyAListedSlotIsNamedAndItsNameIsQuotedShort) {
    auto empty = announce(QStringLiteral("Empty"), 0, 0);
    choose(1);
    empty->report(1);
    drainMainQueue();
    EXPECT_TRUE(messages.filter(QStringLiteral("Filter changed to")).isEmpty())
        << messages.join(" | ").toStdString();
    EXPECT_TRUE(panel.filterTitle.isEmpty());
    EXPECT_FALSE(panel.isMoving);
    choose(0);

    const QString longName(5000, QLatin1Char('R'));
    standardDefaults().setObjectForKey(
        longName, QStringLiteral("set") + QKFilterWheelController::filterSet() + QStringLiteral("filter2"));
    auto wheel = announce(QStringLiteral("Wheel"), 5, 2);
    choose(2);
    wheel->report(2);
    drainMainQueue();
    EXPECT_EQ(panel.filterTitle, longName); // the card and the INDI device keep the whole name
    const QStringList changed = messages.filter(QStringLiteral("Filter changed to "));
    ASSERT_EQ(changed.size(), 1);
    EXPECT_LT(changed.first().size(), 300);
    EXPECT_TRUE(changed.first().endsWith(QStringLiteral("(5000 characters)")))
        << changed.first().toStdString();
}

// A wheel's name comes from a device or a server and may be of 65,000 characters: every line that
// names the wheel (detected, selected, connected, reports no slots, disconnected, removed) quotes it
// short, while the list keeps it whole.
TEST_F(FilterWheelPanel, AWheelsNameFromOutsideIsQuotedShortInEveryLine) {
    const QString longName(65000, QLatin1Char('W'));
    const QString quoted = QString(64, QLatin1Char('W')) + QStringLiteral("\u2026 (65000 characters)");
    auto wheel = announce(longName, 0, 0);
    EXPECT_EQ(panel.filterWheelPopup()->itemText(1), longName);
    choose(1);
    ASSERT_TRUE(panel.filterWheelConnected);
    choose(0);
    driver.remove(wheel);
    drainMainQueue();
    const QStringList expected = {"detected",  "selected",     "reports no filter slots",
                                  "connected", "disconnected", "removed"};
    for (const QString &end : expected)
        EXPECT_TRUE(messages.contains(quoted + QLatin1Char(' ') + end)) << end.toStdString();
    for (const QString &line : messages)
        EXPECT_LT(line.size(), 200) << line.left(200).toStdString();
}
