// GUI tests of the camera panel: drivers made at launch, the camera list, connecting and
// disconnecting with the per-camera settings, the cooler and temperature display in both units,
// gain, and the controls' enabled states. They drive the real widgets under the offscreen platform.

#include "PanelTestSupport.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKCameraSlider.h"
#include "Quillbarrow/QKNumberField.h"

#include "Common/QKStatusController.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKCameraDriver.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "Quillbarrow/QKSequencerController.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <thread>

namespace {

// ---------------------------------------------------------------------------------------------------
// Test helpers

// A camera whose answers and commands the test controls and records (main thread only).
class FakeCamera : public QKCamera {
public:
    explicit FakeCamera(QString name) : name_(std::move(name)) {}

    QString name() const override { return name_; }
    QList<QKBinning> binnings() const override { return binnings_; }
    QKBinning binning() const override { return binning_; }
    void setBinning(QKBinning binning) override { binning_ = binning; }
    QKResolution resolution() const override { return {640, 480}; }
    QKPizelSize pixelSize() const override { return {5.0, 5.0}; }
    QKFrame frame() const override { return {}; }
    void setFrame(QKFrame) override {}
    bool canSubframe() const override { return canSubframe_; }
    bool hasShutter() const override { return hasShutter_; }
    bool hasCooler() const override { return hasCooler_; }
    std::optional<double> temperature() const override { return temperature_; }
    std::optional<double> power() const override { return power_; }
    void setCooler(double celsius) override { coolerCommands.push_back(celsius); }
    void setCoolerOff() override { coolerCommands.push_back(std::nullopt); }
    void setGain(double gain) override { gains.push_back(gain); }
    void setGamma(double gamma) override { gammas.push_back(gamma); }
    void startExposureDarkPreview(double, bool, bool) override {}
    void abortExposure() override {}

    bool connect(QKCameraDelegate *delegate) override {
        QKCamera::connect(delegate);
        ++connects;
        if (reportsConnected)
            delegate->cameraNotificationConnected(shared<QKCamera>(), true);
        return true;
    }

    QList<QKBinning> binnings_ = {{1, 1}, {2, 2}};
    QKBinning binning_;
    bool canSubframe_ = true;
    bool hasShutter_ = true;
    bool hasCooler_ = true;
    std::optional<double> temperature_ = -5.0;
    std::optional<double> power_ = 30.0;
    bool reportsConnected = true;

    int connects = 0;
    std::vector<std::optional<double>> coolerCommands; // none: switched off
    std::vector<double> gains;
    std::vector<double> gammas;

private:
    QString name_;
};

// The panel's controls, found by their names in the panel widget.
struct Widgets : PanelControls {
    using PanelControls::PanelControls;
    QComboBox *cameraPopup = find<QComboBox>("cameraPopup");
    QComboBox *binningPopup = find<QComboBox>("binningPopup");
    QComboBox *coolerCombo = find<QComboBox>("coolerCombo");
    QComboBox *durationCombo = find<QComboBox>("durationCombo");
    QComboBox *timeLapseCombo = find<QComboBox>("timeLapseCombo");
    QComboBox *countCombo = find<QComboBox>("countCombo");
    QLabel *coolerLabel = find<QLabel>("coolerLabel");
    QLabel *temperatureText = find<QLabel>("temperatureText");
    QLabel *gainText = find<QLabel>("gainText");
    QLabel *gammaText = find<QLabel>("gammaText");
    QLineEdit *nameText = find<QLineEdit>("nameText");
    QCheckBox *darkFrames = find<QCheckBox>("darkFrames");
    QKCameraSlider *gainSlider = find<QKCameraSlider>("gainSlider");
    QKCameraSlider *gammaSlider = find<QKCameraSlider>("gammaSlider");
    QWidget *captureButton = find<QWidget>("captureButton");
    QToolButton *previewSegment = find<QToolButton>("previewSegment");
    QToolButton *focusSegment = find<QToolButton>("focusSegment");
    QToolButton *captureSegment = find<QToolButton>("captureSegment");
    QPushButton *abortButton = find<QPushButton>("abortButton");
    QPushButton *frameButton = find<QPushButton>("frameButton");
    QAction *previewMenu = find<QAction>("previewMenu");
    QAction *focusMenu = find<QAction>("focusMenu");
    QAction *captureMenu = find<QAction>("captureMenu");
    QAction *abortMenu = find<QAction>("abortMenu");
    QAction *frameMenu = find<QAction>("frameMenu");
};

// The panel with its neighbours, in a private settings store with every driver setting off, so the
// only cameras are the ones a test announces through its fake driver.
class CameraPanel : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *key : {"useSimulator", "useSX", "useAtik", "useASI", "useQSI", "useFLI"})
            standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
        status.setStatusSink([this](const QString &text) { messages << text; });
        panel.statusController = &status;
        panel.sequencerController = &sequencer;
        panel.imageController = &image;
        panel.focuserController = &focuser;
        driver = std::make_unique<FakeCameraDriver>(&panel);
    }

    void start() {
        panel.initialize();
        panel.panel()->show();
        drainMainQueue();
    }

    std::shared_ptr<FakeCamera> announce(const QString &name) {
        auto camera = std::make_shared<FakeCamera>(name);
        driver->add(camera);
        drainMainQueue();
        return camera;
    }

    // Chooses a camera pop-up entry the way the observer does: the pop-up reports the activation.
    void choose(int entry) {
        QComboBox *popup = ui.cameraPopup;
        popup->setCurrentIndex(entry);
        emit popup->activated(entry);
        drainMainQueue();
    }

    // Types into an editable combo box or line edit and confirms with Return.
    static void type(QLineEdit *edit, const QString &text) {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
        QCoreApplication::processEvents();
        drainMainQueue();
    }

    TemporarySettings settings;
    QKStatusController status;
    QStringList messages;
    QKSequencerController sequencer;
    QBImageController image;
    QKFocuserController focuser;
    QKCameraController panel;
    Widgets ui{panel.panel()};
    std::unique_ptr<FakeCameraDriver> driver;
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Launch

TEST(CameraPanelLaunch, CreatesTheDriversTheSettingsAllowInTheirOrder) {
    const QStringList all = {"Camera Simulator Driver",    "SX Camera Driver",      "Atik IC24 Camera Driver",
                             "Atik Quicker Camera Driver", "Atik GP Camera Driver", "Atik Sci Camera Driver",
                             "Atik LF Camera Driver",      "ASI Camera Driver",     "QSI Camera Driver",
                             "FLI Camera Driver",          "INDI Camera Driver"};
    const QStringList atik = all.mid(2, 5);
    struct Case {
        QList<QPair<QString, bool>> stored; // keys absent unless listed
        QStringList expected;
    };
    const auto without = [&](const QStringList &removed) {
        QStringList names = all;
        for (const QString &name : removed)
            names.removeAll(name);
        return names;
    };
    const std::vector<Case> cases = {
        {{}, all},
        {{{"useAtik", false}}, without(atik)},
        {{{"useSimulator", false}, {"useFLI", false}},
         without({"Camera Simulator Driver", "FLI Camera Driver"})},
        {{{"useSX", false}, {"useASI", false}, {"useQSI", false}},
         without({"SX Camera Driver", "ASI Camera Driver", "QSI Camera Driver"})},
        {{{"useSimulator", false},
          {"useSX", false},
          {"useAtik", false},
          {"useASI", false},
          {"useQSI", false},
          {"useFLI", false}},
         {"INDI Camera Driver"}},
        {{{"useSimulator", true}, {"useAtik", true}}, all},
    };
    for (const Case &c : cases) {
        TemporarySettings settings;
        for (const auto &[key, value] : c.stored)
            standardDefaults().setBoolForKey(value, key);
        QKCameraController panel;
        panel.initialize();
        QStringList names;
        for (const auto &driver : panel.drivers)
            names << driver->name();
        EXPECT_EQ(names, c.expected) << c.stored.size() << " settings stored";
        drainMainQueue(); // the simulator's announcement reaches the panel before it goes
    }
}

TEST_F(CameraPanel, StartsWithNoCameraAndTheExposureLists) {
    start();
    EXPECT_EQ(itemTexts(ui.cameraPopup), QStringList{"No Camera"});
    EXPECT_EQ(panel.cameraIndex, 0);
    EXPECT_FALSE(panel.device);
    EXPECT_EQ(ui.temperatureText->text(), "-- °C");
    EXPECT_EQ(ui.coolerLabel->text(), "Cooler (°C):");

    const QStringList durations = itemTexts(ui.durationCombo);
    ASSERT_EQ(durations.size(), 20);
    EXPECT_EQ(durations.first(), "0.001");
    EXPECT_EQ(durations.at(5), "0.25");
    EXPECT_EQ(durations.at(7), "1");
    EXPECT_EQ(durations.last(), "900");
    for (size_t i = 1; i < kDurationChoices.size(); ++i)
        EXPECT_LT(kDurationChoices[i - 1], kDurationChoices[i]);
    EXPECT_EQ(itemTexts(ui.timeLapseCombo),
              (QStringList{"0", "5", "10", "30", "60", "120", "300", "600", "900", "1800", "3600"}));
    EXPECT_EQ(itemTexts(ui.countCombo), (QStringList{"1", "5", "10", "15", "20", "30", "50", "100"}));
    // No entry is chosen for the observer: the text comes from the camera's settings on connect.
    EXPECT_EQ(ui.durationCombo->currentText(), "");
}

// ---------------------------------------------------------------------------------------------------
// The simulated camera end to end: its driver, its thread and its reports.

TEST_F(CameraPanel, SimulatedCameraConnectsWithItsOwnSettingsAndDisconnects) {
    TimeScale fast(0.02);
    standardDefaults().setBoolForKey(true, "useSimulator");
    QKUserDefaults &defaults = standardDefaults();
    defaults.setObjectForKey(QStringLiteral("Binning 2 x 2"), "CCD Simulator.binning");
    defaults.setObjectForKey(QStringLiteral("5"), "CCD Simulator.duration");
    defaults.setObjectForKey(QStringLiteral("10"), "CCD Simulator.timelapse");
    defaults.setObjectForKey(QStringLiteral("3"), "CCD Simulator.count");
    defaults.setObjectForKey(QStringLiteral("M42"), "CCD Simulator.name");
    defaults.setObjectForKey(QStringLiteral("-10.0"), "CCD Simulator.temperature");
    start();
    ASSERT_TRUE(waitUntil([&] { return ui.cameraPopup->count() == 2; }));
    EXPECT_EQ(ui.cameraPopup->itemText(1), "CCD Simulator");
    EXPECT_TRUE(messages.contains("CCD Simulator detected"));
    EXPECT_FALSE(panel.cameraConnected);

    choose(1);
    ASSERT_TRUE(waitUntil([&] { return panel.cameraConnected; }));
    EXPECT_EQ(itemTexts(ui.binningPopup), (QStringList{"Binning 1 x 1", "Binning 2 x 2"}));
    EXPECT_EQ(ui.binningPopup->currentText(), "Binning 2 x 2");
    EXPECT_EQ(panel.device->binning().horizontal, 1); // the request applies from the next frame
    EXPECT_EQ(ui.durationCombo->currentText(), "5");
    EXPECT_EQ(ui.timeLapseCombo->currentText(), "10");
    EXPECT_EQ(ui.countCombo->currentText(), "3");
    EXPECT_EQ(ui.nameText->text(), "M42");
    EXPECT_EQ(ui.coolerCombo->currentText(), "-10");
    EXPECT_TRUE(messages.contains("Cool down to -10 °C"));
    EXPECT_EQ(status.lastMessage(), "CCD Simulator connected");
    EXPECT_TRUE(ui.coolerCombo->isEnabled());
    EXPECT_TRUE(ui.captureButton->isEnabled());
    EXPECT_EQ(panel.statusImageName(), "NSStatusAvailable");
    // The camera's thread reports the cooler; the panel shows it with its power.
    ASSERT_TRUE(waitUntil([&] { return ui.temperatureText->text().startsWith("(100 %)"); }))
        << ui.temperatureText->text().toStdString();

    // A new set point typed by the observer is kept for this camera, in Celsius.
    type(ui.coolerCombo->lineEdit(), "-15");
    EXPECT_EQ(defaults.stringForKey("CCD Simulator.temperature"), "-15.0");
    type(ui.nameText, "NGC7000");
    EXPECT_EQ(defaults.stringForKey("CCD Simulator.name"), "NGC7000");

    choose(0);
    EXPECT_FALSE(panel.cameraConnected);
    EXPECT_FALSE(panel.device);
    EXPECT_EQ(ui.binningPopup->count(), 0);
    EXPECT_EQ(ui.temperatureText->text(), "-- °C");
    EXPECT_FALSE(ui.durationCombo->isEnabled());
    EXPECT_EQ(panel.statusImageName(), "NSStatusNone");
    EXPECT_TRUE(messages.contains("No Camera selected"));
    // The simulator's last cooler report, if any was on its way, does not bring the reading back.
    drainMainQueue();
    EXPECT_EQ(ui.temperatureText->text(), "-- °C");

    choose(1);
    ASSERT_TRUE(waitUntil([&] { return panel.cameraConnected; }));
    EXPECT_EQ(ui.coolerCombo->currentText(), "-15");
    EXPECT_EQ(ui.nameText->text(), "NGC7000");
    panel.shutdown();
    EXPECT_FALSE(panel.device);
}

// ---------------------------------------------------------------------------------------------------
// Temperatures

TEST_F(CameraPanel, TemperatureTextInBothUnits) {
    start();
    const double nan = std::nan("");
    struct Case {
        bool fahrenheit;
        std::optional<double> temperature;
        std::optional<double> power;
        QString expected;
    };
    const std::vector<Case> cases = {
        {false, std::nullopt, std::nullopt, "-- °C"},
        {false, std::nullopt, 45.0, "-- °C"},
        {false, -20.4, std::nullopt, "-20 °C"},
        {false, -20.5, std::nullopt, "-21 °C"},
        {false, 20.5, std::nullopt, "21 °C"},
        {false, -20.0, 45.9, "(45 %) -20 °C"},
        {false, -0.4, 0.0, "(0 %) 0 °C"},
        {false, nan, 10.0, "-- °C"},
        {false, -20.0, nan, "-20 °C"},
        {true, -20.0, std::nullopt, "-4 °F"},
        {true, 0.0, 100.0, "(100 %) 32 °F"},
        {true, std::nullopt, std::nullopt, "-- °F"},
    };
    for (const Case &c : cases) {
        standardDefaults().setBoolForKey(c.fahrenheit, "useFahrenheit");
        panel.savePreferences();
        panel.updateTemperature(c.temperature, c.power);
        EXPECT_EQ(ui.temperatureText->text(), c.expected) << c.expected.toStdString();
    }
    // A change of unit redraws the last reading.
    standardDefaults().setBoolForKey(false, "useFahrenheit");
    panel.updateTemperature(-20.0, std::nullopt);
    standardDefaults().setBoolForKey(true, "useFahrenheit");
    panel.savePreferences();
    EXPECT_EQ(ui.temperatureText->text(), "-4 °F");
}

TEST_F(CameraPanel, ChangingTheUnitKeepsTheSetPoint) {
    start();
    struct Case {
        QString shown;
        QString fahrenheit; // after switching to °F
    };
    const std::vector<Case> cases = {{"-20", "-4"},  {"0", "32"},    {"-12.5", "9.5"},
                                     {"Off", "Off"}, {"off", "off"}, {"cold", "cold"}};
    for (const Case &c : cases) {
        standardDefaults().setBoolForKey(false, "useFahrenheit");
        panel.savePreferences();
        ui.coolerCombo->setEditText(c.shown);
        standardDefaults().setBoolForKey(true, "useFahrenheit");
        panel.savePreferences();
        EXPECT_EQ(ui.coolerLabel->text(), "Cooler (°F):");
        EXPECT_EQ(itemTexts(ui.coolerCombo),
                  (QStringList{"Off", "32", "23", "14", "5", "-4", "-13", "-22", "-31"}));
        EXPECT_EQ(ui.coolerCombo->currentText(), c.fahrenheit) << c.shown.toStdString();
        standardDefaults().setBoolForKey(false, "useFahrenheit");
        panel.savePreferences();
        EXPECT_EQ(ui.coolerLabel->text(), "Cooler (°C):");
        EXPECT_EQ(ui.coolerCombo->currentText(), c.shown) << c.shown.toStdString();
    }
}

TEST_F(CameraPanel, CoolerTextTypedByTheObserver) {
    start();
    auto camera = announce("Cam");
    choose(1);
    ASSERT_TRUE(panel.cameraConnected);
    struct Case {
        bool fahrenheit;
        QString typed;
        std::optional<std::optional<double>> command; // none: no command; inner none: cooler off
        QString stored;                               // the ".temperature" setting afterwards
        QString message;
        std::optional<QString> shown = {}; // the field afterwards, where checked
    };
    const std::optional<double> off;
    const std::vector<Case> cases = {
        {false, "-20", std::optional<double>(-20.0), "-20.0", "Cool down to -20 °C"},
        {false, "-12.5", std::optional<double>(-12.5), "-12.5", "Cool down to -12.5 °C"},
        {true, "-4", std::optional<double>(-20.0), "-20.0", "Cool down to -4 °F"},
        {true, "14", std::optional<double>(-10.0), "-10.0", "Cool down to 14 °F"},
        {false, "Off", off, "Off", "Warm up"},
        {false, "-5", std::optional<double>(-5.0), "-5.0", "Cool down to -5 °C"},
        {false, "off", off, "Off", "Warm up"},
        {false, "-5", std::optional<double>(-5.0), "-5.0", "Cool down to -5 °C"},
        {true, "OFF", off, "Off", "Warm up"},
        // Not a temperature: refused, nothing sent, the stored set point kept.
        {false, "cold", std::nullopt, "Off", "Cooler set point must be Off or a temperature, not cold"},
        {false, "-20abc", std::nullopt, "Off", "Cooler set point must be Off or a temperature, not -20abc"},
        {false, "", std::nullopt, "Off", "Cooler set point must be Off or a temperature, not "},
        // Set points no cooler reaches (below absolute zero, hotter than any night): refused in the
        // panel's unit, nothing sent, the stored set point kept; the ends of the range are taken.
        {false, "-300", std::nullopt, "Off",
         "Cooler set point must lie between -100 °C and 50 °C, not -300 °C"},
        {false, "200", std::nullopt, "Off",
         "Cooler set point must lie between -100 °C and 50 °C, not 200 °C"},
        {false, "-100.5", std::nullopt, "Off",
         "Cooler set point must lie between -100 °C and 50 °C, not -100.5 °C"},
        {true, "200", std::nullopt, "Off",
         "Cooler set point must lie between -148 °F and 122 °F, not 200 °F"},
        {false, "-100", std::optional<double>(-100.0), "-100.0", "Cool down to -100 °C"},
        {true, "122", std::optional<double>(50.0), "50.0", "Cool down to 122 °F"},
        // A refused entry gives the field back to the set point in force, in the panel's unit.
        {false, "-20", std::optional<double>(-20.0), "-20.0", "Cool down to -20 °C", "-20"},
        {false, "-300", std::nullopt, "-20.0",
         "Cooler set point must lie between -100 °C and 50 °C, not -300 °C", "-20"},
        {true, "200", std::nullopt, "-20.0",
         "Cooler set point must lie between -148 °F and 122 °F, not 200 °F", "-4"},
        {true, "cold", std::nullopt, "-20.0", "Cooler set point must be Off or a temperature, not cold",
         "-4"},
    };
    for (const Case &c : cases) {
        standardDefaults().setBoolForKey(c.fahrenheit, "useFahrenheit");
        panel.savePreferences();
        camera->coolerCommands.clear();
        type(ui.coolerCombo->lineEdit(), c.typed);
        const std::string label = c.typed.toStdString();
        if (c.command) {
            ASSERT_FALSE(camera->coolerCommands.empty()) << label;
            const std::optional<double> sent = camera->coolerCommands.back();
            ASSERT_EQ(sent.has_value(), c.command->has_value()) << label;
            if (sent) {
                EXPECT_NEAR(*sent, **c.command, 1e-9) << label;
            }
        } else {
            EXPECT_TRUE(camera->coolerCommands.empty()) << label;
        }
        EXPECT_EQ(standardDefaults().stringForKey("Cam.temperature"), c.stored) << label;
        EXPECT_EQ(status.lastMessage(), c.message) << label;
        if (c.shown) {
            EXPECT_EQ(ui.coolerCombo->currentText(), *c.shown) << label;
        }
    }
}

TEST_F(CameraPanel, CaptureLeavesTheCoolerAndBatchSettingsAlone) {
    start();
    auto camera = announce("Cam");
    choose(1);
    ASSERT_TRUE(panel.cameraConnected);
    QTemporaryDir folder;
    panel.session().setFolder(folder.path());
    panel.session().setSelectFolder(false);
    type(ui.coolerCombo->lineEdit(), "-10");
    ASSERT_FALSE(camera->coolerCommands.empty());
    camera->coolerCommands.clear();
    standardDefaults().setObjectForKey(QStringLiteral("kept"), "Cam.duration");

    // Capture disables the control with focus; focus then runs through the cooler, the batch
    // fields and the name, each losing it again, which is no edit.
    QApplication::setActiveWindow(panel.panel());
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.panel()));
    ui.cameraPopup->setFocus();
    ASSERT_TRUE(waitUntil([&] { return ui.cameraPopup->hasFocus(); }));
    messages.clear();
    QTest::mouseClick(ui.captureSegment, Qt::LeftButton);
    QCoreApplication::processEvents();
    drainMainQueue();
    QCoreApplication::processEvents();

    ASSERT_EQ(panel.session().remainingCount(), 1);
    EXPECT_FALSE(ui.cameraPopup->hasFocus());
    EXPECT_TRUE(camera->coolerCommands.empty());
    EXPECT_EQ(status.lastMessage(), "Capturing image") << messages.join(" | ").toStdString();
    EXPECT_EQ(standardDefaults().stringForKey("Cam.duration"), "kept");
}

TEST_F(CameraPanel, StoredCoolerSettingIsRestoredOnConnect) {
    start();
    auto camera = announce("Cam");
    struct Case {
        bool fahrenheit;
        std::optional<QString> stored;
        QString shown;
        std::optional<double> command; // none: cooler off
        QString message;
    };
    const std::vector<Case> cases = {
        {false, std::nullopt, "-20", -20.0, "Cool down to -20 °C"},
        {true, std::nullopt, "-4", -20.0, "Cool down to -4 °F"},
        {false, QString("-12.5"), "-12.5", -12.5, "Cool down to -12.5 °C"},
        {false, QString("Off"), "Off", std::nullopt, "Warm up"},
        {false, QString("OFF"), "Off", std::nullopt, "Warm up"},
        // Not written by the panel: taken as never set, not as 0 degrees.
        {false, QString("freezing"), "-20", -20.0, "Cool down to -20 °C"},
        // Beyond any cooler (hand-edited, or stored before set points were checked): ignored too.
        {false, QString("-500.0"), "-20", -20.0, "Cool down to -20 °C"},
        {false, QString("200"), "-20", -20.0, "Cool down to -20 °C"},
        // The range's ends are set points like any other.
        {false, QString("-100.0"), "-100", -100.0, "Cool down to -100 °C"},
    };
    for (const Case &c : cases) {
        standardDefaults().setBoolForKey(c.fahrenheit, "useFahrenheit");
        panel.savePreferences();
        if (c.stored)
            standardDefaults().setObjectForKey(*c.stored, "Cam.temperature");
        else
            standardDefaults().removeObjectForKey("Cam.temperature");
        camera->coolerCommands.clear();
        messages.clear();
        choose(1);
        ASSERT_TRUE(panel.cameraConnected);
        const std::string label = c.stored.value_or("(absent)").toStdString();
        EXPECT_EQ(ui.coolerCombo->currentText(), c.shown) << label;
        ASSERT_EQ(camera->coolerCommands.size(), 1u) << label;
        EXPECT_EQ(camera->coolerCommands.front(), c.command) << label;
        EXPECT_TRUE(messages.contains(c.message)) << label;
        choose(0);
    }
}

// ---------------------------------------------------------------------------------------------------
// Connection

TEST_F(CameraPanel, ConnectRestoresDefaultsAndBinningOfACameraSeenFirstTime) {
    start();
    auto camera = announce("Fresh");
    camera->binnings_ = {{1, 1}, {2, 2}, {3, 3}};
    standardDefaults().setObjectForKey(QStringLiteral("Binning 4 x 4"), "Fresh.binning"); // not offered
    choose(1);
    ASSERT_TRUE(panel.cameraConnected);
    EXPECT_EQ(ui.binningPopup->currentIndex(), 0);
    EXPECT_EQ(camera->binning_.horizontal, 1);
    EXPECT_EQ(ui.durationCombo->currentText(), "1");
    EXPECT_EQ(ui.timeLapseCombo->currentText(), "0");
    EXPECT_EQ(ui.countCombo->currentText(), "1");
    EXPECT_EQ(ui.nameText->text(), "IMG");
    EXPECT_EQ(ui.temperatureText->text(), "(30 %) -5 °C");
    EXPECT_TRUE(ui.darkFrames->isEnabled());
    EXPECT_FALSE(ui.darkFrames->isChecked());

    // The observer picks a binning: applied to the camera and kept under its name.
    ui.binningPopup->setCurrentIndex(2);
    emit ui.binningPopup->activated(2);
    EXPECT_EQ(camera->binning_.horizontal, 3);
    EXPECT_EQ(standardDefaults().stringForKey("Fresh.binning"), "Binning 3 x 3");
    EXPECT_EQ(status.lastMessage(), "Binning 3 x 3 selected");

    // Reported disconnected by the camera itself: the panel falls back to no camera.
    panel.cameraNotificationConnected(camera, false);
    drainMainQueue();
    EXPECT_FALSE(panel.cameraConnected);
    EXPECT_EQ(ui.cameraPopup->currentIndex(), 0);
    EXPECT_FALSE(panel.device);
    EXPECT_EQ(ui.binningPopup->count(), 0);
    EXPECT_EQ(status.lastMessage(), "Fresh disconnected");
}

TEST_F(CameraPanel, GainSliderTakesTheStoredValueOrTheCamerasOwn) {
    start();
    auto camera = announce("Gainy");
    choose(1);
    ASSERT_TRUE(panel.cameraConnected);

    panel.cameraNotificationEnabledGainMinMax(camera, true, 30, 0, 100);
    drainMainQueue();
    EXPECT_TRUE(ui.gainSlider->isEnabled());
    EXPECT_EQ(ui.gainSlider->doubleValue(), 30);
    EXPECT_EQ(ui.gainText->text(), "30");
    EXPECT_EQ(standardDefaults().doubleForKey("Gainy.gain"), 30);
    EXPECT_EQ(camera->gains, std::vector<double>{30});

    // The observer moves the slider one step.
    ui.gainSlider->setFocus();
    QTest::keyClick(ui.gainSlider, Qt::Key_Right);
    EXPECT_DOUBLE_EQ(camera->gains.back(), 30.1);
    EXPECT_EQ(ui.gainText->text(), "30.1");
    standardDefaults().setDoubleForKey(55, "Gainy.gain");

    // The next report brings back the observer's value, not the camera's.
    panel.cameraNotificationEnabledGainMinMax(camera, true, 10, 0, 100);
    drainMainQueue();
    EXPECT_EQ(ui.gainSlider->doubleValue(), 55);
    EXPECT_EQ(camera->gains.back(), 55);

    // A camera without the control: the slider shows its value, nothing is sent or stored.
    camera->gains.clear();
    panel.cameraNotificationEnabledGammaMinMax(camera, false, 2.2, 1, 3);
    drainMainQueue();
    EXPECT_FALSE(ui.gammaSlider->isEnabled());
    EXPECT_EQ(ui.gammaSlider->doubleValue(), 2.2);
    EXPECT_EQ(ui.gammaText->text(), "2.2");
    EXPECT_TRUE(camera->gammas.empty());
    EXPECT_FALSE(standardDefaults().hasKey("Gainy.gamma"));

    choose(0);
    EXPECT_EQ(ui.gainText->text(), "--");
    EXPECT_FALSE(ui.gainSlider->isEnabled());
    EXPECT_EQ(ui.gammaSlider->doubleMinimum(), 1);
    EXPECT_EQ(ui.gammaSlider->doubleValue(), 50);
}

// ---------------------------------------------------------------------------------------------------
// Two cameras of one name, and reports from a camera no longer selected

TEST_F(CameraPanel, CamerasOfOneNameKeepTheirOwnEntries) {
    start();
    auto first = announce("Twin");
    auto other = announce("Other");
    auto second = announce("Twin");
    EXPECT_EQ(itemTexts(ui.cameraPopup), (QStringList{"No Camera", "Twin", "Other", "Twin"}));

    // The same camera announced again is listed once.
    driver->add(other);
    drainMainQueue();
    EXPECT_EQ(panel.devices.size(), 3u);

    choose(3);
    ASSERT_EQ(panel.device, second);
    ASSERT_TRUE(panel.cameraConnected);

    // The selected second twin is unplugged: the panel falls back to no camera, and the entry that
    // goes is the second twin's own.
    driver->remove(second);
    drainMainQueue();
    EXPECT_EQ(itemTexts(ui.cameraPopup), (QStringList{"No Camera", "Twin", "Other"}));
    EXPECT_EQ(ui.cameraPopup->currentIndex(), 0);
    EXPECT_FALSE(panel.device);
    EXPECT_FALSE(panel.cameraConnected);
    EXPECT_TRUE(messages.contains("Aborted"));
    EXPECT_TRUE(messages.contains("Twin removed"));

    // Each remaining entry connects its own camera.
    choose(2);
    EXPECT_EQ(panel.device, other);
    EXPECT_EQ(other->connects, 1);
    choose(1);
    EXPECT_EQ(panel.device, first);
    EXPECT_EQ(first->connects, 1);
    EXPECT_EQ(second->connects, 1);

    // An unselected camera before the selected one goes: the selection stays on its camera.
    choose(2);
    driver->remove(first);
    drainMainQueue();
    EXPECT_EQ(itemTexts(ui.cameraPopup), (QStringList{"No Camera", "Other"}));
    EXPECT_EQ(ui.cameraPopup->currentIndex(), 1);
    EXPECT_EQ(panel.cameraIndex, 1);
    EXPECT_EQ(panel.device, other);
    EXPECT_TRUE(panel.cameraConnected);
}

TEST_F(CameraPanel, LateReportsOfThePreviousCameraAreIgnored) {
    start();
    auto previous = announce("Previous");
    auto current = announce("Current");
    choose(1);
    ASSERT_TRUE(panel.cameraConnected);
    choose(2);
    ASSERT_EQ(panel.device, current);
    ASSERT_TRUE(panel.cameraConnected);
    panel.session().setRunState(3, panel.session().isFocusing(),
                                panel.session().duration()); // a batch of the current camera is running
    const QString shown = ui.temperatureText->text();

    // The previous camera's reports arrive late, from its own thread.
    std::thread late([&] {
        panel.cameraNotificationConnected(previous, false);
        panel.cameraNotificationTemperaturePower(previous, 15.0, 0.0);
        panel.deviceNotificationErrorMessage(previous, true, "Previous failed");
        panel.cameraNotificationImage(previous, nullptr);
        panel.cameraNotificationEnabledGainMinMax(previous, true, 1, 0, 10);
    });
    late.join();
    drainMainQueue();

    EXPECT_TRUE(panel.cameraConnected);
    EXPECT_EQ(panel.device, current);
    EXPECT_EQ(ui.cameraPopup->currentIndex(), 2);
    EXPECT_EQ(panel.session().remainingCount(), 3);
    EXPECT_EQ(ui.temperatureText->text(), shown);
    EXPECT_FALSE(panel.gainEnabled);
    EXPECT_FALSE(messages.contains("Previous disconnected"));
    EXPECT_FALSE(messages.contains("Previous failed"));

    // The same reports from the current camera do count.
    panel.cameraNotificationTemperaturePower(current, 15.0, std::nullopt);
    panel.deviceNotificationErrorMessage(current, true, "Current failed");
    drainMainQueue();
    EXPECT_EQ(ui.temperatureText->text(), "15 °C");
    EXPECT_EQ(panel.session().remainingCount(), 0);
    EXPECT_EQ(status.lastMessage(), "Current failed");
    EXPECT_EQ(panel.statusImageName(), "NSStatusNone");
}

TEST_F(CameraPanel, OutsideTextsAreShownAsTheyStand) {
    start();
    auto camera = announce("Cam");
    choose(1);
    for (const QString &text :
         {QStringLiteral("100% done %@ %d %s"), QStringLiteral("%n%n%n"), QStringLiteral("trailing %")}) {
        driver->delegate()->driverNotificationMessage(driver.get(), text + " (driver)");
        drainMainQueue();
        EXPECT_EQ(status.lastMessage(), text + " (driver)");
        panel.deviceNotificationErrorMessage(camera, false, text);
        drainMainQueue();
        EXPECT_EQ(status.lastMessage(), text);
    }
    EXPECT_TRUE(panel.cameraConnected); // a message without the error flag changes nothing else
}

// ---------------------------------------------------------------------------------------------------
// Enabled states

TEST_F(CameraPanel, ControlsFollowThePanelState) {
    start();
    auto camera = announce("Cam");
    auto warm = announce("Warm");
    warm->hasCooler_ = false;
    focuser.focuserConnected = true;

    enum class Seg { None, Preview, Focus, Capture };
    struct Case {
        const char *state;
        int entry; // camera pop-up entry chosen (0: none)
        int remaining;
        bool autofocus;
        bool sequence;
        // expected
        bool popup, binning, cooler, duration, preview, focus, capture, abort, execute;
        Seg selected;
        const char *statusImage;
    };
    const std::vector<Case> cases = {
        {"no camera", 0, 0, false, false, true, false, false, false, false, false, false, false, false,
         Seg::None, "NSStatusNone"},
        {"idle", 1, 0, false, false, true, true, true, true, true, true, true, false, true, Seg::None,
         "NSStatusAvailable"},
        {"idle without cooler", 2, 0, false, false, true, true, false, true, true, true, true, false, true,
         Seg::None, "NSStatusAvailable"},
        {"preview loop", 1, -1, false, false, false, false, true, true, false, true, false, true, false,
         Seg::Preview, "NSStatusAvailable"},
        {"focus loop", 1, -1, true, false, false, false, true, true, false, true, false, true, false,
         Seg::Focus, "NSStatusAvailable"},
        {"batch", 1, 3, false, false, false, false, false, false, false, false, false, true, false,
         Seg::Capture, "NSStatusPartiallyAvailable"},
        {"sequence between batches", 1, 0, false, true, false, false, false, false, false, false, false, true,
         true, Seg::Capture, "NSStatusPartiallyAvailable"},
        {"sequence, no camera", 0, 0, false, true, false, false, false, false, false, false, false, false,
         false, Seg::None, "NSStatusNone"},
    };
    for (const Case &c : cases) {
        panel.session().setRunState(0, panel.session().isFocusing(), panel.session().duration());
        sequencer.running = false;
        panel.updateControls();
        choose(c.entry);
        ASSERT_EQ(panel.cameraConnected, c.entry > 0) << c.state;
        image.marker = FITSStar{}; // choosing a camera forgets the picked star
        panel.session().setRunState(c.remaining, panel.session().isFocusing(), panel.session().duration());
        panel.session().setRunState(panel.session().remainingCount(), c.autofocus,
                                    panel.session().duration());
        sequencer.running = c.sequence;
        panel.updateControls();

        EXPECT_EQ(ui.cameraPopup->isEnabled(), c.popup) << c.state;
        EXPECT_EQ(ui.binningPopup->isEnabled(), c.binning) << c.state;
        EXPECT_EQ(ui.coolerCombo->isEnabled(), c.cooler) << c.state;
        EXPECT_EQ(ui.durationCombo->isEnabled(), c.duration) << c.state;
        EXPECT_EQ(ui.timeLapseCombo->isEnabled(), c.duration) << c.state;
        EXPECT_EQ(ui.countCombo->isEnabled(), c.duration) << c.state;
        EXPECT_EQ(ui.nameText->isEnabled(), c.duration) << c.state;
        EXPECT_EQ(ui.previewMenu->isEnabled(), c.preview) << c.state;
        EXPECT_EQ(ui.previewSegment->isEnabled(), c.preview) << c.state;
        EXPECT_EQ(ui.focusMenu->isEnabled(), c.focus) << c.state;
        EXPECT_EQ(ui.captureMenu->isEnabled(), c.capture) << c.state;
        EXPECT_EQ(ui.captureSegment->isEnabled(), c.capture) << c.state;
        EXPECT_EQ(ui.captureButton->isEnabled(), c.entry > 0) << c.state;
        EXPECT_EQ(ui.abortMenu->isEnabled(), c.abort) << c.state;
        EXPECT_EQ(ui.abortButton->isEnabled(), c.abort) << c.state;
        EXPECT_EQ(ui.previewSegment->isChecked(), c.selected == Seg::Preview) << c.state;
        EXPECT_EQ(ui.focusSegment->isChecked(), c.selected == Seg::Focus) << c.state;
        EXPECT_EQ(ui.captureSegment->isChecked(), c.selected == Seg::Capture) << c.state;
        EXPECT_EQ(sequencer.executeButton()->isEnabled(), c.execute) << c.state;
        EXPECT_EQ(panel.statusImageName(), c.statusImage) << c.state;
        // No frame is on show yet, so the Frame command waits even for a camera that can subframe.
        EXPECT_FALSE(ui.frameMenu->isEnabled()) << c.state;
        EXPECT_FALSE(ui.frameButton->isEnabled()) << c.state;
    }

    // Focus needs a picked star.
    panel.session().setRunState(0, panel.session().isFocusing(), panel.session().duration());
    sequencer.running = false;
    choose(1);
    image.marker.reset();
    panel.updateControls();
    EXPECT_FALSE(ui.focusMenu->isEnabled());
}

// ---------------------------------------------------------------------------------------------------
// Number fields

// Typed key by key, as the observer types, a number pop-up keeps exactly the keys typed: no entry of
// its list ("30", "0.25", "10", "20") completes them, and nothing typed joins the list.
TEST_F(CameraPanel, NumberPopUpsTakeExactlyWhatIsTyped) {
    start();
    announce("Typed");
    choose(1);
    ASSERT_TRUE(panel.cameraConnected);
    const struct {
        QComboBox *combo;
        const char *typed;
        const char *key;
    } cases[] = {
        {ui.durationCombo, "3", "Typed.duration"},   {ui.durationCombo, "0.2", "Typed.duration"},
        {ui.timeLapseCombo, "1", "Typed.timelapse"}, {ui.countCombo, "2", "Typed.count"},
        {ui.countCombo, "15", "Typed.count"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        type(c.combo->lineEdit(), QString::fromLatin1(c.typed));
        EXPECT_EQ(c.combo->currentText(), QString::fromLatin1(c.typed));
        EXPECT_EQ(standardDefaults().stringForKey(QString::fromLatin1(c.key)), QString::fromLatin1(c.typed));
    }
    EXPECT_EQ(itemTexts(ui.durationCombo), durationChoices());
    EXPECT_EQ(itemTexts(ui.countCombo), countChoices());
}

// A bad number is refused where it is typed, with a message naming the field, and is not stored.
TEST_F(CameraPanel, BadNumbersAreRefusedWhereTheyAreTyped) {
    start();
    announce("Strict");
    choose(1);
    ASSERT_TRUE(panel.cameraConnected);
    const struct {
        QComboBox *combo;
        const char *typed;
        const char *shown; // what the field holds after the typing
        const char *message;
    } cases[] = {
        // Keys that cannot make a number are refused one by one.
        {ui.durationCombo, "abc", "", "Duration takes a number from 0 to 86400"},
        {ui.countCombo, "2.5", "25", "Count takes a whole number from 1 to 100000"},
        {ui.timeLapseCombo, "5 s", "5", "Time lapse takes a whole number from 0 to 86400"},
        // Texts on the way to a number, or out of range, are refused when confirmed.
        {ui.durationCombo, "-", "-", "Duration must be a number from 0 to 86400, not \u201c-\u201d"},
        {ui.durationCombo, "90000", "90000",
         "Duration must be a number from 0 to 86400, not \u201c90000\u201d"},
        {ui.countCombo, "0", "0", "Count must be a whole number from 1 to 100000, not \u201c0\u201d"},
    };
    const auto storedText = [](const QComboBox *combo) {
        const char *suffix = combo->objectName() == "durationCombo" ? ".duration"
                             : combo->objectName() == "countCombo"  ? ".count"
                                                                    : ".timelapse";
        return standardDefaults().stringForKey(QStringLiteral("Strict") + suffix).value_or("<absent>");
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        const QString before = storedText(c.combo);
        status.setLastMessage(QString()); // the status line shows a message again only after another
        messages.clear();
        type(c.combo->lineEdit(), QString::fromUtf8(c.typed));
        EXPECT_EQ(c.combo->currentText().toStdString(), c.shown);
        EXPECT_TRUE(messages.contains(QString::fromUtf8(c.message))) << messages.join(" | ").toStdString();
        // A refused text is not stored; what is left of a text after refused keys is a text like any.
        if (std::string(c.shown) == c.typed) {
            EXPECT_EQ(storedText(c.combo), before);
        }
    }
}

// A decimal comma is a decimal point in a field of real numbers ("1,5" typed in Duration is 1.5 s,
// not 15 s); a number out of range is refused as the observer leaves the field, which gets its
// last good number back, so a batch never meets it.
TEST_F(CameraPanel, CommasAndNumbersOutOfRangeAreSettledAsTheFieldIsLeft) {
    start();
    announce("Typed");
    choose(1);
    ASSERT_TRUE(panel.cameraConnected);
    QApplication::setActiveWindow(panel.panel());
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.panel()));
    const struct {
        QComboBox *combo;
        const char *before; // the field's number before
        const char *typed;
        const char *shown;   // what the field holds once left
        const char *message; // the message while typing or leaving; empty: none
        const char *stored;  // the setting afterwards
    } cases[] = {
        {ui.durationCombo, "1", "1,5", "1.5", "", "1.5"},
        {ui.durationCombo, "2", "0,25", "0.25", "", "0.25"},
        {ui.durationCombo, "1", "99999999", "1",
         "Duration must be a number from 0 to 86400, not \u201c99999999\u201d", "1"},
        {ui.countCombo, "3", "200000", "3",
         "Count must be a whole number from 1 to 100000, not \u201c200000\u201d", "3"},
        {ui.countCombo, "3", "2,5", "25", "Count takes a whole number from 1 to 100000", "25"},
    };
    const auto storedText = [](const QComboBox *combo) {
        const char *suffix = combo == nullptr                         ? ""
                             : combo->objectName() == "durationCombo" ? ".duration"
                                                                      : ".count";
        return standardDefaults().stringForKey(QStringLiteral("Typed") + suffix).value_or("<absent>");
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        c.combo->setEditText(QString::fromLatin1(c.before));
        standardDefaults().setObjectForKey(QString::fromLatin1(c.before),
                                           QStringLiteral("Typed") +
                                               (c.combo == ui.durationCombo ? ".duration" : ".count"));
        status.setLastMessage(QString());
        messages.clear();
        c.combo->setFocus();
        ASSERT_TRUE(c.combo->hasFocus());
        c.combo->lineEdit()->selectAll();
        QTest::keyClick(c.combo->lineEdit(), Qt::Key_Backspace);
        QTest::keyClicks(c.combo->lineEdit(), QString::fromLatin1(c.typed));
        ui.nameText->setFocus(); // the observer moves on
        ASSERT_FALSE(c.combo->hasFocus());
        QCoreApplication::processEvents();
        drainMainQueue();
        EXPECT_EQ(c.combo->currentText().toStdString(), c.shown);
        if (*c.message)
            EXPECT_TRUE(messages.contains(QString::fromUtf8(c.message)))
                << messages.join(" | ").toStdString();
        else
            EXPECT_TRUE(messages.filter("must be").isEmpty() && messages.filter("takes").isEmpty())
                << messages.join(" | ").toStdString();
        EXPECT_EQ(storedText(c.combo).toStdString(), c.stored);
    }
}

// A bad number put into a field by a program (a stored setting, a remote client) does not start a
// run: Capture, Preview and Focus refuse with a message naming the field.
TEST_F(CameraPanel, RunsDoNotStartWithABadNumber) {
    start();
    announce("Old");
    choose(1);
    ASSERT_TRUE(panel.cameraConnected);
    panel.session().setFolder(QStringLiteral("/tmp"));
    panel.folderQuestion = [](const QString &, std::function<void(std::optional<QString>)>) {
        ADD_FAILURE() << "a refused batch asks for no folder";
    };
    const struct {
        QComboBox *combo;
        const char *text;
        bool loops; // also refuses the preview and focus loops, which take no count
        const char *message;
    } cases[] = {
        {ui.durationCombo, "abc", true, "Duration must be a number from 0 to 86400, not \u201cabc\u201d"},
        {ui.durationCombo, "", true, "Duration must be a number from 0 to 86400, not \u201c\u201d"},
        {ui.timeLapseCombo, "-5", true,
         "Time lapse must be a whole number from 0 to 86400, not \u201c-5\u201d"},
        {ui.countCombo, "2x", false, "Count must be a whole number from 1 to 100000, not \u201c2x\u201d"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ui.durationCombo->setEditText(QStringLiteral("1"));
        ui.timeLapseCombo->setEditText(QStringLiteral("0"));
        ui.countCombo->setEditText(QStringLiteral("3"));
        c.combo->setEditText(QString::fromUtf8(c.text));
        for (auto action : {&QKCameraController::captureAction, &QKCameraController::previewAction,
                            &QKCameraController::focusAction}) {
            if (action != &QKCameraController::captureAction && !c.loops)
                continue;
            status.setLastMessage(QString());
            (panel.*action)(nullptr);
            EXPECT_EQ(panel.session().remainingCount(), 0);
            EXPECT_FALSE(panel.session().isFocusing());
            EXPECT_EQ(status.lastMessage().toStdString(), c.message);
        }
    }
}
