// Auto-focus of the focuser panel: the moves a sequence of star qualities produces, frames whose
// star cannot be measured, timed focusers that report no position, and a whole run on the
// simulated camera and focuser through the camera panel's focus loop.

#include "Quillbarrow/QKFocuserController.h"
#include "ui_QBPreferences.h"
#include "ui_QKCameraController.h"
#include "ui_QKFocuserController.h"

#include "Common/QKStatusController.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKCameraDelegate.h"
#include "DriverAPI/QKFocuser.h"
#include "DriverAPI/QKFocuserDriver.h"
#include "ImageWindowTestSupport.h"
#include "QBTestSupport.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QKCameraController.h"
#include "image/FITSImage.h"
#include "image/FITSStar.h"
#include "simulators/SICamera.h"
#include "simulators/SISimulators.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

void drainMainQueue() {
    bool done = false;
    dispatchMain(0, [&done] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
}

// A focuser that records its moves; it reports a position after each counted move unless it is a
// timed focuser without a position.
class FakeFocuser : public QKFocuser {
public:
    FakeFocuser(QKFocuserType type, bool reportsPosition) : type_(type), reportsPosition_(reportsPosition) {}
    QString name() const override { return QStringLiteral("Fake"); }
    QKFocuserType type() const override { return type_; }
    double speed() const override { return 1.0; }
    void setSpeed(double) override {}
    int64_t position() const override { return position_; }
    bool connect(QKFocuserDelegate *delegate) override {
        QKFocuser::connect(delegate);
        delegate->focuserNotificationConnected(shared<QKFocuser>(), true);
        return true;
    }
    void moveIn() override {}
    void moveOut() override {}
    void stop() override {}
    void moveIn(int64_t amount) override { move(-amount, QStringLiteral("in %1").arg(amount)); }
    void moveOut(int64_t amount) override { move(amount, QStringLiteral("out %1").arg(amount)); }

    QStringList moves;

private:
    void move(int64_t by, const QString &text) {
        moves << text;
        position_ += by;
        if (QKFocuserDelegate *d = delegate()) {
            d->focuserNotificationPosition(shared<QKFocuser>(), std::nullopt);
            if (reportsPosition_)
                d->focuserNotificationPosition(shared<QKFocuser>(), position_);
        }
    }
    QKFocuserType type_;
    bool reportsPosition_;
    int64_t position_ = 0;
};

// A camera that counts the exposures it is asked for.
class FakeCamera : public QKCamera {
public:
    QString name() const override { return QStringLiteral("Fake Camera"); }
    QList<QKBinning> binnings() const override { return {{1, 1}}; }
    QKBinning binning() const override { return {1, 1}; }
    void setBinning(QKBinning) override {}
    QKResolution resolution() const override { return {100, 100}; }
    QKPizelSize pixelSize() const override { return {5.0, 5.0}; }
    QKFrame frame() const override { return {}; }
    void setFrame(QKFrame) override {}
    void startExposureDarkPreview(double, bool, bool) override { ++exposures; }
    void abortExposure() override {}
    int exposures = 0;
};

// A star of quality q: (peak / hfd) / (sx + sy) with hfd 1 and sx + sy 1.
FITSStar starOfQuality(double q) {
    FITSStar star;
    star.peak = q;
    star.hfd = 1.0;
    star.sx = 0.5;
    star.sy = 0.5;
    return star;
}

class Autofocus : public ::testing::Test {
protected:
    void SetUp() override {
        standardDefaults().setBoolForKey(false, QStringLiteral("useSimulator"));
        standardDefaults().setBoolForKey(false, QStringLiteral("useShoestring"));
        status.setStatusSink([this](const QString &text) { messages << text; });
        focuser.statusController = &status;
        focuser.cameraController = &camera;
        camera.focuserController = &focuser;
        focuser.initialize();
        camera.device = cameraDevice;
        camera.cameraConnected = true;
        // What connecting restores: a loop does not start without a duration.
        camera.ui->durationCombo->setEditText(QStringLiteral("1"));
    }

    // Connects a fake focuser with the given auto-focus fields and starts a focus loop.
    std::shared_ptr<FakeFocuser> start(const QStringList &fields, QKFocuserType type = QKFocuserType::Stepper,
                                       bool reportsPosition = true) {
        auto device = std::make_shared<FakeFocuser>(type, reportsPosition);
        focuser.driverNotificationDeviceAdded(nullptr, device);
        drainMainQueue();
        focuser.focuserPopup()->setCurrentIndex(focuser.focuserPopup()->count() - 1);
        focuser.focuserSelected();
        drainMainQueue();
        EXPECT_TRUE(focuser.focuserConnected);
        focuser.ui->initialStepField->setText(fields.value(0));
        focuser.ui->finalStepField->setText(fields.value(1));
        focuser.ui->backlashInField->setText(fields.value(2, "0"));
        focuser.ui->backlashOutField->setText(fields.value(3, "0"));
        camera.focusAction();
        return device;
    }

    // Hands four frames of quality q to auto-focus and lets the position reports arrive.
    void position(double q) {
        for (int i = 0; i < 4; ++i)
            focuser.autofocus(starOfQuality(q));
        drainMainQueue();
    }

    TemporarySettings settings;
    QKStatusController status;
    QStringList messages;
    QKFocuserController focuser;
    QKCameraController camera;
    std::shared_ptr<FakeCamera> cameraDevice = std::make_shared<FakeCamera>();
};

} // namespace

TEST_F(Autofocus, QualitySequencesGiveTheirMoves) {
    struct Case {
        const char *name;
        QStringList fields; // initial, final, backlash in, backlash out
        std::vector<double> qualities;
        QStringList moves;
    };
    const std::vector<Case> cases = {
        {"halving to the final step",
         {"64", "1"},
         {10, 5, 4, 3, 2, 1, 0.5, 0.4, 0.3},
         {"out 64", "in 64", "out 32", "in 16", "out 8", "in 4", "out 2", "in 1", "out 1"}},
        {"backlash on reversals and the move back only",
         {"64", "1", "5", "3"},
         {10, 5, 4, 3, 2, 1, 0.5, 0.4, 0.3},
         {"out 64", "in 69", "out 35", "in 21", "out 11", "in 9", "out 5", "in 6", "out 4"}},
        {"ends at the first step whose half is below the final step",
         {"64", "5", "2", "0"},
         {10, 5, 4, 3, 2, 1},
         {"out 64", "in 66", "out 32", "in 18", "out 8", "in 10"}},
        {"improvements go on with the same step; equal is no improvement",
         {"16", "1"},
         {10, 20, 15, 25, 25, 30, 29, 28},
         {"out 16", "out 16", "in 16", "in 16", "out 8", "out 8", "in 4", "out 2"}},
        {"initial step 1 ends at the first worsening", {"1", "1", "7"}, {10, 5}, {"out 1", "in 8"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto device = start(c.fields);
        int exposures = cameraDevice->exposures;
        for (double q : c.qualities) {
            position(q);
            // Three frames are stacked; one more follows the move, or, after the last, the camera
            // panel's first preview frame.
            exposures += 4;
            EXPECT_EQ(cameraDevice->exposures, exposures) << q;
        }
        EXPECT_EQ(device->moves, c.moves);
        if (!camera.session().isFocusing()) {
            EXPECT_EQ(messages.last(), "Autofocus done");
        }
        camera.abortAction();
        focuser.focuserPopup()->setCurrentIndex(0);
        focuser.focuserSelected();
        drainMainQueue();
    }
}

TEST_F(Autofocus, StatusTextsAndTheEndOfTheRun) {
    auto device = start({"8", "4"});
    focuser.autofocus(starOfQuality(411.9));
    EXPECT_EQ(messages.last(), "Autofocus stacking images");
    for (int i = 0; i < 3; ++i)
        focuser.autofocus(starOfQuality(411.9));
    EXPECT_EQ(messages.last(), "Autofocus moving out, quality = 411, stepSize = 8");
    drainMainQueue();
    position(100.2);
    EXPECT_EQ(messages.last(), "Autofocus switching in, quality = 100, stepSize = 8");
    drainMainQueue();
    position(50);
    EXPECT_EQ(messages.last(), "Autofocus switching out, quality = 50, stepSize = 4");
    drainMainQueue();
    position(25);
    EXPECT_EQ(messages.last(), "Autofocus done");
    EXPECT_FALSE(camera.session().isFocusing()); // back to preview frames
    EXPECT_EQ(camera.session().remainingCount(), -1);
    EXPECT_EQ(focuser.lastMove, 0); // the manual moves' backlash record is untouched
    camera.abortAction();
}

TEST_F(Autofocus, StarsThatCannotBeMeasuredAreNotCountedAndEndTheRunWhenTheyPersist) {
    auto device = start({"8", "1"});
    FITSStar edge = starOfQuality(10);
    edge.sx = edge.sy = 0; // the measurement's mark of a star too near the border
    FITSStar noRadius = starOfQuality(10);
    noRadius.hfd = 0;
    // Three good frames, then unmeasurable ones in between: each takes a new frame, none is stacked.
    for (int i = 0; i < 3; ++i)
        focuser.autofocus(starOfQuality(10));
    const int before = cameraDevice->exposures;
    focuser.autofocus(edge);
    focuser.autofocus(noRadius);
    EXPECT_EQ(cameraDevice->exposures, before + 2);
    EXPECT_EQ(focuser.focusSearch().averageCount(), 3);
    EXPECT_TRUE(device->moves.isEmpty());
    focuser.autofocus(starOfQuality(10));
    EXPECT_EQ(device->moves, QStringList{"out 8"});
    EXPECT_DOUBLE_EQ(focuser.focusSearch().bestQuality(), 10.0);
    drainMainQueue();

    for (int i = 0; i < 4; ++i)
        focuser.autofocus(edge);
    EXPECT_FALSE(camera.session().isFocusing());
    EXPECT_EQ(messages.last(), "Autofocus stopped: the star cannot be measured");
    EXPECT_EQ(device->moves, QStringList{"out 8"});
    camera.abortAction();
}

TEST_F(Autofocus, TimedFocuserWithoutPositionsGoesOnWhenItsMoveIsOver) {
    TimeScale fast(0.01);
    auto device = start({"500", "300"}, QKFocuserType::Timed, false);
    standardDefaults().setBoolForKey(true, QStringLiteral("useStepperMode"));
    // Refused outside stepper mode (its step fields hold no values there): no loop is left running,
    // and the message names the preference that gives stepper mode, as the sheet labels it.
    EXPECT_FALSE(camera.session().isFocusing());
    EXPECT_EQ(camera.session().remainingCount(), 0);
    EXPECT_EQ(cameraDevice->exposures, 0);
    QDialog sheet;
    Ui::QBPreferences preferences;
    preferences.setupUi(&sheet);
    EXPECT_TRUE(messages.last().startsWith("Autofocus needs a focuser in stepper mode"))
        << messages.last().toStdString();
    EXPECT_TRUE(messages.last().contains(preferences.useStepperMode->text()))
        << messages.last().toStdString();
    EXPECT_TRUE(messages.last().contains("Preferences")) << messages.last().toStdString();
    camera.abortAction();
    camera.session().setRunState(0, camera.session().isFocusing(), camera.session().duration());

    focuser.savePreferences();
    focuser.ui->initialStepField->setText("500");
    focuser.ui->finalStepField->setText("300");
    camera.focusAction();
    ASSERT_TRUE(camera.session().isFocusing());
    // The frames are counted before any event is processed: the move's end is due a few
    // milliseconds later, and on a busy machine it falls within the first turn of the event loop.
    for (int i = 0; i < 4; ++i)
        focuser.autofocus(starOfQuality(10));
    ASSERT_EQ(device->moves, QStringList{"out 500"});
    const int afterMove = cameraDevice->exposures;
    ASSERT_TRUE(waitUntil([&] { return cameraDevice->exposures == afterMove + 1; }));
    position(5); // the end: the move back starts no frame
    EXPECT_EQ(device->moves, (QStringList{"out 500", "in 500"}));
    processEventsFor(50);
    // The frame after the move, three stacked frames and the first preview frame; nothing for the
    // move back.
    EXPECT_EQ(cameraDevice->exposures, afterMove + 5);
    camera.abortAction();
}

// A timed move's end that falls after its run was aborted and a new run started belongs to no
// frame of the new run: it must not start a second exposure beside the new run's first.
TEST_F(Autofocus, ATimedMoveOfAnAbortedRunStartsNoFrameInTheNextRun) {
    TimeScale fast(0.01);
    standardDefaults().setBoolForKey(true, QStringLiteral("useStepperMode"));
    auto device = start({"500", "300"}, QKFocuserType::Timed, false);
    ASSERT_TRUE(camera.session().isFocusing());
    for (int i = 0; i < 4; ++i)
        focuser.autofocus(starOfQuality(10));
    ASSERT_EQ(device->moves, QStringList{"out 500"});
    // Aborted before the move is over, and the camera's empty frame ends the run; then a new run.
    camera.abortAction();
    camera.session().setRunState(0, camera.session().isFocusing(), camera.session().duration());
    camera.focusAction();
    ASSERT_TRUE(camera.session().isFocusing());
    const int firstFrame = cameraDevice->exposures;
    // Queued after the move's end and due later, so it runs after it.
    bool pastTheMove = false;
    dispatchMain(1.0, [&pastTheMove] { pastTheMove = true; });
    ASSERT_TRUE(waitUntil([&] { return pastTheMove; }));
    EXPECT_EQ(cameraDevice->exposures, firstFrame);
    camera.abortAction();
}

TEST_F(Autofocus, RunsThatCouldNeverEndOrMoveAreRefused) {
    struct Case {
        QStringList fields;
        QString message;
    };
    for (const Case &c : {Case{{"0", "1"}, "Initial step must be a whole number of at least 1"},
                          Case{{"64", "0"}, "Final step must be a whole number of at least 1"},
                          Case{{"64", "1", "-2"}, "Backlash in must be a whole number of at least 0"}}) {
        const int exposures = cameraDevice->exposures;
        auto device = start(c.fields);
        EXPECT_EQ(messages.last(), c.message);
        // Nothing is left running: no focus run and no preview loop in its place.
        EXPECT_FALSE(camera.session().isFocusing());
        EXPECT_EQ(camera.session().remainingCount(), 0);
        EXPECT_EQ(cameraDevice->exposures, exposures);
        camera.abortAction();
        camera.session().setRunState(0, camera.session().isFocusing(), camera.session().duration());
        focuser.focuserPopup()->setCurrentIndex(0);
        focuser.focuserSelected();
        drainMainQueue();
    }
}

TEST_F(Autofocus, TheStepsOfARunAreTheOnesItStartedWith) {
    auto device = start({"64", "1", "5", "3"});
    position(10);
    // Editing the fields during the run changes the next run, not this one.
    focuser.ui->finalStepField->setText("100");
    focuser.ui->backlashInField->setText("x");
    position(5);
    position(4);
    EXPECT_EQ(device->moves, (QStringList{"out 64", "in 69", "out 35"}));
    EXPECT_TRUE(camera.session().isFocusing());
    camera.abortAction();
}

TEST_F(Autofocus, WithoutAFocuserAFrameChangesNothing) {
    camera.session().setRunState(camera.session().remainingCount(), true, camera.session().duration());
    const int before = cameraDevice->exposures;
    focuser.autofocus(starOfQuality(10));
    EXPECT_EQ(cameraDevice->exposures, before);
    EXPECT_EQ(focuser.focusSearch().averageCount(), 0);
    EXPECT_FALSE(focuser.focusSearch().isMoving());
}

// Focus is offered as soon as a star is marked on the frame on show, and withdrawn as the mark is
// dropped, with no frame or run in between.
TEST_F(Autofocus, FocusIsOfferedAsTheStarIsMarked) {
    QBImageController image;
    image.cameraController = &camera;
    camera.imageController = &image;
    image.initialize();
    auto device = std::make_shared<FakeFocuser>(QKFocuserType::Stepper, true);
    focuser.driverNotificationDeviceAdded(nullptr, device);
    drainMainQueue();
    focuser.focuserPopup()->setCurrentIndex(focuser.focuserPopup()->count() - 1);
    focuser.focuserSelected();
    drainMainQueue();
    ASSERT_TRUE(focuser.focuserConnected);
    image.view(starFrame(120, 90, 60, 30));
    camera.updateControls();
    const auto offered = [&] {
        return camera.ui->focusMenu->isEnabled() && camera.ui->focusSegment->isEnabled();
    };
    ASSERT_FALSE(offered()) << "no star is marked yet";

    // The star's centre, in the view's points (display convention: y up from the bottom row).
    image.selected(QPointF(60.5 / image.zoom, (90 - 1 - 30 + 0.5) / image.zoom));
    ASSERT_TRUE(image.marker);
    EXPECT_TRUE(offered());
    image.deselected();
    EXPECT_FALSE(offered());
}

// ---------------------------------------------------------------------------------------------------
// The simulators end to end: a defocused simulated focuser is brought back to focus on the star
// the simulated camera shows, through the camera panel's focus loop.

namespace {

// The camera panel's camera: exposures go to a simulated camera; each frame's marked star is
// measured on the frame before the panel gets it, as the image window does.
class MeasuringCamera : public QKCamera, public QKCameraDelegate {
public:
    MeasuringCamera(std::shared_ptr<SICamera> inner, QKCameraController *panel, QBImageController *image)
        : inner_(std::move(inner)), panel_(panel), image_(image) {}
    QString name() const override { return inner_->name(); }
    QList<QKBinning> binnings() const override { return inner_->binnings(); }
    QKBinning binning() const override { return inner_->binning(); }
    void setBinning(QKBinning b) override { inner_->setBinning(b); }
    QKResolution resolution() const override { return inner_->resolution(); }
    QKPizelSize pixelSize() const override { return inner_->pixelSize(); }
    QKFrame frame() const override { return inner_->frame(); }
    void setFrame(QKFrame f) override { inner_->setFrame(f); }
    void startExposureDarkPreview(double d, bool dark, bool preview) override {
        inner_->startExposureDarkPreview(d, dark, preview);
    }
    void abortExposure() override { inner_->abortExposure(); }

    void cameraNotificationImage(const std::shared_ptr<QKCamera> &,
                                 const std::shared_ptr<FITSImage> &image) override {
        // The focuser is at rest while a frame is made; remember where.
        const int64_t offset = simulatorFocusOffset.load();
        dispatchMain(0, [this, image, offset] {
            // Only the run's frames: the loop may take more before the abort, at the resting place.
            if (image && image_->marker && panel_->session().isFocusing()) {
                FITSStar star = *image_->marker;
                image->updatePSF(star);
                image_->marker = star;
                frameOffsets.push_back(offset);
            }
            panel_->cameraNotificationImage(shared<QKCamera>(), image);
        });
    }
    void deviceNotificationErrorMessage(const std::shared_ptr<QKDevice> &, bool, const QString &) override {}
    void guiderNotificationConnected(const std::shared_ptr<QKGuider> &, bool) override {}
    void cameraNotificationConnected(const std::shared_ptr<QKCamera> &, bool) override {}
    void cameraNotificationTemperaturePower(const std::shared_ptr<QKCamera> &, std::optional<double>,
                                            std::optional<double>) override {}
    void cameraNotificationRemainingTime(const std::shared_ptr<QKCamera> &, double) override {}
    void cameraNotificationEnabledGainMinMax(const std::shared_ptr<QKCamera> &, bool, double, double,
                                             double) override {}
    void cameraNotificationEnabledGammaMinMax(const std::shared_ptr<QKCamera> &, bool, double, double,
                                              double) override {}
    void cameraNotificationEnabledShutterMinMax(const std::shared_ptr<QKCamera> &, bool, double, double,
                                                double) override {}
    void cameraNotificationBatteryLevel(const std::shared_ptr<QKCamera> &, int) override {}
    void
    cameraNotificationIsoChangedShutterChangedApertureChangedExposureCompensationChangedMeteringChangedFocusingChangedWhiteBalanceChangedQualityChanged(
        const std::shared_ptr<QKCamera> &, bool, bool, bool, bool, bool, bool, bool, bool) override {}
    void
    cameraNotificationModeTetheringEnabledPreviewEnabledIsoEnabledShutterEnabledApertureEnabledExposureCompensationEnabledMeteringEnabledFocusingEnabledWhiteBalanceEnabledQualityEnabled(
        const std::shared_ptr<QKCamera> &, const QString &, bool, bool, bool, bool, bool, bool, bool, bool,
        bool, bool) override {}

    std::vector<int64_t> frameOffsets; // main thread

private:
    std::shared_ptr<SICamera> inner_;
    QKCameraController *panel_;
    QBImageController *image_;
};

} // namespace

TEST(AutofocusSimulators, ADefocusedSimulatedFocuserComesBackToFocus) {
    TemporarySettings settings;
    TimeScale fast(0.01);
    QKUserDefaults &defaults = standardDefaults();
    defaults.setBoolForKey(false, QStringLiteral("useShoestring"));
    defaults.setBoolForKey(true, QStringLiteral("useStepperMode"));
    defaults.setIntegerForKey(2, QStringLiteral("Focuser Simulator.initialStep"));
    defaults.setIntegerForKey(1, QStringLiteral("Focuser Simulator.finalStep"));

    QKStatusController status;
    QStringList messages;
    status.setStatusSink([&](const QString &text) { messages << text; });
    QKFocuserController focuser;
    QKCameraController camera;
    QBImageController image;
    focuser.statusController = &status;
    focuser.cameraController = &camera;
    camera.focuserController = &focuser;
    camera.imageController = &image;

    focuser.initialize(); // the simulator's driver lists its focuser
    ASSERT_TRUE(waitUntil([&] { return focuser.focuserPopup()->count() == 2; }));
    focuser.focuserPopup()->setCurrentIndex(1);
    focuser.focuserSelected();
    ASSERT_TRUE(waitUntil([&] { return focuser.focuserConnected; }));
    ASSERT_EQ(focuser.ui->initialStepField->text(), "2");

    auto simulated = SICamera::create();
    ASSERT_TRUE(simulated);
    auto measuring = std::make_shared<MeasuringCamera>(simulated, &camera, &image);
    ASSERT_TRUE(simulated->connect(measuring.get()));

    // The brightest well-measured star of an in-focus frame is the one the observer marks.
    image.marker.reset();
    camera.device = measuring;
    camera.cameraConnected = true;
    camera.ui->durationCombo->addItem(QStringLiteral("1"));
    camera.ui->durationCombo->setCurrentIndex(camera.ui->durationCombo->count() - 1);
    camera.previewAction();
    ASSERT_TRUE(waitUntil([&] { return image.current != nullptr; }));
    camera.abortAction();
    // Fitting a profile is costly, so the stars well inside the frame are tried brightest first
    // (by the sample at the centre the search found) and the first that measures well is marked.
    const FITSImage &frame = *image.current;
    auto brightness = [&frame](const FITSStar &star) {
        return frame
            .gray()[(int64_t(frame.height()) - int64_t(star.y)) * frame.pixelsWide() + int64_t(star.x)];
    };
    std::vector<FITSStar> stars;
    for (const FITSStar &star : image.current->findStarsWithRadius(20))
        if (star.x > 40 && star.y > 40 && star.x < frame.width() - 40 && star.y < frame.height() - 40)
            stars.push_back(star);
    ASSERT_FALSE(stars.empty());
    std::stable_sort(stars.begin(), stars.end(),
                     [&](const FITSStar &a, const FITSStar &b) { return brightness(a) > brightness(b); });
    std::optional<FITSStar> best;
    for (FITSStar &star : stars) {
        image.current->updatePSF(star);
        if (star.sx > 0 && star.hfd > 0 && std::isfinite(QKFocuserController::quality(star))) {
            best = star;
            break;
        }
    }
    ASSERT_TRUE(best);
    ASSERT_TRUE(waitUntil([&] { return camera.session().remainingCount() == 0; }));
    // Frames of 64 x 64 pixels around the star keep the blurred frames quicker to make.
    const int64_t column = int64_t(best->x), row = int64_t(image.current->height() - best->y);
    measuring->setFrame(QKFrame{column - 32, row - 32, 64, 64});
    FITSStar marked = FITSStar::starWithXYFit(best->x - double(column - 32), 32.0, 0);
    image.marker = marked;

    simulatorFocusOffset = 4; // defocused
    camera.focusAction();
    ASSERT_TRUE(camera.session().isFocusing());
    ASSERT_TRUE(waitUntil([&] { return messages.contains("Autofocus done"); }, 60000));
    camera.abortAction();
    ASSERT_TRUE(waitUntil([&] { return camera.session().remainingCount() == 0; }));
    // The run ends by moving back over its last step from where its last frames were taken.
    ASSERT_FALSE(measuring->frameOffsets.empty());
    const int64_t last = measuring->frameOffsets.back();
    const int64_t expected = focuser.focusSearch().movingOut() ? last - focuser.focusSearch().stepSize()
                                                               : last + focuser.focusSearch().stepSize();
    ASSERT_TRUE(waitUntil([&] { return simulatorFocusOffset.load() == expected; }));
    EXPECT_LE(std::abs(expected), 1) << "came to rest at " << expected;
    simulated->disconnect();
    focuser.focuserPopup()->setCurrentIndex(0);
    focuser.focuserSelected();
    drainMainQueue();
}
