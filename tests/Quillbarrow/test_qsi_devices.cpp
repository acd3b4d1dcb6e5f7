// QSI cameras end to end through the real panels, over the QSI kit and its FTDI emulator: the
// cameras present when the panel is made are listed by description in listing order; a
// connected camera captures binned subframe batches whose files pass fitsverify with the binned
// size, the frame's own binning cards and the pixels the camera streamed; the cooler is set and
// switched off and read each second; the built-in wheel is listed as the camera's "(internal)"
// wheel and moves, connected at rest it moves nothing and takes a batch at once, and a move it
// never ends is given up on the give-up scale, whatever the device's; a camera that goes away
// mid-exposure fails the batch, and one whose open fails says so and leaves the kit free.

#include "QSIDriver/QSICamera.h"
#include "QSIKitEmulator.h"
#include "QSITestSupport.h"
#include "USBPanelTestSupport.h"

#include "RecordingDelegate.h"
#include "StallChecks.h"
#include "image/FITSImage.h"

#include <gmock/gmock.h>

namespace {

// Before anything of the test program lists QSI cameras, the kit takes the emulator.
const bool kKitEmulated = kitOverEmulator();

class QSIPanels : public USBPanelsBase {
protected:
    void SetUp() override {
        ASSERT_TRUE(kKitEmulated);
        USBPanelsBase::SetUp();
        for (const char *key : {"useSX", "useAtik", "useShoestring"})
            standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
        standardDefaults().setBoolForKey(true, QStringLiteral("useQSI"));
    }
    void TearDown() override {
        USBPanelsBase::TearDown();
        for (const PluggedQSICamera &p : plugged) {
            p.chip->Plugged = false;
            EXPECT_THAT(p.camera->Malformed, ::testing::IsEmpty());
        }
    }

    PluggedQSICamera &plug(const std::function<void(EmulatedCameraRecord &)> &setUp = {}) {
        return plugged.emplace_back(plugQSICamera(setUp));
    }
    static QString nameOf(const PluggedQSICamera &p) { return QString::fromStdString("QSI 683 " + p.serial); }

    void connectTo(const PluggedQSICamera &p) {
        ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->findText(nameOf(p)) > 0; }));
        const int entry = panel.ui->cameraPopup->findText(nameOf(p));
        ASSERT_GT(entry, 0) << itemTexts(panel.ui->cameraPopup).join(" | ").toStdString();
        chooseCamera(entry);
        ASSERT_TRUE(waitUntil([&] { return panel.cameraConnected; })) << messages.join(" | ").toStdString();
    }

    // Both files of a batch pass fitsverify and hold what the camera streamed for its last
    // exposure, with that exposure's binning in their cards.
    void expectBatch(const QString &prefix, const PluggedQSICamera &p, int binning) {
        const EmulatedExposure e = DecodeExposure(p.camera->LastExposure);
        ASSERT_EQ(e.binX, binning);
        std::vector<uint16_t> expected;
        for (int y = 0; y < e.rows; ++y)
            for (int x = 0; x < e.columns; ++x)
                expected.push_back(FramePixel(e, x, y));
        expectSavedFrames(prefix, 2, e.columns, e.rows, expected, binning);
    }

    size_t requests(const PluggedQSICamera &p) const { return p.chip->Camera.Requests().size(); }
    std::vector<uint8_t> codesSince(const PluggedQSICamera &p, size_t first) const {
        return requestCodes(*p.chip, first);
    }
    std::vector<uint8_t> lastRequest(const PluggedQSICamera &p, uint8_t code) const {
        return lastRequestOf(*p.chip, code);
    }

    static constexpr double kFastScale = 0.02;
    TemporaryHome home;
    TimeScale fast{kFastScale};
    KitTimeScale kitFast{kFastScale};
    std::deque<PluggedQSICamera> plugged;
};

TEST_F(QSIPanels, ListsTheCamerasPresentWhenTheDriverIsMade) {
    const PluggedQSICamera &first = plug();
    const PluggedQSICamera &second = plug();
    start();
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 3; }));
    EXPECT_EQ(itemTexts(panel.ui->cameraPopup).mid(1), QStringList({nameOf(first), nameOf(second)}));

    // One attached later waits for the driver to be made again.
    const PluggedQSICamera &later = plug();
    processEventsFor(100);
    EXPECT_EQ(panel.ui->cameraPopup->count(), 3);
    RecordingDelegate listing;
    QSICameraDriver again(&listing);
    ASSERT_TRUE(waitUntil([&] { return again.listed(); }));
    EXPECT_EQ(listing.events(), QStringList({"QSI Camera Driver added " + nameOf(first),
                                             "QSI Camera Driver added " + nameOf(second),
                                             "QSI Camera Driver added " + nameOf(later)}));
}

TEST_F(QSIPanels, CapturesCoolsAndMovesTheBuiltInWheel) {
    const PluggedQSICamera &camera = plug();
    start();
    connectTo(camera);

    // A subframe at binning 2, short frames; then binning 1, frames counted down.
    image.subframe = QRectF(8, 6, 32, 20);
    panel.frame();
    chooseBinning(1);
    batchOf("2", "0.5", "Short");
    expectBatch("Short", camera, 2);
    const EmulatedExposure e = DecodeExposure(camera.camera->LastExposure);
    EXPECT_EQ(e.startX, 4);
    EXPECT_EQ(e.startY, (240 - 6 - 20) / 2);
    chooseBinning(0);
    batchOf("2", "2", "Long");
    expectBatch("Long", camera, 1);
    EXPECT_FALSE(messages.contains("Failed to read pixels")) << messages.join(" | ").toStdString();

    // Cooler: the set point goes out, temperature and power come back each second.
    panel.ui->coolerCombo->setEditText("-15");
    panel.coolerChanged();
    ASSERT_TRUE(waitUntil([&] {
        const auto r = lastRequest(camera, 0x46);
        return r.size() > 5 && r[2] == 0xFF && int16_t(r[4] << 8 | r[5]) == -1500;
    }));
    ASSERT_TRUE(waitUntil([&] { return panel.ui->temperatureText->text() == "(45 %) -11 °C"; }))
        << panel.ui->temperatureText->text().toStdString();
    const size_t beforeOff = requests(camera);
    panel.ui->coolerCombo->setEditText("Off");
    panel.coolerChanged();
    ASSERT_TRUE(waitUntil([&] { return lastRequest(camera, 0x46).at(2) == 0x00; }));
    const std::vector<uint8_t> offCodes = codesSince(camera, beforeOff);
    EXPECT_EQ(std::count(offCodes.begin(), offCodes.end(), 0x46), 1); // no set point with the off

    // The built-in wheel.
    ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelPopup()->count() == 2; }));
    EXPECT_EQ(wheel.filterWheelPopup()->itemText(1), nameOf(camera) + " (internal)");
    chooseWheel(1);
    ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelConnected; }));
    ASSERT_TRUE(waitUntil([&] { return !wheel.isMoving && wheel.filterPopup()->currentIndex() == 0; }));
    chooseFilter(3);
    ASSERT_TRUE(waitUntil([&] { return wheel.isMoving; }));
    ASSERT_TRUE(waitUntil([&] { return !wheel.isMoving && wheel.filterPopup()->currentIndex() == 2; }));
    EXPECT_EQ(lastRequest(camera, 0x4A).at(2), 2);
    // Its polling has stopped.
    const size_t afterMove = requests(camera);
    processEventsFor(100);
    EXPECT_THAT(codesSince(camera, afterMove), ::testing::Not(::testing::Contains(0x42)));
}

TEST_F(QSIPanels, BuiltInWheelConnectedAtRestStartsNoMoveAndABatchIsTakenAtOnce) {
    const PluggedQSICamera &camera = plug();
    start();
    connectTo(camera);
    // The camera's connection moves its wheel to slot 1, which it reads before the wheel is chosen.
    ASSERT_TRUE(waitUntil([&] { return wheel.devices.size() == 1 && wheel.devices[0]->filter() == 1; }));
    const size_t beforeWheel = requests(camera);
    // A move command's start is reported by the camera's call itself.
    expectBuiltInWheelConnectsAtRest([] { return true; });
    // Nothing went to the camera to move the wheel.
    EXPECT_THAT(codesSince(camera, beforeWheel), ::testing::Not(::testing::Contains(0x4A)));
}

TEST_F(QSIPanels, BuiltInWheelBusyForEverIsGivenUpOnTheGiveUpScaleNotTheDeviceScale) {
    // Slot 3 jams: from the move on, the camera says the wheel is busy.
    const PluggedQSICamera &camera = plug([](EmulatedCameraRecord &r) {
        r.Jam = EmulatedCameraRecord::FilterJam{2, std::nullopt};
    });
    start();
    connectTo(camera);
    ASSERT_TRUE(waitUntil([&] { return wheel.devices.size() == 1 && wheel.devices[0]->filter() == 1; }));
    chooseWheel(1);
    ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelConnected && wheel.filterTitle == "Filter #1"; }));
    const size_t beforeMove = requests(camera);
    chooseFilter(3);
    using Outcome = QKFilterWheelController::MoveOutcome;
    // Device time runs 50 times faster and the give-up scale at real time: the wheel is checked once
    // a second of device time and found busy past a whole turn's count of such checks (five a slot),
    // while the move, bounded in real time, goes on.
    const auto busyChecks = [&] {
        const std::vector<uint8_t> codes = codesSince(camera, beforeMove);
        return std::count(codes.begin(), codes.end(), 0x42);
    };
    constexpr int kTurnOfChecks = 5 * 5;
    ASSERT_TRUE(
        waitUntil([&] { return busyChecks() > kTurnOfChecks + 5 || wheel.moveOutcome != Outcome::Moving; }));
    EXPECT_EQ(wheel.moveOutcome, Outcome::Moving) << deviceMessages.join(" | ").toStdString();
    // The give-up scale lowered as far as device time: the move is given up, in every wheel's words.
    LimitScale giveUp(kFastScale);
    ASSERT_TRUE(waitUntil([&] { return wheel.moveOutcome != Outcome::Moving; }));
    EXPECT_EQ(wheel.moveOutcome, Outcome::Failed);
    EXPECT_EQ(wheel.moveWords, "Filter wheel did not reach filter 3");
}

TEST_F(QSIPanels, CameraWithoutWheelOrCoolerAnnouncesNeither) {
    const PluggedQSICamera &camera = plug([](EmulatedCameraRecord &r) {
        r.HasFilter = false;
        r.HasTempReg = false;
    });
    start();
    connectTo(camera);
    processEventsFor(100);
    EXPECT_EQ(wheel.filterWheelPopup()->count(), 1);
    EXPECT_EQ(panel.ui->temperatureText->text(), "-- °C");
}

struct GoneCase {
    std::string name;
    // The exposure, and whether the camera's frame ever gets ready.
    QString seconds;
    bool frameNeverReady;
    // Seconds before which the status line has the word: the count-down finds the camera gone at
    // its next cooler poll (once a second), the readout at its next ask (every 5 ms), long before
    // the exposure's end (device seconds) or the readout's 30 s give-up (a bound left at real time)
    // would. The time it took is a figure.
    double bound;
};
void PrintTo(const GoneCase &c, std::ostream *out) {
    *out << c.name;
}

class QSIPanelsGone : public QSIPanels, public ::testing::WithParamInterface<GoneCase> {};

// Unplugged mid-exposure, the camera is recognised gone: the batch ends with the status line saying
// so, the camera leaves the list, and nothing is saved.
TEST_P(QSIPanelsGone, TheBatchEndsSayingTheCameraWentAwayAndTheCameraLeavesTheList) {
    const GoneCase &c = GetParam();
    // The count-down's word must beat the exposure's end, a device duration: device time runs at
    // real time, so a loaded machine's scheduling stays small against it; slower still under a
    // sanitizer, whose instrumentation stretches every step. The readout's word must beat its
    // give-up, which stays at real time whatever the device time, so that case keeps the
    // fixture's fast scale.
    const double scale = c.frameNeverReady ? kFastScale : kStallTimeScale * (kSanitizerBuild ? 4 : 1);
    TimeScale deviceTime(scale);
    KitTimeScale kitDeviceTime(scale);
    const PluggedQSICamera &camera = plug([&](EmulatedCameraRecord &r) {
        if (c.frameNeverReady)
            r.Timeline = {{0, {3, 0, 0}}}; // reading for ever
        else
            r.Timeline = exposureTimeline(30000);
    });
    std::vector<StallClock::time_point> shown;
    status.setStatusSink([&](const QString &text) {
        messages << text;
        shown.push_back(StallClock::now());
    });
    start();
    connectTo(camera);
    const size_t before = requests(camera);
    startBatch("2", c.seconds, "Lost");
    if (c.frameNeverReady)
        // The readout asks again and again whether the frame is ready.
        ASSERT_TRUE(waitUntil([&] { return requests(camera) > before + 40; }));
    else
        ASSERT_TRUE(waitUntil([&] { return panel.ui->progressIndicator->value() < 29; }));
    const StallClock::time_point unplugged = StallClock::now();
    camera.chip->Plugged = false;

    const QString lost = nameOf(camera) + " went away during the exposure; the frame is lost";
    ASSERT_TRUE(waitUntil([&] { return messages.contains(lost); })) << messages.join(" | ").toStdString();
    const StallClock::time_point said = shown[size_t(messages.indexOf(lost))];
    const double found =
        c.frameNeverReady ? limitSecondsBetween(unplugged, said) : deviceSecondsBetween(unplugged, said);
    reportStallFigure("unplug on the status line", found);
    EXPECT_LT(found, c.bound) << messages.join(" | ").toStdString();
    ASSERT_TRUE(waitUntil([] { return QKDeviceLane::waitAllIdle(0); }));
    drainMainQueue();
    EXPECT_EQ(messages.last(), lost) << messages.join(" | ").toStdString();
    EXPECT_EQ(panel.session().remainingCount(), 0);
    EXPECT_FALSE(panel.session().isExposing());
    EXPECT_FALSE(panel.cameraConnected);
    EXPECT_EQ(panel.ui->cameraPopup->findText(nameOf(camera)), -1);
    EXPECT_TRUE(files("Lost").isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, QSIPanelsGone,
                         ::testing::Values(GoneCase{"DuringTheCountDown", "30", false, 25.0},
                                           GoneCase{"WhileItsFrameIsRead", "1", true, 25.0}),
                         CaseName());

TEST_F(QSIPanels, OpenThatFailsSaysSoAndLeavesTheKitFree) {
    const PluggedQSICamera &broken = plug([](EmulatedCameraRecord &r) { r.NumFilters = 0; });
    const PluggedQSICamera &good = plug();
    start();
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->findText(nameOf(broken)) > 0; }));
    const int entry = panel.ui->cameraPopup->findText(nameOf(broken));
    ASSERT_GT(entry, 0);
    chooseCamera(entry);
    // Why, in words: the step the open stopped at and the kit's own.
    ASSERT_TRUE(waitUntil([&] {
        return messages.contains("Failed to open camera: its filter wheel's slot count cannot be read (the "
                                 "kit says \"No Filter Wheel\")");
    })) << messages.join(" | ").toStdString();
    EXPECT_FALSE(messages.contains("Failed to open camera"));
    EXPECT_FALSE(panel.cameraConnected);
    connectTo(good);
}

} // namespace
