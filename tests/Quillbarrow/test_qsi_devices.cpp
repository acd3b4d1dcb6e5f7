// QSI cameras end to end through the real panels, over the QSI kit and its FTDI emulator: the
// cameras present when the panel is made are listed by description in listing order; a
// connected camera captures binned subframe batches whose files pass fitsverify with the binned
// size, the frame's own binning cards and the pixels the camera streamed; the cooler is set and
// switched off and read each second; the built-in wheel is listed as the camera's "(internal)"
// wheel and moves; a camera that goes away mid-exposure fails the batch, and one whose open
// fails says so and leaves the kit free.

#include "QSIDriver/QSICamera.h"
#include "QSIKitEmulator.h"
#include "QSITestSupport.h"
#include "USBPanelTestSupport.h"

#include "RecordingDelegate.h"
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

    TemporaryHome home;
    TimeScale fast{0.02};
    KitTimeScale kitFast{0.02};
    std::deque<PluggedQSICamera> plugged;
};

TEST_F(QSIPanels, ListsTheCamerasPresentWhenTheDriverIsMade) {
    const PluggedQSICamera &first = plug();
    const PluggedQSICamera &second = plug();
    start();
    EXPECT_EQ(itemTexts(panel.ui->cameraPopup).mid(1), QStringList({nameOf(first), nameOf(second)}));

    // One attached later waits for the driver to be made again.
    const PluggedQSICamera &later = plug();
    drainMainQueue();
    EXPECT_EQ(panel.ui->cameraPopup->count(), 3);
    RecordingDelegate listing;
    QSICameraDriver again(&listing);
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

TEST_F(QSIPanels, CameraGoneMidExposureFailsTheBatchAndDisconnects) {
    const PluggedQSICamera &camera = plug();
    camera.camera->Faults[0x45].unplug = true; // gone when its frame is asked for
    start();
    connectTo(camera);
    batchOf("2", "2", "Lost");
    EXPECT_TRUE(messages.contains("Failed to read pixels")) << messages.join(" | ").toStdString();
    EXPECT_TRUE(files("Lost").isEmpty());
    chooseCamera(0);
    EXPECT_FALSE(panel.cameraConnected);
}

TEST_F(QSIPanels, OpenThatFailsSaysSoAndLeavesTheKitFree) {
    const PluggedQSICamera &broken = plug([](EmulatedCameraRecord &r) { r.NumFilters = 0; });
    const PluggedQSICamera &good = plug();
    start();
    const int entry = panel.ui->cameraPopup->findText(nameOf(broken));
    ASSERT_GT(entry, 0);
    chooseCamera(entry);
    ASSERT_TRUE(waitUntil([&] { return messages.contains("Failed to open camera"); }))
        << messages.join(" | ").toStdString();
    EXPECT_FALSE(panel.cameraConnected);
    connectTo(good);
}

} // namespace
