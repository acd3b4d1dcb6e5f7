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
#include "INDIDriver/INDIEnums.h"
#include "QSIDriver/QSICamera.h"
#include "SXDriver/SXCameraDriver.h"
#include "simulators/SICameraDriver.h"

#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBServer.h"
#include "Quillbarrow/QFClient.h"
#include "Quillbarrow/QKDeviceList.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "Quillbarrow/QKNumberField.h"
#include "Quillbarrow/QKSequencerController.h"
#include "Quillbarrow/QKStatusDot.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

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

// The leading number of a control's text, as a text field reads its value: "12 s" gives 12 and a
// text without a leading number gives 0. Never NaN or infinite.
double leadingNumber(const QString &text) {
    static const QRegularExpression number(
        QStringLiteral("^\\s*[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?"));
    const QRegularExpressionMatch match = number.match(text);
    if (!match.hasMatch())
        return 0;
    const double value = QLocale::c().toDouble(match.captured(0).trimmed());
    return std::isfinite(value) ? value : 0;
}

int leadingInteger(const QString &text) {
    const double value = std::trunc(leadingNumber(text));
    return static_cast<int>(
        std::clamp(value, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

// A rectangle coordinate of the image window in whole pixels (truncated toward zero), bounded so
// the arithmetic on it cannot overflow.
int64_t wholePixels(double value) {
    if (!std::isfinite(value))
        return 0;
    return static_cast<int64_t>(std::trunc(std::clamp(value, -1e12, 1e12)));
}

// The setting that keeps a camera's gain or gamma.
QString sliderKey(const QString &cameraName, bool gamma) {
    return cameraName + (gamma ? QStringLiteral(".gamma") : QStringLiteral(".gain"));
}

// The state of an editable combo box's text between two runs of its action: whether the observer
// edited it, and whether the box is losing focus right now (set by the focus-out event before the
// box handles it, cleared when the event loop turns).
class EditTracker : public QObject {
public:
    using QObject::QObject;
    bool edited = false;
    bool leaving = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::FocusOut && !leaving) {
            leaving = true;
            QTimer::singleShot(0, this, [this] { leaving = false; });
        }
        return false;
    }
};

} // namespace

QStringList QKCameraController::durationChoices() {
    QStringList texts;
    for (double value : DURATIONS)
        texts << numberText(value);
    return texts;
}

QStringList QKCameraController::timeLapseChoices() {
    QStringList texts;
    for (int value : TIMELAPSES)
        texts << QString::number(value);
    return texts;
}

QStringList QKCameraController::countChoices() {
    QStringList texts;
    for (int value : COUNTS)
        texts << QString::number(value);
    return texts;
}

QKCameraController::QKCameraController(QObject *parent)
    : QObject(parent), ui(std::make_unique<Ui::QKCameraController>()), panel_(std::make_unique<QWidget>()) {
    ui->setupUi(panel_.get());

    // The folder question as a window-modal dialog on the panel: the action returns at once and the
    // batch starts when the observer answers.
    folderQuestion = [this](const QString &start, std::function<void(std::optional<QString>)> done) {
        auto *dialog = new QFileDialog(panel_.get());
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
    // An editable combo box reports a confirmed text twice when it matches a list entry (its own
    // activation and the line edit's end of editing); the action runs once for both. Losing focus
    // also ends editing, and a box whose text matches an entry it is not set to then activates that
    // entry, as happens when Capture disables the controls one after the other: an action runs
    // only for a choice from the list or a text the observer really edited. (The box's activation
    // on focus loss resets the line edit's modified flag first, so edits are tracked here.)
    const auto editable = [this](QComboBox *combo, void (QKCameraController::*action)(QObject *)) {
        auto *edit = new EditTracker(combo);
        combo->installEventFilter(edit);
        combo->lineEdit()->installEventFilter(edit);
        connect(combo->lineEdit(), &QLineEdit::textEdited, edit, [edit] { edit->edited = true; });
        const auto run = [this, combo, action, edit] {
            edit->edited = false;
            if (pendingActions_.contains(combo))
                return;
            pendingActions_.insert(combo);
            QTimer::singleShot(0, this, [this, combo, action] {
                pendingActions_.remove(combo);
                (this->*action)(combo);
            });
        };
        connect(combo, &QComboBox::activated, this, [edit, run] {
            if (edit->leaving && !edit->edited)
                return;
            run();
        });
        connect(combo->lineEdit(), &QLineEdit::editingFinished, this, [edit, run] {
            if (edit->edited)
                run();
        });
    };
    editable(ui->coolerCombo, &QKCameraController::coolerChanged);
    editable(ui->durationCombo, &QKCameraController::durationChanged);
    editable(ui->timeLapseCombo, &QKCameraController::timeLapseChanged);
    editable(ui->countCombo, &QKCameraController::countChanged);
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
    if (qfClient)
        connect(qfClient, &QFClient::connectionChanged, this, [this] { updateControls(); });
    session_.statusController = statusController;
    session_.server = server;
    session_.qfClient = qfClient;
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
        if (!addListedDevice(devices, ui->cameraPopup, camera))
            return;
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
        const bool lostExposure = device == camera && session_.isExposing();
        if (device == camera) {
            // The camera is gone mid-use: its exposure is lost and it counts as disconnected. Both
            // are settled here and now; left in the queue they could reach a camera the observer
            // chooses next and disconnect that one instead.
            session_.frameLost();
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
            message(QStringLiteral("%@ removed"), {camera->name()});
        }
        // Said last, so the status line keeps it: the observer must learn the frame never came (an
        // INDI server that went away, a camera unplugged), not only that the camera is gone.
        if (lostExposure)
            message(QStringLiteral("%@ went away during the exposure; the frame is lost"), {camera->name()});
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
        // A name stored with a character XML cannot carry (sent by a remote client before they were
        // refused) would break every INDI client this name is published to: it is cleaned for good.
        const QString storedName = defaults.stringForKeyDefaultValue(cameraTitle + ".name", "IMG");
        const QString name = indiXMLText(storedName);
        if (name != storedName)
            defaults.setObjectForKey(name, cameraTitle + ".name");
        ui->nameText->setText(name);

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
        session_.clearAbort();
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
        session_.cameraDisconnected();
        message(QStringLiteral("%@ disconnected"), {camera->name()});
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
    message(QStringLiteral("%@ selected"), {cameraTitle});
    if (cameraIndex > 0 && static_cast<size_t>(cameraIndex - 1) < devices.size()) {
        device = devices[cameraIndex - 1];
        // The call returns at once; the camera answers through cameraNotificationConnected (or
        // with an error message), and the status line says what it waits for meanwhile.
        message(QStringLiteral("Connecting to %@\u2026"), {cameraTitle});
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
        const QKBinning b = device->binning();
        const QKFrame f = device->frame();
        const int64_t x = wholePixels(r.x()), y = wholePixels(r.y());
        const int64_t w = wholePixels(r.width()), h = wholePixels(r.height());
        // The rectangle in sensor pixels, clipped to the sensor on every side.
        const int64_t left = std::max<int64_t>(0, f.left + x * b.horizontal);
        const int64_t top = std::max<int64_t>(0, f.top + y * b.vertical);
        const int64_t right = std::min<int64_t>(sensor.width, f.left + (x + w) * b.horizontal);
        const int64_t bottom = std::min<int64_t>(sensor.height, f.top + (y + h) * b.vertical);
        if (w <= 0 || h <= 0 || right <= left || bottom <= top) {
            message(QStringLiteral("Empty frame ignored"));
            return;
        }
        device->setFrame({left, top, right - left, bottom - top});
        message(QStringLiteral("Set frame [%d, %d]+[%d, %d]"),
                {qlonglong(left), qlonglong(top), qlonglong(right - left), qlonglong(bottom - top)});
        return;
    }
    device->setFrame({0, 0, sensor.width, sensor.height});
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
    if (filterWheelController && filterWheelController->filterWheelConnected)
        settings.filter = filterWheelController->filterTitle;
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
    // The sequencer's window would cover the question; it comes back whatever the answer.
    QWidget *sequencerWindow = sequencerController ? sequencerController->panel() : nullptr;
    const bool sequencerShown = sequencerWindow && sequencerWindow->isVisible();
    if (sequencerShown)
        sequencerController->hide(this);
    folderQuestion(start, [this, alive = QPointer<QKCameraController>(this), sequencerShown,
                           done = std::move(done)](std::optional<QString> chosen) {
        if (alive && sequencerShown && sequencerController)
            sequencerController->panel(this);
        done(std::move(chosen));
    });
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

void QKCameraController::captureBatchStarted() {
    if (batchController)
        batchController->reset();
}

void QKCameraController::captureStored(const QString &path) {
    if (batchController)
        batchController->stored(path);
}

void QKCameraController::captureFocusStarted() {
    if (focuserController)
        focuserController->resetAutofocus();
}

void QKCameraController::captureFocusFrame(const FITSStar &star) {
    if (focuserController)
        focuserController->autofocus(star);
}

void QKCameraController::captureRunEnded(bool failed) {
    if (!sequencerController)
        return;
    if (failed)
        sequencerController->batchFailed();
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
