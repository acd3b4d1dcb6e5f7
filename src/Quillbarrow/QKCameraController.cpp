#include "Quillbarrow/QKCameraController.h"

#include "ui_QKCameraController.h"

#include "Common/QKFormat.h"
#include "Common/QKStatusController.h"
#include "Common/QKText.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKDriver.h"
#include "image/FITSImage.h"

#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBServer.h"
#include "Quillbarrow/QFClient.h"
#include "Quillbarrow/QKCameraDrivers.h"
#include "Quillbarrow/QKCameraSettings.h"
#include "Quillbarrow/QKCoolerText.h"
#include "Quillbarrow/QKDeviceList.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "Quillbarrow/QKNumberField.h"
#include "Quillbarrow/QKSequencerController.h"
#include "Quillbarrow/QKStatusDot.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <cmath>

const char *const QKCameraController::NO_CAMERA_TITLE = "No Camera";

namespace {

// The setting that keeps a camera's gain or gamma.
QString sliderKey(const QString &cameraName, bool gamma) {
    return cameraName + (gamma ? QStringLiteral(".gamma") : QStringLiteral(".gain"));
}

} // namespace

QKCameraController::QKCameraController(QObject *parent)
    : QObject(parent), ui(std::make_unique<Ui::QKCameraController>()), panel_(std::make_unique<QWidget>()) {
    ui->setupUi(panel_.get());

    // The folder question as a window-modal dialog on the panel: the action returns at once and the
    // batch starts when the observer answers.
    folderQuestion = [this](const QString &start, std::function<void(std::optional<QString>)> done) {
        auto *dialog = new QFileDialog(panel_.get());
        folderDialog_ = dialog;
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setLabelText(QFileDialog::Accept,
                             QCoreApplication::translate("Localizable", "Select directory"));
        if (!start.isEmpty())
            dialog->setDirectory(start);
        connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
            if (result != QDialog::Accepted) {
                done(std::nullopt);
                return;
            }
            done(dialog->selectedFiles().value(0));
        });
        dialog->open();
    };

    // Only the observer's own choices run the actions: programmatic changes of the controls (a camera
    // connecting, the sequencer setting a row) call the actions themselves when they mean to.
    connect(ui->cameraPopup, &QComboBox::activated, this, [this] { cameraSelected(ui->cameraPopup); });
    connect(ui->binningPopup, &QComboBox::activated, this, [this] { binningSelected(ui->binningPopup); });
    // Only a choice from the list or a text the observer really edited runs the action, once.
    onConfirmedText(ui->coolerCombo, this, [this] { coolerChanged(ui->coolerCombo); });
    onConfirmedText(ui->durationCombo, this, [this] { durationChanged(ui->durationCombo); });
    onConfirmedText(ui->timeLapseCombo, this, [this] { timeLapseChanged(ui->timeLapseCombo); });
    onConfirmedText(ui->countCombo, this, [this] { countChanged(ui->countCombo); });
    const auto refused = [this](const QKNumberProblem &problem) {
        message(problem.format, problem.arguments);
    };
    makeNumberPopup(ui->durationCombo, QKNumberRule::duration, refused);
    makeNumberPopup(ui->timeLapseCombo, QKNumberRule::timeLapse, refused);
    makeNumberPopup(ui->countCombo, QKNumberRule::count, refused);
    connect(ui->nameText, &QLineEdit::editingFinished, this, [this] {
        if (!ui->nameText->isModified())
            return;
        ui->nameText->setModified(false);
        nameChanged(ui->nameText);
    });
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
    // The session's waits end first (its destructor runs after this body, but a wait must not find
    // the camera gone), then the selected camera stops calling, then queued reports find the panel gone.
    life_.teardown(device);
    drivers.clear();
}

QWidget *QKCameraController::panel() const {
    return panel_.get();
}

// ---------------------------------------------------------------------------------------------------
// Helpers

void QKCameraController::onMain(std::function<void()> work) {
    life_.onMain(std::move(work));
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
    ui->statusImage->setPixmap(statusDot(name));
    ui->statusImage->setToolTip(name);
}

// ---------------------------------------------------------------------------------------------------
// Life cycle

void QKCameraController::initialize() {
    for (auto &driver : makeCameraDrivers(this, indiController))
        drivers.push_back(std::move(driver));
    cameraSelected(this);

    QKUserDefaults &defaults = standardDefaults();
    ui->ditherMenu->setChecked(defaults.integerForKey(QStringLiteral("dither")) != 0);
    ui->suspendGuidingMenu->setChecked(defaults.integerForKey(QStringLiteral("suspendGuiding")) != 0);
    if (qfClient)
        connect(qfClient, &QFClient::connectionChanged, this, [this] { updateControls(); });
    session_.statusController = statusController;
    session_.server = server;
    session_.guider = qfClient;
    session_.batch = batchController;
    session_.readFileNameFlags();

    // The lists only offer choices: the text shown comes from the camera's own settings on connect.
    const auto fill = [](QComboBox *combo, const QStringList &entries) {
        const QString shown = combo->currentText();
        combo->addItems(entries);
        combo->setCurrentIndex(-1);
        combo->setEditText(shown);
    };
    fill(ui->durationCombo, durationChoices());
    fill(ui->timeLapseCombo, timeLapseChoices());
    fill(ui->countCombo, countChoices());

    updateTemperatureUnit();
    updateTemperature(std::nullopt, std::nullopt);
}

void QKCameraController::shutdown() {
    QBPanelLife::release(device);
    if (qfClient)
        qfClient->resume();
}

void QKCameraController::loadPreferences() {}

void QKCameraController::savePreferences() {
    session_.readFileNameFlags();
    updateTemperatureUnit();
    updateTemperature(temperature, power);
    // A Focus refused here for want of stepper mode asked for a setting that may be on now.
    if (focuserController && statusController &&
        focuserController->stepperRefusalLifted(statusController->lastMessage()))
        statusController->messageText(QString());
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
    const std::optional<double> shown = temperature ? std::optional(fromCelsius(*temperature)) : std::nullopt;
    ui->temperatureText->setText(temperatureLine(shown, power, tempUnit));
}

void QKCameraController::updateTemperatureUnit() {
    // The set point shown survives the change of unit; "Off" and text that is not a temperature are
    // left as they stand.
    const QString shown = ui->coolerCombo->currentText();
    std::optional<double> setPoint;
    if (!isCoolerOff(shown)) {
        if (auto value = temperatureFrom(shown))
            setPoint = toCelsius(*value);
    }

    useFahrenheit = standardDefaults().boolForKeyDefaultValue(QStringLiteral("useFahrenheit"), false);
    tempUnit = useFahrenheit ? QStringLiteral("°F") : QStringLiteral("°C");
    ui->coolerLabel->setText(useFahrenheit ? QCoreApplication::translate("Localizable", "Cooler (°F):")
                                           : QCoreApplication::translate("Localizable", "Cooler (°C):"));

    ui->coolerCombo->clear();
    ui->coolerCombo->addItems(coolerPresets(useFahrenheit));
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
        if (!addListedDevice(devices, ui->cameraPopup, camera))
            return;
        if (server)
            server->defCamera();
        message(QStringLiteral("%@ detected"), {quotedShort(camera->name())});
    });
}

void QKCameraController::handleDeviceRemoved(const std::shared_ptr<QKDevice> &removed) {
    auto camera = std::dynamic_pointer_cast<QKCamera>(removed);
    if (!camera)
        return;
    synchronized(&devices, [&] {
        const bool lostExposure = device == camera && session_.isExposing();
        if (device == camera) {
            // The camera is gone mid-use: its exposure is lost and it counts as disconnected. Both
            // are settled here and now; left in the queue they could reach a camera the observer
            // chooses next and disconnect that one instead.
            session_.frameLost(QStringLiteral("the camera went away"));
            session_.cameraGone(QStringLiteral("the camera went away"));
            device.reset();
            cameraConnected = false;
            ui->cameraPopup->setCurrentIndex(0);
            cameraSelected(this);
            handleConnected(camera, false);
        }
        const int item = removeListedDevice(devices, ui->cameraPopup, removed);
        if (item != 0) {
            if (cameraIndex > item)
                --cameraIndex;
            if (server)
                server->defCamera();
            message(QStringLiteral("%@ removed"), {quotedShort(camera->name())});
        }
        // Said last, so the status line keeps it: the observer must learn the frame never came (an
        // INDI server that went away, a camera unplugged), not only that the camera is gone.
        if (lostExposure)
            message(QStringLiteral("%@ went away during the exposure; the frame is lost"),
                    {quotedShort(camera->name())});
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
        session_.cameraFailed();
    });
}

void QKCameraController::cameraNotificationConnected(const std::shared_ptr<QKCamera> &camera,
                                                     bool connected) {
    onMain([this, camera, connected] {
        if (isSelected(camera))
            handleConnected(camera, connected);
    });
}

void QKCameraController::handleConnected(const std::shared_ptr<QKCamera> &camera, bool connected) {
    const QKCameraSettings stored(cameraTitle);
    bool lostRun = false;
    ui->binningPopup->clear();
    if (connected) {
        supportedBinning = camera->binnings();
        if (!supportedBinning.isEmpty()) {
            for (const QKBinning &binning : supportedBinning)
                ui->binningPopup->addItem(
                    QStringLiteral("Binning %1 x %2").arg(binning.horizontal).arg(binning.vertical));
            // A binning this camera does not offer falls back to the first one.
            const int entry = ui->binningPopup->findText(stored.binning(ui->binningPopup->itemText(0)));
            ui->binningPopup->setCurrentIndex(std::max(0, entry));
        }
        ui->durationCombo->setEditText(stored.duration());
        ui->timeLapseCombo->setEditText(stored.timeLapse());
        ui->countCombo->setEditText(stored.count());
        ui->nameText->setText(stored.name());
        QString ignored; // a set point not written by this panel is taken as never set, not as 0 degrees
        const std::optional<double> setPoint = stored.coolerSetPoint(&ignored);
        if (!ignored.isEmpty())
            log(QStringLiteral("Ignoring cooler setting %@ of %@"), {ignored, cameraTitle});
        ui->coolerCombo->setEditText(setPoint ? temperatureText(fromCelsius(*setPoint)) : coolerOffText());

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
        session_.clearAbort();
    } else {
        supportedBinning.clear();
        if (cameraConnected) {
            // Disconnected from outside (another panel, another client, the server): a run under
            // way ends here, failed and said, before the panel goes back to no camera.
            if (session_.remainingCount() != 0 || session_.isExposing()) {
                lostRun = true;
                session_.cameraDisconnected();
            }
            ui->cameraPopup->setCurrentIndex(0);
            cameraSelected(this);
        }
    }
    cameraConnected = connected;
    if (connected) {
        session_.cameraConnected();
        message(QStringLiteral("%@ connected"), {quotedShort(camera->name())});
    } else {
        gainEnabled = false;
        gammaEnabled = false;
        session_.cameraDisconnected();
        message(QStringLiteral("%@ disconnected"), {quotedShort(camera->name())});
        // Said last, so the status line keeps it.
        if (lostRun)
            message(QStringLiteral("%@ was disconnected during the capture; the frame is lost"),
                    {quotedShort(camera->name())});
    }
    updateControls();
    // The sequencer's rows offer this camera's binnings (or none now).
    if (sequencerController)
        sequencerController->updateControls(this);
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
    onMain([this, camera, remainingTime] {
        if (isSelected(camera) && std::isfinite(remainingTime))
            session_.remainingTime(camera, remainingTime);
    });
}

void QKCameraController::cameraNotificationImage(const std::shared_ptr<QKCamera> &camera,
                                                 const std::shared_ptr<FITSImage> &image) {
    onMain([this, camera, image] {
        if (isSelected(camera))
            session_.frame(camera, image);
    });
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
    const QString key = sliderKey(camera->name(), gamma);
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
        session_.cameraDeselected();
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
    message(QStringLiteral("%@ selected"), {quotedShort(cameraTitle)});
    if (cameraIndex > 0 && static_cast<size_t>(cameraIndex - 1) < devices.size()) {
        device = devices[cameraIndex - 1];
        // The call returns at once; the camera answers through cameraNotificationConnected (or
        // with an error message), and the status line says what it waits for meanwhile.
        message(QStringLiteral("Connecting to %@\u2026"), {quotedShort(cameraTitle)});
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
        QKCameraSettings(ui->cameraPopup->itemText(camera)).store(QStringLiteral(".binning"), title);
        if (device) {
            binningIndex = binning;
            if (binningIndex < supportedBinning.size()) {
                device->setBinning(supportedBinning.at(binningIndex));
                session_.nextFrameChanged();
            }
            message(QStringLiteral("%@ selected"), {title});
        }
    }
    if (server)
        server->setBinning();
}

void QKCameraController::coolerChanged(QObject *) {
    const int camera = ui->cameraPopup->currentIndex();
    if (camera >= 0 && device) {
        const QKCameraSettings stored(ui->cameraPopup->itemText(camera));
        const QString text = ui->coolerCombo->currentText();
        // A refused entry gives the field back to the set point in force (the stored one, which the
        // camera was last asked for): a field left showing "-300" would read as a set point taken.
        const auto showSetPointInForce = [&] {
            QString ignored;
            const std::optional<double> setPoint = stored.coolerSetPoint(&ignored);
            ui->coolerCombo->setEditText(setPoint ? temperatureText(fromCelsius(*setPoint))
                                                  : coolerOffText());
        };
        if (isCoolerOff(text)) {
            message(QStringLiteral("Warm up"));
            // Only a camera with a cooler takes cooler commands; the setting is kept all the same.
            if (device->hasCooler())
                device->setCoolerOff();
            stored.storeCoolerSetPoint(std::nullopt);
        } else if (const auto value = temperatureFrom(text);
                   value && !isSetPointInRange(std::round(toCelsius(*value) * 1e6) / 1e6)) {
            // A set point no cooler reaches is refused, and the stored one kept: it would run the
            // cooler flat out for nothing, now and at every later connection.
            message(QStringLiteral("Cooler set point must lie between %@ and %@, not %@"),
                    {temperatureText(fromCelsius(kLowestSetPoint)) + QLatin1Char(' ') + tempUnit,
                     temperatureText(fromCelsius(kHighestSetPoint)) + QLatin1Char(' ') + tempUnit,
                     text + QLatin1Char(' ') + tempUnit});
            showSetPointInForce();
        } else if (value) {
            const double celsius = std::round(toCelsius(*value) * 1e6) / 1e6;
            if (device->hasCooler())
                device->setCooler(celsius);
            message(QStringLiteral("Cool down to %@ ") + tempUnit, {text});
            stored.storeCoolerSetPoint(celsius);
        } else {
            // A typo must not cool the camera to 0 degrees: refuse it and keep the stored set point.
            message(QStringLiteral("Cooler set point must be Off or a temperature, not %@"), {text});
            showSetPointInForce();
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
        defaults.setDoubleForKey(value, sliderKey(device->name(), gamma));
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
    if (cameraPopup->currentIndex() < 0)
        return;
    QKCameraSettings(cameraPopup->currentText()).store(suffix, text);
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
// Capture road

void QKCameraController::captureAction(QObject *) {
    session_.capture(session_.selectFolder());
}

void QKCameraController::captureBatch(QObject *) {
    session_.captureBatch();
}

void QKCameraController::previewAction(QObject *) {
    session_.preview();
}

void QKCameraController::focusAction(QObject *) {
    session_.focus();
}

void QKCameraController::capture(QObject *sender) {
    if (sender == ui->previewSegment)
        previewAction(sender);
    else if (sender == ui->focusSegment)
        focusAction(sender);
    else if (sender == ui->captureSegment)
        captureAction(sender);
    // The segments show the panel's state, not the click: a command that did not start (or waits
    // for its folder) must not leave its segment ticked.
    updateControls();
}

void QKCameraController::abortAction(QObject *) {
    // A sequence in progress ends with it, whatever part of its run it is in: in its wait for a
    // row's filter no batch is under way for the session's abort to end, and the next batch clears
    // the session's flag as it starts. Told first, so the batch the abort ends is one aborted.
    if (sequencerController)
        sequencerController->abortAsked();
    session_.abort();
}

void QKCameraController::frame(QObject *) {
    if (!device)
        return;
    const QKResolution sensor = device->resolution();
    if (imageController && imageController->subframe) {
        const QRectF r = *imageController->subframe;
        imageController->subframe.reset();
        imageController->marker.reset();
        const std::optional<QKFrame> f =
            QBCaptureSession::readoutFrame(r, device->frame(), device->binning(), sensor);
        if (!f) {
            message(QStringLiteral("Empty frame ignored"));
            return;
        }
        device->setFrame(*f);
        session_.setRequestedFrame(*f);
        message(QStringLiteral("Set frame [%d, %d]+[%d, %d]"),
                {qlonglong(f->left), qlonglong(f->top), qlonglong(f->width), qlonglong(f->height)});
        return;
    }
    device->setFrame({0, 0, sensor.width, sensor.height});
    session_.setRequestedFrame(std::nullopt);
    message(QStringLiteral("Reset frame"));
    if (imageController) {
        imageController->zoom = 1.0;
        imageController->marker.reset();
    }
}

// ---------------------------------------------------------------------------------------------------
// The session's observer

QBCaptureSettings QKCameraController::captureSettings() const {
    QBCaptureSettings settings;
    settings.duration = std::max(0.0, leadingNumber(ui->durationCombo->currentText()));
    settings.count = leadingInteger(ui->countCombo->currentText());
    settings.countText = ui->countCombo->currentText();
    settings.timeLapse = leadingInteger(ui->timeLapseCombo->currentText());
    settings.name = ui->nameText->text();
    settings.dark = ui->darkFrames->isChecked();
    settings.dither = ui->ditherMenu->isEnabled() && ui->ditherMenu->isChecked();
    settings.suspendGuiding = ui->suspendGuidingMenu->isChecked();
    if (device && binningIndex >= 0 && binningIndex < supportedBinning.size())
        settings.binning = supportedBinning.at(binningIndex);
    if (filterWheelController) {
        settings.filterWheelConnected = filterWheelController->filterWheelConnected;
        if (settings.filterWheelConnected && !filterWheelController->filterTitle.isEmpty())
            settings.filter = filterWheelController->filterTitle;
        settings.filterProblem = filterWheelController->frameProblem();
        settings.filterSlot = filterWheelController->filterSlot;
        settings.filterReports = filterWheelController->filterReports;
    }
    settings.temperature = temperature;
    settings.useFahrenheit = useFahrenheit;
    // Texts set by a program are not checked as they are set; a run checks them as it reads them.
    const auto said = [](const std::optional<QKNumberProblem> &problem) -> std::optional<QBSettingsProblem> {
        if (!problem)
            return std::nullopt;
        return QBSettingsProblem{problem->format, problem->arguments};
    };
    settings.loopProblem = said(runNumbersProblem(ui->durationCombo, ui->timeLapseCombo));
    settings.batchProblem = said(runNumbersProblem(ui->durationCombo, ui->timeLapseCombo, ui->countCombo));
    return settings;
}

std::shared_ptr<QKCamera> QKCameraController::captureCamera() const {
    return device;
}

bool QKCameraController::captureCameraConnected() const {
    return cameraConnected;
}

void QKCameraController::captureStateChanged() {
    updateControls();
}

void QKCameraController::captureProgress(double maximum, double value) {
    // The bar counts whole seconds; a sub-second exposure still shows a bar of one.
    const int top = std::max(1, static_cast<int>(std::ceil(std::clamp(maximum, 0.0, 1e9))));
    ui->progressIndicator->setMaximum(top);
    ui->progressIndicator->setValue(
        std::clamp(static_cast<int>(std::lround(std::clamp(value, 0.0, 1e9))), 0, top));
}

double QKCameraController::captureProgressMaximum() const {
    return ui->progressIndicator->maximum();
}

void QKCameraController::captureCountText(const QString &text) {
    ui->countText->setText(text);
}

void QKCameraController::captureStatusImage(const QString &name) {
    setStatusImage(name);
}

void QKCameraController::captureBeep() {
    QApplication::beep();
}

void QKCameraController::captureAbortPending() {
    // Until the camera's empty frame ends the exposure the abort was meant for.
    message(QStringLiteral("Aborting\u2026"));
    ui->abortMenu->setEnabled(false);
    ui->abortButton->setEnabled(false);
    setStatusImage(QStringLiteral("NSStatusUnavailable"));
}

void QKCameraController::captureAskFolder(const QString &start,
                                          std::function<void(std::optional<QString>)> done) {
    // The sequencer's window would cover the question; it comes back whatever the answer. Only a
    // panel in view is hidden and shown again: showing it raises its tab, which would take the
    // observer off the bottom panel in front (the batch browser, the INDI servers).
    QWidget *sequencerWindow = sequencerController ? sequencerController->panel() : nullptr;
    const bool sequencerShown =
        sequencerWindow && sequencerWindow->isVisible() && !sequencerWindow->visibleRegion().isEmpty();
    if (sequencerShown)
        sequencerController->hide(this);
    folderQuestion(start, [this, alive = QPointer<QKCameraController>(this), sequencerShown,
                           done = std::move(done)](std::optional<QString> chosen) {
        if (alive && sequencerShown && sequencerController)
            sequencerController->panel(this);
        done(std::move(chosen));
    });
}

void QKCameraController::captureFolderQuestionEnded() {
    // Closed as cancelled: the sequencer's window comes back, and the session ignores the answer.
    if (folderDialog_)
        folderDialog_->reject();
}

void QKCameraController::captureFramesComing(int width, int height) {
    if (imageController)
        imageController->framesComing(QSize(width, height));
}

std::function<void()> QKCameraController::capturePrepare(const std::shared_ptr<FITSImage> &image) {
    if (imageController)
        return imageController->prepare(image);
    return {};
}

std::optional<FITSStar> QKCameraController::captureShow(const std::shared_ptr<FITSImage> &image) {
    if (imageController)
        return imageController->view(image);
    return std::nullopt;
}

void QKCameraController::captureFocusStarted() {
    // A refusal is said here too: the observer pressed Focus on this panel and reads its line.
    if (focuserController) {
        const QString refusal = focuserController->resetAutofocus();
        if (!refusal.isEmpty() && statusController)
            statusController->messageText(refusal);
    }
}

void QKCameraController::captureFocusFrame(const FITSStar &star) {
    if (focuserController)
        focuserController->autofocus(star);
}

void QKCameraController::captureRunEnded(bool failed) {
    if (!sequencerController)
        return;
    if (failed)
        sequencerController->batchFailed(session_.endedWhy());
    else
        sequencerController->batchDone();
}

// ---------------------------------------------------------------------------------------------------
// Control state

void QKCameraController::updateControls() {
    const bool sequenceRunning = sequencerController && sequencerController->running.load();
    const int remainingCount = session_.remainingCount();
    const bool autofocus = session_.isFocusing();
    const bool busy = remainingCount > 0 || sequenceRunning;
    const bool looping = remainingCount < 0;

    ui->cameraPopup->setEnabled(!busy && !looping);
    if (!cameraConnected) {
        const std::initializer_list<QWidget *> controls = {
            ui->binningPopup,  ui->coolerCombo,    ui->durationCombo, ui->gainSlider,
            ui->gammaSlider,   ui->timeLapseCombo, ui->countCombo,    ui->nameText,
            ui->captureButton, ui->abortButton,    ui->frameButton};
        for (QWidget *control : controls)
            control->setEnabled(false);
        for (QAction *item : {ui->previewMenu, ui->focusMenu, ui->captureMenu, ui->abortMenu, ui->frameMenu})
            item->setEnabled(false);
        for (QToolButton *segment : {ui->previewSegment, ui->focusSegment, ui->captureSegment})
            segment->setChecked(false);
        ui->gainText->setText(QStringLiteral("--"));
        ui->gainSlider->setDoubleRange(0, 100);
        ui->gainSlider->setDoubleValue(50);
        ui->gammaText->setText(QStringLiteral("--"));
        ui->gammaSlider->setDoubleRange(1, 100);
        ui->gammaSlider->setDoubleValue(50);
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
        // A batch that was refused, ended in words or aborted (whichever road aborted it), and a run
        // that ended before its batch began (its folder question cancelled, a sequence stopped by its
        // wheel), is not shown as one that finished well.
        setStatusImage(busy ? QStringLiteral("NSStatusPartiallyAvailable")
                       : !session_.failure().isEmpty() || session_.isAborting() ||
                               !session_.endedWhy().isEmpty()
                           ? QStringLiteral("NSStatusNone")
                           : QStringLiteral("NSStatusAvailable"));
    }

    // Dithering and guiding suspension ask the guiding application: offered only while it is linked.
    const bool guiding = qfClient && qfClient->isConnected();
    ui->ditherMenu->setEnabled(guiding);
    ui->suspendGuidingMenu->setEnabled(guiding);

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
