// The program's own INDI device "Quillbarrow" against INDI's own clients: the camera, filter wheel
// and focuser panels with the simulated devices, the server on a system-chosen port inside a private
// network namespace, and indi_getprop, indi_setprop and indi_eval (indi-bin) driving it; then
// indiserver relaying it to its own clients. Skips without root, namespaces or indi-bin.

#include "PanelTestSupport.h"
#include "QBNetworkSupport.h"
#include "SequencePanels.h"

#include "Common/QKStatusController.h"
#include "Common/QKUserDefaults.h"
#include "EmulatedHID.h"
#include "INDIDriver/INDIController.h"
#include "INDIDriver/INDIEnums.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBServer.h"
#include "Quillbarrow/QHClient.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "Quillbarrow/QKSequencerController.h"
#include "image/FITSImage.h"
#include "ui_QKCameraController.h"
#include "ui_QKSequencerController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class QuillbarrowServer : public ::testing::Test {
protected:
    void SetUp() override {
        const QString why = enterPrivateNetwork();
        if (!why.isEmpty())
            GTEST_SKIP() << qPrintable(why);
        for (const char *tool : {"indi_getprop", "indi_setprop", "indi_eval", "indiserver"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed (indi-bin)";
        }
        ASSERT_TRUE(folder.isValid());
        QKUserDefaults &defaults = standardDefaults();
        for (const char *key : {"useSX", "useAtik", "useASI", "useQSI", "useFLI", "useShoestring"})
            defaults.setBoolForKey(false, QString::fromLatin1(key));
        defaults.setBoolForKey(true, QStringLiteral("useSimulator"));
        defaults.setBoolForKey(true, QStringLiteral("useStepperMode"));
        if (withEFW2) {
            defaults.setBoolForKey(true, QStringLiteral("useAtik"));
            hid.emplace();
            hid->plug(efw2);
        }
        status.setStatusSink([this](const QString &text) { messages << text; });

        joinSequencePanels(camera, wheel, sequencer, batch);
        camera.statusController = &status;
        camera.focuserController = &focuser;
        camera.imageController = &image;
        camera.server = &server;
        wheel.statusController = &status;
        wheel.server = &server;
        focuser.cameraController = &camera;
        focuser.statusController = &status;
        focuser.server = &server;
        image.cameraController = &camera;
        batch.imageController = &image;
        server.cameraController = &camera;
        server.filterWheelController = &wheel;
        server.focuserController = &focuser;
        server.statusController = &status;
        server.qhClient = &telescope;

        ASSERT_TRUE(server.serve(false));
        port = server.port();
        camera.initialize();
        wheel.initialize();
        focuser.initialize();
        camera.session().setFolder(folder.path());
        drainMainQueue();
        ASSERT_TRUE(waitUntil([&] { return camera.ui->cameraPopup->count() >= 2; }));
    }

    void TearDown() override {
        if (server.cameraController) {
            camera.shutdown();
            wheel.shutdown();
            focuser.shutdown();
        }
    }

    // Runs an INDI tool against our server while this thread keeps serving the main-thread queue
    // (every request is applied there); its standard output.
    QString tool(const QString &program, QStringList arguments, int timeoutMs = 30000) {
        arguments = QStringList{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                QString::number(port)} +
                    arguments;
        QProcess process;
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForStarted(10000));
        EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs))
            << qPrintable(program) << " " << qPrintable(arguments.join(u' '));
        lastExit = process.exitCode();
        lastError = QString::fromUtf8(process.readAllStandardError());
        return QString::fromUtf8(process.readAllStandardOutput());
    }
    QStringList getprop(const QString &pattern = QStringLiteral("Quillbarrow.*.*")) {
        return tool(QStringLiteral("indi_getprop"), {QStringLiteral("-t"), QStringLiteral("3"), pattern})
            .split(u'\n', Qt::SkipEmptyParts);
    }
    void setprop(const QString &assignment) {
        tool(QStringLiteral("indi_setprop"), {QStringLiteral("-t"), QStringLiteral("5"), assignment});
        EXPECT_EQ(lastExit, 0) << qPrintable(assignment) << ": " << qPrintable(lastError);
    }
    // The line "Quillbarrow.P.I=value" of indi_getprop for one item.
    QString value(const QString &item) {
        const QStringList lines = getprop(QStringLiteral("Quillbarrow.") + item);
        return lines.isEmpty() ? QString() : lines.first().section(u'=', 1);
    }

    // A client that only listens first asks for one property, as every INDI client does (one that
    // never asks is closed once its time to speak is over).
    void listenOn(LoopbackClient &client) {
        ASSERT_TRUE(client.send("<getProperties version='1.7' device='Quillbarrow' name='COUNT'/>\n"));
        ASSERT_TRUE(waitUntil([&] { return client.has("</defNumberVector>"); }));
    }

    void selectCamera() {
        setprop(QStringLiteral("Quillbarrow.CAMERA.CCD Simulator=On"));
        ASSERT_TRUE(waitUntil([&] { return camera.cameraConnected; })) << messages.join(" | ").toStdString();
    }

    // Selects the simulated wheel (or another listed one) and waits until the panel shows it
    // connected with its filter (the wheel's first slot report can come after the panel shows it
    // connected).
    void selectWheel(const QString &name = QStringLiteral("FW Simulator")) {
        ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelPopup()->findText(name) > 0; }));
        setprop(QStringLiteral("Quillbarrow.FILTER_WHEEL.") + name + QStringLiteral("=On"));
        ASSERT_TRUE(waitUntil([&] {
            return wheel.filterWheelConnected && wheel.filterPopup()->isEnabled() &&
                   !wheel.filterTitle.isEmpty();
        }));
    }

    // A client that asks for another filter and waits for FILTER to be Ok acts on the filter the
    // wheel has reached: every FILTER update from the request on is Busy until the wheel is at the
    // slot, and the first Ok has the new filter on. The move goes to the slot before the one the
    // wheel is at: an EFW2, which turns one way and reports each slot it passes, passes every other
    // slot on its way.
    void filterIsBusyUntilTheWheelIsAtTheSlot(const QString &wheelName) {
        LoopbackClient watcher(port);
        listenOn(watcher);
        ASSERT_NO_FATAL_FAILURE(selectWheel(wheelName));
        const QString from = wheel.filterTitle;
        const int fromIndex = wheel.filterPopup()->findText(from);
        ASSERT_GE(fromIndex, 0);
        const int count = wheel.filterPopup()->count();
        const QString to = wheel.filterPopup()->itemText((fromIndex + count - 1) % count);
        ASSERT_NE(to, from);
        // Everything the wheel's connection sent is in once the watcher's next answer is.
        ASSERT_TRUE(watcher.send("<getProperties version='1.7' device='Quillbarrow' name='TIMELAPSE'/>\n"));
        ASSERT_TRUE(waitUntil([&] { return watcher.has("name='TIMELAPSE'"); }));
        const qsizetype mark = watcher.received().size();
        setprop(QStringLiteral("Quillbarrow.FILTER.") + to + QStringLiteral("=On"));
        const QByteArray ok = "<setSwitchVector device='Quillbarrow' name='FILTER' group='Filter Wheel "
                              "Controller' label='Filter' state='Ok'";
        ASSERT_TRUE(waitUntil([&] { return watcher.has("") && watcher.received().indexOf(ok, mark) >= 0; }))
            << watcher.received().mid(mark).toStdString();
        const QByteArray after = watcher.received().mid(mark);
        const qsizetype firstUpdate = after.indexOf("<setSwitchVector device='Quillbarrow' name='FILTER'");
        ASSERT_GE(firstUpdate, 0);
        EXPECT_TRUE(after.mid(firstUpdate, 200).contains("state='Busy'")) << after.toStdString();
        const qsizetype firstOk = after.indexOf(ok);
        const QByteArray okVector =
            after.mid(firstOk, after.indexOf("</setSwitchVector>", firstOk) - firstOk);
        EXPECT_TRUE(okVector.contains("<oneSwitch name='" + indiEscaped(to).toUtf8() + "'>On</oneSwitch>"))
            << okVector.toStdString();
        EXPECT_EQ(wheel.filterTitle, to);
    }

    TemporarySettings settings;
    TimeScale scale{0.02};
    // An Atik EFW2 on the emulated HID bus beside the simulated devices, for the fixtures that set
    // `withEFW2` in their constructor; the bus outlives the panels.
    bool withEFW2 = false;
    std::optional<EmulatedHIDBus> hid;
    std::shared_ptr<EFW2Emulator> efw2 = std::make_shared<EFW2Emulator>(5);
    QTemporaryDir folder;
    QKStatusController status;
    QStringList messages;
    QBServer server;
    QHClient telescope{[](QKServiceBrowser::Events) { return nullptr; }}; // keeps what it would send
    QKCameraController camera;
    QKFilterWheelController wheel;
    QKFocuserController focuser;
    // The sequencer's status line and what it said, for the tests that run it (startSequencer).
    QKStatusController sequencerStatus;
    QStringList said;
    QKSequencerController sequencer;
    QBImageController image;
    QBBatchController batch;
    int port = 0;
    int lastExit = 0;
    QString lastError;

    // Starts the sequencer panel, shown, with its status line recorded in `said`.
    void startSequencer() {
        sequencerStatus.setStatusSink([this](const QString &text) { said << text; });
        sequencer.statusController = &sequencerStatus;
        sequencer.initialize();
        sequencer.panel()->show();
    }

    // The roads an abort takes to a run: the camera panel's Abort button, a client's ABORT through
    // our device (sent by `client`), and the sequencer's Abort (its Execute button while it runs).
    enum class AbortRoad { Panel, Client, Sequencer };
    void abortBy(AbortRoad road, LoopbackClient &client) {
        switch (road) {
        case AbortRoad::Panel:
            ASSERT_TRUE(camera.ui->abortButton->isEnabled());
            camera.ui->abortButton->click();
            break;
        case AbortRoad::Client:
            ASSERT_TRUE(client.send("<newSwitchVector device='Quillbarrow' name='CAPTURE'>"
                                    "<oneSwitch name='ABORT'>On</oneSwitch></newSwitchVector>\n"));
            break;
        case AbortRoad::Sequencer:
            ASSERT_EQ(sequencer.executeButton()->text(), QStringLiteral("Abort"));
            sequencer.executeButton()->click();
            break;
        }
    }
};

class QuillbarrowServerEFW2 : public QuillbarrowServer {
protected:
    QuillbarrowServerEFW2() { withEFW2 = true; }
};

// A scripted INDI server's wheel (a socket peer the test answers for) and the connection manager the
// wheel panel hears it through: made before the panels, inside the private network, and gone after
// them.
struct ScriptedINDIWheel {
    std::unique_ptr<FakeServer> wheelServer;
    std::unique_ptr<INDIController> indi;
};

class QuillbarrowServerINDIWheel : public ScriptedINDIWheel, public QuillbarrowServer {
protected:
    void SetUp() override {
        const QString why = enterPrivateNetwork();
        if (!why.isEmpty())
            GTEST_SKIP() << qPrintable(why);
        wheelServer = std::make_unique<FakeServer>();
        indi = std::make_unique<INDIController>(true, [](QKServiceBrowser::Events) { return nullptr; });
        wheel.indiController = indi.get();
        QuillbarrowServer::SetUp();
    }

    // Connects the panel to the scripted wheel, of five slots, at rest at Filter #1.
    void selectScriptedWheel() {
        ASSERT_TRUE(indi->addTypedServer(QStringLiteral("127.0.0.1"), QString::number(wheelServer->port())));
        ASSERT_TRUE(wheelServer->waitForReceived("<getProperties"));
        ASSERT_TRUE(wheelServer->send(
            "<defTextVector device='Scripted Wheel' name='DRIVER_INFO' group='General' state='Idle' "
            "perm='ro'><defText name='DRIVER_INTERFACE'>16</defText></defTextVector>\n"
            "<defSwitchVector device='Scripted Wheel' name='CONNECTION' group='Main' state='Idle' "
            "perm='rw' rule='OneOfMany'><defSwitch name='CONNECT'>Off</defSwitch>"
            "<defSwitch name='DISCONNECT'>On</defSwitch></defSwitchVector>\n"
            "<defNumberVector device='Scripted Wheel' name='FILTER_SLOT' group='Main' state='Idle' "
            "perm='rw'><defNumber name='FILTER_SLOT_VALUE' format='%g' min='1' max='5' step='1'>1"
            "</defNumber></defNumberVector>\n"));
        const auto entry = [&] {
            const QStringList entries = itemTexts(wheel.filterWheelPopup());
            for (qsizetype i = 1; i < entries.size(); ++i)
                if (entries[i].startsWith(QStringLiteral("Scripted Wheel")))
                    return int(i);
            return -1;
        };
        ASSERT_TRUE(waitUntil([&] { return entry() > 0; }))
            << itemTexts(wheel.filterWheelPopup()).join(", ").toStdString();
        wheel.filterWheelPopup()->setCurrentIndex(entry());
        wheel.filterWheelSelected(nullptr);
        ASSERT_TRUE(wheelServer->waitForReceived("<oneSwitch name='CONNECT'>On</oneSwitch>"));
        ASSERT_TRUE(wheelServer->send(
            "<setSwitchVector device='Scripted Wheel' name='CONNECTION' state='Ok'>"
            "<oneSwitch name='CONNECT'>On</oneSwitch><oneSwitch name='DISCONNECT'>Off</oneSwitch>"
            "</setSwitchVector>\n"));
        ASSERT_TRUE(waitUntil([&] {
            return wheel.filterWheelConnected && !wheel.isMoving && wheel.filterPopup()->isEnabled() &&
                   wheel.filterTitle == QStringLiteral("Filter #1");
        })) << messages.join(" | ").toStdString();
    }

    // Our device's FILTER as a client reads it: each filter's line "Filter #n=On" or "=Off".
    QStringList filterSwitches() {
        QStringList lines = getprop(QStringLiteral("Quillbarrow.FILTER.*"));
        for (QString &line : lines)
            line.remove(QStringLiteral("Quillbarrow.FILTER."));
        return lines;
    }
};

} // namespace

TEST_F(QuillbarrowServer, IndiGetpropListsTheFiveGroupsProperties) {
    const QStringList lines = getprop();
    QSet<QString> items;
    for (const QString &line : lines)
        items.insert(line.section(u'=', 0, 0));
    for (const char *name : {"Quillbarrow.CAMERA.No Camera",
                             "Quillbarrow.CAMERA.CCD Simulator",
                             "Quillbarrow.COOLER.COOLER",
                             "Quillbarrow.DURATION.DURATION",
                             "Quillbarrow.TIMELAPSE.TIMELAPSE",
                             "Quillbarrow.COUNT.COUNT",
                             "Quillbarrow.NAME.NAME",
                             "Quillbarrow.CAPTURE.CAPTURE",
                             "Quillbarrow.CAPTURE.ABORT",
                             "Quillbarrow.FILTER_WHEEL.FW Simulator",
                             "Quillbarrow.FOCUSER.Focuser Simulator",
                             "Quillbarrow.STEP.STEP",
                             "Quillbarrow.MOVE.INWARD",
                             "Quillbarrow.MOVE.OUTWARD",
                             "Quillbarrow.CCD_INFO.CCD_MAX_X",
                             "Quillbarrow.CCD_INFO.CCD_MAX_Y",
                             "Quillbarrow.CCD_INFO.CCD_PIXEL_SIZE_X",
                             "Quillbarrow.CCD_INFO.CCD_PIXEL_SIZE_Y",
                             "Quillbarrow.FOCUSER_INFO.FOCUSER_POSITION",
                             "Quillbarrow.CAPTURE_INFO.CURRENT_IMAGE",
                             "Quillbarrow.CAPTURE_INFO.REMAINING_TIME",
                             "Quillbarrow.FITS_HEADER.RA",
                             "Quillbarrow.FITS_HEADER.DEC",
                             "Quillbarrow.FITS_HEADER.APERTURE",
                             "Quillbarrow.FITS_HEADER.FOCALLEN",
                             "Quillbarrow.FITS_HEADER.SITELONG",
                             "Quillbarrow.FITS_HEADER.SITELAT"})
        EXPECT_TRUE(items.contains(QString::fromLatin1(name))) << name << "\n"
                                                               << qPrintable(lines.join(u'\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("Quillbarrow.CAMERA.No Camera=On")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Quillbarrow.CAMERA.CCD Simulator=Off")));

    // Groups, permissions, states and ranges as the definitions carry them.
    LoopbackClient client(port);
    ASSERT_TRUE(client.isConnected());
    client.send("<getProperties version='1.7'/>\n");
    ASSERT_TRUE(waitUntil([&] { return client.has("name='FITS_HEADER'"); }));
    const QByteArray &wire = client.received();
    for (const char *text :
         {"name='CAMERA' group='Camera Controller' label='Camera' state='Idle' perm='rw' rule='OneOfMany'",
          "name='FILTER' group='Filter Wheel Controller' label='Filter' state='Idle' perm='rw'",
          "name='STEP' group='Focuser Controller' label='Step' state='Idle' perm='rw'",
          "name='CCD_INFO' group='Info' label='CCD info' state='Idle' perm='ro'",
          "name='CAPTURE_INFO' group='Info' label='Capture info' state='Idle' perm='ro'",
          "name='FITS_HEADER' group='FITS' label='FITS Header' state='Idle' perm='rw'",
          "<defNumber name='COOLER' format='%g' min='-50.0' max='100.0' step='0.0' label='Cooler [C]'>",
          "<defNumber name='FOCUSER_POSITION' format='%g' min='-65535.0' max='65535.0'",
          "<defNumber name='SITELONG' format='%g' min='0.0' max='360.0'"})
        EXPECT_TRUE(wire.contains(text)) << text;
}

TEST_F(QuillbarrowServer, IndiSetpropDrivesThePanels) {
    selectCamera();
    LoopbackClient watcher(port);
    listenOn(watcher);
    setprop(QStringLiteral("Quillbarrow.DURATION.DURATION=30"));
    setprop(QStringLiteral("Quillbarrow.COUNT.COUNT=4"));
    setprop(QStringLiteral("Quillbarrow.NAME.NAME=M42"));
    ASSERT_TRUE(waitUntil([&] { return camera.ui->nameText->text() == QStringLiteral("M42"); }));
    // Each request is answered once, by the panel's own update, with state Ok.
    ASSERT_TRUE(waitUntil([&] {
        return watcher.has("<oneNumber name='DURATION'>30</oneNumber>") &&
               watcher.has("<oneNumber name='COUNT'>4</oneNumber>") &&
               watcher.has("<oneText name='NAME'>M42</oneText>");
    }));
    // The watcher's own answer comes after everything those requests sent.
    ASSERT_TRUE(watcher.send("<getProperties version='1.7' device='Quillbarrow' name='TIMELAPSE'/>\n"));
    ASSERT_TRUE(waitUntil([&] { return watcher.has("name='TIMELAPSE'"); }));
    for (const char *update :
         {"<setNumberVector device='Quillbarrow' name='DURATION' group='Camera Controller' "
          "label='Duration' state='Ok'",
          "<setNumberVector device='Quillbarrow' name='COUNT' group='Camera Controller' "
          "label='Count' state='Ok'",
          "<setTextVector device='Quillbarrow' name='NAME' group='Camera Controller' "
          "label='Name' state='Ok'"})
        EXPECT_EQ(watcher.received().count(update), 1) << update << "\n" << watcher.received().toStdString();
    EXPECT_EQ(camera.ui->durationCombo->currentText(), QStringLiteral("30"));
    EXPECT_EQ(camera.ui->countCombo->currentText(), QStringLiteral("4"));
    EXPECT_EQ(
        standardDefaults().stringForKeyDefaultValue(QStringLiteral("CCD Simulator.duration"), QString()),
        QStringLiteral("30"));
    EXPECT_EQ(value(QStringLiteral("DURATION.DURATION")), QStringLiteral("30"));

    setprop(QStringLiteral("Quillbarrow.FILTER_WHEEL.FW Simulator=On"));
    ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelConnected && wheel.filterPopup()->isEnabled(); }));
    const QString second = wheel.filterPopup()->itemText(1);
    setprop(QStringLiteral("Quillbarrow.FILTER.") + second + QStringLiteral("=On"));
    ASSERT_TRUE(waitUntil([&] { return wheel.filterTitle == second && wheel.filterPopup()->isEnabled(); }));
    ASSERT_TRUE(waitUntil([&] { return value(QStringLiteral("FILTER.") + second) == QStringLiteral("On"); }));

    setprop(QStringLiteral("Quillbarrow.FOCUSER.Focuser Simulator=On"));
    ASSERT_TRUE(waitUntil([&] { return focuser.focuserConnected; }));
    setprop(QStringLiteral("Quillbarrow.STEP.STEP=250"));
    ASSERT_TRUE(waitUntil([&] { return focuser.stepField()->text() == QStringLiteral("250"); }));
    EXPECT_EQ(value(QStringLiteral("STEP.STEP")), QStringLiteral("250"));
    // A move outward by the step; the position follows on FOCUSER_INFO, MOVE ends with both off.
    const qint64 before = value(QStringLiteral("FOCUSER_INFO.FOCUSER_POSITION")).toLongLong();
    setprop(QStringLiteral("Quillbarrow.MOVE.OUTWARD=On"));
    EXPECT_TRUE(waitUntil([&] {
        return value(QStringLiteral("FOCUSER_INFO.FOCUSER_POSITION")).toLongLong() == before + 250;
    })) << qPrintable(value(QStringLiteral("FOCUSER_INFO.FOCUSER_POSITION")));
    EXPECT_EQ(value(QStringLiteral("MOVE.OUTWARD")), QStringLiteral("Off"));
}

TEST_F(QuillbarrowServer, FilterIsBusyUntilTheWheelIsAtTheSlot) {
    filterIsBusyUntilTheWheelIsAtTheSlot(QStringLiteral("FW Simulator"));
}

TEST_F(QuillbarrowServerEFW2, FilterIsBusyUntilTheWheelIsAtTheSlotWhateverItPasses) {
    // At real time: the wheel's connection and its move of four slots, polled once a second, are
    // bounded at five device seconds a slot step, far beyond what a loaded machine adds to a poll.
    TimeScale realTime(1.0);
    filterIsBusyUntilTheWheelIsAtTheSlot(QStringLiteral("Atik EFW2 Filter Wheel"));
}

TEST_F(QuillbarrowServer, RequestsOutsideTheRulesAreRefusedAndChangeNothing) {
    selectCamera();
    // A client that only listens sees each refusal's Alert with its reason.
    LoopbackClient watcher(port);
    listenOn(watcher);
    setprop(QStringLiteral("Quillbarrow.DURATION.DURATION=2"));
    // Beyond the item's maximum: refused with Alert, the panel keeps its value.
    setprop(QStringLiteral("Quillbarrow.DURATION.DURATION=20000"));
    ASSERT_TRUE(
        waitUntil([&] { return value(QStringLiteral("DURATION._STATE")) == QStringLiteral("Alert"); }));
    EXPECT_EQ(camera.ui->durationCombo->currentText(), QStringLiteral("2"));
    // Read-only information and another device's name: nothing changes.
    tool(QStringLiteral("indi_setprop"),
         {QStringLiteral("-n"), QStringLiteral("Quillbarrow.CCD_INFO.CCD_MAX_X=5")});
    // A text sent as a number, and a camera the pop-up does not list.
    tool(QStringLiteral("indi_setprop"), {QStringLiteral("-n"), QStringLiteral("Quillbarrow.NAME.NAME=5")});
    tool(QStringLiteral("indi_setprop"),
         {QStringLiteral("-s"), QStringLiteral("Quillbarrow.CAMERA.No Such Camera=On")});
    for (const char *why :
         {"message='DURATION must lie between ", "message='CCD_INFO is read-only'",
          "message='NAME is not a Number property'", "message='CAMERA has no switch named No Such Camera'"})
        EXPECT_TRUE(waitUntil([&] { return watcher.has(why); }))
            << why << "\n"
            << watcher.received().right(2000).toStdString();
    EXPECT_NE(value(QStringLiteral("NAME.NAME")), QStringLiteral("5"));
    EXPECT_TRUE(camera.cameraConnected);
    LoopbackClient client(port);
    client.send(
        "<newNumberVector device='Other' name='COUNT'><oneNumber "
        "name='COUNT'>7</oneNumber></newNumberVector>\n"
        "<newNumberVector device='Quillbarrow' name='FITS_HEADER'><oneNumber name='RA'>5:30:00</oneNumber>"
        "<oneNumber name='DEC'>0</oneNumber></newNumberVector>\n");
    ASSERT_TRUE(waitUntil([&] { return server.fitsHeader().size() == 2; }));
    EXPECT_NE(value(QStringLiteral("CCD_INFO.CCD_MAX_X")), QStringLiteral("5"));
    EXPECT_NE(camera.ui->countCombo->currentText(), QStringLiteral("7"));
    // A sexagesimal number is read whole; a value set to 0 still makes its card.
    EXPECT_EQ(server.fitsHeader(),
              (QStringList{QStringLiteral("RA      =                  5.5 / JNow RA [hours]"),
                           QStringLiteral("DEC     =                    0 / JNow Dec [degrees]")}));
}

TEST_F(QuillbarrowServer, CaptureStartsABatchThatIndiEvalSeesGoBusyAndBack) {
    selectCamera();
    setprop(QStringLiteral("Quillbarrow.DURATION.DURATION=1"));
    setprop(QStringLiteral("Quillbarrow.COUNT.COUNT=2"));
    setprop(QStringLiteral("Quillbarrow.NAME.NAME=remote"));
    // Numbers in the cards of a client's values are valid FITS numbers: an exponent in upper case.
    setprop(QStringLiteral("Quillbarrow.FITS_HEADER.RA=0.00001;SITELAT=-33.5"));
    ASSERT_TRUE(waitUntil([&] { return server.fitsHeader().size() == 2; }));
    EXPECT_EQ(server.fitsHeader(),
              (QStringList{QStringLiteral("RA      =                1E-05 / JNow RA [hours]"),
                           QStringLiteral("SITELAT =                -33.5 / Site latitude [degrees +N]")}));
    QProcess busy;
    busy.start(QStringLiteral("indi_eval"),
               {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                QString::number(port), QStringLiteral("-t"), QStringLiteral("30"), QStringLiteral("-w"),
                QStringLiteral("\"Quillbarrow.CAPTURE._STATE\"==2")});
    ASSERT_TRUE(busy.waitForStarted(10000));
    // indi_eval has the definitions before the capture starts.
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() >= 1; }));
    processEventsFor(300);
    setprop(QStringLiteral("Quillbarrow.CAPTURE.CAPTURE=On"));
    ASSERT_TRUE(waitUntil([&] { return busy.state() == QProcess::NotRunning; }));
    EXPECT_EQ(busy.exitCode(), 0) << busy.readAllStandardError().toStdString();
    tool(QStringLiteral("indi_eval"),
         {QStringLiteral("-t"), QStringLiteral("40"), QStringLiteral("-w"),
          QStringLiteral("\"Quillbarrow.CAPTURE._STATE\"==1")},
         60000);
    EXPECT_EQ(lastExit, 0) << qPrintable(lastError);
    EXPECT_EQ(camera.session().remainingCount(), 0);
    const QStringList saved = QDir(folder.path()).entryList({QStringLiteral("remote*.fits")}, QDir::Files);
    EXPECT_EQ(saved.size(), 2) << messages.join(" | ").toStdString();
    for (const QString &name : saved) {
        QProcess verify;
        verify.start(QStringLiteral("fitsverify"), {QStringLiteral("-q"), folder.filePath(name)});
        ASSERT_TRUE(verify.waitForFinished(30000));
        const QString report = QString::fromUtf8(verify.readAll() + verify.readAllStandardError());
        EXPECT_TRUE(verify.exitCode() == 0 && report.contains(QStringLiteral("OK"))) << qPrintable(report);
    }
}

TEST_F(QuillbarrowServer, CaptureWithoutAFolderIsRefusedWithAlert) {
    selectCamera();
    camera.session().setFolder(std::nullopt);
    setprop(QStringLiteral("Quillbarrow.CAPTURE.CAPTURE=On"));
    ASSERT_TRUE(
        waitUntil([&] { return value(QStringLiteral("CAPTURE._STATE")) == QStringLiteral("Alert"); }));
    EXPECT_EQ(camera.session().remainingCount(), 0);
    EXPECT_TRUE(messages.contains(QStringLiteral("No folder chosen for the images")))
        << messages.join(" | ").toStdString();
}

TEST_F(QuillbarrowServer, HostileNamesComeBackEscaped) {
    const QString hostile = QStringLiteral("Ha <7nm> & \"O'III\"");
    standardDefaults().setObjectForKey(
        hostile, QStringLiteral("set%1filter2").arg(QKFilterWheelController::filterSet()));
    selectCamera();
    LoopbackClient client(port);
    client.send(
        "<newTextVector device='Quillbarrow' name='NAME'><oneText name='NAME'>a&lt;b&gt;&amp;'\"c</oneText>"
        "</newTextVector>\n");
    ASSERT_TRUE(waitUntil([&] { return camera.ui->nameText->text() == QStringLiteral("a<b>&'\"c"); }));
    ASSERT_TRUE(waitUntil([&] { return client.has("</setTextVector>"); }));
    EXPECT_TRUE(client.received().contains("a&lt;b&gt;&amp;&apos;&quot;c"))
        << client.received().toStdString();
    // indi_getprop reads the text back whole.
    EXPECT_EQ(value(QStringLiteral("NAME.NAME")), QStringLiteral("a<b>&'\"c"));
    // A filter named with markup goes out escaped as an item name, and a client can choose it.
    setprop(QStringLiteral("Quillbarrow.FILTER_WHEEL.FW Simulator=On"));
    ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelConnected && wheel.filterPopup()->isEnabled(); }));
    ASSERT_TRUE(waitUntil([&] { return client.has("name='Ha &lt;7nm&gt; &amp; &quot;O&apos;III&quot;'"); }))
        << client.received().toStdString();
    client.send("<newSwitchVector device='Quillbarrow' name='FILTER'><oneSwitch name='Ha &lt;7nm&gt; &amp; "
                "&quot;O&apos;III&quot;'>On</oneSwitch></newSwitchVector>\n");
    EXPECT_TRUE(waitUntil([&] { return wheel.filterTitle == hostile && wheel.filterPopup()->isEnabled(); }));
}

TEST_F(QuillbarrowServer, AClientThatNeverReadsStallsNobody) {
    LoopbackClient sleeper(port, 4096);
    ASSERT_TRUE(sleeper.isConnected());
    // It asks for everything again and again (megabytes of answers, far more than its socket
    // takes) and never reads them.
    QByteArray requests;
    for (int i = 0; i < 400; ++i)
        requests += "<getProperties version='1.7'/>\n";
    ASSERT_TRUE(sleeper.send(requests));
    drainMainQueue();
    const QStringList lines = getprop(QStringLiteral("Quillbarrow.CAMERA.*"));
    EXPECT_TRUE(lines.contains(QStringLiteral("Quillbarrow.CAMERA.No Camera=On"))) << qPrintable(lastError);
}

TEST_F(QuillbarrowServer, IndiserverRelaysTheDeviceToItsClients) {
    const int relay = freePort();
    QProcess indiserver;
    indiserver.setStandardOutputFile(QProcess::nullDevice());
    indiserver.setStandardErrorFile(QProcess::nullDevice());
    indiserver.start(QStringLiteral("indiserver"), {QStringLiteral("-p"), QString::number(relay),
                                                    QStringLiteral("Quillbarrow@127.0.0.1:%1").arg(port)});
    ASSERT_TRUE(indiserver.waitForStarted(10000));
    ASSERT_TRUE(waitUntil([&] { return acceptsConnections(relay); }));
    const int ours = port;
    port = relay; // the tools now ask indiserver
    QStringList lines;
    waitUntil([&] {
        lines = getprop(QStringLiteral("Quillbarrow.CAMERA.*"));
        return lines.contains(QStringLiteral("Quillbarrow.CAMERA.No Camera=On"));
    });
    EXPECT_TRUE(lines.contains(QStringLiteral("Quillbarrow.CAMERA.No Camera=On")))
        << qPrintable(lines.join(u'\n'));
    setprop(QStringLiteral("Quillbarrow.CAMERA.CCD Simulator=On"));
    EXPECT_TRUE(waitUntil([&] { return camera.cameraConnected; }));
    port = ours;
    indiserver.kill();
    indiserver.waitForFinished(10000);
}

TEST_F(QuillbarrowServer, TheCoolerSetPointTravelsInCelsiusWhateverThePanelShows) {
    standardDefaults().setBoolForKey(true, QStringLiteral("useFahrenheit"));
    camera.updateTemperatureUnit();
    selectCamera();
    setprop(QStringLiteral("Quillbarrow.COOLER.COOLER=-10"));
    ASSERT_TRUE(waitUntil([&] { return camera.ui->coolerCombo->currentText() == QStringLiteral("14"); }))
        << qPrintable(camera.ui->coolerCombo->currentText());
    EXPECT_EQ(value(QStringLiteral("COOLER.COOLER")), QStringLiteral("-10"));
    setprop(QStringLiteral("Quillbarrow.COOLER.COOLER=100"));
    ASSERT_TRUE(waitUntil([&] { return camera.ui->coolerCombo->currentText() == QStringLiteral("Off"); }));
    EXPECT_EQ(value(QStringLiteral("COOLER.COOLER")), QStringLiteral("100"));
}

TEST_F(QuillbarrowServer, TheFieldOfViewGoesToTheTelescopeOnlyForASelectedCamera) {
    setprop(QStringLiteral("Quillbarrow.FITS_HEADER.APERTURE=200;FOCALLEN=1000"));
    ASSERT_TRUE(waitUntil([&] { return server.fitsHeader().size() == 2; }));
    EXPECT_EQ(telescope.width, 0.0);
    EXPECT_EQ(value(QStringLiteral("CCD_INFO._STATE")), QStringLiteral("Idle"));
    selectCamera();
    const QKResolution size = camera.device->resolution();
    const QKPizelSize pixel = camera.device->pixelSize();
    ASSERT_GT(size.width, 0);
    EXPECT_DOUBLE_EQ(telescope.width, ((34380 * double(size.width)) * pixel.width / 1000) / 600000);
    EXPECT_DOUBLE_EQ(telescope.height, ((34380 * double(size.height)) * pixel.height / 1000) / 600000);
    EXPECT_EQ(value(QStringLiteral("CCD_INFO.CCD_MAX_X")), QString::number(size.width));
    EXPECT_EQ(server.fitsHeader(),
              (QStringList{QStringLiteral("APERTURE=                  200 / Telescope aperture [mm]"),
                           QStringLiteral("FOCALLEN=                 1000 / Telescope focal length [mm]")}));
}

TEST_F(QuillbarrowServer, TextsXMLCannotCarryAreRefusedNeverSentAndCleanedFromTheSettings) {
    // A name stored with control characters (as an earlier version kept one a client sent) is
    // cleaned for good when the camera's settings are read.
    const QString key = QStringLiteral("CCD Simulator.name");
    standardDefaults().setObjectForKey(QStringLiteral("M4\u00012\u0007"), key);
    selectCamera();
    ASSERT_TRUE(waitUntil([&] { return camera.ui->nameText->text() == QStringLiteral("M42"); }))
        << qPrintable(camera.ui->nameText->text());
    EXPECT_EQ(standardDefaults().stringForKeyDefaultValue(key, QString()), QStringLiteral("M42"));
    EXPECT_EQ(value(QStringLiteral("NAME.NAME")), QStringLiteral("M42"));

    // Sent as character references, as a raw byte, and by indi_setprop: each is refused with Alert
    // and a message; the panel keeps its name and INDI's own client still reads the device.
    LoopbackClient watcher(port);
    listenOn(watcher);
    ASSERT_TRUE(watcher.isConnected());
    const QByteArray requests[] = {"M43&#0;", "M43&#x1f;", "M43\x01", "M43&#x8;x"};
    for (const QByteArray &text : requests) {
        SCOPED_TRACE(text.toStdString());
        const qsizetype before = watcher.received().count("message='NAME cannot hold control characters'");
        LoopbackClient client(port);
        client.send("<newTextVector device='Quillbarrow' name='NAME'><oneText name='NAME'>" + text +
                    "</oneText></newTextVector>\n");
        ASSERT_TRUE(waitUntil([&] {
            watcher.has("");
            return watcher.received().count("message='NAME cannot hold control characters'") > before;
        })) << watcher.received().right(2000).toStdString();
    }
    tool(QStringLiteral("indi_setprop"),
         {QStringLiteral("-t"), QStringLiteral("5"), QStringLiteral("Quillbarrow.NAME.NAME=M44\u0002")});
    ASSERT_TRUE(waitUntil([&] {
        watcher.has("");
        return watcher.received().count("message='NAME cannot hold control characters'") == 5;
    }));
    EXPECT_EQ(camera.ui->nameText->text(), QStringLiteral("M42"));
    EXPECT_EQ(standardDefaults().stringForKeyDefaultValue(key, QString()), QStringLiteral("M42"));
    EXPECT_EQ(value(QStringLiteral("NAME.NAME")), QStringLiteral("M42"));
    EXPECT_EQ(lastExit, 0) << qPrintable(lastError);
    EXPECT_EQ(value(QStringLiteral("NAME._STATE")), QStringLiteral("Alert"));
    // Nothing the server sent holds such a character.
    for (const char c : watcher.received())
        EXPECT_TRUE(uchar(c) >= 0x20 || c == '\n' || c == '\t' || c == '\r') << int(c);
}

TEST_F(QuillbarrowServer, AFloodingClientIsSlowedAloneAndTheOthersAreStillAnswered) {
    // Dropped after a megabyte it has not read rather than the application's sixteen: the same
    // drop, after a sixteenth of the answers a sanitized build has to make first.
    server.setQueueLimit(std::size_t(1) << 20);
    LoopbackClient other(port);
    listenOn(other);
    // 50,000 requests at once, far faster than the main thread answers them (it is busy sending
    // them right here): the client is read no faster than its allowance and the main thread's room
    // for it, and never reads its answers; the others are answered meanwhile.
    QByteArray requests;
    for (int i = 0; i < 50000; ++i)
        requests += "<getProperties version='1.7'/>\n";
    LoopbackClient flooder(port);
    std::thread sender([&] { flooder.send(requests); });
    const QStringList lines = getprop(QStringLiteral("Quillbarrow.CAMERA.*"));
    EXPECT_TRUE(lines.contains(QStringLiteral("Quillbarrow.CAMERA.No Camera=On"))) << qPrintable(lastError);
    other.send("<getProperties version='1.7' device='Quillbarrow' name='DURATION'/>\n");
    EXPECT_TRUE(waitUntil([&] { return other.has("name='DURATION'"); }));
    EXPECT_FALSE(other.closedByPeer());
    // The flooder, which reads nothing, is dropped once it is too far behind; its sender ends then.
    EXPECT_TRUE(waitUntil([&] { return server.connectionCount() == 1; }, 60000));
    sender.join();
}

TEST_F(QuillbarrowServer, ControlsTheBatchLocksAreRefusedToClientsWhileItRuns) {
    selectCamera();
    ASSERT_NO_FATAL_FAILURE(selectWheel());
    ASSERT_GE(camera.ui->binningPopup->count(), 2);
    ASSERT_GE(wheel.filterPopup()->count(), 2);
    const QString filter = wheel.filterTitle;
    const QString otherFilter =
        wheel.filterPopup()->itemText(wheel.filterPopup()->currentIndex() == 0 ? 1 : 0);
    const QString otherBinning =
        camera.ui->binningPopup->itemText(camera.ui->binningPopup->currentIndex() == 0 ? 1 : 0);
    const int binning = camera.ui->binningPopup->currentIndex();
    // 3000 s a frame (a minute of real time at this scale): the batch runs until the abort below, however
    // slowly a busy machine runs the clients in between.
    setprop(QStringLiteral("Quillbarrow.DURATION.DURATION=3000"));
    setprop(QStringLiteral("Quillbarrow.COUNT.COUNT=2"));
    LoopbackClient watcher(port);
    listenOn(watcher);
    setprop(QStringLiteral("Quillbarrow.CAPTURE.CAPTURE=On"));
    ASSERT_TRUE(waitUntil([&] { return camera.session().remainingCount() > 0; }));

    setprop(QStringLiteral("Quillbarrow.DURATION.DURATION=3"));
    setprop(QStringLiteral("Quillbarrow.BINNING.") + otherBinning + QStringLiteral("=On"));
    setprop(QStringLiteral("Quillbarrow.FILTER.") + otherFilter + QStringLiteral("=On"));
    for (const char *message : {"message='DURATION cannot change now: the panel has it locked'",
                                "message='BINNING cannot change now: the panel has it locked'",
                                "message='FILTER cannot change now: the panel has it locked'"})
        EXPECT_TRUE(waitUntil([&] { return watcher.has(message); })) << message;
    EXPECT_EQ(value(QStringLiteral("DURATION._STATE")), QStringLiteral("Alert"));
    EXPECT_EQ(camera.ui->durationCombo->currentText(), QStringLiteral("3000"));
    EXPECT_EQ(camera.ui->binningPopup->currentIndex(), binning);
    EXPECT_EQ(wheel.filterTitle, filter);
    EXPECT_GT(camera.session().remainingCount(), 0);
    // A second capture is refused in Alert with the reason, and the batch under way goes on: it was
    // answered Busy with no word, as if it had started.
    setprop(QStringLiteral("Quillbarrow.CAPTURE.CAPTURE=On"));
    ASSERT_TRUE(waitUntil([&] { return watcher.has("message='Capture already running'"); }))
        << watcher.received().right(2000).toStdString();
    const QByteArray &said = watcher.received();
    const qsizetype reason = said.indexOf("message='Capture already running'");
    const QByteArray answer = said.mid(said.lastIndexOf("<setSwitchVector", reason));
    EXPECT_TRUE(answer.left(answer.indexOf('>')).contains("state='Alert'")) << answer.left(300).toStdString();
    EXPECT_GT(camera.session().remainingCount(), 0);
    setprop(QStringLiteral("Quillbarrow.CAPTURE.ABORT=On"));
    ASSERT_TRUE(waitUntil([&] { return camera.session().remainingCount() == 0; }));
    // Once the batch is over the controls are the client's again.
    ASSERT_TRUE(waitUntil([&] { return camera.ui->durationCombo->isEnabled(); }));
    setprop(QStringLiteral("Quillbarrow.DURATION.DURATION=3"));
    EXPECT_TRUE(waitUntil([&] { return camera.ui->durationCombo->currentText() == QStringLiteral("3"); }));
}

TEST_F(QuillbarrowServer, ABatchThatFailsEndsCaptureInAlertSayingWhy) {
    selectCamera();
    LoopbackClient watcher(port);
    listenOn(watcher);
    // No folder: the start is refused.
    camera.session().setFolder(std::nullopt);
    setprop(QStringLiteral("Quillbarrow.CAPTURE.CAPTURE=On"));
    EXPECT_TRUE(waitUntil([&] { return watcher.has("message='No folder chosen for the images'"); }))
        << watcher.received().right(2000).toStdString();
    // A folder that is a file: the batch is refused before its first exposure and ends failed.
    QFile file(folder.filePath(QStringLiteral("notafolder")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    camera.session().setFolder(file.fileName());
    setprop(QStringLiteral("Quillbarrow.DURATION.DURATION=1"));
    setprop(QStringLiteral("Quillbarrow.COUNT.COUNT=2"));
    setprop(QStringLiteral("Quillbarrow.CAPTURE.CAPTURE=On"));
    ASSERT_TRUE(waitUntil([&] { return watcher.has("message='Cannot save images in "); }))
        << watcher.received().right(2000).toStdString();
    EXPECT_EQ(camera.session().remainingCount(), 0);
    EXPECT_EQ(value(QStringLiteral("CAPTURE._STATE")), QStringLiteral("Alert"));
    // A start refused while CAPTURE is in Alert already still says why.
    camera.session().setFolder(std::nullopt);
    setprop(QStringLiteral("Quillbarrow.CAPTURE.CAPTURE=On"));
    EXPECT_TRUE(waitUntil([&] {
        watcher.has("");
        return watcher.received().count("message='No folder chosen for the images'") == 2;
    }));
    // A batch that then runs well turns it back to Ok.
    camera.session().setFolder(folder.path());
    setprop(QStringLiteral("Quillbarrow.COUNT.COUNT=1"));
    setprop(QStringLiteral("Quillbarrow.CAPTURE.CAPTURE=On"));
    EXPECT_TRUE(waitUntil([&] { return value(QStringLiteral("CAPTURE._STATE")) == QStringLiteral("Ok"); }));
}

// A client's ABORT during a sequence ends the sequence, which says so on its last line; for the
// client it is no failed capture (CAPTURE is Ok, as after any abort). In the first case the ABORT
// comes during row 1's batch, a minute-long exposure at this time scale: only the abort can end the
// row before the wait's ceiling. In the second, a run after the first, it comes while the wheel
// turns four slots to row 1's filter, seconds at real time, before any batch: row 1's short batch
// would be saved if it started.
TEST_F(QuillbarrowServer, AClientsAbortEndsASequenceSayingSo) {
    selectCamera();
    startSequencer();
    camera.folderQuestion = [this](const QString &, std::function<void(std::optional<QString>)> done) {
        done(folder.path());
    };
    sequencer.useCheckboxes[0]->setChecked(true);
    for (const bool filterWait : {false, true}) {
        SCOPED_TRACE(filterWait ? "during row 1's filter wait" : "during row 1's batch");
        said.clear();
        std::optional<TimeScale> realTime;
        if (filterWait) {
            realTime.emplace(1.0);
            ASSERT_NO_FATAL_FAILURE(selectWheel());
            const int at = wheel.filterPopup()->findText(wheel.filterTitle);
            ASSERT_GE(at, 0);
            const int count = wheel.filterPopup()->count();
            const QString far = wheel.filterPopup()->itemText((at + count - 1) % count);
            sequencer.updateControls(nullptr);
            sequencer.filterPopups[0]->setCurrentIndex(sequencer.filterPopups[0]->findText(far));
            sequencer.filterChanged(sequencer.filterPopups[0]);
            ASSERT_EQ(sequencer.filterDefaults[0], far);
        }
        sequencer.durationCombos[0]->setEditText(filterWait ? QStringLiteral("0.01")
                                                            : QStringLiteral("3000"));
        sequencer.countCombos[0]->setEditText(filterWait ? QStringLiteral("1") : QStringLiteral("2"));
        sequencer.executeButton()->click();
        if (filterWait) {
            ASSERT_TRUE(waitUntil([&] {
                return said.contains(QStringLiteral("[1:1] Waiting for filter wheel..."));
            })) << said.join(" | ").toStdString();
            ASSERT_EQ(wheel.moveOutcome, QKFilterWheelController::MoveOutcome::Moving);
        } else {
            ASSERT_TRUE(waitUntil([&] { return camera.session().isExposing(); }))
                << said.join(" | ").toStdString();
        }
        setprop(QStringLiteral("Quillbarrow.CAPTURE.ABORT=On"));
        ASSERT_TRUE(waitUntil([&] {
            return !sequencer.running && sequencer.executeButton()->text() == QStringLiteral("Execute");
        })) << said.join(" | ").toStdString();
        ASSERT_TRUE(waitUntil([&] { return !wheel.isMoving && camera.session().remainingCount() == 0; }));
        drainMainQueue();
        EXPECT_EQ(said.last(), QStringLiteral("Sequence 1 failed: aborted"))
            << said.join(" | ").toStdString();
        // No batch started: the abort came before the wheel reached row 1's filter.
        if (filterWait) {
            EXPECT_FALSE(said.contains(QStringLiteral("[1:1] Waiting for imager...")))
                << said.join(" | ").toStdString();
        }
        EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());
        EXPECT_EQ(value(QStringLiteral("CAPTURE._STATE")), QStringLiteral("Ok"));
    }
    sequencer.statusController = nullptr;
}

// An abort that comes while a batch waits out its time lapse between two frames ends the batch
// there and then, whichever second of the wait it lands in and whoever gives it: the camera panel,
// a client, or for a sequence row's batch the sequencer. The session is free (a client's CAPTURE
// starts a batch at once), the panel keeps no count, bar or light of the batch, offers Capture and
// not Abort, and only the frame before the wait was saved; a sequence says on its last line that it
// was aborted, after the batch's "Aborted" (both panels speak on one line here, so their order
// shows). An abort in the wait's last second left the batch counted ("[2]/3", a full bar, every
// control off) and the session held for good: the wait looked for an abort only as each of its
// seconds began. An earlier one left the bar part-filled.
TEST_F(QuillbarrowServer, AnAbortInATimeLapseWaitEndsTheBatchWhicheverSecondItLandsIn) {
    // A device second is a quarter of a real one: the wait shows each of its seconds on the bar as
    // it begins, and the abort lands in the second the test saw begin, on a busy machine too.
    TimeScale slower(0.25);
    selectCamera();
    startSequencer();
    sequencer.statusController = &status;
    // The count the panel showed as it said "Aborting…": an abort that met frame 2 instead of the
    // wait would show "2/3".
    std::optional<QString> countAtAbort;
    status.setStatusSink([&](const QString &text) {
        messages << text;
        if (text == QStringLiteral("Aborting\u2026"))
            countAtAbort = camera.ui->countText->text();
    });
    const auto restore = qScopeGuard([this] {
        status.setStatusSink([this](const QString &text) { messages << text; });
        sequencer.statusController = nullptr;
    });
    LoopbackClient client(port);
    ASSERT_NO_FATAL_FAILURE(listenOn(client));
    const auto setField = [&](QComboBox *combo, const char *text,
                              void (QKCameraController::*changed)(QObject *)) {
        combo->setCurrentText(QString::fromLatin1(text));
        (camera.*changed)(nullptr);
    };
    struct Case {
        const char *what;
        bool sequence;
        AbortRoad road;
        int second; // of the wait's four, as the bar shows it
    };
    const Case cases[] = {
        {"a batch, the panel's Abort at the wait's start", false, AbortRoad::Panel, 1},
        {"a batch, the panel's Abort mid-wait", false, AbortRoad::Panel, 2},
        {"a batch, the panel's Abort in the wait's last second", false, AbortRoad::Panel, 4},
        {"a batch, a client's ABORT at the wait's start", false, AbortRoad::Client, 1},
        {"a batch, a client's ABORT mid-wait", false, AbortRoad::Client, 2},
        {"a batch, a client's ABORT in the wait's last second", false, AbortRoad::Client, 4},
        {"a sequence row, the sequencer's Abort at the wait's start", true, AbortRoad::Sequencer, 1},
        {"a sequence row, the sequencer's Abort mid-wait", true, AbortRoad::Sequencer, 2},
        {"a sequence row, the sequencer's Abort in the wait's last second", true, AbortRoad::Sequencer, 4},
        {"a sequence row, the panel's Abort at the wait's start", true, AbortRoad::Panel, 1},
        {"a sequence row, the panel's Abort mid-wait", true, AbortRoad::Panel, 2},
        {"a sequence row, the panel's Abort in the wait's last second", true, AbortRoad::Panel, 4},
        {"a sequence row, a client's ABORT at the wait's start", true, AbortRoad::Client, 1},
        {"a sequence row, a client's ABORT mid-wait", true, AbortRoad::Client, 2},
        {"a sequence row, a client's ABORT in the wait's last second", true, AbortRoad::Client, 4},
    };
    sequencer.useCheckboxes[0]->setChecked(true);
    sequencer.durationCombos[0]->setEditText(QStringLiteral("1"));
    sequencer.countCombos[0]->setEditText(QStringLiteral("3"));
    sequencer.timeLapseCombos[0]->setEditText(QStringLiteral("4"));
    QProgressBar *bar = camera.ui->progressIndicator;
    // The second of the wait the abort is to land in, until it is given.
    std::optional<int> landAt;
    std::function<void()> abortNow;
    QObject hook;
    QObject::connect(bar, &QProgressBar::valueChanged, &hook, [&](int value) {
        if (bar->maximum() != 4 || camera.ui->countText->text() != QStringLiteral("[2]/3"))
            return;
        if (landAt && value >= *landAt) {
            landAt.reset();
            QMetaObject::invokeMethod(
                &hook, [&] { abortNow(); }, Qt::QueuedConnection);
        }
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QTemporaryDir frames;
        ASSERT_TRUE(frames.isValid());
        const auto saved = [&] { return QDir(frames.path()).entryList(QDir::Files).size(); };
        camera.folderQuestion = [path = frames.path()](const QString &,
                                                       std::function<void(std::optional<QString>)> done) {
            done(path);
        };
        messages.clear();
        countAtAbort.reset();
        landAt = c.second;
        abortNow = [&, road = c.road] { abortBy(road, client); };
        // Three frames of 1 s, 4 s apart.
        if (c.sequence) {
            sequencer.executeButton()->click();
        } else {
            setField(camera.ui->durationCombo, "1", &QKCameraController::durationChanged);
            setField(camera.ui->countCombo, "3", &QKCameraController::countChanged);
            setField(camera.ui->timeLapseCombo, "4", &QKCameraController::timeLapseChanged);
            camera.captureAction();
        }
        // The abort goes in the main thread's step after the one that showed the case's second of
        // the wait on the bar: the bar's reports are the record the test acts on, so a second a busy
        // machine shows late is still acted on, not missed.
        ASSERT_TRUE(waitUntil([&] { return !landAt.has_value(); })) << messages.join(" | ").toStdString();
        ASSERT_TRUE(waitUntil([&] { return countAtAbort.has_value(); }))
            << messages.join(" | ").toStdString();
        ASSERT_EQ(*countAtAbort, QStringLiteral("[2]/3")) << "the abort came after the wait";
        // The wait ends, and the step it queued for the main thread as it ended runs.
        ASSERT_TRUE(waitUntil([&] { return !camera.session().isWaiting(); }));
        drainMainQueue();
        if (c.sequence) {
            ASSERT_TRUE(waitUntil([&] {
                return !messages.filter(QRegularExpression(QStringLiteral("^(Ready|Sequence 1 failed)")))
                            .isEmpty();
            })) << messages.join(" | ").toStdString();
            EXPECT_EQ(messages.last(), QStringLiteral("Sequence 1 failed: aborted"))
                << messages.join(" | ").toStdString();
            EXPECT_TRUE(messages.mid(0, messages.size() - 1).contains(QStringLiteral("Aborted")))
                << messages.join(" | ").toStdString();
        } else {
            EXPECT_EQ(messages.last(), QStringLiteral("Aborted")) << messages.join(" | ").toStdString();
        }
        EXPECT_EQ(camera.ui->countText->text(), QString());
        EXPECT_EQ(bar->value(), 0);
        EXPECT_EQ(camera.statusImageName(), QStringLiteral("NSStatusNone"));
        EXPECT_TRUE(camera.ui->captureSegment->isEnabled());
        EXPECT_FALSE(camera.ui->abortButton->isEnabled());
        EXPECT_EQ(saved(), 1);
        // Held, the session would refuse every batch from here on: the cases after would wait for
        // a bar that never moves.
        ASSERT_EQ(camera.session().remainingCount(), 0) << "the session is still held";

        // A client's CAPTURE, of one frame, starts a batch at once: CAPTURE goes Busy and the frame
        // is saved.
        const qsizetype mark = client.received().size();
        ASSERT_TRUE(client.send(
            "<newNumberVector device='Quillbarrow' name='COUNT'><oneNumber name='COUNT'>1</oneNumber>"
            "</newNumberVector>\n"
            "<newSwitchVector device='Quillbarrow' name='CAPTURE'><oneSwitch name='CAPTURE'>On</oneSwitch>"
            "</newSwitchVector>\n"));
        const auto refused = [&] {
            client.has("");
            return client.received().indexOf("message='Capture already running'", mark) >= 0;
        };
        ASSERT_TRUE(waitUntil([&] {
            return refused() || (saved() == 2 && camera.session().remainingCount() == 0);
        })) << client.received().mid(mark).toStdString();
        EXPECT_FALSE(refused());
        EXPECT_EQ(saved(), 2);
        static const QRegularExpression busy(
            QStringLiteral("<setSwitchVector device='Quillbarrow' name='CAPTURE'[^>]*state='Busy'"));
        EXPECT_TRUE(QString::fromUtf8(client.received().mid(mark)).contains(busy))
            << client.received().mid(mark).toStdString();
    }
}

// An abort that meets a sequence row's batch mid-exposure ends the run on the run's own last line:
// the batch's "Aborted", said as the camera's empty frame comes back, comes before "Sequence 1
// failed: aborted" on a line both panels speak on, whoever aborted. The run ended without waiting
// for its batch, whose "Aborted" came last.
TEST_F(QuillbarrowServer, AnAbortMidExposureEndsASequenceAfterTheBatchSaysAborted) {
    selectCamera();
    startSequencer();
    sequencer.statusController = &status;
    camera.folderQuestion = [this](const QString &, std::function<void(std::optional<QString>)> done) {
        done(folder.path());
    };
    LoopbackClient client(port);
    ASSERT_NO_FATAL_FAILURE(listenOn(client));
    // 3000 s a frame, a minute at this time scale: only the abort ends the row.
    sequencer.useCheckboxes[0]->setChecked(true);
    sequencer.durationCombos[0]->setEditText(QStringLiteral("3000"));
    sequencer.countCombos[0]->setEditText(QStringLiteral("2"));
    const std::pair<const char *, AbortRoad> roads[] = {{"the panel's Abort", AbortRoad::Panel},
                                                        {"a client's ABORT", AbortRoad::Client},
                                                        {"the sequencer's Abort", AbortRoad::Sequencer}};
    for (const auto &[what, road] : roads) {
        SCOPED_TRACE(what);
        messages.clear();
        sequencer.executeButton()->click();
        ASSERT_TRUE(waitUntil([&] { return camera.session().isExposing(); }))
            << messages.join(" | ").toStdString();
        ASSERT_NO_FATAL_FAILURE(abortBy(road, client));
        ASSERT_TRUE(waitUntil([&] { return !sequencer.running && camera.session().remainingCount() == 0; }))
            << messages.join(" | ").toStdString();
        drainMainQueue();
        EXPECT_EQ(messages.last(), QStringLiteral("Sequence 1 failed: aborted"))
            << messages.join(" | ").toStdString();
        EXPECT_TRUE(messages.mid(0, messages.size() - 1).contains(QStringLiteral("Aborted")))
            << messages.join(" | ").toStdString();
        EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());
    }
    sequencer.statusController = nullptr;
}

// While a sequence's first folder question is open, the session is busy with the run that asked it,
// with a folder chosen earlier or with none yet and the chosen folder kept. A client's CAPTURE is
// refused in words and starts nothing beside the question (it started the row's batch in the old
// folder, or with the folder kept ended the run for want of one), and so is the camera panel's own
// Capture; the answer then takes the row's frames in the folder chosen. A client's ABORT ends the
// run and the question with it: the panel's folder dialog closes, and an answer given after takes
// no frame (it took the row's two).
TEST_F(QuillbarrowServer, WhileTheFolderQuestionIsOpenItsRunIsTheOnlyOne) {
    selectCamera();
    startSequencer();
    const auto askInTheDialog = camera.folderQuestion;
    std::function<void(std::optional<QString>)> answerLater;
    const auto askAndWait = [&](const QString &, std::function<void(std::optional<QString>)> done) {
        answerLater = std::move(done);
    };
    sequencer.useCheckboxes[0]->setChecked(true);
    sequencer.durationCombos[0]->setEditText(QStringLiteral("1"));
    sequencer.countCombos[0]->setEditText(QStringLiteral("2"));
    sequencer.timeLapseCombos[0]->setEditText(QStringLiteral("0"));
    sequencer.nameTexts[0]->setText(QStringLiteral("Row"));
    enum class Act { ClientCapture, PanelCapture, ClientAbort, ClientAbortWithTheDialog };
    struct Case {
        const char *what;
        bool keepFolder;
        Act act;
    };
    const Case cases[] = {
        {"a client's CAPTURE, a folder chosen earlier", false, Act::ClientCapture},
        {"a client's CAPTURE, the folder kept and none chosen yet", true, Act::ClientCapture},
        {"the panel's Capture, a folder chosen earlier", false, Act::PanelCapture},
        {"a client's ABORT, a folder chosen earlier", false, Act::ClientAbort},
        {"a client's ABORT, the folder kept and none chosen yet", true, Act::ClientAbort},
        {"a client's ABORT, the panel's folder dialog open", false, Act::ClientAbortWithTheDialog},
    };
    const auto openDialog = [&]() -> QFileDialog * {
        for (QFileDialog *dialog : camera.panel()->findChildren<QFileDialog *>())
            if (dialog->isVisible())
                return dialog;
        return nullptr;
    };
    const auto rowFiles = [](const QString &path) {
        return QDir(path).entryList({QStringLiteral("Row_*")}, QDir::Files);
    };
    const auto runEnded = [&] {
        return waitUntil([&] {
            return !sequencer.running && sequencer.executeButton()->text() == QStringLiteral("Execute");
        });
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QTemporaryDir earlier, chosen;
        ASSERT_TRUE(earlier.isValid() && chosen.isValid());
        standardDefaults().setBoolForKey(c.keepFolder, QStringLiteral("useDefaultFolder"));
        camera.session().setFolder(c.keepFolder ? std::nullopt : std::optional<QString>(earlier.path()));
        LoopbackClient watcher(port);
        listenOn(watcher);
        said.clear();
        messages.clear();
        if (c.act == Act::ClientAbortWithTheDialog) {
            camera.folderQuestion = askInTheDialog;
            sequencer.executeButton()->click();
            ASSERT_TRUE(waitUntil([&] { return openDialog() != nullptr; })) << said.join(" | ").toStdString();
            const QPointer<QFileDialog> dialog = openDialog();
            setprop(QStringLiteral("Quillbarrow.CAPTURE.ABORT=On"));
            ASSERT_TRUE(runEnded()) << said.join(" | ").toStdString();
            EXPECT_TRUE(waitUntil([&] { return !dialog || !dialog->isVisible(); }));
            drainMainQueue();
            EXPECT_EQ(said.last(), QStringLiteral("Sequence 1 failed: aborted"))
                << said.join(" | ").toStdString();
            EXPECT_EQ(camera.session().remainingCount(), 0);
            EXPECT_FALSE(camera.session().isAskingFolder());
            continue;
        }
        camera.folderQuestion = askAndWait;
        sequencer.executeButton()->click();
        ASSERT_TRUE(waitUntil([&] { return bool(answerLater); })) << said.join(" | ").toStdString();

        if (c.act == Act::ClientAbort) {
            setprop(QStringLiteral("Quillbarrow.CAPTURE.ABORT=On"));
            ASSERT_TRUE(runEnded()) << said.join(" | ").toStdString();
            drainMainQueue();
            EXPECT_EQ(said.last(), QStringLiteral("Sequence 1 failed: aborted"))
                << said.join(" | ").toStdString();
            std::exchange(answerLater, nullptr)(chosen.path());
            drainMainQueue();
            EXPECT_EQ(camera.session().remainingCount(), 0);
            EXPECT_FALSE(camera.session().isExposing());
            EXPECT_EQ(camera.statusImageName(), QStringLiteral("NSStatusNone"));
            EXPECT_EQ(rowFiles(chosen.path()), QStringList());
        } else {
            if (c.act == Act::ClientCapture) {
                setprop(QStringLiteral("Quillbarrow.CAPTURE.CAPTURE=On"));
                ASSERT_TRUE(waitUntil([&] { return watcher.has("message='Capture already running'"); }))
                    << watcher.received().right(2000).toStdString();
            } else {
                camera.captureAction();
                EXPECT_TRUE(messages.contains(QStringLiteral("Capture already running")))
                    << messages.join(" | ").toStdString();
            }
            drainMainQueue();
            EXPECT_EQ(camera.session().remainingCount(), 0);
            EXPECT_FALSE(camera.session().isExposing());
            ASSERT_TRUE(sequencer.running) << said.join(" | ").toStdString();
            ASSERT_TRUE(answerLater) << "the question was asked again";
            std::exchange(answerLater, nullptr)(chosen.path());
            ASSERT_TRUE(runEnded()) << said.join(" | ").toStdString();
            ASSERT_TRUE(waitUntil([&] { return camera.session().remainingCount() == 0; }));
            drainMainQueue();
            EXPECT_EQ(said.last(), QStringLiteral("Ready")) << said.join(" | ").toStdString();
            EXPECT_EQ(rowFiles(chosen.path()).size(), 2) << rowFiles(chosen.path()).join(", ").toStdString();
        }
        EXPECT_EQ(rowFiles(earlier.path()), QStringList());
        EXPECT_FALSE(answerLater) << "a question is left open";
        answerLater = nullptr;
    }
    standardDefaults().setBoolForKey(false, QStringLiteral("useDefaultFolder"));
    sequencer.statusController = nullptr;
}

// A move the wheel's server refuses with an Alert is given up, asked by a client or by a sequence
// row: the panel names no filter and gives its list back to choose one, and our device's FILTER has
// no filter on and is Ok again. It kept the filter the move left on, Busy, and the panel's list
// stayed locked, with no report of the wheel to free it.
TEST_F(QuillbarrowServerINDIWheel, AMoveGivenUpWithAnAlertLeavesNoFilterOn) {
    // Only the Alert ends the move: its bound is a minute of real time away.
    ASSERT_NO_FATAL_FAILURE(selectScriptedWheel());
    startSequencer();
    const auto requests = [&] { return wheelServer->received().count("name='FILTER_SLOT_VALUE'>"); };
    const auto slotState = [&](int slot, const char *state) {
        ASSERT_TRUE(wheelServer->send("<setNumberVector device='Scripted Wheel' name='FILTER_SLOT' state='" +
                                      QByteArray(state) + "'><oneNumber name='FILTER_SLOT_VALUE'>" +
                                      QByteArray::number(slot) + "</oneNumber></setNumberVector>\n"));
    };
    const QStringList noneOn = {"Filter #1=Off", "Filter #2=Off", "Filter #3=Off", "Filter #4=Off",
                                "Filter #5=Off"};
    // A client that sees every FILTER update; `flushed` returns once all our device sent before it
    // has reached the client (the answer to a request of the client's own comes after it).
    LoopbackClient watcher(port);
    ASSERT_NO_FATAL_FAILURE(listenOn(watcher));
    const auto flushed = [&] {
        const QByteArray answer = "<defNumberVector device='Quillbarrow' name='TIMELAPSE'";
        const qsizetype before = watcher.received().count(answer);
        return watcher.send("<getProperties version='1.7' device='Quillbarrow' name='TIMELAPSE'/>\n") &&
               waitUntil([&] { return watcher.has("") && watcher.received().count(answer) > before; });
    };
    for (const bool bySequence : {false, true}) {
        SCOPED_TRACE(bySequence ? "a sequence row's filter" : "a client's FILTER request");
        if (bySequence) {
            // Back at rest at Filter #1, asked of the server since where the wheel stands is unknown.
            const qsizetype asked = requests();
            wheel.filterPopup()->setCurrentIndex(0);
            wheel.filterSelected(nullptr);
            ASSERT_TRUE(waitUntil([&] { return requests() > asked; }));
            ASSERT_NO_FATAL_FAILURE(slotState(1, "Ok"));
            ASSERT_TRUE(waitUntil([&] { return wheel.filterTitle == QStringLiteral("Filter #1"); }));
        }
        ASSERT_TRUE(waitUntil([&] { return filterSwitches().contains(QStringLiteral("Filter #1=On")); }))
            << filterSwitches().join(", ").toStdString();
        const qsizetype asked = requests();
        if (bySequence) {
            sequencer.useCheckboxes[0]->setChecked(true);
            sequencer.durationCombos[0]->setEditText(QStringLiteral("0.01"));
            sequencer.countCombos[0]->setEditText(QStringLiteral("1"));
            sequencer.filterPopups[0]->setCurrentIndex(sequencer.filterPopups[0]->findText("Filter #3"));
            sequencer.filterChanged(sequencer.filterPopups[0]);
            ASSERT_EQ(sequencer.filterDefaults[0], QStringLiteral("Filter #3"));
            sequencer.execute(nullptr);
        } else {
            setprop(QStringLiteral("Quillbarrow.FILTER.Filter #3=On"));
        }
        // The request is applied on the main thread, which waits here serving its events.
        ASSERT_TRUE(waitUntil([&] {
            return requests() > asked && wheel.isMoving && !wheel.filterPopup()->isEnabled();
        })) << messages.join(" | ").toStdString();
        static const QRegularExpression request(QStringLiteral("name='FILTER_SLOT_VALUE'>([0-9.]+)<"));
        QString last;
        for (auto it = request.globalMatch(QString::fromUtf8(wheelServer->received())); it.hasNext();)
            last = it.next().captured(1);
        ASSERT_EQ(last.toDouble(), 3.0);
        ASSERT_TRUE(flushed());
        const qsizetype mark = watcher.received().size();
        ASSERT_NO_FATAL_FAILURE(slotState(3, "Alert"));
        ASSERT_TRUE(waitUntil([&] {
            return wheel.moveOutcome == QKFilterWheelController::MoveOutcome::Failed && !sequencer.running &&
                   sequencer.executeButton()->text() == QStringLiteral("Execute");
        })) << messages.join(" | ").toStdString();
        drainMainQueue();
        if (bySequence) {
            EXPECT_EQ(
                said.last(),
                QStringLiteral("Sequence 1 failed: %1 could not move to slot 3").arg(wheel.filterWheelTitle));
        }
        EXPECT_EQ(wheel.filterTitle, QString());
        EXPECT_EQ(wheel.filterPopup()->currentIndex(), -1);
        EXPECT_TRUE(wheel.filterPopup()->isEnabled());
        EXPECT_EQ(filterSwitches(), noneOn);
        EXPECT_EQ(value(QStringLiteral("FILTER._STATE")), QStringLiteral("Ok"));
        // From the Alert on, no FILTER update has a filter on, even while the run still held the
        // panel's list.
        ASSERT_TRUE(flushed());
        const QByteArray after = watcher.received().mid(mark);
        const QByteArray update = "<setSwitchVector device='Quillbarrow' name='FILTER'";
        int updates = 0;
        for (qsizetype at = after.indexOf(update); at >= 0; at = after.indexOf(update, at + 1)) {
            ++updates;
            const QByteArray vector = after.mid(at, after.indexOf("</setSwitchVector>", at) - at);
            EXPECT_FALSE(vector.contains(">On<")) << vector.toStdString();
        }
        EXPECT_GT(updates, 0) << after.toStdString();
    }
    sequencer.statusController = nullptr;
}

// A sequence is the session's run from Execute to its end. A client's CAPTURE while the runner
// waits for the wheel (held mid-move: the scripted server reports the slot only when the test
// says), and while it waits out row 2's time-lapse interval, is refused to that client with an
// Alert, as one during a batch is; so is the panel's own Capture, and so are the fields and the
// filter a batch locks. The run goes on as if none had come and ends "Ready" with each row's frame
// under its filter. Before, the CAPTURE in the wheel wait ended the run ("the filter wheel is
// moving"), and the one in the time-lapse wait was answered Busy and its batch replaced by the row's.
TEST_F(QuillbarrowServerINDIWheel, ACaptureBetweenASequencesBatchesIsRefusedAndTheRunGoesOn) {
    ASSERT_NO_FATAL_FAILURE(selectScriptedWheel());
    selectCamera();
    startSequencer();
    camera.folderQuestion = [this](const QString &, std::function<void(std::optional<QString>)> done) {
        done(folder.path());
    };
    const auto setRow = [&](int index, const QString &name, const QString &filter, const QString &timeLapse) {
        const size_t i = size_t(index);
        sequencer.useCheckboxes[i]->setChecked(true);
        sequencer.durationCombos[i]->setEditText(QStringLiteral("0.01"));
        sequencer.countCombos[i]->setEditText(QStringLiteral("1"));
        sequencer.timeLapseCombos[i]->setEditText(timeLapse);
        sequencer.nameTexts[i]->setText(name);
        sequencer.filterPopups[i]->setCurrentIndex(sequencer.filterPopups[i]->findText(filter));
        sequencer.filterChanged(sequencer.filterPopups[i]);
        ASSERT_EQ(sequencer.filterDefaults[i], filter);
    };
    sequencer.updateControls(nullptr);
    ASSERT_NO_FATAL_FAILURE(
        setRow(0, QStringLiteral("RA"), QStringLiteral("Filter #3"), QStringLiteral("0")));
    // 1,000 s at this time scale is 20 s: only a hang keeps the requests below from landing in it.
    ASSERT_NO_FATAL_FAILURE(
        setRow(1, QStringLiteral("RB"), QStringLiteral("Filter #2"), QStringLiteral("1000")));

    const auto requests = [&] { return wheelServer->received().count("name='FILTER_SLOT_VALUE'>"); };
    // The server reports `slot` at rest once the panel has asked it for a move after `asked` requests.
    const auto arriveAt = [&](int slot, qsizetype asked) {
        ASSERT_TRUE(waitUntil([&] { return requests() > asked; })) << said.join(" | ").toStdString();
        ASSERT_TRUE(
            wheelServer->send("<setNumberVector device='Scripted Wheel' name='FILTER_SLOT' state='Ok'>"
                              "<oneNumber name='FILTER_SLOT_VALUE'>" +
                              QByteArray::number(slot) + "</oneNumber></setNumberVector>\n"));
    };
    LoopbackClient client(port);
    ASSERT_NO_FATAL_FAILURE(listenOn(client));
    // Each refusal of a Capture is said on the camera panel's line; whether a batch was under way
    // then is noted at that moment.
    QList<bool> refusedWithNoBatch;
    status.setStatusSink([&](const QString &text) {
        messages << text;
        if (text == QStringLiteral("Capture already running"))
            refusedWithNoBatch << (camera.session().remainingCount() == 0);
    });
    const QByteArray refusal = "message='Capture already running'";
    const auto locked = [](const char *field) {
        return "message='" + QByteArray(field) + " cannot change now: the panel has it locked'";
    };
    const char *const fields[] = {"DURATION", "COUNT", "TIMELAPSE", "FILTER"};
    // A client's CAPTURE, DURATION, COUNT, TIMELAPSE and FILTER in one go; waits until each is
    // refused.
    const auto clientTries = [&](const char *when) {
        SCOPED_TRACE(when);
        const qsizetype captures = client.received().count(refusal);
        QList<qsizetype> refusals;
        for (const char *field : fields)
            refusals << client.received().count(locked(field));
        ASSERT_TRUE(client.send(
            "<newSwitchVector device='Quillbarrow' name='CAPTURE'><oneSwitch name='CAPTURE'>On</oneSwitch>"
            "</newSwitchVector>\n"
            "<newNumberVector device='Quillbarrow' name='DURATION'><oneNumber name='DURATION'>7</oneNumber>"
            "</newNumberVector>\n"
            "<newNumberVector device='Quillbarrow' name='COUNT'><oneNumber name='COUNT'>7</oneNumber>"
            "</newNumberVector>\n"
            "<newNumberVector device='Quillbarrow' name='TIMELAPSE'><oneNumber name='TIMELAPSE'>7</oneNumber>"
            "</newNumberVector>\n"
            "<newSwitchVector device='Quillbarrow' name='FILTER'><oneSwitch name='Filter #5'>On</oneSwitch>"
            "</newSwitchVector>\n"));
        ASSERT_TRUE(waitUntil([&] {
            client.has("");
            for (qsizetype i = 0; i < refusals.size(); ++i)
                if (client.received().count(locked(fields[i])) <= refusals[i])
                    return false;
            return client.received().count(refusal) > captures;
        })) << client.received().right(3000).toStdString();
        const QByteArray &got = client.received();
        const qsizetype at = got.lastIndexOf(refusal);
        const QByteArray answer = got.mid(got.lastIndexOf("<setSwitchVector", at));
        EXPECT_TRUE(answer.left(answer.indexOf('>')).contains("name='CAPTURE'") &&
                    answer.left(answer.indexOf('>')).contains("state='Alert'"))
            << answer.left(300).toStdString();
        // The panel's own Capture, as the observer would press it.
        camera.captureAction();
        EXPECT_TRUE(sequencer.running);
        EXPECT_NE(camera.ui->durationCombo->currentText(), QStringLiteral("7"));
        EXPECT_NE(camera.ui->countCombo->currentText(), QStringLiteral("7"));
        EXPECT_NE(camera.ui->timeLapseCombo->currentText(), QStringLiteral("7"));
    };

    messages.clear();
    qsizetype asked = requests();
    sequencer.execute(nullptr);
    ASSERT_TRUE(waitUntil([&] {
        return said.contains(QStringLiteral("[1:1] Waiting for filter wheel...")) && requests() > asked;
    })) << said.join(" | ").toStdString();
    ASSERT_TRUE(wheel.isMoving);
    ASSERT_NO_FATAL_FAILURE(clientTries("in the wheel wait"));
    EXPECT_TRUE(wheel.isMoving);
    asked = requests();
    ASSERT_NO_FATAL_FAILURE(arriveAt(3, asked - 1));
    // Row 2 asks the wheel for its filter again.
    ASSERT_TRUE(waitUntil([&] { return said.contains(QStringLiteral("[1:2] Waiting for filter wheel...")); }))
        << said.join(" | ").toStdString() << " -- " << messages.join(" | ").toStdString();
    // After a client's refused requests, the fields go out again in state Ok with row 2's values
    // once the panel publishes them. Everything sent before the client's own answer has reached it.
    const auto fieldsSentOkAfterTheRefusals = [&] {
        const QByteArray answer = "<defTextVector device='Quillbarrow' name='NAME'";
        const qsizetype answers = client.received().count(answer);
        ASSERT_TRUE(client.send("<getProperties version='1.7' device='Quillbarrow' name='NAME'/>\n"));
        ASSERT_TRUE(waitUntil([&] { return client.has("") && client.received().count(answer) > answers; }));
        for (const auto &[field, rowValue] : {std::pair<const char *, const char *>{"DURATION", "0.01"},
                                              {"COUNT", "1"},
                                              {"TIMELAPSE", "1000"}}) {
            SCOPED_TRACE(field);
            const QByteArray &got = client.received();
            const qsizetype refused = got.lastIndexOf(locked(field));
            const qsizetype update =
                got.lastIndexOf("<setNumberVector device='Quillbarrow' name='" + QByteArray(field) + "'");
            ASSERT_GT(update, refused) << got.mid(refused).toStdString();
            const QByteArray vector = got.mid(update, got.indexOf("</setNumberVector>", update) - update);
            EXPECT_TRUE(vector.left(vector.indexOf('>')).contains("state='Ok'")) << vector.toStdString();
            EXPECT_TRUE(vector.contains(">" + QByteArray(rowValue) + "</oneNumber>")) << vector.toStdString();
        }
    };
    // Row 2's values, copied into the camera panel before its wheel wait: the refusals left the
    // fields in Alert, and the run's values went out under it.
    ASSERT_NO_FATAL_FAILURE(fieldsSentOkAfterTheRefusals());
    ASSERT_NO_FATAL_FAILURE(arriveAt(2, asked));
    ASSERT_TRUE(waitUntil([&] { return said.contains(QStringLiteral("[1:2] Waiting to start batch...")); }))
        << said.join(" | ").toStdString();
    ASSERT_NO_FATAL_FAILURE(clientTries("in the time-lapse wait"));
    // The run's last line is said in the step that ends it (after its last frame was written), so
    // once it is on the line the session is free and the panel's light set.
    ASSERT_TRUE(waitUntil([&] {
        return !said.filter(QRegularExpression(QStringLiteral("^(Ready|Sequence 1 failed)"))).isEmpty();
    })) << said.join(" | ").toStdString();
    EXPECT_EQ(said.last(), QStringLiteral("Ready")) << said.join(" | ").toStdString();
    // Refused in the last row's wait, nothing of the run published them again: the run's end, which
    // gives them back to clients, does.
    ASSERT_NO_FATAL_FAILURE(fieldsSentOkAfterTheRefusals());
    // Four refusals (the client's and the panel's, in each wait), none with a batch under way.
    EXPECT_EQ(refusedWithNoBatch, (QList<bool>{true, true, true, true}));
    // One frame a row, under the row's filter; nothing else was taken.
    const QStringList files = QDir(folder.path()).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 2) << files.join(", ").toStdString();
    for (const QString &file : files) {
        const bool rowA = file.startsWith(QStringLiteral("RA_"));
        EXPECT_TRUE(rowA || file.startsWith(QStringLiteral("RB_"))) << file.toStdString();
        const std::shared_ptr<FITSImage> image = FITSImage::initWithPath(folder.filePath(file));
        ASSERT_TRUE(image);
        EXPECT_EQ(image->headerCard(QStringLiteral("FILTER")).value_or(QString()),
                  rowA ? QStringLiteral("FILTER  = 'Filter #3'") : QStringLiteral("FILTER  = 'Filter #2'"));
    }
    EXPECT_EQ(camera.statusImageName(), QStringLiteral("NSStatusAvailable"));
    status.setStatusSink([this](const QString &text) { messages << text; });
    sequencer.statusController = nullptr;
}
