#pragma once
// What the end-to-end tests of the directly driven devices share: the real camera, filter wheel
// and focuser panels on the emulated USB and HID buses, with an image window and a batch browser
// that save into a temporary folder, batches run to their end, and the saved files read back
// (fitsverify's verdict and the pixels as astropy reads them).

#include "EmulatedHID.h"
#include "EmulatedUSB.h"
#include "PanelTestSupport.h"

#include "Common/QKStatusController.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKDeviceLane.h"
#include "DriverAPI/QKFilterWheel.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "image/FITSImage.h"
#include "ui_QKCameraController.h"
#include "ui_QKFocuserController.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <gtest/gtest.h>

// fitsverify's verdict on a file, and its pixels as astropy reads them (row after row of the
// stored array, first row first).
struct SavedFrame {
    bool verified = false;
    QString report;
    int width = 0, height = 0;
    std::vector<uint16_t> pixels;
};

inline SavedFrame readSaved(const QString &file) {
    SavedFrame saved;
    QProcess verify;
    verify.start("fitsverify", {"-q", file});
    verify.waitForFinished(30000);
    saved.report = QString::fromUtf8(verify.readAll() + verify.readAllStandardError());
    saved.verified = verify.exitCode() == 0 && saved.report.contains("OK");
    QProcess python;
    // The pixels come back as little-endian 16-bit words in base64: a full frame as a JSON list of
    // numbers took seconds to write and parse.
    python.start("/usr/bin/python3",
                 {"-c",
                  "import base64, json, sys\nfrom astropy.io import fits\nd = fits.getdata(sys.argv[1])\n"
                  "print(json.dumps({'w': int(d.shape[1]), 'h': int(d.shape[0]), 'p': "
                  "base64.b64encode(d.astype('<u2').tobytes()).decode()}))",
                  file});
    python.waitForFinished(60000);
    const QJsonObject o = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    saved.width = o.value("w").toInt();
    saved.height = o.value("h").toInt();
    const QByteArray words = QByteArray::fromBase64(o.value("p").toString().toLatin1());
    saved.pixels.reserve(size_t(words.size()) / 2);
    for (qsizetype i = 0; i + 1 < words.size(); i += 2)
        saved.pixels.push_back(uint16_t(uint8_t(words[i]) | uint8_t(words[i + 1]) << 8));
    return saved;
}

class USBPanelsBase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        for (const char *key : {"useSimulator", "useASI", "useQSI", "useFLI"})
            standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
        for (const char *key : {"useSX", "useAtik", "useShoestring"})
            standardDefaults().setBoolForKey(true, QString::fromLatin1(key));
        status.setStatusSink([this](const QString &text) { messages << text; });
        for (QKStatusController *s : {&wheelStatus, &focuserStatus})
            s->setStatusSink([this](const QString &text) { deviceMessages << text; });
        // The camera panel needs only its image window and batch browser to show and save frames.
        batch.statusController = &status;
        panel.statusController = &status;
        panel.imageController = &image;
        panel.batchController = &batch;
        panel.folderQuestion = [this](const QString &, std::function<void(std::optional<QString>)> done) {
            done(dir.path());
        };
        wheel.statusController = &wheelStatus;
        focuser.statusController = &focuserStatus;
    }

    void TearDown() override {
        panel.shutdown();
        wheel.shutdown();
        // A device closes on its own lane: let every close end before the test's emulators and kits
        // go, and before the next test of this process starts (a wait that runs out fails).
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
        drainMainQueue();
    }

    void start() {
        panel.initialize();
        wheel.initialize();
        focuser.initialize();
        panel.panel()->show();
        drainMainQueue();
    }

    void chooseCamera(int entry) {
        panel.ui->cameraPopup->setCurrentIndex(entry);
        emit panel.ui->cameraPopup->activated(entry);
        drainMainQueue();
    }

    void chooseWheel(int entry) {
        wheel.filterWheelPopup()->setCurrentIndex(entry);
        emit wheel.filterWheelPopup()->activated(entry);
    }
    // Slots counted from 1.
    void chooseFilter(int slot) {
        wheel.filterPopup()->setCurrentIndex(slot - 1);
        emit wheel.filterPopup()->activated(slot - 1);
    }

    void chooseBinning(int entry) {
        panel.ui->binningPopup->setCurrentIndex(entry);
        panel.binningSelected();
    }

    // Starts a batch of `count` frames.
    void startBatch(const QString &count, const QString &duration, const QString &name) {
        panel.ui->countCombo->setEditText(count);
        panel.ui->durationCombo->setEditText(duration);
        panel.ui->timeLapseCombo->setEditText("0");
        panel.ui->nameText->setText(name);
        panel.captureAction();
    }

    // Runs a batch of `count` frames and waits for its end.
    void batchOf(const QString &count, const QString &duration, const QString &name) {
        startBatch(count, duration, name);
        ASSERT_TRUE(waitUntil([&] {
            return panel.session().remainingCount() == 0 && !panel.session().isWaiting();
        })) << messages.join(" | ").toStdString();
        drainMainQueue();
    }

    // The connected camera's built-in wheel (the wheel pop-up's only wheel), connected once the
    // camera has read the slot it rests at (slot 1). The panel asks a wheel it connects for the slot
    // the wheel reports, so that the wheel's answer names it: that answer moves nothing. A batch of
    // two frames asked the moment the panel names the slot is taken, both frames carded with it,
    // and the wheel's account holds no move (none begun, none ended) once the answer is in: the
    // camera's calls have ended, `wheelAnswered` holds (the camera has no more to say of a move
    // command it may have been sent) and the panel has handled what they reported.
    void expectBuiltInWheelConnectsAtRest(const std::function<bool()> &wheelAnswered) {
        panel.filterWheelController = &wheel;
        ASSERT_TRUE(waitUntil([&] { return wheel.devices.size() == 1 && wheel.devices[0]->filter() == 1; }));
        chooseWheel(1);
        ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelConnected && wheel.filterTitle == "Filter #1"; }))
            << deviceMessages.join(" | ").toStdString();
        batchOf("2", "1", "AtRest");
        EXPECT_FALSE(messages.join('\n').contains("No frame can be taken"))
            << messages.join(" | ").toStdString();
        const QStringList saved = files("AtRest");
        EXPECT_EQ(saved.size(), 2) << messages.join(" | ").toStdString();
        for (const QString &name : saved) {
            const auto frame = FITSImage::initWithPath(dir.filePath(name));
            ASSERT_TRUE(frame) << name.toStdString();
            EXPECT_EQ(frame->headerCard("FILTER"), "FILTER  = 'Filter #1'") << name.toStdString();
        }
        ASSERT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
        ASSERT_TRUE(waitUntil(wheelAnswered));
        drainMainQueue();
        EXPECT_EQ(wheel.moveOutcome, QKFilterWheelController::MoveOutcome::None)
            << "a move to slot " << wheel.moveTarget << "; " << deviceMessages.join(" | ").toStdString();
        EXPECT_FALSE(wheel.isMoving);
        EXPECT_EQ(wheel.filterSlot, 1);
    }

    // Connects the second camera entry, starts a batch of three 1500 s frames and calls `unplug`
    // once the first counts down; the batch must fail, the status line end on the camera gone
    // during the exposure, the camera leave the list and no frame be saved. A frame is 30 s of real
    // time at the tests' scale of 0.02: only a hang outlasts it before the unplug ends it.
    void expectUnplugMidExposureFailsTheBatch(const std::function<void()> &unplug) {
        ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 2; }));
        const QString lost =
            panel.ui->cameraPopup->itemText(1) + " went away during the exposure; the frame is lost";
        chooseCamera(1);
        ASSERT_TRUE(waitUntil([&] { return panel.cameraConnected; }));
        startBatch("3", "1500", "Lost");
        ASSERT_TRUE(waitUntil([&] { return panel.ui->progressIndicator->value() < 1499; }));
        unplug();
        ASSERT_TRUE(
            waitUntil([&] { return panel.session().remainingCount() == 0 && !panel.cameraConnected; }));
        drainMainQueue();
        ASSERT_FALSE(messages.isEmpty());
        EXPECT_EQ(messages.last(), lost) << messages.join(" | ").toStdString();
        EXPECT_FALSE(panel.session().isExposing());
        EXPECT_EQ(panel.ui->cameraPopup->count(), 1);
        EXPECT_TRUE(files("").isEmpty());
    }

    // The frames a batch saved: `count` files, each passing fitsverify, `width` x `height` pixels
    // holding `expected` row after row, with `binning` in its binning cards.
    void expectSavedFrames(const QString &prefix, int count, int width, int height,
                           const std::vector<uint16_t> &expected, int binning) {
        const QStringList written = files(prefix);
        ASSERT_EQ(written.size(), count)
            << written.join(" ").toStdString() << messages.join(" | ").toStdString();
        for (const QString &name : written) {
            const SavedFrame saved = readSaved(dir.filePath(name));
            EXPECT_TRUE(saved.verified) << name.toStdString() << ": " << saved.report.toStdString();
            EXPECT_EQ(saved.width, width) << name.toStdString();
            EXPECT_EQ(saved.height, height) << name.toStdString();
            EXPECT_TRUE(saved.pixels == expected) << name.toStdString();
            const auto frame = FITSImage::initWithPath(dir.filePath(name));
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->headerValue("XBINNING"), binning) << name.toStdString();
            EXPECT_EQ(frame->headerValue("YBINNING"), binning) << name.toStdString();
        }
    }

    QStringList files(const QString &prefix) const {
        return QDir(dir.path()).entryList({prefix + "*.fits"}, QDir::Files, QDir::Name);
    }

    // Declared first: the panels' drivers watch them and must go before them.
    EmulatedUSBBus usb;
    EmulatedHIDBus hid;
    TemporarySettings settings;
    QTemporaryDir dir;
    QKStatusController status, wheelStatus, focuserStatus;
    QStringList messages, deviceMessages;
    QBImageController image;
    QBBatchController batch;
    QKCameraController panel;
    QKFilterWheelController wheel;
    QKFocuserController focuser;
};
