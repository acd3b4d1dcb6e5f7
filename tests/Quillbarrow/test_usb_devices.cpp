// The directly driven devices end to end through the real panels, on the emulated USB and HID
// buses: a Starlight Xpress camera plugged in appears under its model name, connects and captures
// batches at binning 1 and 2 whose files pass fitsverify and hold the camera's pixel pattern (the
// two fields of an interlaced sensor interleaved in order); an unplug mid-exposure fails the batch
// and hangs nothing; a frame a row too long is never saved and the next honest batch is right;
// two identical cameras are two entries; the SX and EFW2 wheels and the FCUSB focuser are
// listed, connected and driven by their panels.

#include "DriverAPI/QKDeviceLane.h"
#include "SXCameraEmulator.h"
#include "USBPanelTestSupport.h"

#include <QPushButton>
#include <QTest>

namespace {

class USBPanels : public USBPanelsBase {
protected:
    std::shared_ptr<SXCameraEmulator> plugCamera(SXSensor sensor = {}) {
        auto camera = std::make_shared<SXCameraEmulator>(sensor);
        usb.plug(camera);
        return camera;
    }

    // Every file of the batch passes fitsverify and holds the camera's whole sensor at the
    // binning, in camera row order.
    void expectPattern(const QString &prefix, const SXCameraEmulator &camera, int binning) {
        const QStringList written = files(prefix);
        ASSERT_EQ(written.size(), 3) << written.join(" ").toStdString();
        const int w = camera.sensor.width, h = camera.sensorRows();
        const std::vector<uint16_t> expected = camera.expected(0, 0, w, h, binning, binning);
        for (const QString &name : written) {
            const SavedFrame saved = readSaved(dir.filePath(name));
            EXPECT_TRUE(saved.verified) << name.toStdString() << ": " << saved.report.toStdString();
            EXPECT_EQ(saved.width, w / binning) << name.toStdString();
            EXPECT_EQ(saved.height, h / binning) << name.toStdString();
            EXPECT_TRUE(saved.pixels == expected) << name.toStdString();
        }
    }
};

struct CameraCase {
    std::string name;
    SXSensor sensor;
    QString duration; // below 2 s the camera times it, from 2 s the worker counts it down
};

void PrintTo(const CameraCase &c, std::ostream *os) {
    *os << c.name;
}

class USBCameraBatches : public USBPanels, public ::testing::WithParamInterface<CameraCase> {};

TEST_P(USBCameraBatches, AtBinning1And2FilesHoldThePattern) {
    TimeScale fast(0.02);
    const CameraCase &c = GetParam();
    auto camera = plugCamera(c.sensor); // present at launch
    start();
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 2; }));
    EXPECT_EQ(panel.ui->cameraPopup->itemText(1), "SXVF-M9");
    EXPECT_TRUE(messages.contains("SXVF-M9 detected"));
    chooseCamera(1);
    ASSERT_TRUE(waitUntil([&] { return panel.cameraConnected; }));
    EXPECT_EQ(itemTexts(panel.ui->binningPopup),
              (QStringList{"Binning 1 x 1", "Binning 2 x 2", "Binning 4 x 4"}));

    chooseBinning(0);
    batchOf("3", c.duration, "One");
    expectPattern("One", *camera, 1);
    chooseBinning(1);
    batchOf("3", c.duration, "Two");
    expectPattern("Two", *camera, 2);
    EXPECT_FALSE(messages.contains("Failed to read pixels"));
}

SXSensor interlaced() {
    SXSensor s;
    s.model = 0x45;
    s.width = 24;
    s.height = 10; // 20 rows
    return s;
}

INSTANTIATE_TEST_SUITE_P(Table, USBCameraBatches,
                         ::testing::Values(CameraCase{"ShortExposures", {}, "0.5"},
                                           CameraCase{"CountedDownExposures", {}, "2"},
                                           CameraCase{"InterlacedFields", interlaced(), "0.5"}),
                         CaseName());

TEST_F(USBPanels, AFrameARowTooLongIsNeverSavedAndTheNextHonestBatchHoldsThePattern) {
    TimeScale fast(0.02);
    auto camera = plugCamera();
    start();
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 2; }));
    chooseCamera(1);
    ASSERT_TRUE(waitUntil([&] { return panel.cameraConnected; }));
    // Each frame a row too long: the surplus of one would start the next, a frame shifted by a
    // row that fitsverify would pass.
    camera->extraRows = 1;
    batchOf("3", "0.5", "Long");
    EXPECT_TRUE(files("Long").isEmpty());
    EXPECT_TRUE(messages.contains("Failed to read pixels: the camera sent 128 bytes more than the frame"))
        << messages.join(" | ").toStdString();
    // The refused readout ended the exposure: no frame follows its report.
    EXPECT_FALSE(panel.session().isExposing());
    camera->extraRows = 0;
    batchOf("3", "0.5", "Honest");
    expectPattern("Honest", *camera, 1);
}

TEST_F(USBPanels, UnplugMidExposureFailsTheBatchAndTheNextPlugWorks) {
    TimeScale fast(0.02);
    start();
    auto camera = plugCamera();
    expectUnplugMidExposureFailsTheBatch([&] { usb.unplug(camera); });

    // The same camera plugged in again is a new device that captures.
    auto again = plugCamera();
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 2; }));
    chooseCamera(1);
    ASSERT_TRUE(waitUntil([&] { return panel.cameraConnected; }));
    batchOf("1", "0.5", "Again");
    EXPECT_EQ(files("Again").size(), 1);
}

TEST_F(USBPanels, TwoIdenticalCamerasAreTwoEntries) {
    TimeScale fast(0.02);
    auto first = plugCamera();
    auto second = plugCamera();
    start();
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 3; }));
    EXPECT_EQ(itemTexts(panel.ui->cameraPopup).mid(1), (QStringList{"SXVF-M9", "SXVF-M9"}));
    chooseCamera(2);
    ASSERT_TRUE(waitUntil([&] { return panel.cameraConnected; }));
    EXPECT_FALSE(first->isOpen());
    EXPECT_TRUE(second->isOpen());
    // Unplugging the one not in use leaves the other connected.
    usb.unplug(first);
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 2; }));
    EXPECT_TRUE(panel.cameraConnected);
    batchOf("1", "0.5", "Second");
    EXPECT_EQ(files("Second").size(), 1);
}

TEST_F(USBPanels, WheelsAndFocuserAreListedConnectedAndDriven) {
    // The wheels step one slot per status query, asked once a device second: every step is a round
    // trip of the main thread, a lane and the HID reader. Each move is bounded by 5 s per slot
    // step, a give-up bound this scale leaves at real time, which no loaded machine's round trips
    // reach.
    TimeScale fast(0.02);
    auto sxWheel = std::make_shared<SXWheelEmulator>(5);
    auto efw2 = std::make_shared<EFW2Emulator>(7);
    auto fcusb = std::make_shared<FCUSBEmulator>(0x903F);
    hid.plug(sxWheel);
    start();
    hid.plug(efw2);
    hid.plug(fcusb);
    ASSERT_TRUE(waitUntil(
        [&] { return wheel.filterWheelPopup()->count() == 3 && focuser.focuserPopup()->count() == 2; }));
    EXPECT_EQ(itemTexts(wheel.filterWheelPopup()).mid(1),
              (QStringList{"SX Filter Wheel", "Atik EFW2 Filter Wheel"}));
    EXPECT_EQ(focuser.focuserPopup()->itemText(1), "FCUSB Focuser");

    for (const int entry : {1, 2}) {
        wheel.filterWheelPopup()->setCurrentIndex(entry);
        emit wheel.filterWheelPopup()->activated(entry);
        ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelConnected && !wheel.isMoving; })) << entry;
        wheel.filterPopup()->setCurrentIndex(3);
        emit wheel.filterPopup()->activated(3);
        ASSERT_TRUE(waitUntil([&] { return !wheel.isMoving && wheel.filterPopup()->currentIndex() == 3; }))
            << entry << ": " << deviceMessages.join(" | ").toStdString();
    }
    EXPECT_TRUE(deviceMessages.contains("Atik EFW2 Filter Wheel connected"));

    // Unplugging the connected wheel disconnects it and takes it off the list.
    hid.unplug(efw2);
    ASSERT_TRUE(
        waitUntil([&] { return wheel.filterWheelPopup()->count() == 2 && !wheel.filterWheelConnected; }));

    focuser.focuserPopup()->setCurrentIndex(1);
    emit focuser.focuserPopup()->activated(1);
    ASSERT_TRUE(waitUntil([&] { return focuser.focuserConnected; }));
    ASSERT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0)); // the reports queued so far are written
    fcusb->takeWrites();
    focuser.ui->stepField->setText("200"); // milliseconds of a timed move
    focuser.moveIn();
    ASSERT_TRUE(waitUntil([&] { return fcusb->writes().size() >= 2; }));
    // The hidraw node gets report ID 0 and the report, whose first byte is the move, then the stop.
    ASSERT_EQ(fcusb->writes()[0].size(), 3u);
    EXPECT_EQ(fcusb->writes()[0][1], 0x31);
    EXPECT_EQ(fcusb->writes().back()[1], 0x20);
}

TEST_F(USBPanels, OneStopClickSendsTheFocuserOneStopAndAHeldMoveStopsOnRelease) {
    auto fcusb = std::make_shared<FCUSBEmulator>(0x9024);
    hid.plug(fcusb);
    start();
    focuser.panel()->show();
    ASSERT_TRUE(waitUntil([&] { return focuser.focuserPopup()->count() == 2; }));
    focuser.focuserPopup()->setCurrentIndex(1);
    emit focuser.focuserPopup()->activated(1);
    ASSERT_TRUE(waitUntil([&] { return focuser.focuserConnected; }));
    ASSERT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
    fcusb->takeWrites();
    // The first byte of each report the focuser gets: 0x31 in, 0x32 out, 0x20 stop.
    const auto sent = [&] {
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
        std::vector<int> masks;
        for (const std::vector<uint8_t> &write : fcusb->takeWrites())
            masks.push_back(write.size() == 3 ? write[1] : -1);
        return masks;
    };
    const struct {
        QPushButton *button;
        std::vector<int> pressed, released;
    } cases[] = {
        {focuser.ui->moveInButton, {0x31}, {0x20}},
        {focuser.ui->stopButton, {0x20}, {}},
        {focuser.ui->moveOutButton, {0x32}, {0x20}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button->objectName().toStdString());
        QTest::mousePress(c.button, Qt::LeftButton);
        EXPECT_EQ(sent(), c.pressed);
        QTest::mouseRelease(c.button, Qt::LeftButton);
        EXPECT_EQ(sent(), c.released);
    }
    focuser.ui->stopButton->click();
    EXPECT_EQ(sent(), std::vector<int>{0x20});
}

} // namespace
