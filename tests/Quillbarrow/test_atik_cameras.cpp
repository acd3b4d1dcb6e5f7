// The Atik cameras end to end through the real panels on the emulated USB bus, one case per
// family: the camera plugged in appears under its model name and connects (the emulator checks
// that the firmware download walked every record and released the CPU); a 2-frame batch at
// binning 1, then a subframe at binning 2, gives files that pass fitsverify and hold the
// emulator's pattern; the cooler is set and read back where the family has one; the built-in
// wheel is listed and moved where the camera has one, and connected at rest it moves nothing and
// takes a batch at once; a readout failure ends the batch with "Failed to read pixels" and writes
// no file; a missing firmware file is named and nothing is sent to the camera.

#include "AtikFX2Emulator.h"
#include "AtikGPEmulator.h"
#include "USBPanelTestSupport.h"

#include <optional>

namespace {

struct FamilyCase {
    std::string name;
    AtikPersonality personality;
    AtikSensor sensor;
    QString model;
    QStringList binnings;
    QString duration; // a short exposure the camera times
    bool cooler;
    bool cutsFrame; // reads the whole sensor and cuts the frame out
};

void PrintTo(const FamilyCase &c, std::ostream *os) {
    *os << c.name;
}

AtikSensor withWheel() {
    AtikSensor s;
    s.filterWheel = true;
    return s;
}

AtikSensor quickerSensor() {
    AtikSensor s;
    s.pixelSize = 65; // tenths of a micrometre
    return s;
}

const QStringList kBinnings124{"Binning 1 x 1", "Binning 2 x 2", "Binning 4 x 4"};

// The binned frame cut out of the whole binned image (`columns` wide), as the cutting families do.
std::vector<uint16_t> cutFrame(const std::vector<uint16_t> &whole, int columns, int x, int y, int w, int h,
                               int b) {
    std::vector<uint16_t> out;
    for (int r = y / b; r < y / b + h / b; ++r)
        for (int c = x / b; c < x / b + w / b; ++c)
            out.push_back(whole[size_t(r * columns + c)]);
    return out;
}

// The panels with the maker's data folder pointed at the synthetic files.
class AtikPanelsBase : public USBPanelsBase {
protected:
    void SetUp() override {
        USBPanelsBase::SetUp();
        standardDefaults().setObjectForKey(QStringLiteral(QB_ATIK_MAKER_DATA),
                                           QStringLiteral("atikMakerDataFolder"));
    }

    void connectCamera(const QString &model) {
        start();
        ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 2; }));
        EXPECT_EQ(panel.ui->cameraPopup->itemText(1), model);
        chooseCamera(1);
        ASSERT_TRUE(waitUntil([&] { return panel.cameraConnected; })) << messages.join(" | ").toStdString();
    }

    // Every file of the batch passes fitsverify and holds `expected`.
    void expectFiles(const QString &prefix, const std::vector<uint16_t> &expected) {
        const QStringList written = files(prefix);
        ASSERT_EQ(written.size(), 2) << written.join(" ").toStdString() << messages.join(" | ").toStdString();
        for (const QString &name : written) {
            const SavedFrame saved = readSaved(dir.filePath(name));
            EXPECT_TRUE(saved.verified) << name.toStdString() << ": " << saved.report.toStdString();
            EXPECT_EQ(saved.width * saved.height, int(expected.size())) << name.toStdString();
            EXPECT_TRUE(saved.pixels == expected) << name.toStdString();
        }
    }

    // A subframe dragged on the frame on show; the panel hands it to the camera.
    void dragSubframe() {
        image.subframe = QRectF(8, 6, 32, 20);
        panel.frame();
    }
};

class AtikPanels : public AtikPanelsBase, public ::testing::WithParamInterface<FamilyCase> {
protected:
    std::shared_ptr<AtikFX2Emulator> plugAndConnect() {
        const FamilyCase &c = GetParam();
        auto camera = std::make_shared<AtikFX2Emulator>(c.personality, c.sensor);
        usb.plug(camera);
        connectCamera(c.model);
        return camera;
    }

    // The pixels the panel should save for a frame (sensor pixels, rows counted from the camera's
    // first row) at a binning.
    std::vector<uint16_t> expectedFrame(const AtikFX2Emulator &camera, int x, int y, int w, int h, int b) {
        if (!GetParam().cutsFrame)
            return camera.expected(x, y, w, h, b, b);
        return cutFrame(camera.expected(0, 0, camera.sensor.width, camera.sensor.height, b, b),
                        camera.sensor.width / b, x, y, w, h, b);
    }
};

TEST_P(AtikPanels, BatchesAtBinning1AndAtBinning2WithASubframeHoldThePattern) {
    TimeScale fast(0.02);
    const FamilyCase &c = GetParam();
    auto camera = plugAndConnect();
    EXPECT_TRUE(camera->firmwareLoaded());
    EXPECT_EQ(itemTexts(panel.ui->binningPopup), c.binnings);
    const int w = camera->sensor.width, h = camera->sensor.height;

    chooseBinning(0);
    batchOf("2", c.duration, "One");
    expectFiles("One", expectedFrame(*camera, 0, 0, w, h, 1));

    dragSubframe();
    chooseBinning(1);
    batchOf("2", c.duration, "Two");
    const QKFrame f = panel.device->frame();
    ASSERT_LT(f.width, w);
    // The camera counts rows from the other edge.
    expectFiles("Two", expectedFrame(*camera, int(f.left), int(h - f.top - f.height), int(f.width),
                                     int(f.height), 2));
    EXPECT_FALSE(messages.contains("Failed to read pixels"));
}

class AtikCoolers : public AtikPanels {};

TEST_P(AtikCoolers, CoolerIsSetAndReadBack) {
    TimeScale fast(0.02);
    auto camera = plugAndConnect();
    panel.ui->coolerCombo->setEditText("-10");
    panel.coolerChanged();
    ASSERT_TRUE(waitUntil([&] { return camera->coolerOn(); }));
    // The camera reports its set point back as its temperature.
    ASSERT_TRUE(waitUntil([&] { return panel.ui->temperatureText->text().endsWith("-10 °C"); }))
        << panel.ui->temperatureText->text().toStdString();
    panel.ui->coolerCombo->setEditText("Off");
    panel.coolerChanged();
    ASSERT_TRUE(waitUntil([&] { return !camera->coolerOn(); }));
}

TEST_P(AtikPanels, ReadoutFailureEndsTheBatchAndWritesNoFile) {
    TimeScale fast(0.02);
    // Withheld pixels never come, so their read's time-out is certain; the camera's other answers
    // are queued when asked for, on the clock the time-outs run on, so a lowered one cannot run out
    // before them.
    LimitScale quick(0.02);
    auto camera = plugAndConnect();
    camera->withholdPixels = true;
    batchOf("2", GetParam().duration, "Lost");
    EXPECT_TRUE(messages.contains("Failed to read pixels")) << messages.join(" | ").toStdString();
    EXPECT_TRUE(files("Lost").isEmpty());
    EXPECT_EQ(camera->readouts(), 1);
}

TEST_P(AtikPanels, MissingFirmwareFileIsNamedAndNothingIsSent) {
    TimeScale fast(0.02);
    QTemporaryDir empty;
    standardDefaults().setObjectForKey(empty.path(), QStringLiteral("atikMakerDataFolder"));
    auto camera = std::make_shared<AtikFX2Emulator>(GetParam().personality, GetParam().sensor);
    usb.plug(camera);
    start();
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 2; }));
    chooseCamera(1);
    const QString expected = QStringLiteral("Atik maker data file %1 is missing")
                                 .arg(QDir(empty.path()).filePath("AtikFirmware.bin"));
    ASSERT_TRUE(waitUntil([&] { return messages.contains(expected); })) << messages.join(" | ").toStdString();
    EXPECT_FALSE(panel.cameraConnected);
    EXPECT_EQ(camera->opens(), 0);
    EXPECT_TRUE(camera->transfers().empty());
}

const FamilyCase kFamilies[] = {
    {"IC24", AtikPersonality::IC24, {}, "Atik 314L", kBinnings124, "0.5", true, false},
    {"Sci", AtikPersonality::Sci, {}, "Atik T5", kBinnings124, "0.5", true, false},
    {"Quicker", AtikPersonality::Quicker, quickerSensor(), "Atik Titan", kBinnings124, "0.5", false, true},
    {"LF",
     AtikPersonality::LF,
     {},
     "Atik LF",
     kBinnings124 + QStringList{"Binning 6 x 6"},
     "0.5",
     true,
     false},
};

INSTANTIATE_TEST_SUITE_P(Families, AtikPanels, ::testing::ValuesIn(kFamilies), CaseName());

std::vector<FamilyCase> cooledFamilies() {
    std::vector<FamilyCase> cooled;
    for (const FamilyCase &c : kFamilies)
        if (c.cooler)
            cooled.push_back(c);
    return cooled;
}

INSTANTIATE_TEST_SUITE_P(Families, AtikCoolers, ::testing::ValuesIn(cooledFamilies()), CaseName());

using AtikBuiltInWheel = AtikPanelsBase;

TEST_F(AtikBuiltInWheel, IC24WheelIsListedMovedAndWithdrawn) {
    // The move's bound, 5 s a slot step, is a give-up bound this scale leaves at real time, which a
    // loaded machine's polls never reach.
    TimeScale fast(0.02);
    auto camera = std::make_shared<AtikFX2Emulator>(AtikPersonality::IC24, withWheel());
    usb.plug(camera);
    connectCamera("Atik 314L");
    ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelPopup()->count() == 2; }));
    EXPECT_EQ(wheel.filterWheelPopup()->itemText(1), "Atik 314L (internal)");
    wheel.filterWheelPopup()->setCurrentIndex(1);
    emit wheel.filterWheelPopup()->activated(1);
    ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelConnected; }));
    wheel.filterPopup()->setCurrentIndex(2);
    emit wheel.filterPopup()->activated(2);
    ASSERT_TRUE(waitUntil([&] { return !wheel.isMoving && wheel.filterPopup()->currentIndex() == 2; }));
    EXPECT_EQ(camera->filterPosition(), 3);
    // Disconnecting the camera takes its wheel off the list.
    chooseCamera(0);
    ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelPopup()->count() == 1; }));
}

TEST_F(AtikBuiltInWheel, IC24WheelConnectedAtRestStartsNoMoveAndABatchIsTakenAtOnce) {
    // The camera reports its wheel turning for two polls after any move command, the slot it stands
    // at included. The move's bound is a give-up bound, which this scale leaves at real time.
    TimeScale fast(0.02);
    auto camera = std::make_shared<AtikFX2Emulator>(AtikPersonality::IC24, withWheel());
    usb.plug(camera);
    connectCamera("Atik 314L");
    const size_t beforeWheel = camera->ops().size();
    // The wheel polls after the last move command sent since (op 136), if any.
    const auto pollsAfterMove = [&]() -> std::optional<int> {
        const auto ops = camera->ops();
        std::optional<int> polls;
        for (size_t i = beforeWheel; i < ops.size(); ++i) {
            if (ops[i][0] == 136)
                polls = 0;
            else if (ops[i][0] == 135 && polls)
                ++*polls;
        }
        return polls;
    };
    // Answered once a move command, if one was sent, has had all its polls read as turning.
    expectBuiltInWheelConnectsAtRest([&] {
        const std::optional<int> polls = pollsAfterMove();
        return !polls || *polls > camera->wheelTurnPolls;
    });
    EXPECT_FALSE(pollsAfterMove()) << "a move command was sent";
}

// The GP camera: no maker's data, 8-bit frames widened to 16 bits, the frame cut out of the mode's
// whole frame, the temperature every 5 s, exposures from the last frame-rate threshold refused,
// and the late frame of an aborted exposure dropped.
class AtikGPPanels : public AtikPanelsBase {
protected:
    std::shared_ptr<AtikGPEmulator> plugAndConnect() {
        auto camera = std::make_shared<AtikGPEmulator>();
        usb.plug(camera);
        connectCamera("Atik GP Mono");
        return camera;
    }
};

TEST_F(AtikGPPanels, BatchesAtBinning1AndAtBinning2WithASubframeHoldThePattern) {
    TimeScale fast(0.02);
    auto camera = plugAndConnect();
    EXPECT_EQ(itemTexts(panel.ui->binningPopup), (QStringList{"Binning 1 x 1", "Binning 2 x 2"}));
    chooseBinning(0);
    batchOf("2", "0.1", "One");
    expectFiles("One", AtikGPEmulator::expected(1));
    EXPECT_FLOAT_EQ(camera->floatRegister(0x968), 7.5f); // frames per second for 0.1 s
    EXPECT_FLOAT_EQ(camera->floatRegister(0x918), 0.1f);

    dragSubframe();
    chooseBinning(1);
    batchOf("2", "0.5", "Two");
    const QKFrame f = panel.device->frame();
    ASSERT_LT(f.width, 1280);
    expectFiles("Two", cutFrame(AtikGPEmulator::expected(2), 640, int(f.left), int(960 - f.top - f.height),
                                int(f.width), int(f.height), 2));
    // The temperature register: 2956 tenths of a kelvin.
    ASSERT_TRUE(waitUntil([&] { return panel.ui->temperatureText->text() == "22 °C"; }))
        << panel.ui->temperatureText->text().toStdString();
}

TEST_F(AtikGPPanels, ExposuresFromTheLastThresholdAreRefused) {
    TimeScale fast(0.02);
    auto camera = plugAndConnect();
    batchOf("2", "0.54", "Long");
    EXPECT_TRUE(messages.contains("Failed to start exposure, use exposure time < 0.532782s"))
        << messages.join(" | ").toStdString();
    EXPECT_EQ(camera->oneShots(), 0);
    EXPECT_TRUE(files("Long").isEmpty());
}

TEST_F(AtikGPPanels, ReadoutFailureEndsTheBatchAndWritesNoFile) {
    TimeScale fast(0.02);
    // As the other families': the withheld frame's time-out is certain, the other answers queued
    // when asked for.
    LimitScale quick(0.02);
    auto camera = plugAndConnect();
    camera->withholdPixels = true;
    batchOf("2", "0.1", "Lost");
    EXPECT_TRUE(messages.contains("Failed to read pixels")) << messages.join(" | ").toStdString();
    EXPECT_EQ(camera->oneShots(), 1);
    EXPECT_TRUE(files("Lost").isEmpty());
}

TEST_F(AtikGPPanels, AbortedExposuresLateFrameIsDropped) {
    TimeScale fast(0.02);
    auto camera = plugAndConnect();
    // The camera holds its frame until the abort is made, so the abort comes during the exposure
    // however late a busy machine runs it; the frame's read waits its time-out, 2 s stretched to
    // 40 s, which only a hang reaches before the abort cuts it.
    LimitScale patient(20);
    camera->holdAnswers(1);
    panel.ui->countCombo->setEditText("2");
    panel.ui->durationCombo->setEditText("0.5");
    panel.ui->timeLapseCombo->setEditText("0");
    panel.ui->nameText->setText("Aborted");
    panel.captureAction();
    ASSERT_TRUE(waitUntil([&] { return camera->oneShots() == 1; }));
    panel.abortAction();
    ASSERT_TRUE(
        waitUntil([&] { return panel.session().remainingCount() == 0 && !panel.session().isWaiting(); }));
    // The frame of the aborted exposure still arrives from the camera, and goes nowhere.
    camera->releaseAnswers();
    processEventsFor(300);
    EXPECT_TRUE(files("Aborted").isEmpty()) << messages.join(" | ").toStdString();
    EXPECT_EQ(camera->oneShots(), 1);
}

} // namespace
