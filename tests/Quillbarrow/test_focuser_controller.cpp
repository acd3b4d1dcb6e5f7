// GUI tests of the focuser panel: the focuser list, connecting with the per-focuser settings, the
// manual moves with their backlash, refused inputs, device messages and the controls' enabled
// states beside the camera panel. They drive the real widgets under the offscreen platform.

#include "Quillbarrow/QKFocuserController.h"
#include "ui_QKFocuserController.h"

#include "Common/QKStatusController.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKFocuser.h"
#include "DriverAPI/QKFocuserDriver.h"
#include "PanelTestSupport.h"
#include "Quillbarrow/QKCameraController.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace {

// A focuser that records the commands it gets (main thread) and answers connect at once.
class FakeFocuser : public QKFocuser {
public:
    FakeFocuser(QString name, QKFocuserType type) : name_(std::move(name)), type_(type) {}
    QString name() const override { return name_; }
    QKFocuserType type() const override { return type_; }
    double speed() const override { return speed_; }
    void setSpeed(double speed) override { speed_ = speed; }
    int64_t position() const override { return position_; }
    // The base connect runs before the delegate is told the focuser is connected. The notification
    // comes back in the same call, so `panel.focuserConnected` is already true when `choose()`
    // returns.
    bool connect(QKFocuserDelegate *delegate) override {
        QKFocuser::connect(delegate);
        delegate->focuserNotificationConnected(shared<QKFocuser>(), true);
        return true;
    }
    void moveIn() override { commands << "in"; }
    void moveOut() override { commands << "out"; }
    void stop() override { commands << "stop"; }
    void moveIn(int64_t amount) override { commands << QStringLiteral("in %1").arg(amount); }
    void moveOut(int64_t amount) override { commands << QStringLiteral("out %1").arg(amount); }

    // Each command is kept in the order it arrived. Held moves record "in", "out" and "stop",
    // while counted moves record "in N" or "out N", so a test can compare the whole sequence at
    // once.
    QStringList commands;
    // `setSpeed` writes here, so a test can read back the value the panel sent from its slider,
    // such as 0.5 after the slider moves to the middle.
    double speed_ = 1.0;
    // This value shows in the position label as "1234 / -- °C", but only when the panel treats the
    // focuser as a stepper.
    int64_t position_ = 1234;

private:
    QString name_;
    QKFocuserType type_;
};

// `SetUp` builds this driver with the panel. `add` and `remove` pass straight to the driver's
// delegate, just as a driver announcing hardware would.
class FakeDriver : public QKFocuserDriver {
public:
    using QKFocuserDriver::QKFocuserDriver;
    QString name() const override { return QStringLiteral("Fake Focuser Driver"); }
    void add(const std::shared_ptr<QKDevice> &device) {
        delegate()->driverNotificationDeviceAdded(this, device);
    }
    void remove(const std::shared_ptr<QKDevice> &device) {
        delegate()->driverNotificationDeviceRemoved(this, device);
    }
};

class FocuserPanel : public ::testing::Test {
protected:
    // Turning off useSimulator and useShoestring before `initialize` keeps the pop-up to "No
    // focuser" plus the fakes. The launch test shows the simulator's focuser is listed when these
    // are not cleared. The status sink is set first so that every message the panel posts ends up
    // in `messages`.
    void SetUp() override {
        standardDefaults().setBoolForKey(false, QStringLiteral("useSimulator"));
        standardDefaults().setBoolForKey(false, QStringLiteral("useShoestring"));
        status.setStatusSink([this](const QString &text) { messages << text; });
        panel.statusController = &status;
        panel.initialize();
        panel.panel()->show();
        driver = std::make_unique<FakeDriver>(&panel);
    }

    // The driver's announcement reaches the pop-up through the main queue, so the queue is drained
    // before returning. The returned pointer keeps the fake alive and lets the test read its
    // commands.
    std::shared_ptr<FakeFocuser> announce(const QString &name, QKFocuserType type = QKFocuserType::Stepper) {
        auto focuser = std::make_shared<FakeFocuser>(name, type);
        driver->add(focuser);
        drainMainQueue();
        return focuser;
    }

    // `setCurrentIndex` alone does not emit `activated`, which Qt sends only for user choices, so
    // the signal is raised by hand. Entry 0 is always "No focuser", and choosing it disconnects.
    void choose(int entry) {
        panel.focuserPopup()->setCurrentIndex(entry);
        emit panel.focuserPopup()->activated(entry);
        drainMainQueue();
    }

    // Entry 1 is the new fake, because `SetUp` leaves only "No focuser" in the pop-up.
    std::shared_ptr<FakeFocuser> connectFocuser(QKFocuserType type = QKFocuserType::Stepper) {
        auto focuser = announce(QStringLiteral("Fake"), type);
        choose(1);
        EXPECT_TRUE(panel.focuserConnected);
        return focuser;
    }

    // `setText` does not emit `editingFinished`, and that signal is what makes the panel check and
    // store the value. Tests that want to skip the check call `setText` alone.
    static void type(QLineEdit *field, const QString &text) {
        field->setText(text);
        emit field->editingFinished();
    }

    // A press and then a release matter separately, because a stepper's counted move is sent on
    // the release.
    static void click(QPushButton *button) {
        QTest::mousePress(button, Qt::LeftButton);
        QTest::mouseRelease(button, Qt::LeftButton);
    }

    // Members are built in the order declared and destroyed in reverse. The temporary settings
    // therefore exist before the panel reads them and outlive every other member. The driver goes
    // first, before the panel it notifies.
    TemporarySettings settings;
    QKStatusController status;
    QStringList messages;
    QKFocuserController panel;
    // This reference is bound after `panel` is constructed, because it is declared after it.
    Ui::QKFocuserController &ui = *panel.ui;
    std::unique_ptr<FakeDriver> driver;
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Launch, list and selection

TEST(FocuserPanelLaunch, SpeedRangeFollowsTheSettings) {
    // The expected values are the stored settings divided by 100. For example, 20 and 50 give 0.2
    // and 0.5, and 250 gives 2.5. An unset end falls back to 0.0 or 1.0.
    struct Case {
        std::optional<double> min, max;
        double expectedMin, expectedMax;
    };
    for (const Case &c : {Case{{}, {}, 0.0, 1.0}, Case{20.0, 50.0, 0.2, 0.5}, Case{{}, 250.0, 0.0, 2.5}}) {
        // Each case gets fresh settings, so keys from the case before cannot leak in. useSimulator
        // is left unset here so that the simulator's focuser appears.
        TemporarySettings settings;
        standardDefaults().setBoolForKey(false, QStringLiteral("useShoestring"));
        if (c.min)
            standardDefaults().setDoubleForKey(*c.min, QStringLiteral("speedMin"));
        if (c.max)
            standardDefaults().setDoubleForKey(*c.max, QStringLiteral("speedMax"));
        QKFocuserController panel;
        panel.initialize();
        EXPECT_DOUBLE_EQ(panel.ui->speedSlider->doubleMinimum(), c.expectedMin);
        EXPECT_DOUBLE_EQ(panel.ui->speedSlider->doubleMaximum(), c.expectedMax);
        // The simulator's focuser is listed once the main thread runs.
        ASSERT_TRUE(waitUntil([&] { return panel.focuserPopup()->count() == 2; }));
        EXPECT_EQ(panel.focuserPopup()->itemText(1), QStringLiteral("Focuser Simulator"));
    }
}

// `first` is announced twice but listed once. `second` has the same name but is a separate object,
// so it gets its own entry.
TEST_F(FocuserPanel, ListsEachFocuserOnceAndRemovesEntriesByTheirPlace) {
    auto first = std::make_shared<FakeFocuser>("Same", QKFocuserType::Stepper);
    auto second = std::make_shared<FakeFocuser>("Same", QKFocuserType::Stepper);
    driver->add(first);
    driver->add(first);
    driver->add(second);
    drainMainQueue();
    EXPECT_EQ(itemTexts(ui.focuserPopup), (QStringList{"No focuser", "Same", "Same"}));
    EXPECT_EQ(messages.count("Same detected"), 1); // the status line drops repeats; the list too
    ASSERT_EQ(panel.devices.size(), 2u);

    // The second of two focusers with one name goes: the first keeps its entry and its place.
    choose(1);
    driver->remove(second);
    drainMainQueue();
    ASSERT_EQ(panel.devices.size(), 1u);
    EXPECT_EQ(panel.devices[0], first);
    EXPECT_EQ(ui.focuserPopup->count(), 2);
    EXPECT_EQ(panel.device, first);
    EXPECT_EQ(ui.focuserPopup->currentIndex(), 1);
    EXPECT_TRUE(panel.focuserConnected);
}

TEST_F(FocuserPanel, RemovingTheSelectedFocuserLeavesThePanelWithNone) {
    auto focuser = connectFocuser();
    messages.clear();
    driver->remove(focuser);
    drainMainQueue();
    drainMainQueue(); // the disconnected display is queued behind the removal
    EXPECT_FALSE(panel.device);
    EXPECT_FALSE(panel.focuserConnected);
    EXPECT_EQ(ui.focuserPopup->currentIndex(), 0);
    EXPECT_TRUE(panel.devices.empty());
    EXPECT_EQ(itemTexts(ui.focuserPopup), QStringList{"No focuser"});
    // The order is "No focuser selected", then "Fake removed", then "Fake disconnected". The
    // disconnected message comes last because it waits behind the removal on the main queue.
    EXPECT_EQ(messages, (QStringList{"No focuser selected", "Fake removed", "Fake disconnected"}));
    EXPECT_EQ(ui.stepField->text(), "N/A");
    // Removing the focuser sends no stop or move to it.
    EXPECT_TRUE(focuser->commands.isEmpty());
}

TEST_F(FocuserPanel, ConnectShowsPositionAndStepsOnlyInStepperMode) {
    // `stepperMode` sets useStepperMode, which makes the panel treat a timed focuser as a stepper.
    // `stepper` is the result the test expects.
    struct Case {
        QKFocuserType type;
        bool stepperMode;
        bool stepper;
    };
    for (const Case &c : {Case{QKFocuserType::Stepper, false, true}, Case{QKFocuserType::Timed, false, false},
                          Case{QKFocuserType::Timed, true, true}}) {
        SCOPED_TRACE(c.stepperMode ? "stepper mode" : "own type");
        standardDefaults().setBoolForKey(c.stepperMode, QStringLiteral("useStepperMode"));
        auto focuser = std::make_shared<FakeFocuser>("Fake", c.type);
        driver->add(focuser);
        drainMainQueue();
        // Focusers from earlier cases stay listed, so the newest is always the last entry.
        choose(ui.focuserPopup->count() - 1);
        const QList<QLineEdit *> fields = {ui.stepField, ui.initialStepField, ui.finalStepField,
                                           ui.backlashInField, ui.backlashOutField};
        // A stepper's defaults are a step of 1, an initial step of 64, a final step of 1 and both
        // backlashes 0. Other focusers show N/A in every field, and those fields are disabled.
        const QStringList expected = c.stepper ? QStringList{"1", "64", "1", "0", "0"}
                                               : QStringList{"N/A", "N/A", "N/A", "N/A", "N/A"};
        for (int i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(fields[i]->text(), expected[i]) << i;
            EXPECT_EQ(fields[i]->isEnabled(), c.stepper) << i;
        }
        EXPECT_EQ(ui.focuserPosition->text(), c.stepper ? "1234 / -- °C" : "-- / -- °C");
        EXPECT_TRUE(ui.buttons->isEnabled());
        EXPECT_TRUE(ui.speedSlider->isEnabled());
        EXPECT_DOUBLE_EQ(ui.speedSlider->doubleValue(), 1.0);
        EXPECT_EQ(ui.speedText->text(), "100%");
        // Going back to "No focuser" disconnects, so the next case connects from a clean state.
        choose(0);
        EXPECT_FALSE(panel.focuserConnected);
    }
}

// Settings are stored under the focuser's name, for example "Fake.step". Switching away and back
// restores the step, the outward backlash and the speed.
TEST_F(FocuserPanel, StoredSettingsComeBackAndPreferencesUseTheirOwnStepDefault) {
    auto focuser = connectFocuser();
    type(ui.stepField, "25");
    type(ui.backlashOutField, "7");
    ui.speedSlider->setDoubleValue(0.5);
    emit ui.speedSlider->doubleValueChanged(0.5);
    EXPECT_EQ(ui.speedText->text(), "50%");
    EXPECT_DOUBLE_EQ(focuser->speed_, 0.5);
    choose(0);
    choose(1);
    EXPECT_EQ(ui.stepField->text(), "25");
    EXPECT_EQ(ui.backlashOutField->text(), "7");
    EXPECT_DOUBLE_EQ(ui.speedSlider->doubleValue(), 0.5);

    // With the step key gone, saving the preferences fills in 10. That differs from the 1 a
    // freshly connected stepper shows.
    standardDefaults().removeObjectForKey(QStringLiteral("Fake.step"));
    panel.savePreferences();
    EXPECT_EQ(ui.stepField->text(), "10");
}

TEST_F(FocuserPanel, DeviceAndDriverMessagesAreShownAsTheyReadFromAnyThread) {
    auto focuser = connectFocuser();
    // Both texts contain percent signs and format-like sequences. They must come out exactly as
    // written, so they cannot be passed through any formatting.
    const QString driverText = QStringLiteral("100% done %@ %d %s");
    const QString deviceText = QStringLiteral("Motor at 50%% %n");
    // Both notifications are made from a worker thread. The panel has to queue them for the main
    // thread instead of touching widgets there.
    std::thread worker([&] {
        driver->delegate()->driverNotificationMessage(driver.get(), driverText);
        panel.deviceNotificationErrorMessage(focuser, true, deviceText);
    });
    worker.join();
    EXPECT_FALSE(messages.contains(driverText)); // queued for the main thread, not run in the caller
    drainMainQueue();
    EXPECT_EQ(messages.mid(messages.size() - 2), (QStringList{driverText, deviceText}));
}

// ---------------------------------------------------------------------------------------------------
// Manual moves

TEST_F(FocuserPanel, StepMovesAddBacklashOnlyWhenTheyReverse) {
    // Trace with step 10, backlash in 5 and backlash out 3. In gives "in 10", and another in gives
    // "in 10". Out reverses, giving 10+3 = "out 13". Out again gives "out 10". In reverses, giving
    // 10+5 = "in 15". The remote moveOut reverses again, giving "out 13".
    auto focuser = connectFocuser();
    type(ui.stepField, "10");
    type(ui.backlashInField, "5");
    type(ui.backlashOutField, "3");
    // A press of a stepper's button sends nothing; its release makes the step move.
    click(ui.moveInButton);
    click(ui.moveInButton);
    click(ui.moveOutButton);
    click(ui.moveOutButton);
    click(ui.moveInButton);
    panel.moveOut(); // a remote MOVE request after an inward move
    EXPECT_EQ(focuser->commands, (QStringList{"in 10", "in 10", "out 13", "out 10", "in 15", "out 13"}));
    // `lastMove` is 1 after an inward counted move and -1 after an outward one. It starts at 0, so
    // the first move adds no backlash.
    EXPECT_EQ(panel.lastMove, -1);
}

TEST_F(FocuserPanel, PressAndHoldDrivesTimedFocusersAndStepZero) {
    struct Case {
        QKFocuserType type;
        bool stepperMode;
        QString step;
        QStringList expected;
    };
    // A timed focuser, or a step of 0 or empty, falls back to press-and-hold: "in" is sent on the
    // press and "stop" on the release. In stepper mode, a timed focuser makes one counted move on
    // the release.
    const std::vector<Case> cases = {
        {QKFocuserType::Timed, false, "N/A", {"in", "stop"}},
        {QKFocuserType::Stepper, false, "0", {"in", "stop"}},
        {QKFocuserType::Stepper, false, "", {"in", "stop"}},
        {QKFocuserType::Timed, true, "250", {"in 250"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step.toStdString());
        standardDefaults().setBoolForKey(c.stepperMode, QStringLiteral("useStepperMode"));
        auto focuser = std::make_shared<FakeFocuser>("Held", c.type);
        driver->add(focuser);
        drainMainQueue();
        choose(ui.focuserPopup->count() - 1);
        if (c.step != "N/A")
            type(ui.stepField, c.step);
        const int64_t before = panel.lastMove;
        QTest::mousePress(ui.moveInButton, Qt::LeftButton);
        // After the press alone, only the first command has been sent in the press-and-hold cases,
        // and nothing has been sent in the counted case.
        EXPECT_EQ(focuser->commands, c.expected.mid(0, c.expected.size() == 2 ? 1 : 0));
        QTest::mouseRelease(ui.moveInButton, Qt::LeftButton);
        EXPECT_EQ(focuser->commands, c.expected);
        // Held moves leave `lastMove` where it was, while the counted inward move sets it to 1.
        EXPECT_EQ(panel.lastMove, c.expected.size() == 2 ? before : 1);
    }
}

TEST_F(FocuserPanel, BadStepsAndCountsAreRefusedWithAMessage) {
    struct Case {
        const char *field; // the field holding the bad value
        QString value;
        bool reverse; // the move reverses an earlier one, so the backlash counts
        QString message;
    };
    const QString max = QString::number(std::numeric_limits<int64_t>::max());
    const std::vector<Case> cases = {
        {"stepField", "0", false, "Step must be a whole number of at least 1"},
        {"stepField", "-5", false, "Step must be a whole number of at least 1"},
        {"stepField", "abc", false, "Step must be a whole number of at least 1"},
        {"backlashInField", "-1", true, "Backlash in must be a whole number of at least 0"},
        {"stepField", max, true, "Step and backlash are too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        auto focuser = std::make_shared<FakeFocuser>("Fake", QKFocuserType::Stepper);
        driver->add(focuser);
        drainMainQueue();
        choose(ui.focuserPopup->count() - 1);
        // These fields are set with `setText` alone, so nothing is checked on entry. The values
        // are read and refused only when `moveIn` runs.
        ui.stepField->setText("10");
        ui.backlashInField->setText("1");
        if (c.reverse)
            panel.moveOut();
        focuser->commands.clear();
        panel.panel()->findChild<QLineEdit *>(QString::fromLatin1(c.field))->setText(c.value);
        // The largest int64 step plus a backlash of 1 cannot be held in an int64, so the move is
        // refused as too large.
        panel.moveIn();
        EXPECT_TRUE(focuser->commands.isEmpty());
        EXPECT_EQ(status.lastMessage(), c.message);
        // A refused move leaves `lastMove` as it was.
        EXPECT_EQ(panel.lastMove, c.reverse ? -1 : 0);
        // Resetting `lastMove` lets the next case start with no earlier direction.
        panel.lastMove = 0;
    }
}

TEST_F(FocuserPanel, BadStoredStepValuesAreRefusedAndTheOldValuesKept) {
    connectFocuser();
    type(ui.initialStepField, "32");
    type(ui.finalStepField, "2");
    struct Case {
        QLineEdit *field;
        QString value;
        const char *key;
        qint64 kept;
    };
    for (const Case &c : {Case{ui.initialStepField, "0", "Fake.initialStep", 32},
                          Case{ui.finalStepField, "-3", "Fake.finalStep", 2},
                          Case{ui.finalStepField, "x", "Fake.finalStep", 2}}) {
        // Here `type` does emit `editingFinished`. A zero, negative or non-numeric value is
        // refused, and the stored key keeps its last good value.
        type(c.field, c.value);
        EXPECT_TRUE(status.lastMessage().contains("must be a whole number of at least 1"));
        EXPECT_EQ(standardDefaults().integerForKey(c.key), c.kept);
        // The field is put back to the kept value so the next case starts from a valid entry.
        c.field->setText(QString::number(c.kept));
    }
}

// ---------------------------------------------------------------------------------------------------
// Controls beside the camera panel

TEST_F(FocuserPanel, PopupFollowsTheCameraPanelsBusyStateEvenAfterThePreferences) {
    QKCameraController camera;
    // The two panels point at each other. That lets the camera panel's `updateControls` reach the
    // focuser's pop-up.
    camera.focuserController = &panel;
    panel.cameraController = &camera;
    connectFocuser();
    struct Case {
        int remainingCount; // 5: a batch, -1: a preview or focus loop, 0: idle
        bool popupEnabled;
    };
    for (const Case &c : {Case{5, false}, Case{-1, false}, Case{0, true}}) {
        // Only the remaining count changes. The focusing flag and the duration are passed back as
        // they already were.
        camera.session().setRunState(c.remainingCount, camera.session().isFocusing(),
                                     camera.session().duration());
        camera.updateControls();
        EXPECT_EQ(ui.focuserPopup->isEnabled(), c.popupEnabled) << c.remainingCount;
        panel.savePreferences(); // confirming the sheet mid-batch must not free the pop-up
        EXPECT_EQ(ui.focuserPopup->isEnabled(), c.popupEnabled) << c.remainingCount;
        // The moves stay available while the camera is busy.
        EXPECT_TRUE(ui.buttons->isEnabled());
    }
    // The session is returned to idle before the camera panel goes out of scope.
    camera.session().setRunState(0, camera.session().isFocusing(), camera.session().duration());
}
