#include "Quillbarrow/QKCameraController.h"

#include "ui_QKCameraController.h"

#include "Common/QKFormat.h"
#include "Common/QKStatusController.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKDriver.h"
#include "image/FITSImage.h"

#include "ASIDriver/ASICameraDriver.h"
#include "AtikDriver/GPCameraDriver.h"
#include "AtikDriver/IC24CameraDriver.h"
#include "AtikDriver/LFCameraDriver.h"
#include "AtikDriver/QuickerCameraDriver.h"
#include "AtikDriver/SciCameraDriver.h"
#include "FLIDriver/FLICameraDriver.h"
#include "INDIDriver/INDICameraDriver.h"
#include "QSIDriver/QSICameraDriver.h"
#include "SXDriver/SXCameraDriver.h"
#include "simulators/SICameraDriver.h"

#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBServer.h"
#include "Quillbarrow/QFClient.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "Quillbarrow/QKSequencerController.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>

// Entries 2 and 4 sit between their neighbours on a 1-2-5-like scale.
const std::array<double, 20> QKCameraController::DURATIONS = {
    0.001, 0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 20, 30, 60, 90, 120, 240, 300, 600, 900};
const std::array<int, 11> QKCameraController::TIMELAPSES = {0, 5, 10, 30, 60, 120, 300, 600, 900, 1800, 3600};
const std::array<int, 8> QKCameraController::COUNTS = {1, 5, 10, 15, 20, 30, 50, 100};

const char *const QKCameraController::NO_CAMERA_TITLE = "No Camera";

namespace {

const QString OFF = QStringLiteral("Off");
const QStringList CELSIUS_PRESETS = {OFF, "0", "-5", "-10", "-15", "-20", "-25", "-30", "-35"};
const QStringList FAHRENHEIT_PRESETS = {OFF, "32", "23", "14", "5", "-4", "-13", "-22", "-31"};

// The observer may type "off" or "OFF"; every case of the word switches the cooler off.
bool isOff(const QString &text) {
    return text.trimmed().compare(OFF, Qt::CaseInsensitive) == 0;
}

// A whole text read as a finite number ("." as the decimal point, blanks around allowed); none for
// anything else, so a typo is never taken for 0 degrees.
std::optional<double> numberFrom(const QString &text) {
    bool ok = false;
    const double value = QLocale::c().toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The plain decimal text of a number: whole values without a point, fractions in their shortest
// form that reads back as the same number.
QString numberText(double value) {
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// A temperature shown in a combo box: conversions between the units leave tails such as
// -19.999999999999996, which would read as noise, so it is shown to a millionth of a degree.
QString temperatureText(double value) {
    double rounded = std::round(value * 1e6) / 1e6;
    if (rounded == 0.0)
        rounded = 0.0; // no "-0"
    return numberText(rounded);
}

// The stored Celsius set point: whole values keep one decimal place ("-20.0").
QString storedCelsius(double celsius) {
    double rounded = std::round(celsius * 1e6) / 1e6;
    if (rounded == 0.0)
        rounded = 0.0;
    if (rounded == std::trunc(rounded))
        return QString::number(rounded, 'f', 1);
    return numberText(rounded);
}

// The status light's picture for each named state.
QColor statusColour(const QString &name) {
    if (name == QLatin1String("NSStatusAvailable"))
        return QColor(40, 180, 60);
    if (name == QLatin1String("NSStatusPartiallyAvailable"))
        return QColor(230, 180, 30);
    if (name == QLatin1String("NSStatusUnavailable"))
        return QColor(210, 40, 40);
    return QColor(150, 150, 150);
}

} // namespace

QKCameraController::QKCameraController(QObject *parent)
    : QObject(parent), ui(std::make_unique<Ui::QKCameraController>()), panel_(std::make_unique<QWidget>()) {
    ui->setupUi(panel_.get());

    // Only the observer's own choices run the actions: programmatic changes of the controls (a camera
    // connecting, the sequencer setting a row) call the actions themselves when they mean to.
    connect(ui->cameraPopup, &QComboBox::activated, this, [this] { cameraSelected(ui->cameraPopup); });
    connect(ui->binningPopup, &QComboBox::activated, this, [this] { binningSelected(ui->binningPopup); });
    // An editable combo box reports a confirmed text twice when it matches a list entry (its own
    // activation and the line edit's end of editing); the action runs once for both.
    const auto editable = [this](QComboBox *combo, void (QKCameraController::*action)(QObject *)) {
        const auto run = [this, combo, action] {
            if (pendingActions_.contains(combo))
                return;
            pendingActions_.insert(combo);
            QTimer::singleShot(0, this, [this, combo, action] {
                pendingActions_.remove(combo);
                (this->*action)(combo);
            });
        };
        connect(combo, &QComboBox::activated, this, run);
        connect(combo->lineEdit(), &QLineEdit::editingFinished, this, run);
    };
    editable(ui->coolerCombo, &QKCameraController::coolerChanged);
    editable(ui->durationCombo, &QKCameraController::durationChanged);
    editable(ui->timeLapseCombo, &QKCameraController::timeLapseChanged);
    editable(ui->countCombo, &QKCameraController::countChanged);
    connect(ui->nameText, &QLineEdit::editingFinished, this, [this] { nameChanged(ui->nameText); });
    connect(ui->gainSlider, &QKCameraSlider::doubleValueChanged, this,
            [this] { gainChanged(ui->gainSlider); });
    connect(ui->gammaSlider, &QKCameraSlider::doubleValueChanged, this,
            [this] { gammaChanged(ui->gammaSlider); });

    // A checkable menu item has already switched its state when it reports the trigger.
    connect(ui->ditherMenu, &QAction::triggered, this, [this] {
        standardDefaults().setIntegerForKey(ui->ditherMenu->isChecked() ? 1 : 0, QStringLiteral("dither"));
        updateControls();
    });
    connect(ui->suspendGuidingMenu, &QAction::triggered, this, [this] {
        standardDefaults().setIntegerForKey(ui->suspendGuidingMenu->isChecked() ? 1 : 0,
                                            QStringLiteral("suspendGuiding"));
    });

    connect(ui->previewMenu, &QAction::triggered, this, [this] { previewAction(ui->previewMenu); });
    connect(ui->focusMenu, &QAction::triggered, this, [this] { focusAction(ui->focusMenu); });
    connect(ui->captureMenu, &QAction::triggered, this, [this] { captureAction(ui->captureMenu); });
    connect(ui->abortMenu, &QAction::triggered, this, [this] { abortAction(ui->abortMenu); });
    connect(ui->frameMenu, &QAction::triggered, this, [this] { frame(ui->frameMenu); });
    connect(ui->previewSegment, &QToolButton::clicked, this, [this] { capture(ui->previewSegment); });
    connect(ui->focusSegment, &QToolButton::clicked, this, [this] { capture(ui->focusSegment); });
    connect(ui->captureSegment, &QToolButton::clicked, this, [this] { capture(ui->captureSegment); });
    connect(ui->abortButton, &QPushButton::clicked, this, [this] { abortAction(ui->abortButton); });
    connect(ui->frameButton, &QPushButton::clicked, this, [this] { frame(ui->frameButton); });

    ui->cameraPopup->setItemText(0, QCoreApplication::translate("Localizable", NO_CAMERA_TITLE));
    setStatusImage(QStringLiteral("NSStatusNone"));
}

QKCameraController::~QKCameraController() {
    // Queued reports must not reach a destroyed panel, and the selected camera must stop calling it.
    alive_.reset();
    if (device) {
        auto camera = std::move(device);
        camera->disconnect();
    }
    drivers.clear();
}

QWidget *QKCameraController::panel() const {
    return panel_.get();
}

// ---------------------------------------------------------------------------------------------------
// Helpers

void QKCameraController::onMain(std::function<void()> work) {
    std::weak_ptr<bool> alive = alive_;
    dispatchMain(0, [alive, work = std::move(work)] {
        if (alive.lock())
            work();
    });
}

bool QKCameraController::isSelected(const std::shared_ptr<QKDevice> &camera) const {
    return camera && device && camera.get() == static_cast<QKDevice *>(device.get());
}

void QKCameraController::message(const QString &format, const QVariantList &arguments) {
    if (statusController)
        statusController->message(format, arguments);
}

void QKCameraController::log(const QString &format, const QVariantList &arguments) {
    if (statusController)
        statusController->log(format, arguments);
}

void QKCameraController::setStatusImage(const QString &name) {
    statusImageName_ = name;
    QPixmap dot(12, 12);
    dot.fill(Qt::transparent);
    QPainter painter(&dot);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(statusColour(name));
    painter.drawEllipse(1, 1, 10, 10);
    painter.end();
    ui->statusImage->setPixmap(dot);
    ui->statusImage->setToolTip(name);
}

// ---------------------------------------------------------------------------------------------------
// Life cycle

void QKCameraController::createDrivers() {
    QKUserDefaults &defaults = standardDefaults();
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useSimulator"), true))
        drivers.push_back(std::make_unique<SICameraDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useSX"), true))
        drivers.push_back(std::make_unique<SXCameraDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useAtik"), true)) {
        drivers.push_back(std::make_unique<IC24CameraDriver>(this));
        drivers.push_back(std::make_unique<QuickerCameraDriver>(this));
        drivers.push_back(std::make_unique<GPCameraDriver>(this));
        drivers.push_back(std::make_unique<SciCameraDriver>(this));
        drivers.push_back(std::make_unique<LFCameraDriver>(this));
    }
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useASI"), true))
        drivers.push_back(std::make_unique<ASICameraDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useQSI"), true))
        drivers.push_back(std::make_unique<QSICameraDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useFLI"), true))
        drivers.push_back(std::make_unique<FLICameraDriver>(this));
    drivers.push_back(std::make_unique<INDICameraDriver>(this, indiController));
}

void QKCameraController::initialize() {
    createDrivers();
    cameraSelected(this);

    QKUserDefaults &defaults = standardDefaults();
    ui->ditherMenu->setChecked(defaults.integerForKey(QStringLiteral("dither")) != 0);
    ui->suspendGuidingMenu->setChecked(defaults.integerForKey(QStringLiteral("suspendGuiding")) != 0);
    encodeDuration = defaults.boolForKeyDefaultValue(QStringLiteral("encodeDuration"), true);
    encodeBinning = defaults.boolForKeyDefaultValue(QStringLiteral("encodeBinning"), true);
    encodeFilter = defaults.boolForKeyDefaultValue(QStringLiteral("encodeFilter"), true);
    encodeTemperature = defaults.boolForKeyDefaultValue(QStringLiteral("encodeTemperature"), false);

    // The lists only offer choices: the text shown comes from the camera's own settings on connect.
    const auto fill = [](QComboBox *combo, const QStringList &entries) {
        const QString shown = combo->currentText();
        combo->addItems(entries);
        combo->setCurrentIndex(-1);
        combo->setEditText(shown);
    };
    QStringList durations, timeLapses, counts;
    for (double value : DURATIONS)
        durations << numberText(value);
    for (int value : TIMELAPSES)
        timeLapses << QString::number(value);
    for (int value : COUNTS)
        counts << QString::number(value);
    fill(ui->durationCombo, durations);
    fill(ui->timeLapseCombo, timeLapses);
    fill(ui->countCombo, counts);

    updateTemperatureUnit();
    updateTemperature(std::nullopt, std::nullopt);
}

void QKCameraController::shutdown() {
    if (device) {
        auto camera = std::move(device);
        camera->disconnect();
    }
    if (qfClient)
        qfClient->resume();
}

void QKCameraController::loadPreferences() {}

void QKCameraController::savePreferences() {
    QKUserDefaults &defaults = standardDefaults();
    encodeDuration = defaults.boolForKeyDefaultValue(QStringLiteral("encodeDuration"), true);
    encodeBinning = defaults.boolForKeyDefaultValue(QStringLiteral("encodeBinning"), true);
    encodeFilter = defaults.boolForKeyDefaultValue(QStringLiteral("encodeFilter"), true);
    encodeTemperature = defaults.boolForKeyDefaultValue(QStringLiteral("encodeTemperature"), false);
    updateTemperatureUnit();
    updateTemperature(temperature, power);
}

// ---------------------------------------------------------------------------------------------------
// Temperatures

double QKCameraController::toCelsius(double value) const {
    return useFahrenheit ? (value - 32) / 1.8 : value;
}

double QKCameraController::fromCelsius(double value) const {
    return useFahrenheit ? value * 1.8 + 32 : value;
}

void QKCameraController::updateTemperature(std::optional<double> newTemperature,
                                           std::optional<double> newPower) {
    // A value that is not a finite number says nothing about the sensor: shown as unknown.
    if (newTemperature && !std::isfinite(*newTemperature))
        newTemperature.reset();
    if (newPower && !std::isfinite(*newPower))
        newPower.reset();
    temperature = newTemperature;
    power = newPower;

    QString text;
    if (!temperature) {
        text = QStringLiteral("-- ") + tempUnit;
    } else {
        const long shown = std::lround(fromCelsius(*temperature)); // halves away from zero
        text = QString::number(shown) + QLatin1Char(' ') + tempUnit;
        if (power)
            text = QStringLiteral("(") + QString::number(static_cast<long long>(std::trunc(*power))) +
                   QStringLiteral(" %) ") + text;
    }
    ui->temperatureText->setText(text);
}

void QKCameraController::updateTemperatureUnit() {
    // The set point shown survives the change of unit; "Off" and text that is not a temperature are
    // left as they stand.
    const QString shown = ui->coolerCombo->currentText();
    std::optional<double> setPoint;
    if (!isOff(shown)) {
        if (auto value = numberFrom(shown))
            setPoint = toCelsius(*value);
    }

    useFahrenheit = standardDefaults().boolForKeyDefaultValue(QStringLiteral("useFahrenheit"), false);
    tempUnit = useFahrenheit ? QStringLiteral("°F") : QStringLiteral("°C");
    ui->coolerLabel->setText(useFahrenheit ? QCoreApplication::translate("Localizable", "Cooler (°F):")
                                           : QCoreApplication::translate("Localizable", "Cooler (°C):"));

    ui->coolerCombo->clear();
    ui->coolerCombo->addItems(useFahrenheit ? FAHRENHEIT_PRESETS : CELSIUS_PRESETS);
    ui->coolerCombo->setCurrentIndex(-1);
    ui->coolerCombo->setEditText(setPoint ? temperatureText(fromCelsius(*setPoint)) : shown);
}

// ---------------------------------------------------------------------------------------------------
// Driver reports

void QKCameraController::driverNotificationDeviceAdded(QKDriver *, const std::shared_ptr<QKDevice> &added) {
    onMain([this, added] { handleDeviceAdded(added); });
}

void QKCameraController::driverNotificationDeviceRemoved(QKDriver *,
                                                         const std::shared_ptr<QKDevice> &removed) {
    onMain([this, removed] { handleDeviceRemoved(removed); });
}

void QKCameraController::driverNotificationMessage(QKDriver *, const QString &text) {
    onMain([this, text] {
        if (statusController)
            statusController->messageText(text);
    });
}

void QKCameraController::handleDeviceAdded(const std::shared_ptr<QKDevice> &added) {
    auto camera = std::dynamic_pointer_cast<QKCamera>(added);
    if (!camera)
        return;
    synchronized(&devices, [&] {
        if (std::find(devices.begin(), devices.end(), camera) != devices.end())
            return;
        devices.push_back(camera);
        ui->cameraPopup->addItem(camera->name());
        if (server)
            server->defCamera();
        message(QStringLiteral("%@ detected"), {camera->name()});
    });
}

void QKCameraController::handleDeviceRemoved(const std::shared_ptr<QKDevice> &removed) {
    auto camera = std::dynamic_pointer_cast<QKCamera>(removed);
    if (!camera)
        return;
    synchronized(&devices, [&] {
        if (device == camera) {
            // The camera is gone mid-use: its exposure is lost and it counts as disconnected. Both
            // are settled here and now; left in the queue they could reach a camera the observer
            // chooses next and disconnect that one instead.
            handleLostImage(camera);
            device.reset();
            cameraConnected = false;
            ui->cameraPopup->setCurrentIndex(0);
            cameraSelected(this);
            handleConnected(camera, false);
        }
        // The entry goes by the camera's position, never by its title: two cameras of one name
        // must keep their own entries.
        const auto found = std::find(devices.begin(), devices.end(), camera);
        if (found == devices.end())
            return;
        const int index = static_cast<int>(found - devices.begin());
        devices.erase(found);
        ui->cameraPopup->removeItem(index + 1);
        if (cameraIndex > index + 1)
            --cameraIndex;
        if (server)
            server->defCamera();
        message(QStringLiteral("%@ removed"), {camera->name()});
    });
}

// ---------------------------------------------------------------------------------------------------
// Camera reports

void QKCameraController::deviceNotificationErrorMessage(const std::shared_ptr<QKDevice> &from, bool error,
                                                        const QString &text) {
    onMain([this, from, error, text] {
        if (!isSelected(from)) {
            // Another camera's late word must not end the batch of the camera now in use.
            if (statusController)
                statusController->logText(text);
            return;
        }
        if (statusController)
            statusController->messageText(text);
        if (!error)
            return;
        remainingCount = 0;
        if (sequencerController)
            sequencerController->batchFailed();
        updateControls();
        setStatusImage(QStringLiteral("NSStatusNone"));
        QApplication::beep();
        if (server)
            server->setCaptureInfo();
    });
}

void QKCameraController::guiderNotificationConnected(const std::shared_ptr<QKGuider> &, bool) {}

void QKCameraController::cameraNotificationConnected(const std::shared_ptr<QKCamera> &camera,
                                                     bool connected) {
    onMain([this, camera, connected] {
        if (isSelected(camera))
            handleConnected(camera, connected);
    });
}

void QKCameraController::handleConnected(const std::shared_ptr<QKCamera> &camera, bool connected) {
    QKUserDefaults &defaults = standardDefaults();
    ui->binningPopup->clear();
    if (connected) {
        supportedBinning = camera->binnings();
        if (!supportedBinning.isEmpty()) {
            for (const QKBinning &binning : supportedBinning)
                ui->binningPopup->addItem(
                    QStringLiteral("Binning %1 x %2").arg(binning.horizontal).arg(binning.vertical));
            const QString stored = defaults.stringForKeyDefaultValue(cameraTitle + QStringLiteral(".binning"),
                                                                     ui->binningPopup->itemText(0));
            // A binning this camera does not offer falls back to the first one.
            ui->binningPopup->setCurrentIndex(std::max(0, ui->binningPopup->findText(stored)));
        }
        ui->durationCombo->setEditText(defaults.stringForKeyDefaultValue(cameraTitle + ".duration", "1"));
        ui->timeLapseCombo->setEditText(defaults.stringForKeyDefaultValue(cameraTitle + ".timelapse", "0"));
        ui->countCombo->setEditText(defaults.stringForKeyDefaultValue(cameraTitle + ".count", "1"));
        ui->nameText->setText(defaults.stringForKeyDefaultValue(cameraTitle + ".name", "IMG"));

        const QString storedCooler = defaults.stringForKeyDefaultValue(cameraTitle + ".temperature", "-20");
        std::optional<double> setPoint; // degrees Celsius; none: off
        if (!isOff(storedCooler)) {
            setPoint = numberFrom(storedCooler);
            if (!setPoint) {
                // Not written by this panel: taken as never set rather than as 0 degrees.
                log(QStringLiteral("Ignoring cooler setting %@ of %@"), {storedCooler, cameraTitle});
                setPoint = -20.0;
            }
        }
        ui->coolerCombo->setEditText(setPoint ? temperatureText(fromCelsius(*setPoint)) : OFF);

        if (camera->hasCooler()) {
            if (!setPoint) {
                message(QStringLiteral("Warm up"));
                camera->setCoolerOff();
            } else {
                camera->setCooler(*setPoint);
                message(QStringLiteral("Cool down to %@ ") + tempUnit, {ui->coolerCombo->currentText()});
            }
        }
        updateTemperature(camera->temperature(), camera->power());

        const int selected = ui->binningPopup->currentIndex();
        if (selected >= 0 && selected < supportedBinning.size()) {
            binningIndex = selected;
            camera->setBinning(supportedBinning.at(selected));
        }
        if (camera->hasShutter())
            ui->darkFrames->setEnabled(true);
        ui->darkFrames->setChecked(false);
        abort = false;
    } else {
        supportedBinning.clear();
        if (cameraConnected) {
            ui->cameraPopup->setCurrentIndex(0);
            cameraSelected(this);
        }
    }
    cameraConnected = connected;
    if (connected) {
        message(QStringLiteral("%@ connected"), {camera->name()});
    } else {
        gainEnabled = false;
        gammaEnabled = false;
        remainingCount = 0;
        if (sequencerController)
            sequencerController->batchFailed();
        message(QStringLiteral("%@ disconnected"), {camera->name()});
    }
    updateControls();
    if (server)
        server->setCamera();
}

void QKCameraController::cameraNotificationTemperaturePower(const std::shared_ptr<QKCamera> &camera,
                                                            std::optional<double> newTemperature,
                                                            std::optional<double> newPower) {
    onMain([this, camera, newTemperature, newPower] {
        if (isSelected(camera))
            updateTemperature(newTemperature, newPower);
    });
}

void QKCameraController::cameraNotificationRemainingTime(const std::shared_ptr<QKCamera> &camera,
                                                         double remainingTime) {
    // CAPTURE ROAD, minimal body: only the count-down is shown. Guiding suspension and the
    // download status come with the exposure sequencing.
    onMain([this, camera, remainingTime] {
        if (!isSelected(camera) || !std::isfinite(remainingTime))
            return;
        ui->progressIndicator->setValue(static_cast<int>(std::lround(remainingTime)));
        if (server)
            server->setCaptureInfo();
    });
}

void QKCameraController::cameraNotificationImage(const std::shared_ptr<QKCamera> &camera,
                                                 const std::shared_ptr<FITSImage> &image) {
    onMain([this, camera, image] {
        if (!isSelected(camera))
            return;
        if (!image) {
            handleLostImage(camera);
            return;
        }
        // CAPTURE ROAD, minimal body: the frame is shown and the capture ends. Header cards, file
        // names, saving and the next exposure of a batch come with the exposure sequencing.
        if (guidingSuspended) {
            guidingSuspended = false;
            if (qfClient)
                qfClient->resume();
        }
        if (imageController)
            imageController->view(image);
        remainingCount = 0;
        updateControls();
    });
}

void QKCameraController::handleLostImage(const std::shared_ptr<QKCamera> &) {
    if (guidingSuspended) {
        guidingSuspended = false;
        if (qfClient)
            qfClient->resume();
    }
    remainingCount = 0;
    message(QStringLiteral("Aborted"));
    ui->countText->clear();
    if (sequencerController)
        sequencerController->batchFailed();
    updateControls();
    setStatusImage(QStringLiteral("NSStatusNone"));
    if (server)
        server->setCaptureInfo();
}

void QKCameraController::cameraNotificationEnabledGainMinMax(const std::shared_ptr<QKCamera> &camera,
                                                             bool enabled, double gain, double min,
                                                             double max) {
    onMain([=, this] {
        if (isSelected(camera))
            handleSlider(false, camera, enabled, gain, min, max);
    });
}

void QKCameraController::cameraNotificationEnabledGammaMinMax(const std::shared_ptr<QKCamera> &camera,
                                                              bool enabled, double gamma, double min,
                                                              double max) {
    onMain([=, this] {
        if (isSelected(camera))
            handleSlider(true, camera, enabled, gamma, min, max);
    });
}

void QKCameraController::handleSlider(bool gamma, const std::shared_ptr<QKCamera> &camera, bool enabled,
                                      double value, double min, double max) {
    QKCameraSlider *slider = gamma ? ui->gammaSlider : ui->gainSlider;
    const QString key = camera->name() + (gamma ? QStringLiteral(".gamma") : QStringLiteral(".gain"));
    (gamma ? gammaEnabled : gainEnabled) = enabled;
    slider->setEnabled(enabled);
    slider->setDoubleRange(min, max);
    QKUserDefaults &defaults = standardDefaults();
    if (enabled && defaults.hasKey(key)) {
        slider->setDoubleValue(defaults.doubleForKey(key));
    } else {
        slider->setDoubleValue(value);
        if (enabled) {
            defaults.setDoubleForKey(value, key);
            defaults.synchronize();
        }
    }
    sliderChanged(gamma);
}

void QKCameraController::cameraNotificationEnabledShutterMinMax(const std::shared_ptr<QKCamera> &, bool,
                                                                double, double, double) {}

void QKCameraController::cameraNotificationBatteryLevel(const std::shared_ptr<QKCamera> &, int) {}

void QKCameraController::
    cameraNotificationIsoChangedShutterChangedApertureChangedExposureCompensationChangedMeteringChangedFocusingChangedWhiteBalanceChangedQualityChanged(
        const std::shared_ptr<QKCamera> &, bool, bool, bool, bool, bool, bool, bool, bool) {}

void QKCameraController::
    cameraNotificationModeTetheringEnabledPreviewEnabledIsoEnabledShutterEnabledApertureEnabledExposureCompensationEnabledMeteringEnabledFocusingEnabledWhiteBalanceEnabledQualityEnabled(
        const std::shared_ptr<QKCamera> &, const QString &, bool, bool, bool, bool, bool, bool, bool, bool,
        bool, bool) {}

// ---------------------------------------------------------------------------------------------------
// Actions

void QKCameraController::cameraSelected(QObject *) {
    if (device) {
        cameraConnected = false;
        auto camera = std::move(device);
        device.reset();
        // The camera's own disconnection report arrives after the switch and is dropped as another
        // camera's, so what depended on the camera is taken back here: its binnings, its gain and
        // gamma, and a batch it was running.
        camera->disconnect();
        ui->binningPopup->clear();
        supportedBinning.clear();
        gainEnabled = false;
        gammaEnabled = false;
        if (remainingCount != 0) {
            remainingCount = 0;
            if (sequencerController)
                sequencerController->batchFailed();
        }
    }
    if (imageController) {
        imageController->marker.reset();
        imageController->subframe.reset();
    }
    updateTemperature(std::nullopt, std::nullopt);
    if (server)
        server->setCamera();
    ui->darkFrames->setEnabled(false);
    ui->darkFrames->setChecked(false);
    updateControls();

    const int selected = ui->cameraPopup->currentIndex();
    if (selected < 0)
        return;
    cameraTitle = ui->cameraPopup->itemText(selected);
    cameraIndex = selected;
    message(QStringLiteral("%@ selected"), {cameraTitle});
    if (cameraIndex > 0 && static_cast<size_t>(cameraIndex - 1) < devices.size()) {
        device = devices[cameraIndex - 1];
        // The camera answers through cameraNotificationConnected.
        device->connect(this);
    }
}

void QKCameraController::binningSelected(QObject *) {
    if (imageController) {
        imageController->marker.reset();
        imageController->subframe.reset();
    }
    const int binning = ui->binningPopup->currentIndex();
    const int camera = ui->cameraPopup->currentIndex();
    if (binning >= 0 && camera >= 0) {
        const QString title = ui->binningPopup->itemText(binning);
        QKUserDefaults &defaults = standardDefaults();
        defaults.setObjectForKey(title, ui->cameraPopup->itemText(camera) + QStringLiteral(".binning"));
        defaults.synchronize();
        if (device) {
            binningIndex = binning;
            if (binningIndex < supportedBinning.size())
                device->setBinning(supportedBinning.at(binningIndex));
            message(QStringLiteral("%@ selected"), {title});
        }
    }
    if (server)
        server->setBinning();
}

void QKCameraController::coolerChanged(QObject *) {
    const int camera = ui->cameraPopup->currentIndex();
    if (camera >= 0 && device) {
        const QString key = ui->cameraPopup->itemText(camera) + QStringLiteral(".temperature");
        const QString text = ui->coolerCombo->currentText();
        QKUserDefaults &defaults = standardDefaults();
        if (isOff(text)) {
            message(QStringLiteral("Warm up"));
            // Only a camera with a cooler takes cooler commands; the setting is kept all the same.
            if (device->hasCooler())
                device->setCoolerOff();
            defaults.setObjectForKey(OFF, key);
            defaults.synchronize();
        } else if (const auto value = numberFrom(text)) {
            const double celsius = std::round(toCelsius(*value) * 1e6) / 1e6;
            if (device->hasCooler())
                device->setCooler(celsius);
            message(QStringLiteral("Cool down to %@ ") + tempUnit, {text});
            defaults.setObjectForKey(storedCelsius(celsius), key);
            defaults.synchronize();
        } else {
            // A typo must not cool the camera to 0 degrees: refuse it and keep the stored set point.
            message(QStringLiteral("Cooler set point must be Off or a temperature, not %@"), {text});
        }
    }
    if (server)
        server->setCooler();
}

void QKCameraController::sliderChanged(bool gamma) {
    if (!device)
        return;
    QKCameraSlider *slider = gamma ? ui->gammaSlider : ui->gainSlider;
    const bool enabled = gamma ? gammaEnabled : gainEnabled;
    const double value = slider->doubleValue();
    // Cameras take gain and gamma only while they offer the control.
    if (enabled) {
        if (gamma)
            device->setGamma(value);
        else
            device->setGain(value);
    }
    const bool atEnd = value == slider->doubleMinimum() || value == slider->doubleMaximum();
    const double shown = atEnd ? value : std::round(value * 10) / 10;
    (gamma ? ui->gammaText : ui->gainText)->setText(stringWithFormat(QStringLiteral("%g"), {shown}));
    if (enabled) {
        QKUserDefaults &defaults = standardDefaults();
        defaults.setDoubleForKey(value, device->name() +
                                            (gamma ? QStringLiteral(".gamma") : QStringLiteral(".gain")));
        defaults.synchronize();
    }
}

void QKCameraController::gainChanged(QObject *) {
    sliderChanged(false);
}

void QKCameraController::gammaChanged(QObject *) {
    sliderChanged(true);
}

namespace {
// Stores a batch setting of the camera entry shown, as typed, and logs it.
void storeBatchSetting(QComboBox *cameraPopup, const QString &suffix, const QString &text,
                       QKStatusController *status, const QString &logFormat) {
    const int camera = cameraPopup->currentIndex();
    if (camera < 0)
        return;
    QKUserDefaults &defaults = standardDefaults();
    defaults.setObjectForKey(text, cameraPopup->itemText(camera) + suffix);
    defaults.synchronize();
    if (status)
        status->log(logFormat, {text});
}
} // namespace

void QKCameraController::durationChanged(QObject *) {
    storeBatchSetting(ui->cameraPopup, QStringLiteral(".duration"), ui->durationCombo->currentText(),
                      statusController, QStringLiteral("Duration changed to %@"));
    if (server)
        server->setDuration();
}

void QKCameraController::timeLapseChanged(QObject *) {
    storeBatchSetting(ui->cameraPopup, QStringLiteral(".timelapse"), ui->timeLapseCombo->currentText(),
                      statusController, QStringLiteral("Time lapse changed to %@"));
    if (server)
        server->setTimelapse();
}

void QKCameraController::countChanged(QObject *) {
    storeBatchSetting(ui->cameraPopup, QStringLiteral(".count"), ui->countCombo->currentText(),
                      statusController, QStringLiteral("Count changed to %@"));
    if (server)
        server->setCount();
}

void QKCameraController::nameChanged(QObject *) {
    storeBatchSetting(ui->cameraPopup, QStringLiteral(".name"), ui->nameText->text(), statusController,
                      QStringLiteral("Name changed to %@"));
    if (server)
        server->setName();
}

void QKCameraController::dither(QObject *) {
    ui->ditherMenu->toggle();
    standardDefaults().setIntegerForKey(ui->ditherMenu->isChecked() ? 1 : 0, QStringLiteral("dither"));
    updateControls();
}

void QKCameraController::suspendGuider(QObject *) {
    ui->suspendGuidingMenu->toggle();
    standardDefaults().setIntegerForKey(ui->suspendGuidingMenu->isChecked() ? 1 : 0,
                                        QStringLiteral("suspendGuiding"));
}

// ---------------------------------------------------------------------------------------------------
// CAPTURE ROAD, minimal bodies. The exposure sequencing (batches, previews, auto-focus loops, waits
// between frames, aborts and subframes) is built later on the state fields declared in the header;
// until then the commands only say so in the log and leave the panel idle.

void QKCameraController::captureAction(QObject *) {
    log(QStringLiteral("Capture is not available yet"));
}

void QKCameraController::captureBatch(QObject *) {
    log(QStringLiteral("Capture is not available yet"));
}

void QKCameraController::previewAction(QObject *) {
    log(QStringLiteral("Preview is not available yet"));
}

void QKCameraController::focusAction(QObject *) {
    log(QStringLiteral("Autofocus is not available yet"));
}

void QKCameraController::capture(QObject *) {
    // The segments are selected by updateControls only; a click must not leave one ticked.
    updateControls();
}

void QKCameraController::abortAction(QObject *) {
    log(QStringLiteral("Abort"));
}

void QKCameraController::frame(QObject *) {
    log(QStringLiteral("Frame is not available yet"));
}

void QKCameraController::startExposure(bool) {}

void QKCameraController::startExposureDelayedTimelapse(bool, int) {}

void QKCameraController::delay(int) {}

// ---------------------------------------------------------------------------------------------------
// Control state

void QKCameraController::updateControls() {
    const bool sequenceRunning = sequencerController && sequencerController->running.load();
    const bool busy = remainingCount > 0 || sequenceRunning;
    const bool looping = remainingCount < 0;

    ui->cameraPopup->setEnabled(!busy && !looping);
    if (!cameraConnected) {
        ui->binningPopup->setEnabled(false);
        ui->coolerCombo->setEnabled(false);
        ui->durationCombo->setEnabled(false);
        ui->gainText->setText(QStringLiteral("--"));
        ui->gainSlider->setEnabled(false);
        ui->gainSlider->setDoubleRange(0, 100);
        ui->gainSlider->setDoubleValue(50);
        ui->gammaText->setText(QStringLiteral("--"));
        ui->gammaSlider->setEnabled(false);
        ui->gammaSlider->setDoubleRange(1, 100);
        ui->gammaSlider->setDoubleValue(50);
        ui->timeLapseCombo->setEnabled(false);
        ui->countCombo->setEnabled(false);
        ui->nameText->setEnabled(false);
        ui->previewMenu->setEnabled(false);
        ui->focusMenu->setEnabled(false);
        ui->captureMenu->setEnabled(false);
        ui->previewSegment->setChecked(false);
        ui->focusSegment->setChecked(false);
        ui->captureSegment->setChecked(false);
        ui->captureButton->setEnabled(false);
        ui->abortMenu->setEnabled(false);
        ui->abortButton->setEnabled(false);
        ui->frameMenu->setEnabled(false);
        ui->frameButton->setEnabled(false);
        setStatusImage(QStringLiteral("NSStatusNone"));
    } else {
        ui->binningPopup->setEnabled(!busy && !looping);
        if (device)
            ui->coolerCombo->setEnabled(device->hasCooler() && !busy);
        if (device) {
            const bool frameShown = imageController && imageController->current;
            ui->frameMenu->setEnabled(device->canSubframe() && frameShown && !busy);
            ui->frameButton->setEnabled(ui->frameMenu->isEnabled());
        }
        ui->durationCombo->setEnabled(!busy);
        ui->gainSlider->setEnabled(gainEnabled);
        ui->gammaSlider->setEnabled(gammaEnabled);
        ui->timeLapseCombo->setEnabled(!busy);
        ui->countCombo->setEnabled(!busy);
        ui->nameText->setEnabled(!busy);
        ui->previewMenu->setEnabled(!busy && !looping);
        const bool focuser = focuserController && focuserController->focuserConnected;
        const bool star = imageController && imageController->marker.has_value();
        ui->focusMenu->setEnabled(!busy && focuser && star);
        ui->captureMenu->setEnabled(!busy && !looping);
        ui->captureButton->setEnabled(true);
        ui->previewSegment->setEnabled(ui->previewMenu->isEnabled());
        ui->previewSegment->setChecked(looping && !autofocus);
        ui->focusSegment->setEnabled(ui->focusMenu->isEnabled());
        ui->focusSegment->setChecked(looping && autofocus);
        ui->captureSegment->setEnabled(ui->captureMenu->isEnabled());
        ui->captureSegment->setChecked(busy);
        ui->abortMenu->setEnabled(busy || looping);
        ui->abortButton->setEnabled(ui->abortMenu->isEnabled());
        setStatusImage(busy ? QStringLiteral("NSStatusPartiallyAvailable")
                            : QStringLiteral("NSStatusAvailable"));
    }

    if (filterWheelController)
        filterWheelController->updateControls(busy || looping);
    if (focuserController)
        focuserController->updateControls(busy || looping);
    if (sequencerController) {
        if (QPushButton *execute = sequencerController->executeButton())
            execute->setEnabled(cameraConnected && (remainingCount == 0 || sequenceRunning));
    }
    if (server)
        server->setCapture();
}
