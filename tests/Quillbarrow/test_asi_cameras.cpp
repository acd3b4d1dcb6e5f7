// ZWO ASI cameras end to end through the real camera panel, over the ZWO camera kit and its camera
// emulator: the cameras present when the panel is made are listed under the kit's names, connect
// with their gain and gamma, and capture batches (subframe, binning 2 then 1, short and counted
// down) whose files pass fitsverify and carry each frame's own binning and the emulator's pattern
// as the kit bins it; the cooler is set and read; the one-frame capture waits out a long exposure;
// an unplugged camera ends the batch at once, saying the frame is lost, and leaves the list; a
// camera the kit cannot open leaves the kit's reason on the status line.

#include "ASITestCameras.h"
#include "StallChecks.h"
#include "USBPanelTestSupport.h"
#include "ZwoCameraEmulator.h"
#include "ZwoGen2Personality.h"

#include "ASIDriver/ASICamera.h"
#include "CameraRegistry.h"
#include "ZwoReferencePixels.h"
#include "image/FITSImage.h"
#include "models/SecondGeneration.h"
#include "ui_QKCameraController.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

class ASIPanels : public USBPanelsBase {
protected:
    void SetUp() override {
        USBPanelsBase::SetUp();
        for (const char *key : {"useSX", "useAtik", "useShoestring"})
            standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
        standardDefaults().setBoolForKey(true, QStringLiteral("useASI"));
        // The kit's settings file goes to the test's folder.
        previousConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        // The camera bridge passes the folder setting to the kit at each listing and open.
        standardDefaults().setObjectForKey(QStringLiteral(ZWO_TEST_DATA),
                                           QStringLiteral("zwoMakerDataFolder"));
        emulator.install();
        ASIGetNumOfConnectedCameras(); // the kit's own classes first, the test cameras over them
        registerASITestCameras();
    }

    void TearDown() override {
        USBPanelsBase::TearDown();
        ZwoCameraEmulator::releaseKit();
        qputenv("XDG_CONFIG_HOME", previousConfig);
    }

    ZwoCameraEmulator::Device &plug(int pid) { return emulator.plug(pid, 1, {uint8_t(++port)}); }

    void connectCamera(int entry) {
        // The driver lists on its lane: the cameras come into the list a moment after the start.
        ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() > entry; }));
        chooseCamera(entry);
        ASSERT_TRUE(waitUntil([&] { return panel.cameraConnected; })) << messages.join(" | ").toStdString();
    }
    std::shared_ptr<ASICamera> camera() const { return std::dynamic_pointer_cast<ASICamera>(panel.device); }
    int cameraID() const { return camera()->handle()->property.CameraID; }

    // The emulator's frame `count` for a region of w x h binned pixels, as the kit hands a 16-bit
    // frame over: its marker words cleared, then binned keeping the colour mosaic.
    static std::vector<uint16_t> kitFrame(int w, int h, int bin, uint16_t count) {
        const std::vector<uint8_t> bytes = ZwoCameraEmulator::frame(w * bin, h * bin, 2, count);
        std::vector<uint16_t> frame(bytes.size() / 2);
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
        frame[0] = frame[1] = frame[frame.size() - 2] = frame[frame.size() - 1] = 0;
        if (bin > 1)
            return zworef::bayerBin(frame, w, h, bin);
        return frame;
    }

    // Every file of the batch passes fitsverify, is w x h with the binning's cards, and holds one of
    // the frames the emulator sent.
    void expectFiles(const QString &prefix, int w, int h, int bin, ZwoCameraEmulator::Device &device) {
        const QStringList written = files(prefix);
        ASSERT_EQ(written.size(), 2) << written.join(" ").toStdString() << messages.join(" | ").toStdString();
        uint16_t sent = 0;
        emulator.with(device, [&](auto &d) { sent = d.frameCount; });
        for (const QString &name : written) {
            SCOPED_TRACE(name.toStdString());
            const SavedFrame saved = readSaved(dir.filePath(name));
            EXPECT_TRUE(saved.verified) << saved.report.toStdString();
            EXPECT_EQ(saved.width, w);
            EXPECT_EQ(saved.height, h);
            const auto image = FITSImage::initWithPath(dir.filePath(name));
            ASSERT_TRUE(image);
            EXPECT_EQ(image->headerValue("XBINNING"), bin);
            EXPECT_EQ(image->headerValue("YBINNING"), bin);
            bool found = false;
            for (int count = 1; count <= sent && !found; ++count)
                found = saved.pixels == kitFrame(w, h, bin, uint16_t(count));
            EXPECT_TRUE(found) << "no frame of the emulator's " << sent;
        }
    }

    // Device time runs fast; the readout allowance and the one-frame capture's margin are give-up
    // bounds and stay at real time.
    TimeScale fast{0.1};
    ZwoCameraEmulator emulator;
    QByteArray previousConfig;
    int port = 0;
};

TEST_F(ASIPanels, TheCamerasPresentWhenThePanelIsMadeAreListedUnderTheKitsNames) {
    plug(kMonoCoolPid);
    plug(kColourPid);
    plug(kColourPid);
    start();
    // Listed on the driver's lane, so the panel's start never waits on a camera.
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 4; }))
        << itemTexts(panel.ui->cameraPopup).join(" | ").toStdString();
    EXPECT_EQ(itemTexts(panel.ui->cameraPopup).mid(1),
              (QStringList{"ZWO ASI290MM-Cool", "ZWO ASI290MC", "ZWO ASI290MC"}));
    ASSERT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
    plug(kColourPid);
    processEventsFor(100);
    EXPECT_EQ(panel.ui->cameraPopup->count(), 4);
    // Each camera was opened and read for the listing off the main thread.
    expectNoneOnMainThread(emulator.transferThreads(), "listing transfers");
}

TEST_F(ASIPanels, BatchesWithASubframeAtBinning2Then1HoldTheirOwnBinningAndThePattern) {
    standardDefaults().setBoolForKey(true, QStringLiteral("useRawASI"));
    auto &device = plug(kMonoCoolPid);
    start();
    connectCamera(1);
    // The controls are enabled once the camera's control ranges have come back from its lane.
    EXPECT_TRUE(
        waitUntil([&] { return panel.ui->gainSlider->isEnabled() && panel.ui->gammaSlider->isEnabled(); }));
    EXPECT_EQ(itemTexts(panel.ui->binningPopup), (QStringList{"Binning 1 x 1", "Binning 2 x 2"}));

    // A subframe of 201 x 151 sensor pixels: the kit takes 100 x 74 at binning 2, 200 x 150 at 1.
    image.subframe = QRectF(100, 60, 201, 151);
    panel.frame();
    QList<int> progress;
    QObject::connect(panel.ui->progressIndicator, &QProgressBar::valueChanged, [&](int v) { progress << v; });
    for (const QString &duration : {QStringLiteral("0.5"), QStringLiteral("3")}) {
        SCOPED_TRACE(duration.toStdString());
        const QString tag = duration == "3" ? "Long" : "Short";
        chooseBinning(1);
        batchOf("2", duration, tag + "Two");
        // The first frame after the binning change carries the new binning.
        chooseBinning(0);
        batchOf("2", duration, tag + "One");
        expectFiles(tag + "Two", 100, 74, 2, device);
        expectFiles(tag + "One", 200, 150, 1, device);
    }
    EXPECT_GT(progress.size(), 4); // the long exposures were counted down
    EXPECT_FALSE(messages.filter("Failed").size()) << messages.join(" | ").toStdString();
}

// The kit's own ASI290 classes, not the test cameras, over the second-generation personality: an
// ASI290MM and an ASI290MC connect through the panel and capture batches whose files pass
// fitsverify, the colour one in 24-bit colour.
TEST_F(ASIPanels, ShippedASI290ModelsCaptureThroughThePanel) {
    zwo::registerCameraClass(kColourPid,
                             [] { return new CCameraS290MC(); }); // SetUp puts the test class back
    auto &mono = plug(0x290B);
    Gen2Personality::attach(emulator, mono);
    auto &colour = plug(kColourPid);
    Gen2Personality::attach(emulator, colour);
    start();
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 3; }));
    EXPECT_EQ(itemTexts(panel.ui->cameraPopup).mid(1), (QStringList{"ZWO ASI290MM", "ZWO ASI290MC"}));
    image.subframe = QRectF(96, 64, 320, 240);
    for (const auto &[entry, tag] :
         {std::pair{1, QStringLiteral("Mono")}, std::pair{2, QStringLiteral("Colour")}}) {
        SCOPED_TRACE(tag.toStdString());
        connectCamera(entry);
        panel.frame();
        chooseBinning(0);
        batchOf("2", "0.2", tag);
        const QStringList written = files(tag);
        ASSERT_EQ(written.size(), 2) << messages.join(" | ").toStdString();
        for (const QString &name : written) {
            const SavedFrame saved = readSaved(dir.filePath(name));
            EXPECT_TRUE(saved.verified) << saved.report.toStdString();
            const auto image = FITSImage::initWithPath(dir.filePath(name));
            ASSERT_TRUE(image);
            EXPECT_EQ(image->hasColour(), entry == 2);
            EXPECT_GT(image->pixelsWide(), 0);
            EXPECT_GT(image->pixelsHigh(), 0);
        }
    }
    EXPECT_FALSE(messages.filter("Failed").size()) << messages.join(" | ").toStdString();
}

TEST_F(ASIPanels, AColourCamerasFramesAre24BitColour) {
    plug(kColourPid);
    start();
    connectCamera(1);
    chooseBinning(1);
    batchOf("2", "0.5", "Colour");
    const QStringList written = files("Colour");
    ASSERT_EQ(written.size(), 2) << messages.join(" | ").toStdString();
    for (const QString &name : written) {
        const SavedFrame saved = readSaved(dir.filePath(name));
        EXPECT_TRUE(saved.verified) << saved.report.toStdString();
        const auto image = FITSImage::initWithPath(dir.filePath(name));
        ASSERT_TRUE(image);
        EXPECT_TRUE(image->hasColour());
        EXPECT_EQ(image->pixelsWide(), kTestWidth / 2);
        EXPECT_EQ(image->pixelsHigh(), kTestHeight / 2);
        EXPECT_EQ(image->headerValue("XBINNING"), 2);
    }
}

TEST_F(ASIPanels, TheCoolerIsSetAndSwitchedOffAndTheTemperatureShownEachSecond) {
    auto &device = plug(kMonoCoolPid);
    emulator.with(device, [](auto &d) {
        const int16_t hundredths = -512;
        d.temperature[0] = uint8_t(hundredths & 0xFF);
        d.temperature[1] = uint8_t(uint16_t(hundredths) >> 8);
    });
    start();
    connectCamera(1);
    panel.ui->coolerCombo->setEditText("-10");
    panel.coolerChanged();
    // Sent on the camera's lane, off the main thread.
    ASSERT_TRUE(waitUntil([&] { return kitValue(cameraID(), ASI_TARGET_TEMP) == -10; }));
    EXPECT_EQ(kitValue(cameraID(), ASI_COOLER_ON), 1);
    EXPECT_EQ(kitValue(cameraID(), ASI_FAN_ON), 1);
    ASSERT_TRUE(waitUntil([&] { return panel.ui->temperatureText->text().contains("°C"); }))
        << panel.ui->temperatureText->text().toStdString();
    // The text follows the sensor from one tick to the next.
    emulator.with(device, [](auto &d) {
        const int16_t hundredths = -1530;
        d.temperature[0] = uint8_t(hundredths & 0xFF);
        d.temperature[1] = uint8_t(uint16_t(hundredths) >> 8);
    });
    const QString before = panel.ui->temperatureText->text();
    ASSERT_TRUE(waitUntil([&] { return panel.ui->temperatureText->text() != before; }))
        << before.toStdString();
    panel.ui->coolerCombo->setEditText("Off");
    panel.coolerChanged();
    ASSERT_TRUE(waitUntil([&] { return kitValue(cameraID(), ASI_FAN_ON) == 0; }));
    EXPECT_EQ(kitValue(cameraID(), ASI_COOLER_ON), 0);
}

TEST_F(ASIPanels, TheOneFrameCaptureWaitsOutALongExposure) {
    standardDefaults().setBoolForKey(true, QStringLiteral("useVideoASI"));
    plug(kColourPid);
    start();
    connectCamera(1);
    batchOf("1", "7", "Video");
    EXPECT_EQ(files("Video").size(), 1) << messages.join(" | ").toStdString();
    EXPECT_EQ(kitValue(cameraID(), ASI_EXPOSURE), 7000000);
}

TEST_F(ASIPanels, AnUnpluggedCameraEndsTheBatchAtOnceAndLeavesTheList) {
    // Device time at real speed: the camera is found gone within a worker tick, long before the
    // exposure's end, however loaded the machine.
    TimeScale real(kStallTimeScale);
    std::vector<StallClock::time_point> shown;
    status.setStatusSink([&](const QString &text) {
        messages << text;
        shown.push_back(StallClock::now());
    });
    auto &device = plug(kColourPid);
    start();
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 2; }));
    connectCamera(1);
    startBatch("3", "30", "Lost");
    ASSERT_TRUE(waitUntil([&] { return panel.ui->progressIndicator->value() > 0; }));
    const StallClock::time_point unplugged = StallClock::now();
    emulator.unplug(device);
    // The words the panel uses for every family's camera unplugged during an exposure.
    const QString lost = QStringLiteral("ZWO ASI290MC went away during the exposure; the frame is lost");
    ASSERT_TRUE(waitUntil([&] { return messages.contains(lost); })) << messages.join(" | ").toStdString();
    drainMainQueue();
    // Found by the count-down (a tick, and the poll's transfer and the hops to the main thread: a
    // figure), not by the 30 s exposure's end.
    const double found = deviceSecondsBetween(unplugged, shown[size_t(messages.indexOf(lost))]);
    reportStallFigure("unplug on the status line", found);
    EXPECT_LT(found, 25.0) << messages.join(" | ").toStdString();
    EXPECT_EQ(messages.last(), lost) << messages.join(" | ").toStdString();
    // The batch ended with it: no exposure started again on the camera that went.
    EXPECT_EQ(panel.session().remainingCount(), 0);
    EXPECT_FALSE(panel.session().isWaiting());
    EXPECT_LE(messages.count("Failed to read pixels"), 1) << messages.join(" | ").toStdString();
    EXPECT_FALSE(panel.cameraConnected);
    EXPECT_EQ(panel.ui->cameraPopup->count(), 1);
    EXPECT_TRUE(files("Lost").isEmpty());
}

TEST_F(ASIPanels, ACameraThatCannotBeOpenedLeavesTheKitsReasonOnTheStatusLine) {
    // A first-generation camera whose firmware image in the maker's folder is cut short.
    QFile whole(QStringLiteral(ZWO_TEST_DATA "/VUR120UZ.fx2"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    QTemporaryDir folder;
    QFile cut(folder.filePath(QStringLiteral("VUR120UZ.fx2")));
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write(whole.readAll().chopped(100));
    cut.close();
    standardDefaults().setObjectForKey(folder.path(), QStringLiteral("zwoMakerDataFolder"));
    plug(0x120A);
    start();
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 2; }));
    chooseCamera(1);
    ASSERT_TRUE(waitUntil([&] { return !messages.filter("Failed to open camera").isEmpty(); }))
        << messages.join(" | ").toStdString();
    ASSERT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
    drainMainQueue();
    // The status line shows the last message: the failure with its reason, not replaced.
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_TRUE(messages.last().startsWith("Failed to open camera: ")) << messages.join(" | ").toStdString();
    EXPECT_TRUE(messages.last().endsWith("VUR120UZ.fx2 is malformed: 4138 bytes where 4238 belong"))
        << messages.join(" | ").toStdString();
    EXPECT_FALSE(panel.cameraConnected);
}

} // namespace
