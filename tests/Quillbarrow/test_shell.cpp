// The application shell: the main window's wiring, the launch order with its first-launch handling,
// the termination order, and the few behaviours of the panels that other panels rely on already.

#include "Common/QKStatusController.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKDriver.h"
#include "PanelTestSupport.h"
#include "Quillbarrow/QBApplicationDelegate.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBMainWindow.h"
#include "Quillbarrow/QBSolverController.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "Quillbarrow/QKSequencerController.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Points the process's settings store at a fresh file for one test and back afterwards.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        storeFile = dir.filePath(QStringLiteral("settings.ini"));
        standardDefaults().setStoreFile(storeFile);
        // Only the drivers that find nothing without hardware: no simulator devices appear.
        standardDefaults().setBoolForKey(false, QStringLiteral("useSimulator"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    }
    void TearDown() override { standardDefaults().setStoreFile(QString()); }

    QTemporaryDir dir;
    QString storeFile;
};

QStringList driverNames(const std::vector<std::unique_ptr<QKDriver>> &drivers) {
    QStringList names;
    for (const auto &driver : drivers)
        names << driver->name();
    return names;
}

} // namespace

TEST_F(ShellTest, MainWindowConnectsEveryOutletAndHoldsEveryPanel) {
    QBMainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quillbarrow"));

    QBApplicationDelegate *delegate = window.delegate();
    EXPECT_EQ(delegate->window, &window);
    EXPECT_EQ(delegate->cameraController, window.cameraController());
    EXPECT_EQ(delegate->filterWheelController, window.filterWheelController());
    EXPECT_EQ(delegate->focuserController, window.focuserController());
    EXPECT_EQ(delegate->solverController, window.solverController());
    EXPECT_EQ(delegate->sequencerController, window.sequencerController());
    EXPECT_EQ(delegate->batchController, window.batchController());
    EXPECT_EQ(delegate->imageController, window.imageController());
    EXPECT_EQ(delegate->statusController, window.windowStatus());
    EXPECT_NE(delegate->indiController, nullptr);
    EXPECT_EQ(delegate->whatsNew, window.whatsNew());
    EXPECT_TRUE(delegate->applicationShouldTerminateAfterLastWindowClosed());

    EXPECT_EQ(window.filterWheelController()->cameraController, window.cameraController());
    EXPECT_EQ(window.filterWheelController()->statusController, window.filterWheelStatus());
    EXPECT_EQ(window.focuserController()->statusController, window.focuserStatus());
    EXPECT_EQ(window.batchController()->statusController, window.batchStatus());

    // Every panel is inside the window, and each status line shows on screen.
    for (QWidget *panel : {window.filterWheelController()->panel(), window.focuserController()->panel(),
                           window.sequencerController()->panel(), window.imageController()->panel(),
                           window.batchController()->panel(), window.solverController()->panel()})
        EXPECT_EQ(panel->window(), &window);
    window.focuserStatus()->message(QStringLiteral("Focuser ready"));
    auto *label = qobject_cast<QLabel *>(window.focuserStatus()->statusText());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Focuser ready"));
    EXPECT_EQ(label->window(), &window);
    EXPECT_TRUE(window.close());
}

// Each row is one start of the application with the settings the earlier rows left behind.
TEST_F(ShellTest, LaunchHandlesTheFirstLaunchOfEachVersionThenStartsThePanelsInOrder) {
    struct Launch {
        const char *version;
        bool first;
    };
    const Launch launches[] = {{"1.0", true}, {"1.0", false}, {"1.1", true}, {"1.0", false}, {"1.1", false}};

    for (const Launch &launch : launches) {
        SCOPED_TRACE(std::string("version ") + launch.version + (launch.first ? ", first" : ", again"));
        QCoreApplication::setApplicationVersion(QString::fromLatin1(launch.version));
        QBMainWindow window;
        QBApplicationDelegate *delegate = window.delegate();
        QStringList calls;
        delegate->callObserver = [&calls](const QString &call) { calls << call; };
        size_t wheelDriversWhileWhatsNew = 99, focuserDriversWhileWhatsNew = 99;
        int whatsNewShown = 0;
        delegate->whatsNewPresenter = [&] {
            ++whatsNewShown;
            wheelDriversWhileWhatsNew = window.filterWheelController()->drivers.size();
            focuserDriversWhileWhatsNew = window.focuserController()->drivers.size();
        };

        delegate->applicationDidFinishLaunching();

        QStringList expected;
        if (launch.first)
            expected << panelCalls(QStringLiteral("loadPreferences")) << QStringLiteral("whatsNew.show")
                     << QStringLiteral("settings.synchronize");
        expected << panelCalls(QStringLiteral("initialize"));
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(whatsNewShown, launch.first ? 1 : 0);
        if (launch.first) {
            // No driver exists until What's New has been closed.
            EXPECT_EQ(wheelDriversWhileWhatsNew, 0u);
            EXPECT_EQ(focuserDriversWhileWhatsNew, 0u);
        }
        // The panels really started, and the first-launch mark is on disk, not only in memory.
        EXPECT_FALSE(window.filterWheelController()->drivers.empty());
        EXPECT_FALSE(window.focuserController()->drivers.empty());
        EXPECT_EQ(window.solverStatus()->lastMessage(), QStringLiteral("Ready"));
        // Read the file itself: another QSettings in this process would see unwritten values.
        QFile onDisk(storeFile);
        ASSERT_TRUE(onDisk.open(QIODevice::ReadOnly));
        EXPECT_TRUE(onDisk.readAll().contains("initialized_" + QByteArray(launch.version) + "=YES"));
    }
}

TEST_F(ShellTest, TerminationShutsTheCameraThenTheFilterWheelThenTheFocuserDown) {
    QBMainWindow window;
    QBApplicationDelegate *delegate = window.delegate();
    delegate->whatsNewPresenter = [] {};
    delegate->applicationDidFinishLaunching();

    QStringList calls;
    delegate->callObserver = [&calls](const QString &call) { calls << call; };
    delegate->applicationWillTerminate();
    EXPECT_EQ(calls, (QStringList{QStringLiteral("camera.shutdown"), QStringLiteral("filterWheel.shutdown"),
                                  QStringLiteral("focuser.shutdown")}));
    EXPECT_EQ(window.filterWheelController()->device, nullptr);
    EXPECT_EQ(window.focuserController()->device, nullptr);
    EXPECT_FALSE(window.filterWheelController()->filterWheelConnected);
}

TEST_F(ShellTest, DevicePanelsCreateTheirDriversInTheFixedOrder) {
    struct Case {
        bool enabled;
        QStringList wheels;
        QStringList focusers;
    };
    const Case cases[] = {
        {true,
         {"Internal Filter Wheel Driver", "Filter Wheel Simulator Driver", "SX Filter Wheel Driver",
          "Atik EFW2 Filter Wheel Driver", "ASI EFW Driver", "FLI Filter Wheel Driver",
          "INDI Filter Wheel Driver"},
         {"Focuser Simulator Driver", "FCUSB Focuser Driver", "INDI Focuser Driver"}},
        {false, {"Internal Filter Wheel Driver", "INDI Filter Wheel Driver"}, {"INDI Focuser Driver"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.enabled ? "every family enabled" : "every family disabled");
        for (const char *key : {"useSimulator", "useSX", "useAtik", "useASI", "useFLI", "useShoestring"})
            standardDefaults().setBoolForKey(c.enabled, QString::fromLatin1(key));
        QKFilterWheelController wheels;
        QKFocuserController focusers;
        wheels.initialize();
        focusers.initialize();
        EXPECT_EQ(driverNames(wheels.drivers), c.wheels);
        EXPECT_EQ(driverNames(focusers.drivers), c.focusers);
    }
}

TEST_F(ShellTest, PanelsOtherPanelsCallAlreadyBehaveSafely) {
    // A frame that cannot be stored is reported as a failure, never as saved.
    QBBatchController batch;
    QKStatusController status;
    batch.statusController = &status;
    EXPECT_FALSE(batch.save(nullptr, dir.filePath(QStringLiteral("IMG_001.fits"))));
    EXPECT_EQ(status.lastMessage(), QStringLiteral("Failed to save image"));

    // The wheel pop-up follows the camera panel's busy flag; without a connected wheel the filter
    // pop-up stays disabled either way.
    QKFilterWheelController wheels;
    for (bool busy : {true, false, true}) {
        wheels.updateControls(busy);
        EXPECT_EQ(wheels.filterWheelPopup()->isEnabled(), !busy);
        EXPECT_FALSE(wheels.filterPopup()->isEnabled());
    }
    wheels.filterWheelConnected = true;
    wheels.updateControls(false);
    EXPECT_TRUE(wheels.filterPopup()->isEnabled());
    wheels.isMoving = true;
    wheels.updateControls(false);
    EXPECT_FALSE(wheels.filterPopup()->isEnabled());
}

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quillbarrow"));
    QApplication::setApplicationName(QStringLiteral("quillbarrow_tests"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
