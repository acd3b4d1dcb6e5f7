// GUI tests of the camera panel's capture road: batch, preview and focus starts and their refusals,
// the folder question, exposure progress and guiding suspension, the time-lapse wait with dither and
// abort, the readout frame, header cards, file names and saving. A scripted camera lets the tests
// play each report; the end-to-end tests run the simulated camera under a lowered time scale and
// check every written file with fitsverify and astropy, and run the camera, filter wheel and focuser
// panels on indiserver's simulators.

#include "HeldCalls.h"
#include "INDIPeer.h"
#include "PanelTestSupport.h"
#include "Quillbarrow/QKCameraController.h"
#include "ScriptedWheel.h"
#include "SequencePanels.h"
#include "ShowingPanel.h"

#include "Common/QKStatusController.h"
#include "Common/QKText.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKCameraDriver.h"
#include "INDIDriver/INDICamera.h"
#include "INDIDriver/INDIClient.h"
#include "INDIDriver/INDIClientDelegate.h"
#include "INDIDriver/INDIController.h"
#include "INDIDriver/INDIDevice.h"
#include "INDIDriver/INDIFocuser.h"
#include "INDIDriver/INDIItem.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBCaptureSession.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBPanelLife.h"
#include "Quillbarrow/QBServer.h"
#include "Quillbarrow/QFClient.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "Quillbarrow/QKSequencerController.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"
#include "image/FITSStar.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>

namespace {

// ---------------------------------------------------------------------------------------------------
// Helpers

bool waitFor(const std::function<bool()> &condition, int timeoutMs = kHangMs) {
    return QTest::qWaitFor(condition, timeoutMs);
}

// A camera whose reports the test plays and whose commands it records.
class ScriptedCamera : public QKCamera {
public:
    struct Exposure {
        double duration;
        bool dark;
        bool preview;
    };

    QString name() const override { return title; }
    bool isINDI() const override { return indi; }
    QList<QKBinning> binnings() const override { return {{1, 1}, {2, 2}}; }
    QKBinning binning() const override { return binning_; }
    void setBinning(QKBinning binning) override { binning_ = binning; }
    QKResolution resolution() const override { return {1000, 800}; }
    QKPizelSize pixelSize() const override { return {5.0, 5.0}; }
    QKFrame frame() const override { return frame_; }
    void setFrame(QKFrame frame) override { requested_ = frame; }
    bool canSubframe() const override { return true; }
    void startExposureDarkPreview(double duration, bool dark, bool preview) override {
        exposures.push_back({duration, dark, preview});
    }
    void abortExposure() override { ++aborts; }

    bool connect(QKCameraDelegate *delegate) override {
        QKCamera::connect(delegate);
        delegate->cameraNotificationConnected(shared<QKCamera>(), true);
        return true;
    }

    // A frame of side x side pixels (wide x high when set), each `base` plus a pattern.
    std::shared_ptr<FITSImage> makeFrame(int base = 1000) {
        const int width = wide > 0 ? wide : side, height = high > 0 ? high : side;
        const int64_t n = int64_t(width) * height;
        auto *plane = static_cast<uint16_t *>(std::malloc(size_t(n) * sizeof(uint16_t)));
        for (int64_t i = 0; i < n; ++i)
            plane[i] = uint16_t(base + (i * 37) % 5000);
        auto image = FITSImage::initWithPixelsWidthHeightGray(width, height, plane);
        addHeadersDuration(*image, exposures.empty() ? 0.0 : exposures.back().duration);
        return image;
    }

    // The end of the exposure in progress: the readout report, then the frame (or none).
    void deliver(bool withImage = true) {
        QKCameraDelegate *target = delegate();
        ASSERT_NE(target, nullptr);
        target->cameraNotificationRemainingTime(shared<QKCamera>(), 0);
        target->cameraNotificationImage(shared<QKCamera>(), withImage ? makeFrame() : nullptr);
        drainMainQueue();
        // The frame's work runs on the background queue; the panel finishes it on the main thread.
        if (settled) {
            ASSERT_TRUE(waitUntil(settled));
        }
    }

    void report(double remaining) {
        delegate()->cameraNotificationRemainingTime(shared<QKCamera>(), remaining);
        drainMainQueue();
    }

    bool indi = false;
    QString title = QStringLiteral("Cam");
    std::function<bool()> settled; // true once the panel has finished the frames delivered
    int side = 16;                 // frames are side x side pixels
    int wide = 0, high = 0;        // unless these are set
    QKBinning binning_;
    QKFrame frame_{0, 0, 1000, 800}; // the last frame's
    QKFrame requested_;              // for the next exposure
    std::vector<Exposure> exposures;
    int aborts = 0;
};

// The file names in a folder, hidden ones (temporaries) included.
QStringList filesIn(const QString &folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// The panel's controls, found by their names in the panel widget.
struct Controls : PanelControls {
    using PanelControls::PanelControls;
    QComboBox *cameraPopup = find<QComboBox>("cameraPopup");
    QComboBox *binningPopup = find<QComboBox>("binningPopup");
    QComboBox *durationCombo = find<QComboBox>("durationCombo");
    QComboBox *timeLapseCombo = find<QComboBox>("timeLapseCombo");
    QComboBox *countCombo = find<QComboBox>("countCombo");
    QLineEdit *nameText = find<QLineEdit>("nameText");
    QLabel *countText = find<QLabel>("countText");
    QProgressBar *progressIndicator = find<QProgressBar>("progressIndicator");
    QPushButton *abortButton = find<QPushButton>("abortButton");
    QAction *captureMenu = find<QAction>("captureMenu");
    QAction *previewMenu = find<QAction>("previewMenu");
    QAction *ditherMenu = find<QAction>("ditherMenu");
    QAction *suspendGuidingMenu = find<QAction>("suspendGuidingMenu");
};

// The panel with every neighbour, in a private settings store, with no real driver: a test connects
// the scripted camera or the simulated one. The folder question answers with `answer` (none:
// cancelled) and records where it would have started. The tests of the scripted and simulated
// cameras watch each frame shown (ShowingPanel); the INDI ones keep the plain panel, whose camera
// is heard from a connection that runs on until the panel has gone.
template <class Panel> class CapturePanelWith : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        for (const char *key : {"useSimulator", "useSX", "useAtik", "useASI", "useQSI", "useFLI"})
            standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
        status.setStatusSink([this](const QString &text) { messages << text; });
        batch.statusController = &status;
        panel.statusController = &status;
        panel.sequencerController = &sequencer;
        panel.imageController = &image;
        panel.focuserController = &focuser;
        panel.filterWheelController = &wheel;
        panel.batchController = &batch;
        panel.server = &server;
        panel.qfClient = &guider;
        panel.folderQuestion = [this](const QString &start,
                                      std::function<void(std::optional<QString>)> done) {
            questions << start;
            done(answer);
        };
        answer = dir.path();
        camera->settled = [this] { return !panel.session().isProcessing(); };
    }

    void startPanel() {
        panel.initialize();
        panel.panel()->show();
        drainMainQueue();
    }

    // Connects the scripted camera as pop-up entry 1.
    void connectScripted() {
        startPanel();
        driver = std::make_unique<FakeCameraDriver>(&panel);
        driver->add(camera);
        drainMainQueue();
        choose(1);
        ASSERT_TRUE(panel.cameraConnected);
    }

    void choose(int entry) {
        ui.cameraPopup->setCurrentIndex(entry);
        emit ui.cameraPopup->activated(entry);
        drainMainQueue();
    }

    // The batch fields as the observer leaves them.
    void fields(const QString &count, const QString &duration, const QString &timeLapse,
                const QString &name = QStringLiteral("M42")) {
        ui.countCombo->setEditText(count);
        ui.durationCombo->setEditText(duration);
        ui.timeLapseCombo->setEditText(timeLapse);
        ui.nameText->setText(name);
    }

    QString path(const QString &file) const { return dir.filePath(file); }

    TemporarySettings settings;
    QTemporaryDir dir;
    QKStatusController status;
    QStringList messages;
    QKSequencerController sequencer;
    QBImageController image;
    QKFocuserController focuser;
    QKFilterWheelController wheel;
    QBBatchController batch;
    QBServer server;
    QFClient guider;
    Panel panel;
    Controls ui{panel.panel()};
    std::shared_ptr<ScriptedCamera> camera = std::make_shared<ScriptedCamera>();
    std::unique_ptr<FakeCameraDriver> driver;
    QStringList questions;
    std::optional<QString> answer;
};
using CapturePanel = CapturePanelWith<ShowingPanel>;

} // namespace

// ---------------------------------------------------------------------------------------------------
// Starts and refusals

TEST_F(CapturePanel, StartsThatCannotRunAreRefusedAndLeaveThePanelIdle) {
    struct Case {
        const char *what;
        bool connected;
        QString count;
        std::function<void(QKCameraController &)> start;
        const char *message;
    };
    const auto capture = [](QKCameraController &p) { p.captureAction(); };
    const auto remote = [](QKCameraController &p) { p.captureBatch(); };
    const auto preview = [](QKCameraController &p) { p.previewAction(); };
    const std::vector<Case> cases = {
        {"capture without a camera", false, "3", capture, "No camera connected"},
        {"remote batch without a camera", false, "3", remote, "No camera connected"},
        {"preview without a camera", false, "3", preview, "No camera connected"},
        {"remote batch before any folder", true, "3", remote, "No folder chosen for the images"},
        {"count of 0", true, "0", capture, "Count must be at least 1"},
        {"negative count", true, "-2", capture, "Count must be at least 1"},
        {"count that is no number", true, "many", capture, "Count must be at least 1"},
    };
    startPanel();
    driver = std::make_unique<FakeCameraDriver>(&panel);
    driver->add(camera);
    drainMainQueue();
    for (const Case &c : cases) {
        choose(c.connected ? 1 : 0);
        fields(c.count, "5", "0");
        messages.clear();
        // As a batch before left it: a refused batch does not read as one that finished.
        ui.countText->setText("3/3");
        c.start(panel);
        drainMainQueue();
        EXPECT_TRUE(messages.contains(c.message)) << c.what << ": " << messages.join(" | ").toStdString();
        if (!QByteArray(c.what).startsWith("preview")) {
            EXPECT_EQ(ui.countText->text(), "") << c.what;
        }
        EXPECT_EQ(panel.session().remainingCount(), 0) << c.what;
        EXPECT_TRUE(camera->exposures.empty()) << c.what;
        EXPECT_TRUE(questions.isEmpty()) << c.what; // nothing is asked for a batch that cannot run
        EXPECT_EQ(ui.abortButton->isEnabled(), false) << c.what;
    }
}

TEST_F(CapturePanel, FolderIsAskedForUnlessKnownAndWanted) {
    connectScripted();
    fields("1", "5", "0");
    standardDefaults().setBoolForKey(true, "useDefaultFolder");
    sequencer.panel()->show();

    // Cancelled: nothing starts; the sequencer window comes back.
    answer.reset();
    panel.captureAction();
    EXPECT_EQ(questions, QStringList{""});
    EXPECT_TRUE(camera->exposures.empty());
    EXPECT_EQ(panel.session().remainingCount(), 0);
    EXPECT_FALSE(panel.session().folder().has_value());
    EXPECT_TRUE(sequencer.panel()->isVisible());

    // Answered: the batch starts in the chosen folder, the first frame at once.
    answer = dir.path();
    panel.captureAction();
    ASSERT_EQ(questions.size(), 2);
    EXPECT_EQ(panel.session().folder(), dir.path());
    ASSERT_EQ(camera->exposures.size(), 1u);
    EXPECT_FALSE(camera->exposures[0].preview);
    EXPECT_EQ(panel.session().remainingCount(), 1);
    EXPECT_EQ(ui.countText->text(), "1/1");
    camera->deliver();
    EXPECT_EQ(panel.session().remainingCount(), 0);

    // "useDefaultFolder" on and a folder known: no question.
    panel.captureAction();
    EXPECT_EQ(questions.size(), 2);
    camera->deliver();

    // Off: every capture asks, starting in the folder chosen last; unless the sequencer said not to.
    standardDefaults().setBoolForKey(false, "useDefaultFolder");
    panel.captureAction();
    ASSERT_EQ(questions.size(), 3);
    EXPECT_EQ(questions.last(), dir.path());
    camera->deliver();
    panel.session().setSelectFolder(false);
    panel.captureAction();
    EXPECT_EQ(questions.size(), 3);
    camera->deliver();
    EXPECT_EQ(camera->exposures.size(), 4u);
    EXPECT_EQ(filesIn(dir.path()).size(), 4);
}

// A folder question's answer starts its batch only while the question is open: once its run was
// aborted (the panel's Abort) or replaced by a run started since (a preview loop), the answer starts
// nothing.
TEST_F(CapturePanel, AnAnswerToAQuestionWhoseRunIsOverStartsNothing) {
    connectScripted();
    fields("2", "5", "0");
    standardDefaults().setBoolForKey(false, "useDefaultFolder");
    std::function<void(std::optional<QString>)> answerLater;
    panel.folderQuestion = [&](const QString &, std::function<void(std::optional<QString>)> done) {
        answerLater = std::move(done);
    };
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by a preview loop" : "aborted");
        const QTemporaryDir chosen;
        camera->exposures.clear();
        panel.captureAction();
        ASSERT_TRUE(answerLater);
        if (replaced) {
            panel.previewAction();
            ASSERT_EQ(camera->exposures.size(), 1u);
        } else {
            panel.abortAction();
        }
        std::exchange(answerLater, nullptr)(chosen.path());
        drainMainQueue();
        EXPECT_EQ(camera->exposures.size(), replaced ? 1u : 0u);
        EXPECT_EQ(panel.session().remainingCount(), replaced ? -1 : 0);
        if (replaced) {
            panel.abortAction();
            camera->deliver(false);
        }
        EXPECT_EQ(panel.session().remainingCount(), 0);
        EXPECT_TRUE(filesIn(chosen.path()).isEmpty());
        EXPECT_FALSE(answerLater) << "the question was asked again";
    }
}

// A kept folder ("useDefaultFolder") that has gone is not a dead end: Capture says so and asks
// for another, starting in what is left of the old one's path; the batch goes there.
TEST_F(CapturePanel, AKeptFolderThatIsGoneIsAskedAgain) {
    connectScripted();
    fields("1", "5", "0");
    standardDefaults().setBoolForKey(true, "useDefaultFolder");
    const QString night = path("night");
    const QString gone = night + "/M31";
    ASSERT_TRUE(QDir().mkpath(gone));
    ASSERT_TRUE(QDir(gone).removeRecursively());
    panel.session().setFolder(gone);
    answer = night;
    panel.captureAction();
    EXPECT_EQ(questions, QStringList{night});
    EXPECT_TRUE(
        messages.contains("The folder " + gone + " does not exist any more: choose where the images go"))
        << messages.join(" | ").toStdString();
    EXPECT_EQ(panel.session().folder(), night);
    ASSERT_EQ(camera->exposures.size(), 1u);
    camera->deliver();
    EXPECT_EQ(filesIn(night), QStringList{"M42_5s_001.fits"});

    // Every level of it gone: the question starts in the first folder that is still there.
    questions.clear();
    ASSERT_TRUE(QDir(night).removeRecursively());
    panel.session().setFolder(night + "/M31/lights");
    answer.reset();
    panel.captureAction();
    EXPECT_EQ(questions, QStringList{dir.path()});
    EXPECT_EQ(camera->exposures.size(), 1u);
    EXPECT_EQ(panel.session().remainingCount(), 0);
}

// ---------------------------------------------------------------------------------------------------
// Exposure progress and guiding suspension

TEST_F(CapturePanel, GuidingIsSuspendedOncePerFrameAtTheRightMoment) {
    struct Case {
        const char *what;
        bool indi;
        const char *duration;
        bool item;
        std::vector<double> reports;
        std::vector<bool> suspended; // after each report
    };
    const std::vector<Case> cases = {
        {"INDI, long exposure", true, "60", true, {3.0, 2.5, 1.5, 1.0, 0}, {false, false, true, true, true}},
        {"INDI, short exposure", true, "4", true, {3.0, 1.0, 0}, {false, false, true}},
        {"direct camera, long exposure", false, "300", true, {3.0, 1.5, 0}, {false, false, true}},
        {"item off", true, "60", false, {1.5, 0}, {false, false}},
    };
    connectScripted();
    for (const Case &c : cases) {
        camera->indi = c.indi;
        ui.suspendGuidingMenu->setChecked(c.item);
        fields("1", c.duration, "0");
        panel.previewAction();
        for (size_t i = 0; i < c.reports.size(); ++i) {
            camera->report(c.reports[i]);
            EXPECT_EQ(panel.session().guidingSuspended(), c.suspended[i])
                << c.what << ", report " << c.reports[i];
        }
        // The frame resumes guiding; the loop goes on until aborted.
        camera->deliver();
        EXPECT_FALSE(panel.session().guidingSuspended()) << c.what;
        panel.abortAction();
        camera->deliver(false);
        EXPECT_EQ(panel.session().remainingCount(), 0) << c.what;
    }
}

TEST_F(CapturePanel, CountdownAndStatusLightFollowTheExposure) {
    connectScripted();
    fields("2", "5", "0");
    panel.captureAction();
    EXPECT_EQ(ui.progressIndicator->maximum(), 5);
    camera->report(4);
    EXPECT_EQ(ui.progressIndicator->value(), 4);
    EXPECT_EQ(status.lastMessage(), "Capturing image");
    EXPECT_EQ(panel.statusImageName(), "NSStatusPartiallyAvailable");
    camera->report(0);
    EXPECT_EQ(status.lastMessage(), "Downloading image");
    EXPECT_EQ(panel.statusImageName(), "NSStatusUnavailable");

    // After an abort a late readout report does not show the readout light.
    panel.abortAction();
    EXPECT_EQ(panel.statusImageName(), "NSStatusUnavailable");
    camera->report(0);
    EXPECT_EQ(panel.statusImageName(), "NSStatusPartiallyAvailable");
    camera->deliver(false);

    // A preview loop counts down without the batch texts.
    panel.previewAction();
    messages.clear();
    camera->report(3);
    camera->report(0);
    EXPECT_FALSE(messages.contains("Capturing image"));
    EXPECT_FALSE(messages.contains("Downloading image"));
}

// ---------------------------------------------------------------------------------------------------
// Between frames: dither, time-lapse wait, abort

TEST_F(CapturePanel, DitherMakesTheNextFrameWaitTenSeconds) {
    TimeScale fast(0.001);
    connectScripted();
    guider.setConnected(true);
    ui.ditherMenu->setChecked(true);
    fields("3", "1", "0");
    panel.captureAction();
    ASSERT_EQ(camera->exposures.size(), 1u); // no dither and no wait before the first frame
    camera->deliver();
    EXPECT_TRUE(messages.contains("Dithering"));
    EXPECT_EQ(ui.countText->text(), "[2]/3");
    ASSERT_TRUE(waitFor([&] { return camera->exposures.size() == 2; }));
    EXPECT_EQ(ui.progressIndicator->maximum(), 1); // the exposure's second, after a wait of 10
    EXPECT_EQ(ui.countText->text(), "2/3");

    // A preview loop neither dithers nor waits when the time lapse is 0.
    panel.abortAction();
    camera->deliver(false);
    panel.previewAction();
    messages.clear();
    camera->deliver();
    EXPECT_FALSE(messages.contains("Dithering"));
    EXPECT_EQ(camera->exposures.size(), 4u);
    EXPECT_FALSE(panel.session().isWaiting());
    panel.abortAction();
    camera->deliver();
    EXPECT_EQ(panel.session().remainingCount(), 0);
}

TEST_F(CapturePanel, DitherAndSuspendAreOfferedOnlyWhileTheGuiderIsLinked) {
    TimeScale fast(0.001);
    connectScripted();
    ui.ditherMenu->setChecked(true);
    ui.suspendGuidingMenu->setChecked(true);
    for (bool linked : {false, true, false}) {
        guider.setConnected(linked);
        EXPECT_EQ(ui.ditherMenu->isEnabled(), linked) << linked;
        EXPECT_EQ(ui.suspendGuidingMenu->isEnabled(), linked) << linked;
    }

    // Without the link a batch with no time lapse neither dithers nor waits between frames.
    fields("2", "1", "0");
    panel.captureAction();
    EXPECT_FALSE(ui.ditherMenu->isEnabled());
    camera->deliver();
    EXPECT_FALSE(messages.contains("Dithering"));
    EXPECT_FALSE(panel.session().isWaiting());
    EXPECT_EQ(camera->exposures.size(), 2u);
    camera->deliver();
    EXPECT_EQ(panel.session().remainingCount(), 0);
}

TEST_F(CapturePanel, AbortEndsTheBatchWhereverItIs) {
    TimeScale fast(0.01);
    connectScripted();
    enum class When { Exposing, ReadingOut, Waiting };
    for (When when : {When::Exposing, When::ReadingOut, When::Waiting}) {
        const QTemporaryDir folder;
        panel.session().setFolder(folder.path());
        panel.session().setSelectFolder(false);
        fields("3", "2", when == When::Waiting ? "3600" : "0");
        camera->exposures.clear();
        panel.captureAction();
        if (when == When::Waiting) {
            camera->deliver();
            ASSERT_TRUE(panel.session().isWaiting());
            EXPECT_EQ(ui.countText->text(), "[2]/3");
        }
        messages.clear();
        panel.abortAction();
        EXPECT_EQ(panel.statusImageName(), "NSStatusUnavailable");
        EXPECT_FALSE(ui.abortButton->isEnabled());
        if (when == When::Exposing)
            camera->deliver(false); // the camera ends an aborted exposure without a frame
        else if (when == When::ReadingOut)
            camera->deliver(); // the frame was already on its way: shown, not saved
        else
            ASSERT_TRUE(waitFor([&] { return !panel.session().isWaiting(); })); // ends within a second
        drainMainQueue();

        const int saved = when == When::Waiting ? 1 : 0;
        EXPECT_EQ(filesIn(folder.path()).size(), saved) << int(when);
        EXPECT_EQ(camera->exposures.size(), 1u) << int(when); // no further exposure starts
        EXPECT_EQ(panel.session().remainingCount(), 0) << int(when);
        // No count of the frame the abort met, even one already on its way, and one last word and
        // light for an aborted batch, wherever the abort met it.
        EXPECT_EQ(ui.countText->text(), "") << int(when);
        EXPECT_EQ(ui.progressIndicator->value(), 0) << int(when);
        EXPECT_EQ(panel.statusImageName(), "NSStatusNone") << int(when);
        EXPECT_EQ(messages.last(), "Aborted") << int(when);
        EXPECT_TRUE(ui.captureMenu->isEnabled()) << int(when);
    }
}

TEST_F(CapturePanel, AbortWithNothingInFlightEndsTheLoop) {
    connectScripted();
    fields("1", "2", "0");
    const auto idle = [&](const char *what) {
        EXPECT_EQ(panel.session().remainingCount(), 0) << what;
        EXPECT_FALSE(panel.session().isFocusing()) << what;
        EXPECT_TRUE(ui.cameraPopup->isEnabled()) << what;
        EXPECT_TRUE(ui.previewMenu->isEnabled()) << what;
        EXPECT_TRUE(ui.captureMenu->isEnabled()) << what;
        EXPECT_FALSE(ui.abortButton->isEnabled()) << what;
        EXPECT_EQ(panel.statusImageName(), "NSStatusNone") << what;
    };

    // A focus frame without a marked star: the loop ends at once, as no exposure is left to report.
    image.marker.reset();
    panel.focusAction();
    ASSERT_EQ(camera->exposures.size(), 1u);
    ASSERT_EQ(panel.session().remainingCount(), -1);
    ASSERT_FALSE(ui.cameraPopup->isEnabled());
    camera->deliver();
    idle("focus frame without a star");
    EXPECT_EQ(camera->exposures.size(), 1u);
    EXPECT_EQ(camera->aborts, 0);

    // Abort while the focuser moves between focus frames: no exposure runs, so none reports back.
    FITSStar star;
    star.x = 8;
    star.y = 8;
    image.marker = star;
    panel.focusAction();
    ASSERT_EQ(camera->exposures.size(), 2u);
    camera->deliver(); // the star goes to the focuser, which starts the next frame after its move
    ASSERT_EQ(panel.session().remainingCount(), -1);
    ASSERT_EQ(camera->exposures.size(), 2u);
    panel.abortAction();
    idle("abort between focus frames");
    EXPECT_EQ(camera->aborts, 0);

    // The panel takes the next command.
    panel.previewAction();
    EXPECT_EQ(camera->exposures.size(), 3u);
    EXPECT_EQ(panel.session().remainingCount(), -1);
    panel.abortAction();
    EXPECT_EQ(camera->aborts, 1);
    camera->deliver(false);
    EXPECT_EQ(panel.session().remainingCount(), 0);
}

TEST_F(CapturePanel, ARunEndedDuringItsWaitStopsTheWait) {
    // The hour's wait below lasts longer than a hang's ceiling, so only a wait that goes on reaches it.
    TimeScale fast(0.02);
    connectScripted();
    panel.session().setSelectFolder(false);
    enum class End { DeviceError, Unplugged };
    for (End end : {End::DeviceError, End::Unplugged}) {
        const QTemporaryDir folder;
        panel.session().setFolder(folder.path());
        fields("3", "2", "3600");
        camera->exposures.clear();
        panel.captureAction();
        camera->deliver();
        ASSERT_TRUE(panel.session().isWaiting()) << int(end);
        ASSERT_TRUE(waitFor([&] { return ui.progressIndicator->maximum() == 3600; })) << int(end);

        if (end == End::DeviceError) {
            panel.deviceNotificationErrorMessage(camera, true, QStringLiteral("Camera failed"));
        } else {
            driver->remove(camera);
        }
        drainMainQueue();
        EXPECT_EQ(panel.session().remainingCount(), 0) << int(end);
        // The wait would otherwise go on for an hour of device time (72 s here).
        ASSERT_TRUE(waitFor([&] { return !panel.session().isWaiting(); })) << int(end);
        drainMainQueue();
        EXPECT_EQ(camera->exposures.size(), 1u) << int(end);

        if (end == End::Unplugged) {
            driver->add(camera);
            drainMainQueue();
            choose(ui.cameraPopup->count() - 1);
            ASSERT_TRUE(panel.cameraConnected);
        }
        // What starts next shows its own progress and light, untouched by the ended wait.
        fields("1", "5", "0");
        panel.previewAction();
        drainMainQueue();
        EXPECT_EQ(ui.progressIndicator->maximum(), 5) << int(end);
        EXPECT_EQ(ui.progressIndicator->value(), 5) << int(end);
        EXPECT_EQ(panel.statusImageName(), "NSStatusAvailable") << int(end);
        panel.abortAction();
        camera->deliver(false);
        EXPECT_EQ(panel.session().remainingCount(), 0) << int(end);
    }
}

// ---------------------------------------------------------------------------------------------------
// Readout frame

TEST_F(CapturePanel, FrameTakesTheDraggedRectangleClippedToTheSensor) {
    struct Case {
        const char *what;
        std::optional<QRectF> dragged;   // on a 2x2-binned full frame of a 1000 x 800 sensor
        std::optional<QKFrame> expected; // none: the camera's frame is left alone
        const char *message;
    };
    const std::vector<Case> cases = {
        {"inside", QRectF(10, 20, 100, 80), QKFrame{20, 40, 200, 160}, "Set frame [20, 40]+[200, 160]"},
        {"past the far edges", QRectF(450, 350, 100, 100), QKFrame{900, 700, 100, 100},
         "Set frame [900, 700]+[100, 100]"},
        {"before the near edges", QRectF(-5, -5, 20, 20), QKFrame{0, 0, 30, 30}, "Set frame [0, 0]+[30, 30]"},
        {"outside the sensor", QRectF(600, 10, 50, 50), std::nullopt, "Empty frame ignored"},
        {"no width", QRectF(10, 10, 0.9, 50), std::nullopt, "Empty frame ignored"},
        {"no rectangle", std::nullopt, QKFrame{0, 0, 1000, 800}, "Reset frame"},
    };
    connectScripted();
    camera->binning_ = {2, 2};
    for (const Case &c : cases) {
        camera->requested_ = {1, 2, 3, 4}; // what "left alone" looks like
        image.subframe = c.dragged;
        image.marker = FITSStar{};
        image.zoom = 2.0;
        panel.frame();
        const QKFrame f = camera->requested_;
        const QKFrame expected = c.expected.value_or(QKFrame{1, 2, 3, 4});
        EXPECT_EQ(std::vector<int64_t>({f.left, f.top, f.width, f.height}),
                  std::vector<int64_t>({expected.left, expected.top, expected.width, expected.height}))
            << c.what;
        EXPECT_EQ(status.lastMessage(), c.message) << c.what;
        EXPECT_FALSE(image.subframe.has_value()) << c.what;
        EXPECT_EQ(image.zoom, c.dragged ? 2.0 : 1.0) << c.what;
        if (c.expected) {
            EXPECT_FALSE(image.marker.has_value()) << c.what;
        }
    }
}

TEST_F(CapturePanel, PlanesForTheCamerasNextFramesAreMadeAheadForEachSizeItIsAsked) {
    // Whether the pool holds `count` planes of `samples` samples (a take of another size would
    // let go of them all).
    const auto holds = [](int64_t samples, int count) {
        if (FITSPlanePool::keptCount() != count)
            return false;
        uint16_t *plane = FITSPlanePool::take(samples);
        const bool same = FITSPlanePool::keptCount() == count - 1;
        FITSPlanePool::give(plane, samples);
        return same && FITSPlanePool::keptCount() == count;
    };
    FITSPlanePool::clear();
    standardDefaults().setBoolForKey(true, QStringLiteral("debayerImages"));
    // Connected at 1 x 1 with debayering: a colour frame of the whole sensor is four planes, and
    // nothing is on show, so planes for two frames.
    connectScripted();
    EXPECT_TRUE(waitUntil([&] { return holds(1000 * 800, 8); }));
    // Binned 2 x 2, this camera gives gray frames of a quarter of the pixels: one plane a frame.
    ui.binningPopup->setCurrentIndex(1);
    emit ui.binningPopup->activated(1);
    EXPECT_TRUE(waitUntil([&] { return holds(500 * 400, 2); }));
    // A subframe dragged on the binned frame: the rectangle's pixels at that binning.
    image.subframe = QRectF(10, 20, 100, 80);
    panel.frame();
    EXPECT_TRUE(waitUntil([&] { return holds(100 * 80, 2); }));
    // Debayering switched off and back to 1 x 1 full frame: a batch's start makes up for it.
    standardDefaults().setBoolForKey(false, QStringLiteral("debayerImages"));
    ui.binningPopup->setCurrentIndex(0);
    emit ui.binningPopup->activated(0);
    panel.frame();
    fields(QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0"));
    panel.captureAction();
    EXPECT_TRUE(waitUntil([&] { return holds(1000 * 800, 2); }));
    panel.abortAction();
    FITSPlanePool::clear();
}

TEST_F(CapturePanel, TheWindowsPicturesForTheComingFramesAreMadeBeforeTheyArrive) {
    image.initialize();
    image.panel()->resize(700, 500);
    image.panel()->show();
    camera->wide = 1000;
    camera->high = 800;
    const QBImagePicture &picture = image.picture();
    // Made on the background queue and handed to the window on the main thread.
    const auto made = [&] {
        EXPECT_TRUE(waitUntil([] { return waitBackgroundIdle(0); }));
        drainMainQueue();
    };
    connectScripted();
    made();
    const int64_t allocations = picture.allocationCount();
    fields(QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0"));
    panel.previewAction();
    // The session's first two frames, fitted to the window, find their pictures made.
    camera->deliver();
    camera->deliver();
    EXPECT_EQ(picture.allocationCount(), allocations);
    // Zoomed in, the part in view is another size: made again for the frames that follow.
    image.zoomIn();
    made();
    const int64_t zoomed = picture.allocationCount();
    camera->deliver();
    camera->deliver();
    EXPECT_EQ(picture.allocationCount(), zoomed);
    panel.abortAction();
    camera->deliver(false);
}

// ---------------------------------------------------------------------------------------------------
// File names and header cards

TEST_F(CapturePanel, FileNamesFollowThePatternAndStayInTheFolder) {
    struct Case {
        const char *what;
        QString name;
        std::optional<QString> filter; // none: no wheel connected
        QKBinning binning;
        double duration;
        std::optional<double> temperature;
        bool fahrenheit;
        bool encodeFilter, encodeBinning, encodeDuration, encodeTemperature;
        int index;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"defaults",
         "M42",
         "Red",
         {1, 1},
         60,
         -20,
         false,
         true,
         true,
         true,
         false,
         1,
         "M42_Red_60s_001.fits"},
        {"every part",
         "M42",
         "Red",
         {2, 2},
         300,
         -20.4,
         false,
         true,
         true,
         true,
         true,
         7,
         "M42_Red_2x2_300s_-20C_007.fits"},
        {"binning always shown",
         "M42",
         "Red",
         {1, 1},
         60,
         {},
         false,
         true,
         false,
         true,
         false,
         1,
         "M42_Red_1x1_60s_001.fits"},
        {"no wheel", "M42", {}, {1, 1}, 60, {}, false, true, true, true, false, 2, "M42_60s_002.fits"},
        {"filter off", "M42", "Red", {1, 1}, 60, {}, false, false, true, false, false, 3, "M42_003.fits"},
        {"no temperature known",
         "M",
         {},
         {1, 1},
         0.25,
         {},
         false,
         true,
         true,
         true,
         true,
         1,
         "M_0s_001.fits"},
        {"half a degree", "M", {}, {1, 1}, 1, -20.5, false, true, true, false, true, 1, "M_-21C_001.fits"},
        {"fahrenheit", "M", {}, {1, 1}, 1, -20, true, true, true, false, true, 1000, "M_-4F_1000.fits"},
        {"parent folder in the name",
         "../x",
         {},
         {1, 1},
         1,
         {},
         false,
         true,
         true,
         false,
         false,
         1,
         "__x_001.fits"},
        {"separators",
         "a/b\\c",
         "../../f",
         {1, 1},
         1,
         {},
         false,
         true,
         true,
         false,
         false,
         1,
         "a_b_c_____f_001.fits"},
        {"control characters",
         QString("M\n4\x01"
                 "2"),
         QString("R\ted"),
         {1, 1},
         1,
         {},
         false,
         true,
         true,
         false,
         false,
         1,
         "M_4_2_R_ed_001.fits"},
    };
    connectScripted();
    panel.session().setFolder(dir.path());
    for (const Case &c : cases) {
        ui.nameText->setText(c.name);
        wheel.filterWheelConnected = c.filter.has_value();
        wheel.filterTitle = c.filter.value_or(QString());
        camera->binning_ = c.binning;
        panel.session().setRunState(0, false, c.duration);
        panel.temperature = c.temperature;
        panel.useFahrenheit = c.fahrenheit;
        panel.session().encodeFilter = c.encodeFilter;
        panel.session().encodeBinning = c.encodeBinning;
        panel.session().encodeDuration = c.encodeDuration;
        panel.session().encodeTemperature = c.encodeTemperature;
        const QString built = panel.session().imagePath(c.index);
        EXPECT_EQ(built, dir.path() + "/" + c.expected) << c.what;
        EXPECT_EQ(QFileInfo(built).absolutePath(), QFileInfo(dir.path()).absoluteFilePath()) << c.what;
    }
}

TEST_F(CapturePanel, ObserverCardsFollowTheFitsRules) {
    struct Case {
        QString keyword, value;
        std::optional<QString> card; // none: left out
    };
    const std::vector<Case> cases = {
        {"OBSERVER", "'Ann'", "OBSERVER= 'Ann'"},
        {"SITE", "Hill top", "SITE    = 'Hill top'"},
        {"OBSERVER", "O'Brien", "OBSERVER= 'O''Brien'"},
        {"OBSERVER", "'Ann", "OBSERVER= '''Ann'"},
        {"EGAIN", "1.5", "EGAIN   = 1.5"},
        {"FOCUSPOS", "-200", "FOCUSPOS= -200"},
        {"FLAT", "T", "FLAT    = T"},
        {"OBS-ID", "12E3", "OBS-ID  = 12E3"},
        {"COMMENT", "test", "COMMENT   test"},
        {"COMMENTS", "it's free text", "COMMENT   it's free text"},
        {"TELESCOPE1", "x", {}},
        {"observer", "x", {}},
        {"MY KEY", "x", {}},
        {"BITPIX", "8", {}},
        {"NAXIS", "1", {}},
        {"NAXIS3", "1", {}},
        {"SIMPLE", "F", {}},
        {"END", "x", {}},
        {"EXTEND", "F", {}},
        {"BZERO", "0", {}},
        {"BLANK", "0", {}},
        {"XTENSION", "IMAGE", {}},
        {"HISTORY", "x", {}},
        {"NOTE", QString("a\x01z"), {}},
        {"NOTE", QString(69, 'x'), {}}, // 71 columns of value with its quotes: past 80
        {"NOTE", QString(68, 'x'), "NOTE    = '" + QString(68, 'x') + "'"},
    };
    for (const Case &c : cases) {
        QString problem;
        const std::optional<QString> card = QBCaptureSession::observerCard(c.keyword, c.value, &problem);
        EXPECT_EQ(card, c.card) << c.keyword.toStdString() << " = " << c.value.toStdString();
        EXPECT_EQ(problem.isEmpty(), c.card.has_value()) << c.keyword.toStdString();
    }
}

// ---------------------------------------------------------------------------------------------------
// Saving

TEST_F(CapturePanel, UnsafeNameAndFilterStayInsideTheFolder) {
    const QTemporaryDir parent;
    const QString folder = parent.filePath("frames");
    ASSERT_TRUE(QDir().mkpath(folder));
    connectScripted();
    panel.session().setFolder(folder);
    panel.session().setSelectFolder(false);
    wheel.filterWheelConnected = true;
    wheel.filterTitle = "../O'III";
    fields("1", "1", "0", "../../x");
    panel.captureAction();
    camera->deliver();
    EXPECT_EQ(filesIn(folder), QStringList{"____x___O'III_1s_001.fits"});
    EXPECT_EQ(filesIn(parent.path()), QStringList{});
    ASSERT_TRUE(image.current);
    EXPECT_TRUE(image.current->header().contains("FILTER  = '../O''III'"));

    // Line separators and bidirectional controls, which would show the file's name other than it is.
    wheel.filterTitle = "Red";
    fields("1", "1", "0", QStringLiteral("M42\u202egnp\u2028\u2066x"));
    panel.captureAction();
    camera->deliver();
    EXPECT_TRUE(filesIn(folder).contains("M42_gnp__x_Red_1s_001.fits"))
        << filesIn(folder).join(", ").toStdString();
}

// A frame from an INDI server comes with the server's own cards (a stale FILTER among them): every
// card the application writes, the filter and the observer's alike, replaces the card of its keyword,
// so each keyword appears once, with our value. Commentary and other cards stay.
// A device's name comes from outside (an INDI server may name one with 65,000 characters): the
// panel's "detected" line quotes it short, as the INDI code does.
TEST_F(CapturePanel, ADeviceNameFromOutsideIsQuotedShortWhenDetected) {
    startPanel();
    camera->title = QString(65000, u'C');
    driver = std::make_unique<FakeCameraDriver>(&panel);
    driver->add(camera);
    drainMainQueue();
    const QStringList said = messages.filter(QStringLiteral(" detected"));
    ASSERT_EQ(said.size(), 1);
    EXPECT_EQ(said[0], QString(64, u'C') + QStringLiteral("\u2026 (65000 characters) detected"));
    EXPECT_EQ(ui.cameraPopup->itemText(1), camera->title) << "the list keeps the whole name";
    // So do the lines of choosing it, connecting it and letting it go.
    choose(1);
    ASSERT_TRUE(panel.cameraConnected);
    choose(0);
    EXPECT_GE(messages.size(), 5);
    for (const QString &line : messages)
        EXPECT_LT(line.size(), 200) << line.left(200).toStdString();
}

TEST_F(CapturePanel, CardsWeWriteReplaceTheFramesCardsOfTheSameKeyword) {
    standardDefaults().setObjectForKey("OBJECT", "fitsHeader1");
    standardDefaults().setObjectForKey("M42", "fitsHeaderValue1");
    connectScripted();
    panel.session().setFolder(dir.path());
    panel.session().setSelectFolder(false);
    wheel.filterWheelConnected = true;
    wheel.filterTitle = "Green";
    fields("1", "1", "0");
    panel.captureAction();
    const std::shared_ptr<FITSImage> frame = camera->makeFrame();
    frame->appendHeaderCards(
        {"FILTER  = 'Red     '", "OBJECT  = 'old'", "COMMENT   from the server", "TELESCOP= 'Scope'"});
    camera->delegate()->cameraNotificationImage(camera, frame);
    ASSERT_TRUE(
        waitFor([&] { return panel.session().remainingCount() == 0 && !panel.session().isProcessing(); }));
    ASSERT_TRUE(image.current);
    const QStringList header = image.current->header();
    EXPECT_EQ(header.filter(QRegularExpression("^FILTER  =")), QStringList{"FILTER  = 'Green'"});
    EXPECT_EQ(header.filter(QRegularExpression("^OBJECT  =")), QStringList{"OBJECT  = 'M42'"});
    EXPECT_TRUE(header.contains("COMMENT   from the server"));
    EXPECT_TRUE(header.contains("TELESCOP= 'Scope'"));
}

// The FILTER card of a frame, the shown or the saved one: none when it has no such card.
static std::optional<QString> filterCardOf(const std::shared_ptr<FITSImage> &frame) {
    if (!frame)
        return QStringLiteral("<no frame>");
    const QStringList cards = frame->header().filter(QRegularExpression("^FILTER  ="));
    if (cards.isEmpty())
        return std::nullopt;
    return cards.join(" | ");
}

// The scripted wheel connected to the wheel panel, at rest at slot `slot` of six.
class CapturePanelWithWheel : public CapturePanel {
protected:
    void connectWheel(int slot) {
        wheel.statusController = &status;
        wheel.initialize();
        drainMainQueue();
        scriptedWheel = std::make_shared<FakeWheel>("Wheel", 6, slot);
        wheelDriver = std::make_unique<FakeWheelDriver>(&wheel);
        wheelDriver->add(scriptedWheel);
        drainMainQueue();
        wheel.filterWheelPopup()->setCurrentIndex(1);
        wheel.filterWheelSelected();
        drainMainQueue();
        ASSERT_TRUE(wheel.filterWheelConnected);
        report(slot);
        ASSERT_EQ(wheel.filterTitle, QStringLiteral("Filter #%1").arg(slot));
    }
    void report(int slot) {
        scriptedWheel->report(slot);
        drainMainQueue();
    }
    bool batchEnded() {
        return waitFor(
            [&] { return panel.session().remainingCount() == 0 && !panel.session().isProcessing(); });
    }
    ~CapturePanelWithWheel() override { wheel.shutdown(); }

    std::shared_ptr<FakeWheel> scriptedWheel;
    std::unique_ptr<FakeWheelDriver> wheelDriver;
};

// Whoever turns the wheel under a batch (another client of its server, its hand control), a frame is
// carded with a filter only when the wheel stood at rest there for its whole exposure: a wheel at
// rest elsewhere before an exposure ends the batch before it, a move reported during an exposure
// loses that frame, and a slot reported again where the wheel stands changes nothing.
TEST_F(CapturePanelWithWheel, ABatchFrameIsSavedOnlyUnderTheSlotTheWheelStoodAtForItsWholeExposure) {
    connectScripted();
    ASSERT_NO_FATAL_FAILURE(connectWheel(4));
    panel.session().setFolder(dir.path());
    panel.session().setSelectFolder(false);
    const struct {
        const char *what;
        // Played during the second frame's exposure (`during`) or after the first frame arrived and
        // before the second exposure starts (`between`): slots the wheel reports, 0 for a move begun.
        std::vector<int> during, between;
        int exposures;          // exposures started
        int saved;              // frames saved, each under Filter #4
        const char *ending;     // the batch's failure; empty when it ends well
        bool secondFrameCarded; // the second frame shown carries FILTER 'Filter #4'
    } cases[] = {
        {"the slot at rest reported again", {4}, {}, 3, 3, "", true},
        {"a move to slot 6 during the exposure",
         {0, 6},
         {},
         2,
         1,
         "Frame 2 was exposed while the filter wheel moved from Filter #4 to Filter #6; the frame is lost",
         false},
        {"slot 6 at rest, unannounced, during the exposure",
         {6},
         {},
         2,
         1,
         "Frame 2 was exposed while the filter wheel moved from Filter #4 to Filter #6; the frame is lost",
         false},
        {"a move away and back during the exposure",
         {0, 5, 4},
         {},
         2,
         1,
         "Frame 2 was exposed while the filter wheel moved away from Filter #4 and back; the frame is lost",
         false},
        {"a move still under way at the frame's arrival",
         {0},
         {},
         2,
         1,
         "Frame 2 was exposed while the filter wheel moved away from Filter #4; the frame is lost",
         false},
        {"slot 6 at rest between the frames",
         {},
         {6},
         1,
         1,
         "No frame can be taken under Filter #4: the filter wheel now stands at Filter #6",
         true},
        {"a move away and back between the frames", {}, {0, 6, 4}, 3, 3, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        panel.session().setFolder(folder.path());
        camera->exposures.clear();
        messages.clear();
        HeldCalls writes;
        const bool holdFirst = !c.between.empty();
        panel.session().setFrameWriter([&, holdFirst](FITSImage &frame, const QString &path) {
            if (holdFirst && writes.asked().isEmpty())
                writes.hold(path);
            return writeFrameFile(frame, path);
        });
        std::vector<std::optional<QString>> shownCards;
        panel.shown = [&](const std::shared_ptr<FITSImage> &frame) {
            shownCards.push_back(filterCardOf(frame));
        };
        fields("3", "1", "0");
        panel.captureAction();
        ASSERT_EQ(camera->exposures.size(), 1u);
        if (holdFirst) {
            camera->delegate()->cameraNotificationImage(camera, camera->makeFrame());
            ASSERT_TRUE(waitFor([&] { return writes.asked().size() == 1; }));
            for (int slot : c.between)
                report(slot);
            writes.release();
            ASSERT_TRUE(waitFor(
                [&] { return camera->exposures.size() == 2 || panel.session().remainingCount() == 0; }));
        } else {
            ASSERT_NO_FATAL_FAILURE(camera->deliver());
        }
        if (camera->exposures.size() == 2) {
            for (int slot : c.during)
                report(slot);
            ASSERT_NO_FATAL_FAILURE(camera->deliver());
            report(4); // the wheel back where the batch started, for the frame after
            if (camera->exposures.size() == 3) {
                ASSERT_NO_FATAL_FAILURE(camera->deliver());
            }
        }
        ASSERT_TRUE(batchEnded()) << messages.join(" | ").toStdString();
        panel.shown = nullptr;
        report(4);
        EXPECT_EQ(int(camera->exposures.size()), c.exposures) << messages.join(" | ").toStdString();
        const QStringList files = filesIn(folder.path());
        EXPECT_EQ(files.size(), c.saved) << files.join(", ").toStdString();
        for (const QString &file : files)
            EXPECT_EQ(filterCardOf(FITSImage::initWithPath(folder.filePath(file))), "FILTER  = 'Filter #4'")
                << file.toStdString();
        EXPECT_EQ(panel.session().failure(), QString::fromUtf8(c.ending));
        if (*c.ending) {
            EXPECT_TRUE(messages.contains(QString::fromUtf8(c.ending))) << messages.join(" | ").toStdString();
        }
        if (shownCards.size() >= 2) {
            EXPECT_EQ(shownCards[1],
                      c.secondFrameCarded ? std::optional<QString>("FILTER  = 'Filter #4'") : std::nullopt);
        }
    }
}

// A preview taken across a move is shown with no FILTER card and the loop goes on; after a move
// given up nobody knows the filter: a preview then has no FILTER card at all (not an empty one),
// and a batch is refused in words.
TEST_F(CapturePanelWithWheel, AFrameUnderNoKnownFilterHasNoFilterCard) {
    connectScripted();
    ASSERT_NO_FATAL_FAILURE(connectWheel(2));
    std::vector<std::optional<QString>> shownCards;
    panel.shown = [&](const std::shared_ptr<FITSImage> &frame) { shownCards.push_back(filterCardOf(frame)); };
    fields("1", "1", "0");
    panel.previewAction();
    ASSERT_EQ(camera->exposures.size(), 1u);
    report(0);
    report(5);
    ASSERT_NO_FATAL_FAILURE(camera->deliver());
    ASSERT_EQ(camera->exposures.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(camera->deliver());
    EXPECT_EQ(shownCards, (std::vector<std::optional<QString>>{std::nullopt, "FILTER  = 'Filter #5'"}));
    panel.abortAction();
    ASSERT_NO_FATAL_FAILURE(camera->deliver(false));
    ASSERT_TRUE(batchEnded());

    wheel.filterPopup()->setCurrentIndex(2);
    wheel.filterSelected();
    scriptedWheel->fail("Wheel did not reach filter 3");
    drainMainQueue();
    ASSERT_EQ(wheel.moveOutcome, QKFilterWheelController::MoveOutcome::Failed);
    shownCards.clear();
    camera->exposures.clear();
    panel.previewAction();
    ASSERT_EQ(camera->exposures.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(camera->deliver());
    panel.abortAction();
    ASSERT_NO_FATAL_FAILURE(camera->deliver(false));
    ASSERT_TRUE(batchEnded());
    panel.shown = nullptr;
    EXPECT_EQ(shownCards, (std::vector<std::optional<QString>>{std::nullopt}));

    panel.session().setFolder(dir.path());
    panel.session().setSelectFolder(false);
    messages.clear();
    camera->exposures.clear();
    panel.captureAction();
    EXPECT_EQ(camera->exposures.size(), 0u);
    EXPECT_TRUE(messages.contains("No frame can be taken: the filter wheel's position is not known since "
                                  "its move to Filter #3 failed; choose a filter"))
        << messages.join(" | ").toStdString();
    EXPECT_EQ(filesIn(dir.path()), QStringList());
}

// A preview started while the wheel turns goes on through the turn: each frame whose exposure began
// before the wheel came to rest has no FILTER card, however long it stayed still on the way (the
// panel still names the slot the wheel is leaving until it rests); the frames after carry the slot
// it rests at.
TEST_F(CapturePanelWithWheel, APreviewFrameBegunWhileTheWheelTurnsHasNoFilterCard) {
    connectScripted();
    ASSERT_NO_FATAL_FAILURE(connectWheel(2));
    std::vector<std::optional<QString>> shownCards;
    panel.shown = [&](const std::shared_ptr<FITSImage> &frame) { shownCards.push_back(filterCardOf(frame)); };
    fields("1", "1", "0");
    wheel.filterPopup()->setCurrentIndex(4);
    wheel.filterSelected();
    report(0);
    ASSERT_TRUE(wheel.isMoving);
    ASSERT_EQ(wheel.filterTitle, QStringLiteral("Filter #2"));
    panel.previewAction();
    // Two frames begun and ended while the wheel turns, one begun then and ended at rest, one at rest.
    ASSERT_NO_FATAL_FAILURE(camera->deliver());
    ASSERT_NO_FATAL_FAILURE(camera->deliver());
    report(5);
    ASSERT_NO_FATAL_FAILURE(camera->deliver());
    ASSERT_NO_FATAL_FAILURE(camera->deliver());
    panel.abortAction();
    ASSERT_NO_FATAL_FAILURE(camera->deliver(false));
    ASSERT_TRUE(batchEnded());
    panel.shown = nullptr;
    EXPECT_EQ(shownCards, (std::vector<std::optional<QString>>{std::nullopt, std::nullopt, std::nullopt,
                                                               "FILTER  = 'Filter #5'"}));
}

// A batch that ends in words before an exposure (here after its time-lapse wait, the wheel turned
// by someone else meanwhile) says only why: no "Capturing image" for the exposure that never
// starts, an empty bar rather than the full one the wait left, and a light that is not the green of
// a batch that finished, kept when the panel next brings its controls in line.
TEST_F(CapturePanelWithWheel, ABatchEndedInWordsLooksEnded) {
    TimeScale fast(0.01);
    connectScripted();
    ASSERT_NO_FATAL_FAILURE(connectWheel(4));
    panel.session().setFolder(dir.path());
    panel.session().setSelectFolder(false);
    HeldCalls writes;
    panel.session().setFrameWriter([&](FITSImage &frame, const QString &path) {
        if (writes.asked().isEmpty())
            writes.hold(path);
        return writeFrameFile(frame, path);
    });
    fields("3", "1", "2");
    panel.captureAction();
    ASSERT_EQ(camera->exposures.size(), 1u);
    camera->delegate()->cameraNotificationImage(camera, camera->makeFrame());
    ASSERT_TRUE(waitFor([&] { return writes.asked().size() == 1; }));
    report(6);
    writes.release();
    ASSERT_TRUE(batchEnded()) << messages.join(" | ").toStdString();
    drainMainQueue();
    const QString ending = "No frame can be taken under Filter #4: the filter wheel now stands at Filter #6";
    ASSERT_EQ(panel.session().failure(), ending) << messages.join(" | ").toStdString();
    EXPECT_EQ(camera->exposures.size(), 1u);
    const qsizetype said = messages.lastIndexOf(ending);
    ASSERT_GT(said, 0);
    EXPECT_EQ(messages[said - 1], QStringLiteral("Waiting")) << messages.join(" | ").toStdString();
    EXPECT_EQ(ui.progressIndicator->value(), 0);
    panel.updateControls();
    EXPECT_EQ(panel.statusImageName(), QStringLiteral("NSStatusNone"));
    EXPECT_EQ(filesIn(dir.path()).size(), 1);
}

TEST_F(CapturePanel, FramesAreShownAndSavedInTheOrderTheyArrive) {
    connectScripted();
    panel.session().setFolder(dir.path());
    panel.session().setSelectFolder(false);
    fields("3", "1", "0");
    panel.captureAction();
    // Three frames, the later ones arriving while the first is still being worked on.
    std::vector<int> shown; // the first sample of each frame the window showed
    panel.shown = [&](const std::shared_ptr<FITSImage> &frame) { shown.push_back(frame->gray()[0]); };
    const std::vector<int> bases = {1000, 2000, 3000};
    for (int base : bases)
        camera->delegate()->cameraNotificationImage(camera, camera->makeFrame(base));
    ASSERT_TRUE(
        waitFor([&] { return panel.session().remainingCount() == 0 && !panel.session().isProcessing(); }));
    panel.shown = nullptr;
    EXPECT_EQ(filesIn(dir.path()), (QStringList{"M42_1s_001.fits", "M42_1s_002.fits", "M42_1s_003.fits"}));
    for (int i = 0; i < 3; ++i) {
        const auto file =
            FITSImage::initWithPath(path(QStringLiteral("M42_1s_%1.fits").arg(i + 1, 3, 10, QChar('0'))));
        ASSERT_TRUE(file) << i;
        EXPECT_EQ(file->gray()[0], bases[size_t(i)]) << i;
    }
    // Each frame reached the window in turn, the last one stays on show.
    EXPECT_EQ(shown, bases);
    ASSERT_TRUE(image.current);
    EXPECT_EQ(image.current->gray()[0], 3000);
    EXPECT_EQ(batch.batch.size(), 3);
}

TEST_F(CapturePanel, NumberingFillsGapsWhenNotResetPerBatch) {
    standardDefaults().setBoolForKey(false, "resetImageIndex");
    for (const char *existing : {"M42_60s_001.fits", "M42_60s_003.fits"}) {
        QFile file(path(existing));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    connectScripted();
    panel.session().setFolder(dir.path());
    panel.session().setSelectFolder(false);
    fields("2", "60", "0");
    panel.captureAction();
    camera->deliver();
    camera->deliver();
    EXPECT_EQ(filesIn(dir.path()),
              (QStringList{"M42_60s_001.fits", "M42_60s_002.fits", "M42_60s_003.fits", "M42_60s_004.fits"}));
    EXPECT_EQ(QFileInfo(path("M42_60s_001.fits")).size(), 0); // existing files untouched
    EXPECT_EQ(panel.session().remainingCount(), 0);
}

// A folder that cannot take a frame refuses the batch before its exposure, saying why: one that
// cannot take a file at all, and a disk whose free space is less than a frame's file (the camera's
// 1000 x 800 sensor at 16 bits and a two-block header: 1,607,040 bytes), before the first exposure
// and before each later one. A frame whose save fails all the same (the file may not grow, though
// the disk has room) ends the batch as failed, saying why, and leaves no file.
TEST_F(CapturePanel, AFolderThatCannotTakeTheFramesIsRefusedBeforeTheExposure) {
    connectScripted();
    struct Case {
        const char *what;
        std::function<std::optional<QString>()> prepare; // the folder, or none to skip
        std::function<void()> cleanUp;
        QString message;   // a pattern of the message shown
        int side;          // the delivered frames' side, in pixels
        int exposures;     // the exposures the camera was asked for (each one delivered)
        int stored;        // the frames saved
        bool fileTooLarge; // no file may grow beyond 64 KiB while the batch runs
    };
    const QString tiny = path("tiny");
    const QString readOnly = path("readonly");
    const QString twoFrames = path("twoframes");
    const QString roomy = path("roomy");
    std::vector<QString> mounted;
    // A small disk of its own (tmpfs), where the test may mount one; none otherwise.
    const auto mountSmallDisk = [&](const QString &folder, const char *options) -> std::optional<QString> {
        QDir().mkpath(folder);
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", options, "tmpfs", folder}) != 0)
            return std::nullopt;
        mounted.push_back(folder);
        return folder;
    };
    const auto unmount = [&](const QString &folder) {
        if (std::find(mounted.begin(), mounted.end(), folder) != mounted.end())
            QProcess::execute("umount", {folder});
        mounted.erase(std::remove(mounted.begin(), mounted.end(), folder), mounted.end());
    };
    const std::vector<Case> cases = {
        {"folder that is a file",
         [&]() -> std::optional<QString> {
             QFile file(path("notafolder"));
             if (!file.open(QIODevice::WriteOnly))
                 return std::nullopt;
             return file.fileName();
         },
         [] {}, "^Cannot save images in .*notafolder: it is not a folder$", 16, 0, 0, false},
        {"deleted folder",
         [&]() -> std::optional<QString> {
             QDir().mkpath(path("gone"));
             QDir(path("gone")).removeRecursively();
             return path("gone");
         },
         [] {}, "^Cannot save images in .*gone: the folder does not exist$", 16, 0, 0, false},
        {"read-only disk", [&] { return mountSmallDisk(readOnly, "ro,size=16k"); },
         [&] { unmount(readOnly); }, "^Cannot save images in .*readonly: the disk is read-only$", 16, 0, 0,
         false},
        {"disk smaller than a frame", [&] { return mountSmallDisk(tiny, "size=16k"); },
         [&] { unmount(tiny); }, "^Cannot save images in .*tiny: the disk holds 16 kB, a frame needs 1.6 MB$",
         16, 0, 0, false},
        // 3 MiB hold one frame of 900 x 900 pixels (1,620,000 bytes of samples), not a second.
        {"disk filled by the first frame", [&] { return mountSmallDisk(twoFrames, "size=3m"); },
         [&] { unmount(twoFrames); },
         "^Cannot save images in .*twoframes: the disk holds 1.5 MB, a frame needs 1.6 MB$", 900, 1, 1,
         false},
        {"file that may not grow",
         [&]() -> std::optional<QString> {
             QDir().mkpath(roomy);
             return roomy;
         },
         [] {}, "^Failed to save image: .*roomy", 256, 1, 0, true},
    };
    for (const Case &c : cases) {
        const std::optional<QString> folder = c.prepare();
        if (!folder) {
            std::cout << "[ SKIPPED  ] " << c.what << ": cannot be set up here" << std::endl;
            continue;
        }
        camera->side = c.side;
        panel.session().setFolder(folder);
        panel.session().setSelectFolder(false);
        fields("3", "1", "0");
        camera->exposures.clear();
        messages.clear();
        const int indexBefore = panel.session().imageIndex();
        {
            std::optional<FileSizeLimit> limit;
            if (c.fileTooLarge)
                limit.emplace(64 * 1024);
            panel.captureAction();
            for (int i = 0; i < c.exposures; ++i)
                camera->deliver();
        }
        // The reason is shown with the failure, not only logged.
        EXPECT_EQ(messages.filter(QRegularExpression(c.message)).size(), 1)
            << c.what << ": " << messages.join(" | ").toStdString();
        EXPECT_EQ(panel.session().remainingCount(), 0) << c.what;
        // Only stored frames count: a refused batch leaves the numbering as it was.
        EXPECT_EQ(panel.session().imageIndex(), c.exposures > 0 ? 1 + c.stored : indexBefore) << c.what;
        EXPECT_EQ(camera->exposures.size(), size_t(c.exposures)) << c.what;
        EXPECT_TRUE(ui.captureMenu->isEnabled()) << c.what;
        if (QFileInfo(*folder).isDir()) {
            EXPECT_EQ(filesIn(*folder).size(), c.stored)
                << c.what
                << ": nothing left behind, the probe included: " << filesIn(*folder).join(", ").toStdString();
        }
        c.cleanUp();
    }
}

// A frame whose name and all 99 numbered names exist would be lost after its exposure: as for a
// full disk, the batch is refused before its first exposure, or ends before the exposure of that
// frame, saying which names are taken.
TEST_F(CapturePanel, AFrameWithoutAFreeNameIsRefusedBeforeItsExposure) {
    connectScripted();
    panel.session().setFolder(dir.path());
    panel.session().setSelectFolder(false);
    fields("3", "5", "0");
    const auto takeEveryName = [&](const QString &base) {
        QStringList names{base + ".fits"};
        for (int i = 1; i <= 99; ++i)
            names << base + QString::asprintf("-%03d.fits", i);
        for (const QString &name : names) {
            QFile file(path(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
        }
    };
    const auto said = [&](const QString &base) {
        return QStringLiteral("Cannot save images in %1: %2.fits and %2-001.fits to %2-099.fits all exist")
            .arg(dir.path(), base);
    };

    ASSERT_NO_FATAL_FAILURE(takeEveryName("M42_5s_001"));
    panel.captureAction();
    drainMainQueue();
    EXPECT_TRUE(camera->exposures.empty());
    EXPECT_EQ(panel.session().remainingCount(), 0);
    EXPECT_TRUE(messages.contains(said("M42_5s_001"))) << messages.join(" | ").toStdString();

    // Only the second frame's names taken: the first is exposed and stored, the second never exposed.
    for (const QString &name : filesIn(dir.path())) {
        if (name.startsWith("M42_5s_001")) {
            ASSERT_TRUE(QFile::remove(path(name)));
        }
    }
    ASSERT_NO_FATAL_FAILURE(takeEveryName("M42_5s_002"));
    messages.clear();
    panel.captureAction();
    ASSERT_EQ(camera->exposures.size(), 1u);
    camera->deliver();
    EXPECT_EQ(camera->exposures.size(), 1u);
    EXPECT_EQ(panel.session().remainingCount(), 0);
    EXPECT_TRUE(messages.contains(said("M42_5s_002"))) << messages.join(" | ").toStdString();
    EXPECT_TRUE(QFile::exists(path("M42_5s_001.fits")));
    EXPECT_TRUE(ui.captureMenu->isEnabled());
}

// ---------------------------------------------------------------------------------------------------
// The capture session on its own: no panel, and the INDI server, the guiding link and the batch
// browser only as the small links it tells, or none of them.

namespace {

// Answers the session as a panel would, with fixed settings, and records how each run ended.
class FixedObserver : public QBCaptureSessionObserver {
public:
    QBCaptureSettings settings;
    std::shared_ptr<QKCamera> camera;
    std::vector<bool> runsEnded; // failed or not, in order

    QBCaptureSettings captureSettings() const override { return settings; }
    std::shared_ptr<QKCamera> captureCamera() const override { return camera; }
    bool captureCameraConnected() const override { return true; }
    void captureStateChanged() override {}
    void captureProgress(double, double) override {}
    double captureProgressMaximum() const override { return 1; }
    void captureCountText(const QString &) override {}
    void captureStatusImage(const QString &) override {}
    void captureBeep() override {}
    void captureAbortPending() override {}
    void captureAskFolder(const QString &, std::function<void(std::optional<QString>)> done) override {
        done(std::nullopt);
    }
    std::function<void()> capturePrepare(const std::shared_ptr<FITSImage> &) override { return {}; }
    std::optional<FITSStar> captureShow(const std::shared_ptr<FITSImage> &image) override {
        shown.push_back(image);
        return std::nullopt;
    }
    void captureFocusStarted() override {}
    std::vector<std::shared_ptr<FITSImage>> shown; // in the order shown
    void captureFocusFrame(const FITSStar &) override {}
    void captureRunEnded(bool failed) override { runsEnded.push_back(failed); }
};

// The three links, recording what they are told.
struct RecordingLinks : QBCaptureServerLink, QBCaptureGuiderLink, QBCaptureBatchLink {
    int published = 0;
    QStringList guiding; // "suspend", "resume", "dither" in order
    int batchesStarted = 0;
    QStringList stored;

    void captureInfoChanged() override { ++published; }
    QStringList captureHeaderCards() const override { return {QStringLiteral("TELESCOP= 'Remote'")}; }
    void suspend() override { guiding << QStringLiteral("suspend"); }
    void resume() override { guiding << QStringLiteral("resume"); }
    void dither() override { guiding << QStringLiteral("dither"); }
    void captureBatchStarted() override { ++batchesStarted; }
    void captureFrameStored(const QString &path) override { stored << path; }
};

} // namespace

// A batch runs to its end and its frames are written whether or not anyone is linked; each link
// that is there hears its part: guiding pauses for each readout and goes on with the frame, the
// browser gets the batch's start and every file written, and the server's cards are in the files.
TEST(CaptureSessionAlone, ABatchEndsWithOrWithoutItsLinksAndEachLinkHearsItsPart) {
    TemporarySettings settings;
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked" : "alone");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        auto camera = std::make_shared<ScriptedCamera>();
        FixedObserver observer;
        observer.camera = camera;
        observer.settings.duration = 1;
        observer.settings.count = 2;
        observer.settings.countText = QStringLiteral("2");
        observer.settings.name = QStringLiteral("M42");
        observer.settings.suspendGuiding = true;
        RecordingLinks links;
        QBCaptureSession session(observer);
        session.encodeDuration = true;
        session.encodeBinning = true;
        if (linked) {
            session.server = &links;
            session.guider = &links;
            session.batch = &links;
        }
        session.setFolder(dir.path());
        session.capture(false);
        for (int frame = 1; frame <= 2; ++frame) {
            ASSERT_EQ(camera->exposures.size(), size_t(frame));
            session.remainingTime(camera, 0); // the readout starts
            session.frame(camera, camera->makeFrame(1000 * frame));
            ASSERT_TRUE(waitFor([&] { return !session.isProcessing(); }));
        }
        EXPECT_EQ(observer.runsEnded, std::vector<bool>{false});
        EXPECT_EQ(session.remainingCount(), 0);
        const QStringList files = {QStringLiteral("M42_1s_001.fits"), QStringLiteral("M42_1s_002.fits")};
        ASSERT_EQ(filesIn(dir.path()), files);
        for (int i = 0; i < 2; ++i) {
            const auto written = FITSImage::initWithPath(dir.filePath(files[i]));
            ASSERT_TRUE(written) << i;
            EXPECT_EQ(written->gray()[0], 1000 * (i + 1)) << i;
            // The file's writer pads short string values, so the card is found by its start.
            const QStringList remote = written->header().filter(QRegularExpression("^TELESCOP= 'Remote *'"));
            EXPECT_EQ(remote.size(), linked ? 1 : 0) << i;
        }
        if (!linked)
            continue;
        EXPECT_EQ(links.guiding, (QStringList{"suspend", "resume", "suspend", "resume"}));
        EXPECT_EQ(links.batchesStarted, 1);
        EXPECT_EQ(links.stored, (QStringList{dir.filePath(files[0]), dir.filePath(files[1])}));
        EXPECT_GT(links.published, 0);
    }
}

namespace {

// A frame writer that holds every write until the test releases it, recording the paths it was
// asked to write in order; released, it writes as the session's own writer does.
class HeldWriter : public HeldCalls {
public:
    QBWrittenFrame write(FITSImage &image, const QString &path) {
        hold(path);
        return writeFrameFile(image, path);
    }
};

} // namespace

// A frame is on screen before it is on disk: with its write held back, the frame and the one after
// it are both shown while nothing is written yet; released, the files appear in arrival order, each
// with its own frame, and the batch ends once both are written and counted.
TEST(CaptureSessionAlone, FramesAreShownBeforeTheirWritesEndAndSavedInOrder) {
    TemporarySettings settings;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto camera = std::make_shared<ScriptedCamera>();
    FixedObserver observer;
    observer.camera = camera;
    observer.settings.duration = 1;
    observer.settings.count = 2;
    observer.settings.countText = QStringLiteral("2");
    observer.settings.name = QStringLiteral("M42");
    RecordingLinks links;
    // Shared with the writing job, and released however the test ends, so no write waits forever.
    const auto writer = std::make_shared<HeldWriter>();
    const std::unique_ptr<HeldWriter, void (*)(HeldWriter *)> releaseAtEnd(
        writer.get(), [](HeldWriter *w) { w->release(); });
    QBCaptureSession session(observer);
    session.encodeDuration = true;
    session.encodeBinning = true;
    session.batch = &links;
    session.setFrameWriter(
        [writer](FITSImage &image, const QString &path) { return writer->write(image, path); });
    session.setFolder(dir.path());
    session.capture(false);
    ASSERT_EQ(camera->exposures.size(), 1u);
    // Both frames arrive before either is written (a camera that queued its frames).
    const auto first = camera->makeFrame(1000), second = camera->makeFrame(2000);
    session.frame(camera, first);
    session.frame(camera, second);
    ASSERT_TRUE(waitFor([&] { return observer.shown.size() == 2; }));
    EXPECT_EQ(observer.shown, (std::vector<std::shared_ptr<FITSImage>>{first, second}));
    EXPECT_TRUE(filesIn(dir.path()).isEmpty());
    EXPECT_TRUE(links.stored.isEmpty());
    // Nothing is counted and no exposure starts before its frame is written.
    EXPECT_EQ(session.remainingCount(), 2);
    EXPECT_EQ(camera->exposures.size(), 1u);
    EXPECT_TRUE(session.isProcessing());
    EXPECT_EQ(writer->asked(), QStringList{dir.filePath("M42_1s_001.fits")});

    writer->release();
    ASSERT_TRUE(waitFor([&] { return !session.isProcessing(); }));
    const QStringList files = {QStringLiteral("M42_1s_001.fits"), QStringLiteral("M42_1s_002.fits")};
    EXPECT_EQ(writer->asked(), (QStringList{dir.filePath(files[0]), dir.filePath(files[1])}));
    EXPECT_EQ(links.stored, (QStringList{dir.filePath(files[0]), dir.filePath(files[1])}));
    ASSERT_EQ(filesIn(dir.path()), files);
    for (int i = 0; i < 2; ++i) {
        const auto written = FITSImage::initWithPath(dir.filePath(files[i]));
        ASSERT_TRUE(written) << i;
        EXPECT_EQ(written->gray()[0], 1000 * (i + 1)) << i;
    }
    EXPECT_EQ(observer.runsEnded, std::vector<bool>{false});
    EXPECT_EQ(session.remainingCount(), 0);
    EXPECT_EQ(session.imageIndex(), 3);
}

// ---------------------------------------------------------------------------------------------------
// End to end on the simulated camera

namespace {

// fitsverify's verdict and astropy's reading of one file.
struct FileCheck {
    bool verified = false;
    QString verifyOutput;
    QJsonObject header; // keyword -> value
    QJsonArray shape;
    double pixelSum = 0;
};

FileCheck checkFile(const QString &file) {
    FileCheck check;
    QProcess verify;
    verify.start("fitsverify", {"-q", file});
    verify.waitForFinished(30000);
    check.verifyOutput = QString::fromUtf8(verify.readAllStandardOutput() + verify.readAllStandardError());
    check.verified = verify.exitStatus() == QProcess::NormalExit && verify.exitCode() == 0 &&
                     check.verifyOutput.contains("OK");

    const char *script = R"(
import json, sys
from astropy.io import fits
with fits.open(sys.argv[1]) as f:
    h = f[0].header
    d = f[0].data
    cards = {k: h[k] for k in h.keys() if k not in ('COMMENT', 'HISTORY', '')}
    print(json.dumps({'header': cards, 'shape': list(d.shape), 'sum': float(d.astype('float64').sum())}))
)";
    QProcess python;
    python.start("/usr/bin/python3", {"-c", script, file});
    python.waitForFinished(60000);
    const QJsonObject result = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    check.header = result.value("header").toObject();
    check.shape = result.value("shape").toArray();
    check.pixelSum = result.value("sum").toDouble(-1);
    return check;
}

} // namespace

class CaptureEndToEnd : public CapturePanel {
protected:
    void connectSimulator() {
        standardDefaults().setBoolForKey(true, "useSimulator");
        startPanel();
        ASSERT_TRUE(waitFor([&] { return ui.cameraPopup->count() == 2; }));
        choose(1);
        ASSERT_TRUE(waitFor([&] { return panel.cameraConnected; }));
    }
};

TEST_F(CaptureEndToEnd, BatchWithTimeLapseWritesVerifiedFiles) {
    TimeScale fast(0.01);
    QKUserDefaults &defaults = standardDefaults();
    defaults.setObjectForKey("OBSERVER", "fitsHeader1");
    defaults.setObjectForKey("'Ann'", "fitsHeaderValue1");
    defaults.setObjectForKey("SITE", "fitsHeader2");
    defaults.setObjectForKey("Hill's top", "fitsHeaderValue2");
    defaults.setObjectForKey("lower", "fitsHeader3");
    defaults.setObjectForKey("1", "fitsHeaderValue3");
    defaults.setObjectForKey("EMPTY", "fitsHeader4"); // no value: no card
    connectSimulator();
    ui.binningPopup->setCurrentIndex(1);
    panel.binningSelected();
    wheel.filterWheelConnected = true;
    wheel.filterTitle = "Red";
    fields("3", "1", "2");
    // A file of the first name already exists and must survive.
    {
        QFile existing(path("M42_Red_2x2_1s_001.fits"));
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("keep");
    }

    panel.captureAction();
    ASSERT_TRUE(waitFor([&] { return panel.session().remainingCount() == 0; }))
        << messages.join(" | ").toStdString();
    EXPECT_EQ(panel.session().imageIndex(), 4);
    EXPECT_TRUE(messages.contains("Waiting"));
    EXPECT_TRUE(
        messages.contains("Header card lower left out: a keyword has at most 8 characters of A-Z, 0-9, - "
                          "and _"));

    QFile existing(path("M42_Red_2x2_1s_001.fits"));
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), "keep");
    const QStringList written = {"M42_Red_2x2_1s_001-001.fits", "M42_Red_2x2_1s_002.fits",
                                 "M42_Red_2x2_1s_003.fits"};
    QStringList all = QStringList{"M42_Red_2x2_1s_001.fits"} + written;
    all.sort();
    EXPECT_EQ(filesIn(dir.path()), all);

    ASSERT_TRUE(image.current);
    const std::shared_ptr<FITSImage> last = image.current;
    double lastSum = 0;
    for (int64_t i = 0; i < int64_t(last->pixelsWide()) * last->pixelsHigh(); ++i)
        lastSum += last->gray()[i];
    for (const QString &name : written) {
        const FileCheck check = checkFile(path(name));
        const std::string what = name.toStdString();
        EXPECT_TRUE(check.verified) << what << ": " << check.verifyOutput.toStdString();
        EXPECT_EQ(check.header.value("NAXIS").toInt(), 2) << what;
        EXPECT_EQ(check.header.value("NAXIS1").toInt(), last->pixelsWide()) << what;
        EXPECT_EQ(check.header.value("NAXIS2").toInt(), last->pixelsHigh()) << what;
        EXPECT_EQ(check.shape, (QJsonArray{last->pixelsHigh(), last->pixelsWide()})) << what;
        EXPECT_DOUBLE_EQ(check.header.value("EXPTIME").toDouble(), 1.0) << what;
        EXPECT_EQ(check.header.value("XBINNING").toInt(), 2) << what;
        EXPECT_EQ(check.header.value("YBINNING").toInt(), 2) << what;
        EXPECT_EQ(check.header.value("FILTER").toString(), "Red") << what;
        EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$")
                        .match(check.header.value("DATE-OBS").toString())
                        .hasMatch())
            << what;
        EXPECT_EQ(check.header.value("OBSERVER").toString(), "Ann") << what;
        EXPECT_EQ(check.header.value("SITE").toString(), "Hill's top") << what;
        EXPECT_FALSE(check.header.contains("LOWER")) << what;
        EXPECT_FALSE(check.header.contains("EMPTY")) << what;
        EXPECT_GT(check.pixelSum, 0) << what;
    }
    // The last frame on show is the one in the last file, pixel for pixel.
    EXPECT_DOUBLE_EQ(checkFile(path(written.last())).pixelSum, lastSum);
}

TEST_F(CaptureEndToEnd, AbortMidExposureAndMidWait) {
    TimeScale fast(0.01);
    connectSimulator();
    panel.session().setFolder(dir.path());
    panel.session().setSelectFolder(false);

    // Mid-exposure: the camera gives up the frame; nothing is written. The exposure (3000 s, 30 s of
    // real time here) and the wait below (an hour, 36 s) end by the abort: only a hang outlasts them
    // before it comes.
    fields("3", "3000", "0");
    panel.captureAction();
    ASSERT_TRUE(waitFor([&] { return ui.progressIndicator->value() < 3000; }));
    panel.abortAction();
    ASSERT_TRUE(waitFor([&] { return panel.session().remainingCount() == 0; }));
    EXPECT_TRUE(messages.contains("Aborted"));
    EXPECT_EQ(ui.countText->text(), "");
    EXPECT_EQ(filesIn(dir.path()), QStringList{});

    // Mid-wait: the first frame is kept, no second exposure starts.
    fields("3", "1", "3600");
    messages.clear();
    panel.captureAction();
    ASSERT_TRUE(waitFor([&] { return panel.session().isWaiting(); }));
    panel.abortAction();
    ASSERT_TRUE(waitFor([&] { return !panel.session().isWaiting(); }));
    drainMainQueue();
    EXPECT_EQ(panel.session().remainingCount(), 0);
    EXPECT_TRUE(messages.contains("Aborted"));
    EXPECT_LT(messages.lastIndexOf("Capturing image"), messages.lastIndexOf("Waiting"));
    EXPECT_EQ(filesIn(dir.path()), QStringList{"M42_1s_001.fits"});
    EXPECT_EQ(panel.session().imageIndex(), 2);
}

TEST_F(CaptureEndToEnd, EachRoadToAFramePreparesItsPlanesOnceAndTheFrameFindsThemMade) {
    TimeScale fast(0.01);
    // Each preparation is held at a gate the test opens, then made as the session makes it.
    struct Gates {
        std::mutex lock;
        std::shared_ptr<HeldCalls> open = std::make_shared<HeldCalls>();
        std::shared_ptr<HeldCalls> current() {
            std::lock_guard hold(lock);
            return open;
        }
        void next() {
            std::lock_guard hold(lock);
            open = std::make_shared<HeldCalls>();
        }
    };
    const auto gates = std::make_shared<Gates>();
    FITSPlanePool::clear();
    panel.session().setFramePreparer([gates](int64_t samples, int planes, int frames) {
        gates->current()->hold(QStringLiteral("%1 x %2 for %3").arg(samples).arg(planes).arg(frames));
        FITSPlanePool::prepare(samples, planes, frames);
    });
    const auto planesOf = [&](QKBinning binning, bool colour) {
        const QKResolution sensor = panel.device->resolution();
        return QStringLiteral("%1 x %2")
            .arg(qlonglong(sensor.width / binning.horizontal) * qlonglong(sensor.height / binning.vertical))
            .arg(colour ? 4 : 1);
    };
    // The next frame's planes are made first, the frame after's then, once each.
    const auto firstThenSecond = [](const QString &planes) {
        return QStringList{planes + QStringLiteral(" for 1"), planes + QStringLiteral(" for 2")};
    };
    // A run started on the road: its first frame's work waits at the gate, the preparation asked
    // for is the only one, and once it is made the frame is shown.
    const auto firstFrameWaitsForThePlanes = [&](const QString &road, const QString &planes) {
        SCOPED_TRACE(road.toStdString());
        const std::shared_ptr<HeldCalls> gate = gates->current();
        ASSERT_TRUE(waitFor([&] { return !gate->asked().isEmpty(); }));
        if (panel.session().remainingCount() == 0)
            panel.previewAction();
        const std::shared_ptr<FITSImage> before = image.current;
        ASSERT_TRUE(waitFor([&] { return panel.session().framesWaitingForPlanes() == 1; }));
        drainMainQueue();
        EXPECT_EQ(image.current, before);
        EXPECT_EQ(gate->asked(), QStringList{planes + QStringLiteral(" for 1")});
        gate->release();
        ASSERT_TRUE(waitFor([&] { return image.current != before; }));
        ASSERT_TRUE(waitFor([&] { return gate->asked().size() >= 2; }));
        EXPECT_EQ(gate->asked(), firstThenSecond(planes));
        panel.abortAction();
        ASSERT_TRUE(waitFor(
            [&] { return panel.session().remainingCount() == 0 && !panel.session().isProcessing(); }));
        gates->next();
    };

    // Start straight after connecting: the connection's preparation is the run's.
    standardDefaults().setBoolForKey(false, QStringLiteral("debayerImages"));
    fields(QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0"));
    connectSimulator();
    panel.previewAction();
    firstFrameWaitsForThePlanes(QStringLiteral("Start after connecting"), planesOf({1, 1}, false));
    // Debayering switched on after connecting, as the preferences sheet tells the session.
    standardDefaults().setBoolForKey(true, QStringLiteral("debayerImages"));
    panel.session().nextFrameChanged();
    firstFrameWaitsForThePlanes(QStringLiteral("debayering switched on"), planesOf({1, 1}, true));
    // Another binning: a colour frame only where the camera bins in colour.
    ui.binningPopup->setCurrentIndex(1);
    panel.binningSelected();
    firstFrameWaitsForThePlanes(QStringLiteral("binning changed"),
                                planesOf(panel.device->binnings().at(1), panel.device->hasColourBinning()));

    gates->current()->release();
    panel.session().setFramePreparer(FITSPlanePool::prepare);
    standardDefaults().setBoolForKey(false, QStringLiteral("debayerImages"));
}

TEST_F(CaptureEndToEnd, TheFirstFrameIsShownWhileThePlanesOfTheFrameAfterAreMadeAndTheSecondWaitsForThem) {
    TimeScale fast(0.01);
    // The frame after's planes are held back until the test lets them be made.
    const auto after = std::make_shared<HeldCalls>();
    FITSPlanePool::clear();
    panel.session().setFramePreparer([after](int64_t samples, int planes, int frames) {
        if (frames == 2)
            after->hold(QStringLiteral("%1 x %2").arg(samples).arg(planes));
        FITSPlanePool::prepare(samples, planes, frames);
    });
    standardDefaults().setBoolForKey(true, QStringLiteral("debayerImages"));
    panel.session().setFolder(dir.path());
    panel.session().setSelectFolder(false);
    connectSimulator();
    fields(QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("0"));
    const QKResolution sensor = panel.device->resolution();
    const int64_t samples = int64_t(sensor.width) * sensor.height;
    // The sum of each frame's samples as it was shown; the frames themselves are let go, so the
    // planes they hold count as the session's alone at the end.
    std::vector<double> shownSums;
    panel.shown = [&](const std::shared_ptr<FITSImage> &frame) {
        double sum = 0;
        for (int64_t i = 0; i < samples; ++i)
            sum += frame->gray()[i];
        shownSums.push_back(sum);
    };
    ASSERT_TRUE(waitFor([&] { return !after->asked().isEmpty(); }));

    // Start while the frame after's planes are being made: the first frame is shown, debayered.
    panel.captureAction();
    ASSERT_TRUE(waitFor([&] { return image.current != nullptr; }));
    EXPECT_EQ(after->asked(), QStringList{QStringLiteral("%1 x 4").arg(samples)});
    EXPECT_TRUE(image.current->red() && image.current->green() && image.current->blue());
    // The second frame needs the planes being made: its display waits for them.
    ASSERT_TRUE(waitFor([&] { return panel.session().framesWaitingForPlanes() == 1; }));
    const FITSImage *first = image.current.get();
    drainMainQueue();
    EXPECT_EQ(image.current.get(), first);

    // Let go, the rest of the batch follows: every frame shown and written, each file holding the
    // frame shown for it, in the order they came.
    after->release();
    ASSERT_TRUE(waitFor([&] {
        return panel.session().remainingCount() == 0 && !panel.session().isProcessing();
    })) << messages.join(" | ").toStdString();
    panel.shown = nullptr;
    const QStringList files = filesIn(dir.path());
    ASSERT_EQ(files.size(), 3) << messages.join(" | ").toStdString();
    ASSERT_EQ(shownSums.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(checkFile(path(files[i])).pixelSum, shownSums[size_t(i)]) << files[i].toStdString();
    // The frames differ (the simulator's noise), so a file of another frame would not pass.
    EXPECT_NE(shownSums[0], shownSums[1]);
    EXPECT_NE(shownSums[1], shownSums[2]);
    // Never more than two frames' planes, kept and out in frames together, once the frames let go
    // (on the background queue) have handed theirs back.
    drainMainQueue();
    ASSERT_TRUE(waitBackgroundIdle(30000));
    drainMainQueue();
    EXPECT_LE(FITSPlanePool::keptCount() + FITSPlanePool::issuedCount(samples), 8);

    panel.session().setFramePreparer(FITSPlanePool::prepare);
    standardDefaults().setBoolForKey(false, QStringLiteral("debayerImages"));
}

// ---------------------------------------------------------------------------------------------------
// End to end on INDI devices: indiserver with its CCD, filter wheel and focuser simulators

namespace {
// The connection manager and the server outlive the panels, whose drivers unregister from the
// manager when they go: as the first base of the fixture it is made first and destroyed last.
struct INDIPeerHolder {
    INDIServerPeer peer{{"indi_simulator_ccd", "indi_simulator_wheel", "indi_simulator_focus"}};
    std::unique_ptr<INDIController> indi;
};

const QString indiCamera = QStringLiteral("CCD Simulator [local]");

// The wheel simulator keeps the names it is given in its settings under the servers' home folder,
// and loads them at the next connection of any later server of this process: a test that renames
// a slot leaves none before it and none after it.
struct WheelSettingsRemoved {
    WheelSettingsRemoved() { remove(); }
    ~WheelSettingsRemoved() { remove(); }
    static void remove() { QFile::remove(serverHomeFolder() + "/.indi/Filter Simulator_config.xml"); }
};
} // namespace

class INDIEndToEnd : public INDIPeerHolder, public CapturePanelWith<QKCameraController> {
protected:
    void SetUp() override {
        const QString why = peer.unavailable();
        if (!why.isEmpty())
            GTEST_SKIP() << qPrintable(why);
        usePrivateTemporaryFolder();
        CapturePanelWith::SetUp();
        standardDefaults().initialize(); // "localhost" is this computer: the devices are local
        ASSERT_TRUE(peer.start());
        indi = std::make_unique<INDIController>(true, [](QKServiceBrowser::Events) { return nullptr; });
        panel.indiController = indi.get();
        wheel.indiController = indi.get();
        focuser.indiController = indi.get();
        wheel.statusController = &status;
        focuser.statusController = &status;
    }

    // Connects the server once the panels' drivers listen.
    void connectServer() {
        ASSERT_TRUE(indi->addTypedServer(QStringLiteral("localhost"), QString::number(peer.port())));
    }

    // Chooses the pop-up entry titled `title` once it is listed, and waits for the connection.
    static void chooseListed(QComboBox *popup, const QString &title, const std::function<void(int)> &select,
                             const std::function<bool()> &connected) {
        ASSERT_TRUE(waitFor([&] { return popup->findText(title) > 0; }))
            << itemTexts(popup).join(", ").toStdString();
        const int entry = popup->findText(title);
        popup->setCurrentIndex(entry);
        select(entry);
        ASSERT_TRUE(waitFor(connected)) << title.toStdString();
    }

    // Chooses the INDI simulator's camera once it is listed, and waits for its connection.
    void chooseINDICamera() {
        chooseListed(
            ui.cameraPopup, indiCamera, [&](int entry) { choose(entry); },
            [&] { return panel.cameraConnected; });
    }
    // The same, with the frames saved in the test's folder without asking for one.
    void chooseINDICameraSavingInTheTestFolder() {
        ASSERT_NO_FATAL_FAILURE(chooseINDICamera());
        panel.session().setFolder(dir.path());
        panel.session().setSelectFolder(false);
    }

    // The INDI simulator's camera alone (our own simulator off) takes a batch of `count` frames of
    // `seconds` each into the test's folder; returns once its first exposure runs.
    void startExposingOnTheINDICamera(const QString &count, const QString &seconds) {
        standardDefaults().setBoolForKey(false, "useSimulator");
        startPanel();
        connectServer();
        ASSERT_NO_FATAL_FAILURE(chooseINDICameraSavingInTheTestFolder());
        fields(count, seconds, "0");
        panel.captureAction();
        ASSERT_TRUE(waitFor([&] { return panel.session().isExposing(); }))
            << messages.join(" | ").toStdString();
    }

    // Chooses the INDI wheel simulator once it is listed, and waits for its filters, at rest.
    void chooseINDIWheel() {
        chooseListed(
            wheel.filterWheelPopup(), "Filter Simulator [local]", [&](int) { wheel.filterWheelSelected(); },
            [&] { return wheel.filterWheelConnected; });
        ASSERT_TRUE(waitFor([&] { return wheel.filterPopup()->count() >= 4 && !wheel.isMoving; }));
    }

    // The camera, filter wheel and sequencer panels joined as the main window joins them, on the
    // INDI simulators' camera and wheel alone (our own simulator off), frames saved in the test's
    // folder; the sequencer's status line is `sequencerStatus` when given.
    void startSequencePanelsOnTheINDISimulators(QKStatusController *sequencerStatus = nullptr) {
        standardDefaults().setBoolForKey(false, "useSimulator");
        joinSequencePanels(panel, wheel, sequencer, batch);
        if (sequencerStatus)
            sequencer.statusController = sequencerStatus;
        wheel.initialize();
        sequencer.initialize();
        sequencer.panel()->show();
        startPanel();
        connectServer();
        ASSERT_NO_FATAL_FAILURE(chooseINDIWheel());
        ASSERT_NO_FATAL_FAILURE(chooseINDICameraSavingInTheTestFolder());
    }

    // Another client of the server turns the wheel simulator to `slot`, as `indi_setprop` asks.
    void anotherClientSetsTheSlot(int slot) {
        QProcess other;
        other.start("indi_setprop",
                    {"-h", "127.0.0.1", "-p", QString::number(peer.port()), "-t", "10", "-n",
                     QStringLiteral("Filter Simulator.FILTER_SLOT.FILTER_SLOT_VALUE=%1").arg(slot)});
        ASSERT_TRUE(other.waitForFinished(sanitizerBound(60000)));
        EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    }
    // Whether the wheel panel comes to name Filter #`slot`, at rest.
    bool wheelAtRest(int slot) {
        return waitFor(
            [&] { return wheel.filterTitle == QStringLiteral("Filter #%1").arg(slot) && !wheel.isMoving; },
            60000);
    }
    // The FILTER card of each file saved under `name`, in name order ("<none>" for a file without).
    QStringList filterCardsSavedAs(const QString &name) {
        QStringList cards;
        for (const QString &file : filesIn(dir.path()).filter(QRegularExpression("^" + name + "_")))
            cards << filterCardOf(FITSImage::initWithPath(path(file))).value_or("<none>");
        return cards;
    }

    // Takes a batch of three 1 s frames named `name` and checks each file with fitsverify.
    void captureBatch(const QString &name) {
        fields("3", "1", "0", name);
        panel.captureAction();
        ASSERT_TRUE(waitFor(
            [&] { return panel.session().remainingCount() == 0 && !panel.session().isProcessing(); }, 60000))
            << messages.join(" | ").toStdString();
        QStringList written;
        for (const QString &file : filesIn(dir.path()))
            if (file.startsWith(name + "_"))
                written << file;
        ASSERT_EQ(written.size(), 3) << filesIn(dir.path()).join(", ").toStdString() << " | "
                                     << messages.join(" | ").toStdString();
        for (const QString &file : written) {
            const FileCheck check = checkFile(path(file));
            EXPECT_TRUE(check.verified) << file.toStdString() << ": " << check.verifyOutput.toStdString();
            EXPECT_GT(check.pixelSum, 0) << file.toStdString();
        }
    }

    TimeScale scale{0.05};
};

TEST_F(INDIEndToEnd, CameraPanelCapturesFromTheINDISimulatorInBothUploadModes) {
    standardDefaults().setBoolForKey(true, "useSimulator");
    startPanel();
    connectServer();
    // Our own simulator and the INDI one share a name but are two devices with their own entries.
    ASSERT_NO_FATAL_FAILURE(chooseINDICamera());
    EXPECT_EQ(ui.cameraPopup->findText("CCD Simulator"), 1);
    EXPECT_EQ(ui.cameraPopup->count(), 3) << itemTexts(ui.cameraPopup).join(", ").toStdString();
    panel.session().setFolder(dir.path());
    panel.session().setSelectFolder(false);

    standardDefaults().setBoolForKey(false, "useINDILocalUploadMode");
    captureBatch("Client");

    standardDefaults().setBoolForKey(true, "useINDILocalUploadMode");
    captureBatch("Local");
    // Every file the server wrote for us was taken and deleted.
    const auto camera = std::dynamic_pointer_cast<INDICamera>(panel.device);
    ASSERT_TRUE(camera);
    for (const QString &left : QDir(INDICamera::uploadFolder()).entryList(QDir::Files))
        EXPECT_FALSE(left.startsWith(camera->uploadPrefix())) << left.toStdString();
    // Compression was turned off with a switch this server defines: it refused nothing.
    EXPECT_FALSE(messages.join(" | ").contains("is not a member")) << messages.join(" | ").toStdString();
}

// A server run by a service account cannot write into our private upload folder: local upload
// gives way to frames over the connection, said once, and the batch is taken whole.
TEST_F(INDIEndToEnd, LocalUploadFromAServerOfAnotherUserComesOverTheConnection) {
    peer.stop();
    peer.runAs(65534);
    ASSERT_TRUE(peer.start());
    standardDefaults().setBoolForKey(false, "useSimulator");
    standardDefaults().setBoolForKey(true, "useINDILocalUploadMode");
    startPanel();
    connectServer();
    ASSERT_NO_FATAL_FAILURE(chooseINDICameraSavingInTheTestFolder());
    captureBatch("Service");
    EXPECT_EQ(messages.filter("runs as another user").size(), 1) << messages.join(" | ").toStdString();
}

TEST_F(INDIEndToEnd, AServerGoneDuringAnExposureIsSaidInThePanel) {
    ASSERT_NO_FATAL_FAILURE(startExposingOnTheINDICamera("1", "60"));
    peer.stop();
    const QString lost = indiCamera + " went away during the exposure; the frame is lost";
    ASSERT_TRUE(waitFor([&] { return messages.contains(lost); })) << messages.join(" | ").toStdString();
    EXPECT_EQ(messages.last(), lost);
    EXPECT_EQ(panel.session().remainingCount(), 0);
    EXPECT_FALSE(panel.session().isExposing());
}

// The CCD simulator writes a FILTER card of its own into each frame (the filter of the wheel it
// watches); the saved frame names the wheel panel's filter in one FILTER card, the first a reader
// finds.
TEST_F(INDIEndToEnd, TheSavedFrameHasOneFilterCardTheWheelPanels) {
    standardDefaults().setBoolForKey(false, "useSimulator");
    wheel.initialize();
    startPanel();
    connectServer();
    ASSERT_NO_FATAL_FAILURE(chooseINDIWheel());
    ASSERT_TRUE(waitFor([&] { return !wheel.filterTitle.isEmpty(); }));
    ASSERT_NO_FATAL_FAILURE(chooseINDICameraSavingInTheTestFolder());
    fields("1", "1", "0", "Filtered");
    panel.captureAction();
    ASSERT_TRUE(waitFor(
        [&] { return panel.session().remainingCount() == 0 && !panel.session().isProcessing(); }, 60000))
        << messages.join(" | ").toStdString();
    const QStringList written = filesIn(dir.path()).filter(QRegularExpression("^Filtered_"));
    ASSERT_EQ(written.size(), 1) << filesIn(dir.path()).join(", ").toStdString();
    const std::shared_ptr<FITSImage> saved = FITSImage::initWithPath(path(written.first()));
    ASSERT_TRUE(saved);
    const QStringList filters = saved->header().filter(QRegularExpression("^FILTER  ="));
    ASSERT_EQ(filters.size(), 1) << filters.join(" | ").toStdString();
    EXPECT_TRUE(filters.first().startsWith("FILTER  = '" + wheel.filterTitle))
        << filters.first().toStdString() << " | " << wheel.filterTitle.toStdString();
    EXPECT_TRUE(checkFile(path(written.first())).verified);
}

// Another client of the server turns the wheel under our runs, between the frames of a camera-panel
// batch and during a sequence row's exposure: every file saved carries the slot the server reported
// at rest over its whole exposure, and the batch, or the sequence, ends saying why.
TEST_F(INDIEndToEnd, AWheelTurnedByAnotherClientLeavesNoFrameUnderTheWrongFilter) {
    ASSERT_NO_FATAL_FAILURE(startSequencePanelsOnTheINDISimulators(&status));
    const auto otherClientSets = [&](int slot) { anotherClientSetsTheSlot(slot); };
    const auto atRest = [&](int slot) { return wheelAtRest(slot); };
    const auto savedAs = [&](const QString &name) { return filterCardsSavedAs(name); };

    // Frame 1 at slot 4 is held on its way to disk while the other client turns the wheel to slot 6:
    // frame 2 would be exposed there.
    wheel.filterPopup()->setCurrentIndex(3);
    wheel.filterSelected();
    ASSERT_TRUE(atRest(4)) << messages.join(" | ").toStdString();
    HeldCalls writes;
    panel.session().setFrameWriter([&](FITSImage &frame, const QString &file) {
        if (writes.asked().isEmpty())
            writes.hold(file);
        return writeFrameFile(frame, file);
    });
    fields("3", "1", "0", "Between");
    panel.captureAction();
    ASSERT_TRUE(waitFor([&] { return writes.asked().size() == 1; }, 60000))
        << messages.join(" | ").toStdString();
    ASSERT_NO_FATAL_FAILURE(otherClientSets(6));
    ASSERT_TRUE(atRest(6)) << messages.join(" | ").toStdString();
    writes.release();
    ASSERT_TRUE(waitFor(
        [&] { return panel.session().remainingCount() == 0 && !panel.session().isProcessing(); }, 60000));
    const QString between = "No frame can be taken under Filter #4: the filter wheel now stands at Filter #6";
    EXPECT_EQ(panel.session().failure(), between);
    EXPECT_TRUE(messages.contains(between)) << messages.join(" | ").toStdString();
    EXPECT_EQ(savedAs("Between"), QStringList{"FILTER  = 'Filter #4'"});
    panel.session().setFrameWriter(writeFrameFile);

    // A sequence row of two 10 s frames under Filter #2; the other client turns the wheel to slot 5
    // during the first exposure, which the frame is still exposing when the wheel is at rest there
    // (the other client's start and the server's move take a few seconds on two loaded processors).
    sequencer.useCheckboxes[0]->setChecked(true);
    sequencer.durationCombos[0]->setEditText("10");
    sequencer.countCombos[0]->setEditText("2");
    sequencer.timeLapseCombos[0]->setEditText("0");
    sequencer.nameTexts[0]->setText("Row");
    sequencer.filterPopups[0]->setCurrentIndex(sequencer.filterPopups[0]->findText("Filter #2"));
    ASSERT_GE(sequencer.filterPopups[0]->currentIndex(), 0);
    sequencer.filterChanged(sequencer.filterPopups[0]);
    messages.clear();
    sequencer.execute();
    ASSERT_TRUE(
        waitFor([&] { return panel.session().isExposing() && wheel.filterTitle == "Filter #2"; }, 60000))
        << messages.join(" | ").toStdString();
    ASSERT_NO_FATAL_FAILURE(otherClientSets(5));
    ASSERT_TRUE(atRest(5)) << messages.join(" | ").toStdString();
    ASSERT_TRUE(panel.session().isExposing() && panel.session().imageIndex() == 1)
        << "the wheel came to rest after frame 1: " << messages.join(" | ").toStdString();
    ASSERT_TRUE(waitFor(
        [&] { return !sequencer.running && sequencer.executeButton()->text() == QStringLiteral("Execute"); },
        60000))
        << messages.join(" | ").toStdString();
    drainMainQueue();
    EXPECT_TRUE(messages.contains("Sequence 1 failed: frame 1 was exposed while the filter wheel moved from "
                                  "Filter #2 to Filter #5; the frame is lost"))
        << messages.join(" | ").toStdString();
    EXPECT_EQ(savedAs("Row"), QStringList());
}

// Another client of the server turns the wheel after the runner brought it to the first row's filter:
// while the run's folder question is open, and just after the runner's own move arrived, before its
// next look at the wheel. The row's frames are taken only under the row's filter, checked as its
// first exposure would start, and the run's last line says why it stopped.
TEST_F(INDIEndToEnd, ARowsFramesAreTakenOnlyUnderItsOwnFilterWhateverCameBetween) {
    ASSERT_NO_FATAL_FAILURE(startSequencePanelsOnTheINDISimulators(&status));
    std::function<void(std::optional<QString>)> answerLater;
    panel.folderQuestion = [&](const QString &, std::function<void(std::optional<QString>)> done) {
        answerLater = std::move(done);
    };
    const auto setRow = [&](int index, const QString &name, const QString &filter, const QString &count) {
        const size_t i = size_t(index);
        sequencer.useCheckboxes[i]->setChecked(true);
        sequencer.durationCombos[i]->setEditText("1");
        sequencer.countCombos[i]->setEditText(count);
        sequencer.timeLapseCombos[i]->setEditText("0");
        sequencer.nameTexts[i]->setText(name);
        sequencer.filterPopups[i]->setCurrentIndex(sequencer.filterPopups[i]->findText(filter));
        ASSERT_GE(sequencer.filterPopups[i]->currentIndex(), 0) << filter.toStdString();
        sequencer.filterChanged(sequencer.filterPopups[i]);
    };
    const auto runEnded = [&] {
        return waitFor(
            [&] {
                return !sequencer.running && sequencer.executeButton()->text() == QStringLiteral("Execute");
            },
            60000);
    };
    ASSERT_NO_FATAL_FAILURE(setRow(0, "RA", "Filter #2", "2"));
    ASSERT_NO_FATAL_FAILURE(setRow(1, "RB", "Filter #4", "1"));

    // The folder question stays open while the other client turns the wheel from Filter #2 to slot 6.
    wheel.filterPopup()->setCurrentIndex(4);
    wheel.filterSelected();
    ASSERT_TRUE(wheelAtRest(5)) << messages.join(" | ").toStdString();
    messages.clear();
    sequencer.execute();
    ASSERT_TRUE(waitFor([&] { return bool(answerLater); }, 60000)) << messages.join(" | ").toStdString();
    ASSERT_EQ(wheel.filterTitle, QStringLiteral("Filter #2"));
    ASSERT_NO_FATAL_FAILURE(anotherClientSetsTheSlot(6));
    ASSERT_TRUE(wheelAtRest(6)) << messages.join(" | ").toStdString();
    std::exchange(answerLater, nullptr)(dir.path());
    ASSERT_TRUE(runEnded()) << messages.join(" | ").toStdString();
    drainMainQueue();
    EXPECT_TRUE(
        messages.contains(QStringLiteral("Sequence 1 failed: no frame can be taken under Filter #2: the "
                                         "filter wheel now stands at Filter #6")))
        << messages.join(" | ").toStdString();
    EXPECT_EQ(messages.filter("Ready"), QStringList()) << messages.join(" | ").toStdString();
    EXPECT_EQ(filterCardsSavedAs("RA"), QStringList());
    EXPECT_EQ(filterCardsSavedAs("RB"), QStringList());

    // The other client turns the wheel to slot 5 as soon as the panel says the runner's move reached
    // Filter #2 (started from inside that step): the run ends in words, whether the runner's next look
    // at the wheel or the batch's first exposure meets the turn. The runner looks once a second.
    TimeScale realTime(1.0);
    QProcess other;
    status.setStatusSink([&](const QString &text) {
        messages << text;
        if (text == QStringLiteral("Filter changed to Filter #2") && other.state() == QProcess::NotRunning)
            other.start("indi_setprop",
                        {"-h", "127.0.0.1", "-p", QString::number(peer.port()), "-t", "10", "-n",
                         QStringLiteral("Filter Simulator.FILTER_SLOT.FILTER_SLOT_VALUE=5")});
    });
    panel.folderQuestion = [&](const QString &, std::function<void(std::optional<QString>)> done) {
        done(dir.path());
    };
    messages.clear();
    sequencer.execute();
    ASSERT_TRUE(runEnded()) << messages.join(" | ").toStdString();
    drainMainQueue();
    ASSERT_TRUE(other.state() == QProcess::NotRunning || other.waitForFinished(sanitizerBound(60000)));
    status.setStatusSink([this](const QString &text) { messages << text; });
    EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    const QStringList ends = messages.filter(QRegularExpression("^(Sequence 1|Ready)"));
    ASSERT_FALSE(ends.isEmpty()) << messages.join(" | ").toStdString();
    EXPECT_TRUE(
        QRegularExpression("^Sequence 1 failed: (no frame can be taken under Filter #2: the filter wheel "
                           "(now stands at Filter #5|is moving)|frame 1 was exposed while the filter "
                           "wheel moved from Filter #2 to Filter #5; the frame is lost)$")
            .match(ends.last())
            .hasMatch())
        << messages.join(" | ").toStdString();
    EXPECT_EQ(filterCardsSavedAs("RA"), QStringList());
    EXPECT_EQ(filterCardsSavedAs("RB"), QStringList());
}

// A sequence on the server's camera and wheel with our own INDI device published over the panels:
// a client's CAPTURE sent as the runner begins to wait for the wheel (turning from Filter #1 to
// Filter #4), and again as it begins to wait out row 2's time-lapse interval, is refused to that
// client with an Alert. The sequence goes on as if neither had come and ends "Ready", each row's
// frame under its row's filter. Before, the first ended the run in the wheel's words ("the filter
// wheel is moving"), and the second was answered Busy and started a batch that the row's replaced.
TEST_F(INDIEndToEnd, AClientsCaptureBetweenASequencesBatchesIsRefusedAndTheRowsRunUnderTheirFilters) {
    ASSERT_NO_FATAL_FAILURE(startSequencePanelsOnTheINDISimulators(&status));
    wheel.filterPopup()->setCurrentIndex(0);
    wheel.filterSelected();
    ASSERT_TRUE(wheelAtRest(1)) << messages.join(" | ").toStdString();
    QBServer server;
    ASSERT_TRUE(server.serve(false));
    server.cameraController = &panel;
    server.filterWheelController = &wheel;
    server.statusController = &status;
    panel.server = &server;
    wheel.server = &server;
    const auto unlinked = qScopeGuard([&] {
        panel.server = nullptr;
        wheel.server = nullptr;
    });
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.send("<getProperties version='1.7' device='Quillbarrow' name='COUNT'/>\n"));
    ASSERT_TRUE(waitFor([&] { return client.has("</defNumberVector>"); }));

    const auto setRow = [&](int index, const QString &name, const QString &filter, const QString &timeLapse) {
        const size_t i = size_t(index);
        sequencer.useCheckboxes[i]->setChecked(true);
        sequencer.durationCombos[i]->setEditText("1");
        sequencer.countCombos[i]->setEditText("1");
        sequencer.timeLapseCombos[i]->setEditText(timeLapse);
        sequencer.nameTexts[i]->setText(name);
        sequencer.filterPopups[i]->setCurrentIndex(sequencer.filterPopups[i]->findText(filter));
        ASSERT_GE(sequencer.filterPopups[i]->currentIndex(), 0) << filter.toStdString();
        sequencer.filterChanged(sequencer.filterPopups[i]);
    };
    ASSERT_NO_FATAL_FAILURE(setRow(0, "RA", "Filter #4", "0"));
    // 200 s at this time scale is 10 s of waiting: only a hang keeps the request out of it.
    ASSERT_NO_FATAL_FAILURE(setRow(1, "RB", "Filter #2", "200"));

    // The client's CAPTURE goes out from the status line the moment the runner says it waits; each
    // refusal notes whether a batch was under way as it was said.
    const QByteArray capture = "<newSwitchVector device='Quillbarrow' name='CAPTURE'>"
                               "<oneSwitch name='CAPTURE'>On</oneSwitch></newSwitchVector>\n";
    QStringList sentIn;
    QList<bool> refusedWithNoBatch;
    status.setStatusSink([&](const QString &text) {
        messages << text;
        if (text == "[1:1] Waiting for filter wheel..." || text == "[1:2] Waiting to start batch...") {
            sentIn << text;
            EXPECT_TRUE(client.send(capture));
        }
        if (text == "Capture already running")
            refusedWithNoBatch << (panel.session().remainingCount() == 0);
    });
    messages.clear();
    sequencer.execute();
    // The run's last line is said in the step that ends it, after its last frame was written.
    const QRegularExpression lastLine("^(Sequence 1|Ready)");
    ASSERT_TRUE(waitFor([&] { return !messages.filter(lastLine).isEmpty(); }, 120000))
        << messages.join(" | ").toStdString();
    status.setStatusSink([this](const QString &text) { messages << text; });
    EXPECT_EQ(messages.filter(lastLine), QStringList{"Ready"}) << messages.join(" | ").toStdString();
    EXPECT_EQ(sentIn.size(), 2) << messages.join(" | ").toStdString();
    const QByteArray refusal = "message='Capture already running'";
    ASSERT_TRUE(waitFor([&] {
        client.has("");
        return client.received().count(refusal) == 2;
    })) << client.received().right(3000).toStdString();
    for (qsizetype at = client.received().indexOf(refusal); at >= 0;
         at = client.received().indexOf(refusal, at + 1)) {
        const QByteArray answer =
            client.received().mid(client.received().lastIndexOf("<setSwitchVector", at));
        EXPECT_TRUE(answer.left(answer.indexOf('>')).contains("state='Alert'"))
            << answer.left(300).toStdString();
    }
    // The time-lapse wait outlasts the request: its refusal came with no batch under way.
    ASSERT_EQ(refusedWithNoBatch.size(), 2);
    EXPECT_TRUE(refusedWithNoBatch.last());
    EXPECT_EQ(filterCardsSavedAs("RA"), QStringList{"FILTER  = 'Filter #4'"});
    EXPECT_EQ(filterCardsSavedAs("RB"), QStringList{"FILTER  = 'Filter #2'"});
}

// An abort that meets a batch's time-lapse wait (3 frames of 1 s, 4 s apart) between its first and
// second frame, as the wait's first, second or last second begins on the panel's bar: from the
// camera panel, from a client of our own INDI device, and for a sequence row from the sequencer's
// Abort. The batch ends aborted with its one frame saved, and leaves nothing of itself: no count,
// an empty bar, the light off, Capture offered and Abort not, and the session free for the next
// Capture, taken at once by the road that aborted. An abort in the wait's last second came after
// the wait's last look at it: the batch stayed counted, the panel said "Aborting…" with every
// control off, and each later Capture was refused.
TEST_F(INDIEndToEnd, AnAbortAnywhereInATimeLapseWaitEndsTheBatchAndFreesTheSession) {
    // Our own INDI device is published over the panels before the camera is chosen, as it is in the
    // program, so it knows the camera is connected.
    QBServer ours;
    ASSERT_TRUE(ours.serve(false));
    ours.cameraController = &panel;
    ours.statusController = &status;
    panel.server = &ours;
    const auto unlinked = qScopeGuard([&] { panel.server = nullptr; });
    ASSERT_NO_FATAL_FAILURE(startSequencePanelsOnTheINDISimulators(&status));
    LoopbackClient client(ours.port());
    ASSERT_TRUE(client.send("<getProperties version='1.7' device='Quillbarrow'/>\n"));
    ASSERT_TRUE(waitFor([&] { return client.has("name='CAPTURE'"); }));
    // The simulator exposes in real time; our wait runs on device time, which runs at its pace
    // here: a client's abort sent as a second of the wait begins reaches us within that second.
    TimeScale realTime(1.0);

    enum class Road { Panel, Sequencer, Client };
    const struct {
        const char *what;
        bool row; // the batch is a sequence row's, else the camera panel's
        Road road;
        int second; // the second of the wait the abort is given in
    } cases[] = {
        {"the panel's Abort in the first second", false, Road::Panel, 1},
        {"the panel's Abort in the middle second", false, Road::Panel, 2},
        {"the panel's Abort in the last second", false, Road::Panel, 4},
        {"a client's ABORT in the first second", false, Road::Client, 1},
        {"a client's ABORT in the middle second", false, Road::Client, 2},
        {"a client's ABORT in the last second", false, Road::Client, 4},
        {"a row's, the sequencer's Abort in the last second", true, Road::Sequencer, 4},
        {"a row's, a client's ABORT in the last second", true, Road::Client, 4},
    };
    const auto clientSays = [&](const char *name) {
        EXPECT_TRUE(
            client.send(QByteArray("<newSwitchVector device='Quillbarrow' name='CAPTURE'><oneSwitch name='") +
                        name + "'>On</oneSwitch></newSwitchVector>\n"));
    };
    const auto row = [&](const QString &name) {
        sequencer.useCheckboxes[0]->setChecked(true);
        sequencer.durationCombos[0]->setEditText("1");
        sequencer.countCombos[0]->setEditText("3");
        sequencer.timeLapseCombos[0]->setEditText("4");
        sequencer.nameTexts[0]->setText(name);
        sequencer.filterPopups[0]->setCurrentIndex(0); // no filter of its own
        sequencer.filterChanged(sequencer.filterPopups[0]);
    };
    const auto savedAs = [&](const QString &name) {
        return filesIn(dir.path()).filter(QRegularExpression("^" + name + "_"));
    };
    QProgressBar *bar = ui.progressIndicator;
    const auto panelState = [&] {
        return QStringLiteral("remaining %1, count '%2', bar %3/%4, light %5, capture %6, abort %7, "
                              "sequence running %8 | %9")
            .arg(panel.session().remainingCount())
            .arg(ui.countText->text())
            .arg(bar->value())
            .arg(bar->maximum())
            .arg(panel.statusImageName())
            .arg(ui.captureMenu->isEnabled())
            .arg(ui.abortButton->isEnabled())
            .arg(sequencer.running.load())
            .arg(messages.join(" | "))
            .toStdString();
    };

    // The abort is given in the main thread's next step after the one that showed the wait's second
    // on the bar, before anything the wait hands on later; where it landed is noted as the panel
    // says it is aborting.
    struct Landing {
        QString count;
        int value, maximum;
    };
    std::optional<Landing> landed;
    bool armed = false;
    int second = 0;
    std::function<void()> abortNow;
    status.setStatusSink([&](const QString &text) {
        messages << text;
        if (text == QStringLiteral("Aborting\u2026") && !landed)
            landed = Landing{ui.countText->text(), bar->value(), bar->maximum()};
    });
    const auto sinkBack =
        qScopeGuard([&] { status.setStatusSink([this](const QString &text) { messages << text; }); });
    QObject hook;
    QObject::connect(bar, &QProgressBar::valueChanged, &hook, [&] {
        QMetaObject::invokeMethod(
            &hook,
            [&] {
                if (armed && ui.countText->text() == QStringLiteral("[2]/3") && bar->maximum() == 4 &&
                    bar->value() >= second) {
                    armed = false;
                    abortNow();
                }
            },
            Qt::QueuedConnection);
    });

    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QStringLiteral("A%1").arg(++n), next = QStringLiteral("F%1").arg(n);
        messages.clear();
        landed.reset();
        second = c.second;
        abortNow = [&, road = c.road] {
            if (road == Road::Panel)
                panel.abortAction();
            else if (road == Road::Sequencer)
                sequencer.execute(); // the Execute button reads Abort during a run
            else
                clientSays("ABORT");
        };
        armed = true;
        if (c.row) {
            row(name);
            sequencer.execute();
        } else {
            fields("3", "1", "4", name);
            panel.captureAction();
        }
        ASSERT_TRUE(waitFor([&] { return landed.has_value(); })) << panelState();
        EXPECT_EQ(landed->count, QStringLiteral("[2]/3"));
        EXPECT_EQ(landed->maximum, 4);
        EXPECT_GE(landed->value, c.second);

        // Settled in one step of the main thread; a row's run says its last line in that step too.
        ASSERT_TRUE(waitFor([&] {
            return panel.session().remainingCount() == 0 && !panel.session().isProcessing() &&
                   ui.countText->text().isEmpty() && bar->value() == 0 &&
                   panel.statusImageName() == QStringLiteral("NSStatusNone") && ui.captureMenu->isEnabled() &&
                   !ui.abortButton->isEnabled() && !sequencer.running;
        })) << panelState();
        EXPECT_EQ(messages.count(QStringLiteral("Aborted")), 1) << panelState();
        if (c.row)
            EXPECT_EQ(messages.filter(QRegularExpression("^(Sequence 1|Ready)")),
                      QStringList{QStringLiteral("Sequence 1 failed: aborted")})
                << panelState();
        EXPECT_EQ(savedAs(name).size(), 1) << filesIn(dir.path()).join(", ").toStdString();

        // The next Capture starts a batch at once.
        fields("1", "1", "0", next);
        if (c.road == Road::Client) {
            // All our device said before is in once its answer to a question asked now is.
            const QByteArray timeLapse = "<defNumberVector device='Quillbarrow' name='TIMELAPSE'";
            const qsizetype defined = client.received().count(timeLapse);
            ASSERT_TRUE(
                client.send("<getProperties version='1.7' device='Quillbarrow' name='TIMELAPSE'/>\n"));
            ASSERT_TRUE(waitFor([&] {
                client.has("");
                return client.received().count(timeLapse) > defined;
            }));
            const qsizetype mark = client.received().size();
            clientSays("CAPTURE");
            const QByteArray update = "<setSwitchVector device='Quillbarrow' name='CAPTURE'";
            ASSERT_TRUE(waitFor([&] {
                client.has("");
                return client.received().indexOf(update, mark) >= 0;
            }));
            const QByteArray answer = client.received().mid(client.received().indexOf(update, mark));
            EXPECT_TRUE(answer.left(answer.indexOf('>')).contains("state='Busy'"))
                << answer.left(300).toStdString();
        } else {
            panel.captureAction();
            EXPECT_TRUE(panel.session().isExposing()) << panelState();
        }
        ASSERT_TRUE(waitFor([&] {
            return panel.session().remainingCount() == 0 && !panel.session().isProcessing() &&
                   savedAs(next).size() == 1;
        })) << panelState();
    }
}

// The CCD simulator offers a filter wheel too, so the camera and the wheel panel can hold one device
// of the server. A panel that let it go disconnected it at the server under the other: the camera's
// batch then waited for frames that never came, and the wheel's move for a slot that never came.
TEST_F(INDIEndToEnd, ADeviceBothPanelsHoldStaysConnectedUntilNeitherHoldsIt) {
    standardDefaults().setBoolForKey(true, "useSimulator");
    wheel.initialize();
    startPanel();
    connectServer();
    panel.session().setFolder(dir.path());
    panel.session().setSelectFolder(false);
    const auto wheelOn = [&](const QString &title) {
        chooseListed(
            wheel.filterWheelPopup(), title, [&](int) { wheel.filterWheelSelected(); },
            [&] { return wheel.filterWheelConnected; });
        ASSERT_TRUE(waitFor([&] { return wheel.filterPopup()->count() >= 2 && !wheel.isMoving; }))
            << messages.join(" | ").toStdString();
    };

    // The wheel lets go of the camera's device: the camera goes on.
    ASSERT_NO_FATAL_FAILURE(chooseINDICamera());
    ASSERT_NO_FATAL_FAILURE(wheelOn(indiCamera));
    ASSERT_NO_FATAL_FAILURE(wheelOn(QStringLiteral("Filter Simulator [local]")));
    ASSERT_NO_FATAL_FAILURE(captureBatch("Held"));
    EXPECT_TRUE(panel.cameraConnected);

    // The camera lets go of the wheel's device: the wheel goes on turning.
    ASSERT_NO_FATAL_FAILURE(wheelOn(indiCamera));
    chooseListed(
        ui.cameraPopup, QStringLiteral("CCD Simulator"), [&](int entry) { choose(entry); },
        [&] { return panel.cameraConnected && panel.device && !panel.device->isINDI(); });
    const int target = wheel.filterPopup()->currentIndex() == 1 ? 0 : 1;
    wheel.filterPopup()->setCurrentIndex(target);
    wheel.filterSelected();
    ASSERT_TRUE(waitFor([&] { return !wheel.isMoving; })) << messages.join(" | ").toStdString();
    EXPECT_EQ(wheel.filterPopup()->currentIndex(), target);
    EXPECT_TRUE(wheel.filterWheelConnected);
    EXPECT_TRUE(wheel.filterPopup()->isEnabled());
}

// Another client disconnects the camera at the server mid-exposure: the panel hears it at once, ends
// the batch saying so, and gives the observer the camera choice back. The exposure is ten minutes
// long: only the disconnection can end it before the wait's ceiling.
TEST_F(INDIEndToEnd, ACameraDisconnectedFromOutsideEndsItsCaptureInWords) {
    ASSERT_NO_FATAL_FAILURE(startExposingOnTheINDICamera("3", "600"));

    QProcess other;
    other.start(QStringLiteral("indi_setprop"),
                {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                 QString::number(peer.port()), QStringLiteral("-t"), QStringLiteral("3"),
                 QStringLiteral("-s"), QStringLiteral("CCD Simulator.CONNECTION.DISCONNECT=On")});
    ASSERT_TRUE(other.waitForStarted(10000));
    const QString said = indiCamera + " was disconnected during the capture; the frame is lost";
    ASSERT_TRUE(waitFor([&] { return messages.contains(said); })) << messages.join(" | ").toStdString();
    // The words end the panel's own lines: only the server's messages ("[ERROR] …" of the exposure
    // the driver was still making) may come after them.
    for (qsizetype i = messages.lastIndexOf(said) + 1; i < messages.size(); ++i)
        EXPECT_TRUE(messages[i].startsWith(u'[')) << messages.join(" | ").toStdString();
    EXPECT_EQ(panel.session().remainingCount(), 0);
    EXPECT_FALSE(panel.session().isExposing());
    EXPECT_EQ(panel.session().failure(), "The camera was disconnected");
    EXPECT_FALSE(panel.cameraConnected);
    EXPECT_TRUE(ui.cameraPopup->isEnabled());
    EXPECT_TRUE(ui.countText->text().isEmpty()) << ui.countText->text().toStdString();
    EXPECT_EQ(filesIn(dir.path()), QStringList());
    EXPECT_TRUE(waitFor([&] { return other.state() == QProcess::NotRunning; }));
}

// Abort pressed after another client disconnected the camera at the server, before the panel heard
// of it: the abort goes to a driver that dropped its abort switch with its connection. The run ends
// at once all the same, and the panel gives the controls back instead of saying "Aborting…".
TEST_F(INDIEndToEnd, AnAbortOfACameraDisconnectedFromOutsideGivesTheControlsBack) {
    ASSERT_NO_FATAL_FAILURE(startExposingOnTheINDICamera("3", "600"));
    std::shared_ptr<INDIDevice> ccd;
    for (const auto &client : indi->clients())
        if (!ccd)
            ccd = client->device(QStringLiteral("CCD Simulator"));
    ASSERT_TRUE(ccd);

    // The main thread runs no event meanwhile: the panel has not heard when Abort is pressed.
    QProcess other;
    other.start(QStringLiteral("indi_setprop"),
                {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                 QString::number(peer.port()), QStringLiteral("-t"), QStringLiteral("3"),
                 QStringLiteral("-s"), QStringLiteral("CCD Simulator.CONNECTION.DISCONNECT=On")});
    ASSERT_TRUE(other.waitForFinished(30000));
    QElapsedTimer bound;
    bound.start();
    while (!ccd->disconnectedAtServer() && bound.elapsed() < 30000)
        QThread::msleep(1);
    ASSERT_TRUE(ccd->disconnectedAtServer());
    ASSERT_TRUE(panel.cameraConnected);
    panel.abortAction();
    drainMainQueue();
    ASSERT_TRUE(waitFor([&] { return !panel.cameraConnected && panel.session().remainingCount() == 0; }))
        << messages.join(" | ").toStdString();
    EXPECT_FALSE(panel.session().isExposing());
    EXPECT_NE(messages.last(), QStringLiteral("Aborting\u2026")) << messages.join(" | ").toStdString();
    EXPECT_TRUE(ui.cameraPopup->isEnabled());
    EXPECT_EQ(filesIn(dir.path()), QStringList());
}

// Another client of the wheel's server renames a filter long; once the wheel stands at it, the next
// frame's whole file name cannot be made. A frame was exposed, downloaded and then lost ("File name
// too long"): the batch is refused before its exposure, in words naming the part to blame, whether
// the observer or a remote client (the same road) starts it.
TEST_F(INDIEndToEnd, AFilterRenamedLongByAnotherClientIsRefusedBeforeTheExposure) {
    const WheelSettingsRemoved removed;
    standardDefaults().setBoolForKey(false, "useSimulator");
    standardDefaults().setBoolForKey(true, "useINDIFilterNames");
    wheel.initialize();
    startPanel();
    connectServer();
    ASSERT_NO_FATAL_FAILURE(chooseINDIWheel());
    ASSERT_NO_FATAL_FAILURE(chooseINDICameraSavingInTheTestFolder());

    const struct {
        const char *what;
        QString name;
        int slot;
        QString filter;
    } cases[] = {
        {"a long name taken, then a filter of 100 characters", QString(150, u'n'), 2, QString(100, u'F')},
        {"a filter of 2,041 characters", QStringLiteral("M42"), 3, QString(2041, u'G')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Another client of the server (indi_setprop cannot send a text this long).
        LoopbackClient other(peer.port());
        ASSERT_TRUE(other.isConnected());
        ASSERT_TRUE(other.send("<getProperties version='1.7'/>\n<newTextVector device='Filter Simulator' "
                               "name='FILTER_NAME'><oneText name='FILTER_SLOT_NAME_" +
                               QByteArray::number(c.slot) + "'>" + c.filter.toUtf8() +
                               "</oneText></newTextVector>\n"));
        ASSERT_TRUE(waitFor([&] { return wheel.filterPopup()->itemText(c.slot - 1) == c.filter; }))
            << wheel.filterPopup()->itemText(c.slot - 1).size();
        wheel.filterPopup()->setCurrentIndex(c.slot - 1);
        wheel.filterSelected();
        ASSERT_TRUE(waitFor([&] { return !wheel.isMoving && wheel.filterTitle == c.filter; }))
            << messages.join(" | ").left(2000).toStdString();

        fields("3", "1", "0", c.name);
        messages.clear();
        panel.captureBatch();
        drainMainQueue();
        EXPECT_FALSE(panel.session().isExposing());
        EXPECT_EQ(panel.session().remainingCount(), 0);
        EXPECT_EQ(messages.filter("Capturing image"), QStringList());
        const QString name =
            QStringLiteral("the name %1 takes %2").arg(quotedShort(c.name)).arg(c.name.size());
        const QString filter =
            QStringLiteral("the filter name %1 takes %2").arg(quotedShort(c.filter)).arg(c.filter.size());
        // "<name>_<filter>_1s_001.fits", and the "-NNN" of a taken name.
        const QString said =
            QStringLiteral("Cannot save images in %1: a frame's file name holds at most 255 bytes, "
                           "and the next one would take %2: %3")
                .arg(dir.path())
                .arg(c.name.size() + 1 + c.filter.size() + 3 + 9 + 4)
                .arg(c.name.size() > c.filter.size() ? name + ", " + filter : filter + ", " + name);
        EXPECT_TRUE(messages.contains(said)) << messages.join(" | ").left(2000).toStdString();
        EXPECT_EQ(panel.session().failure(), said);
        EXPECT_EQ(filesIn(dir.path()), QStringList());
    }
}

// The wheel's names change under the running program, by another client of its server and by the
// preference "Use the filter names of INDI filter wheels": the sequencer's rows offer the names the
// wheel panel shows (a row whose name went keeps it, marked on the closed row), and the slot the
// wheel stands at has the panel's name on the status line, in the frame's FILTER card and in its
// file name. The rows offered only the names of the wheel's connection, and with the preference
// unticked a frame under "Filter #7" was saved as LPR.
TEST_F(INDIEndToEnd, TheWheelsNamesAreFollowedByTheRowsTheStatusLineAndTheFrames) {
    const WheelSettingsRemoved removed;
    standardDefaults().setBoolForKey(true, "useINDIFilterNames");
    ASSERT_NO_FATAL_FAILURE(startSequencePanelsOnTheINDISimulators());
    ASSERT_TRUE(waitFor([&] { return wheel.filterPopup()->itemText(6) == QStringLiteral("LPR"); }))
        << itemTexts(wheel.filterPopup()).join(", ").toStdString();
    wheel.filterPopup()->setCurrentIndex(6);
    wheel.filterSelected();
    ASSERT_TRUE(waitFor([&] { return !wheel.isMoving && wheel.filterTitle == QStringLiteral("LPR"); }))
        << messages.join(" | ").toStdString();
    QComboBox *row = sequencer.filterPopups[0];
    sequencer.useCheckboxes[0]->setChecked(true);
    ASSERT_TRUE(waitFor([&] { return row->findText(QStringLiteral("LPR")) > 0; }))
        << itemTexts(row).join(", ").toStdString();
    row->setCurrentIndex(row->findText(QStringLiteral("LPR")));
    emit row->activated(row->currentIndex());

    // The row's choice, and whether the closed row marks it as not on the wheel.
    const auto expectRow = [&](const QString &chosen, bool gone) {
        EXPECT_EQ(row->currentText(), chosen);
        EXPECT_EQ(row->font().italic(), gone);
        EXPECT_EQ(row->toolTip(), gone ? QStringLiteral("Not on the filter wheel") : QString());
    };
    // The name the wheel stands at: the panel's, on the status line and for the next frame.
    const auto expectOneName = [&](const QString &name) {
        EXPECT_EQ(wheel.filterPopup()->currentText(), name);
        EXPECT_EQ(wheel.filterTitle, name);
        EXPECT_EQ(messages.filter(QStringLiteral("Filter changed to ")).last(),
                  QStringLiteral("Filter changed to ") + name)
            << messages.join(" | ").toStdString();
    };

    const struct {
        const char *what;
        std::function<void()> change;
        QStringList titles;
    } changes[] = {
        {"another client renames slot 7",
         [&] {
             QProcess other;
             other.start(QStringLiteral("indi_setprop"),
                         {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                          QString::number(peer.port()), QStringLiteral("-t"), QStringLiteral("3"),
                          QStringLiteral("Filter Simulator.FILTER_NAME.FILTER_SLOT_NAME_7=Dark")});
             ASSERT_TRUE(other.waitForFinished(30000));
             EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
         },
         {"Red", "Green", "Blue", "H_Alpha", "SII", "OIII", "Dark", "Luminance"}},
        {"the preference unticked",
         [&] {
             standardDefaults().setBoolForKey(false, "useINDIFilterNames");
             wheel.savePreferences();
         },
         {"Filter #1", "Filter #2", "Filter #3", "Filter #4", "Filter #5", "Filter #6", "Filter #7",
          "Filter #8"}},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(c.change());
        ASSERT_TRUE(waitFor([&] { return itemTexts(wheel.filterPopup()) == c.titles; }))
            << itemTexts(wheel.filterPopup()).join(", ").toStdString();
        expectOneName(c.titles[6]);
        // The row offers the new names and keeps the one it was given, after them, marked.
        const QString given = sequencer.filterDefaults[0];
        EXPECT_EQ(itemTexts(row), QStringList{QString()} + c.titles + QStringList{given});
        expectRow(given, true);
        EXPECT_EQ(sequencer.filterProblem(),
                  QStringLiteral("row 1's filter %1 is not on the wheel").arg(given));
        row->setCurrentIndex(row->findText(c.titles[6]));
        emit row->activated(row->currentIndex());
        expectRow(c.titles[6], false);
        EXPECT_EQ(sequencer.filterProblem(), std::nullopt);
    }

    fields("1", "1", "0", "Named");
    panel.captureAction();
    ASSERT_TRUE(waitFor(
        [&] { return panel.session().remainingCount() == 0 && !panel.session().isProcessing(); }, 60000))
        << messages.join(" | ").toStdString();
    const QStringList written = filesIn(dir.path()).filter(QRegularExpression("^Named_"));
    ASSERT_EQ(written.size(), 1) << filesIn(dir.path()).join(", ").toStdString();
    EXPECT_TRUE(written.first().startsWith(QStringLiteral("Named_Filter #7_")))
        << written.first().toStdString();
    const std::shared_ptr<FITSImage> saved = FITSImage::initWithPath(path(written.first()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->headerCard(QStringLiteral("FILTER")), QStringLiteral("FILTER  = 'Filter #7'"));
}

TEST_F(INDIEndToEnd, FilterWheelPanelTurnsTheINDIWheel) {
    standardDefaults().setBoolForKey(false, "useSimulator");
    wheel.initialize();
    connectServer();
    ASSERT_NO_FATAL_FAILURE(chooseINDIWheel());
    const int start = wheel.filterPopup()->currentIndex();
    const int target = start == 2 ? 3 : 2; // slots 3 or 4
    wheel.filterPopup()->setCurrentIndex(target);
    wheel.filterSelected();
    EXPECT_TRUE(wheel.isMoving);
    ASSERT_TRUE(waitFor([&] { return !wheel.isMoving; })) << messages.join(" | ").toStdString();
    EXPECT_EQ(wheel.filterPopup()->currentIndex(), target);
    EXPECT_TRUE(messages.contains("Filter changed to " + wheel.filterPopup()->itemText(target)))
        << messages.join(" | ").toStdString();
}

TEST_F(INDIEndToEnd, FocuserPanelMovesTheINDIFocuserAndReadsItsPosition) {
    standardDefaults().setBoolForKey(false, "useSimulator");
    standardDefaults().setBoolForKey(false, "useShoestring");
    focuser.initialize();
    connectServer();
    QComboBox *popup = focuser.focuserPopup();
    QLabel *position = focuser.panel()->findChild<QLabel *>("focuserPosition");
    chooseListed(
        popup, "Focuser Simulator [local]", [&](int) { focuser.focuserSelected(); },
        [&] { return focuser.focuserConnected; });
    const auto device = std::dynamic_pointer_cast<INDIFocuser>(focuser.device);
    ASSERT_TRUE(device);
    // The driver defines its relative-position property after it reports itself connected.
    ASSERT_TRUE(waitFor([&] { return device->type() == QKFocuserType::Stepper; }));
    const int64_t before = device->position();

    focuser.stepField()->setText("500");
    focuser.moveOut();
    ASSERT_TRUE(waitFor([&] { return device->position() == before + 500; })) << device->position();
    ASSERT_TRUE(waitFor([&] { return position->text().startsWith(QString::number(before + 500) + " /"); }))
        << position->text().toStdString();
}

namespace {
// Counts what the connection hands on of the focuser simulator's timer: its definitions and the ends
// of its timed moves. Listening after the panels' drivers, it hears of each after the focuser did.
class FocuserTimerWatch : public INDIClientDelegate {
public:
    explicit FocuserTimerWatch(INDIController &indi) : indi_(indi) { indi_.addDelegate(this); }
    ~FocuserTimerWatch() override { indi_.removeDelegate(this); }
    void defined(const std::shared_ptr<INDIItem> &item) override {
        if (item->fullName() == timer)
            ++definitions;
    }
    void updated(const std::shared_ptr<INDIItem> &item) override {
        if (item->fullName() == timer && INDIDeviceSupport::state(*item) != INDIState::BUSY)
            ++ends;
    }
    std::atomic<int> definitions{0};
    std::atomic<int> ends{0};

private:
    inline static const QString timer = QStringLiteral("FOCUS_TIMER.FOCUS_TIMER_VALUE");
    INDIController &indi_;
};
} // namespace

TEST_F(INDIEndToEnd, AFocuserWithAPositionAndATimerShowsItsPositionAfterATimedMove) {
    standardDefaults().setBoolForKey(false, "useSimulator");
    standardDefaults().setBoolForKey(false, "useShoestring");
    focuser.initialize();
    focuser.panel()->show();
    FocuserTimerWatch watch(*indi);
    connectServer();
    QComboBox *popup = focuser.focuserPopup();
    QLabel *shown = focuser.panel()->findChild<QLabel *>("focuserPosition");
    const auto choose = [&] {
        chooseListed(
            popup, "Focuser Simulator [local]", [&](int) { focuser.focuserSelected(); },
            [&] { return focuser.focuserConnected; });
    };
    ASSERT_NO_FATAL_FAILURE(choose());
    // What another client of the server runs: `indi_setprop` or `indi_getprop` with `property`.
    const auto anotherClient = [&](const char *program, const QString &property) {
        QProcess other;
        other.start(program, {"-h", "127.0.0.1", "-p", QString::number(peer.port()), "-t", "10", property});
        EXPECT_TRUE(other.waitForFinished(sanitizerBound(60000)));
        EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
        return QString::fromUtf8(other.readAllStandardOutput()).trimmed();
    };
    // In its timer mode the simulator offers a timer beside its position once it is connected again.
    anotherClient("indi_setprop", "Focuser Simulator.Mode.Timer=On");
    popup->setCurrentIndex(0);
    focuser.focuserSelected();
    ASSERT_NO_FATAL_FAILURE(choose());
    ASSERT_TRUE(waitFor([&] { return watch.definitions > 0; }));
    const QString reported =
        anotherClient("indi_getprop", "Focuser Simulator.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION")
            .section('=', 1);
    ASSERT_NE(reported.toLongLong(), 0) << reported.toStdString(); // standing at 0 would hide a 0 shown
    const auto device = std::dynamic_pointer_cast<INDIFocuser>(focuser.device);
    ASSERT_TRUE(device);

    // Step 0: the focuser moves while the button is held, here for one leg of its timer.
    focuser.stepField()->setText("0");
    for (const char *name : {"moveInButton", "moveOutButton"}) {
        SCOPED_TRACE(name);
        auto *button = focuser.panel()->findChild<QPushButton *>(name);
        ASSERT_TRUE(button);
        const int ends = watch.ends;
        QTest::mousePress(button, Qt::LeftButton);
        QTest::mouseRelease(button, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return watch.ends > ends; }));
        drainMainQueue(); // the focuser's report of the end, queued before the watch heard of it
        EXPECT_EQ(device->position(), reported.toLongLong());
        EXPECT_TRUE(shown->text().startsWith(reported + " /")) << shown->text().toStdString();
    }
    EXPECT_EQ(anotherClient("indi_getprop", "Focuser Simulator.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION")
                  .section('=', 1),
              reported);
}
