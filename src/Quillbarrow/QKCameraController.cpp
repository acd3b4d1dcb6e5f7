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
#include "Quillbarrow/QKDeviceList.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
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

// A part of a file name taken from outside (the name field, a filter title): path separators and
// control characters become "_", and so does every "..", so the part can name nothing but a file
// in the chosen folder.
QString safeNamePart(const QString &text) {
    QString part;
    part.reserve(text.size());
    for (const QChar c : text) {
        const bool control =
            c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control;
        part += (c == QLatin1Char('/') || c == QLatin1Char('\\') || control) ? QLatin1Char('_') : c;
    }
    while (part.contains(QLatin1String("..")))
        part.replace(QLatin1String(".."), QLatin1String("_"));
    return part;
}

// True when `path` names an entry directly inside `folder`.
bool liesInFolder(const QString &path, const QString &folder) {
    const QString dir = QDir::cleanPath(QDir(folder).absolutePath());
    const QFileInfo file(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    return file.fileName() != QLatin1String("..") && file.fileName() != QLatin1String(".") &&
           QDir::cleanPath(file.absolutePath()) == dir;
}

// A rectangle coordinate of the image window in whole pixels (truncated toward zero), bounded so
// the arithmetic on it cannot overflow.
int64_t wholePixels(double value) {
    if (!std::isfinite(value))
        return 0;
    return static_cast<int64_t>(std::trunc(std::clamp(value, -1e12, 1e12)));
}

// Card texts are printable ASCII only.
bool printableAscii(const QString &text) {
    return std::all_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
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
    // A wait on another thread reads the abort flag: end it and let it finish before the fields go.
    abort = true;
    {
        std::unique_lock lock(waitLock_);
        waitEnded_.wait(lock, [this] { return waits_ == 0; });
    }
    // The selected camera stops calling, then queued reports find the panel gone.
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
    readFileNameFlags();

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

void QKCameraController::readFileNameFlags() {
    QKUserDefaults &defaults = standardDefaults();
    encodeDuration = defaults.boolForKeyDefaultValue(QStringLiteral("encodeDuration"), true);
    encodeBinning = defaults.boolForKeyDefaultValue(QStringLiteral("encodeBinning"), true);
    encodeFilter = defaults.boolForKeyDefaultValue(QStringLiteral("encodeFilter"), true);
    encodeTemperature = defaults.boolForKeyDefaultValue(QStringLiteral("encodeTemperature"), false);
}

void QKCameraController::savePreferences() {
    readFileNameFlags();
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
        const int item = removeListedDevice(devices, ui->cameraPopup, removed);
        if (item == 0)
            return;
        if (cameraIndex > item)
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
        endRun(true);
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
        exposing_ = false;
        endRun(true);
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
            handleRemainingTime(camera, remainingTime);
    });
}

void QKCameraController::cameraNotificationImage(const std::shared_ptr<QKCamera> &camera,
                                                 const std::shared_ptr<FITSImage> &image) {
    onMain([this, camera, image] {
        if (isSelected(camera))
            handleImage(camera, image);
    });
}

void QKCameraController::handleLostImage(const std::shared_ptr<QKCamera> &) {
    exposing_ = false;
    if (guidingSuspended) {
        guidingSuspended = false;
        if (qfClient)
            qfClient->resume();
    }
    setProgress(ui->progressIndicator->maximum(), 0);
    remainingCount = 0;
    message(QStringLiteral("Aborted"));
    ui->countText->clear();
    endRun(true);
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
        exposing_ = false;
        ui->binningPopup->clear();
        supportedBinning.clear();
        gainEnabled = false;
        gammaEnabled = false;
        if (remainingCount != 0) {
            remainingCount = 0;
            endRun(true);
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

bool QKCameraController::canExpose() const {
    return device && cameraConnected;
}

void QKCameraController::openRun() {
    ++runGeneration_;
    runOpen_ = true;
}

void QKCameraController::endRun(bool failed) {
    if (!runOpen_)
        return;
    runOpen_ = false;
    ++runGeneration_; // a wait of the run that ended stops
    if (!sequencerController)
        return;
    if (failed)
        sequencerController->batchFailed();
    else
        sequencerController->batchDone();
}

void QKCameraController::refuseBatch(const QString &format) {
    message(format);
    remainingCount = 0;
    updateControls();
    // The sequencer waits for the end of the batch it asked for; this one never started.
    if (sequencerController)
        sequencerController->batchFailed();
}

void QKCameraController::setProgress(double maximum, double value) {
    // The bar counts whole seconds; a sub-second exposure still shows a bar of one.
    const int top = std::max(1, static_cast<int>(std::ceil(std::clamp(maximum, 0.0, 1e9))));
    ui->progressIndicator->setMaximum(top);
    ui->progressIndicator->setValue(
        std::clamp(static_cast<int>(std::lround(std::clamp(value, 0.0, 1e9))), 0, top));
}

void QKCameraController::captureAction(QObject *sender) {
    autofocus = false;
    if (!canExpose()) {
        refuseBatch(QStringLiteral("No camera connected"));
        return;
    }
    if (leadingInteger(ui->countCombo->currentText()) < 1) {
        refuseBatch(QStringLiteral("Count must be at least 1"));
        return;
    }
    const bool reuse =
        folder && standardDefaults().boolForKeyDefaultValue(QStringLiteral("useDefaultFolder"), false);
    if (reuse || !selectFolder) {
        startBatch(std::nullopt);
        return;
    }

    // The sequencer's window would cover the question; it comes back whatever the answer.
    QWidget *sequencerWindow = sequencerController ? sequencerController->panel() : nullptr;
    const bool sequencerShown = sequencerWindow && sequencerWindow->isVisible();
    if (sequencerShown)
        sequencerController->hide(sender);
    QPointer<QObject> from(sender);
    folderQuestion(folder.value_or(QString()), [this, alive = QPointer<QKCameraController>(this),
                                                sequencerShown, from](std::optional<QString> chosen) {
        if (!alive)
            return;
        if (sequencerShown && sequencerController)
            sequencerController->panel(from.data());
        if (!chosen) {
            updateControls();
            if (sequencerController)
                sequencerController->batchFailed();
            return;
        }
        if (chosen->trimmed().isEmpty()) {
            refuseBatch(QStringLiteral("No folder chosen for the images"));
            return;
        }
        startBatch(*chosen);
    });
}

void QKCameraController::captureBatch(QObject *) {
    // A remote request must not restart a batch or loop under way.
    if (remainingCount != 0) {
        message(QStringLiteral("Capture already running"));
        return;
    }
    startBatch(std::nullopt);
}

void QKCameraController::startBatch(const std::optional<QString> &chosen) {
    if (chosen)
        folder = *chosen;
    // Frames taken without a folder, a camera or a count would be shown but never saved nor
    // counted, and the batch would never end.
    if (!canExpose()) {
        refuseBatch(QStringLiteral("No camera connected"));
        return;
    }
    if (!folder || folder->trimmed().isEmpty()) {
        refuseBatch(QStringLiteral("No folder chosen for the images"));
        return;
    }
    const int count = leadingInteger(ui->countCombo->currentText());
    if (count < 1) {
        refuseBatch(QStringLiteral("Count must be at least 1"));
        return;
    }
    imageIndex = 1;
    remainingCount = count;
    abort = false;
    if (batchController)
        batchController->reset();
    openRun();
    startExposure(ui->darkFrames->isChecked());
}

void QKCameraController::previewAction(QObject *) {
    autofocus = false;
    if (!canExpose()) {
        message(QStringLiteral("No camera connected"));
        return;
    }
    remainingCount = -1;
    abort = false;
    openRun();
    startExposure(false);
}

void QKCameraController::focusAction(QObject *) {
    message(QStringLiteral("Autofocus started"));
    if (!canExpose()) {
        message(QStringLiteral("No camera connected"));
        return;
    }
    autofocus = true;
    if (focuserController)
        focuserController->resetAutofocus();
    // A running preview loop goes on; its next frames feed the auto-focus.
    if (remainingCount != -1) {
        remainingCount = -1;
        abort = false;
        openRun();
        startExposure(false);
    }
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
    log(QStringLiteral("Abort"));
    if (!device)
        return;
    abort = true;
    autofocus = false;
    if (guidingSuspended) {
        guidingSuspended = false;
        if (qfClient)
            qfClient->resume();
    }
    if (!exposing_ && (waitRun_ == 0 || waitRun_ != runGeneration_)) {
        // Nothing is in flight (a focus frame without a star, the focuser moving between frames):
        // no frame or empty frame will come back to end the run, so it ends here.
        remainingCount = 0;
        ui->countText->clear();
        updateControls();
        endRun(true);
        setStatusImage(QStringLiteral("NSStatusNone"));
        if (server)
            server->setCaptureInfo();
        return;
    }
    // The camera's empty frame, or the end of the wait, ends the run.
    if (exposing_)
        device->abortExposure();
    ui->abortMenu->setEnabled(false);
    ui->abortButton->setEnabled(false);
    setStatusImage(QStringLiteral("NSStatusUnavailable"));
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

void QKCameraController::startExposure(bool dark) {
    if (remainingCount == -1) {
        ui->countText->clear();
        if (!autofocus)
            message(QStringLiteral("Capturing image in preview mode"));
    } else {
        ui->countText->setText(QString::number(imageIndex) + QLatin1Char('/') +
                               ui->countCombo->currentText());
        message(QStringLiteral("Capturing image"));
    }
    if (!device)
        return;
    duration = std::max(0.0, leadingNumber(ui->durationCombo->currentText()));
    setProgress(duration, duration);
    updateControls();
    exposing_ = true;
    device->startExposureDarkPreview(duration, dark, remainingCount < 0);
}

bool QKCameraController::isWaiting() const {
    std::lock_guard lock(waitLock_);
    return waits_ > 0;
}

void QKCameraController::beginWait() {
    std::lock_guard lock(waitLock_);
    ++waits_;
}

void QKCameraController::endWait() {
    std::lock_guard lock(waitLock_);
    if (--waits_ == 0)
        waitEnded_.notify_all();
}

void QKCameraController::startExposureDelayedTimelapse(bool dark, int interval) {
    const bool dithering = ui->ditherMenu->isEnabled() && ui->ditherMenu->isChecked();
    message(dithering ? QStringLiteral("Dithering") : QStringLiteral("Waiting"));
    if (remainingCount == -1)
        ui->countText->clear();
    else
        ui->countText->setText(QLatin1Char('[') + QString::number(imageIndex) + QStringLiteral("]/") +
                               ui->countCombo->currentText());
    const quint64 run = runGeneration_;
    waitRun_ = run;
    beginWait(); // counted before the job is queued, so the destructor waits for it
    dispatchBackground([this, dark, interval, run] {
        delayInRun(interval, run);
        onMain([this, dark, run] {
            if (waitRun_ == run)
                waitRun_ = 0;
            // The run may have been aborted during the wait, or ended or replaced some other way.
            if (run != runGeneration_)
                return;
            if (abort) {
                endRun(true);
                if (server)
                    server->setCaptureInfo();
                return;
            }
            if (remainingCount == 0)
                return;
            startExposure(dark);
        });
        endWait();
    });
}

void QKCameraController::delay(int seconds) {
    delayInRun(seconds, runGeneration_);
}

void QKCameraController::delayInRun(int seconds, quint64 run) {
    if (seconds < 1)
        return;
    beginWait();
    // Once the run is over its wait must not blink the light or move the progress bar of whatever
    // starts next; the steps already queued check the run again on the main thread.
    const auto current = [this, run] { return runGeneration_ == run; };
    for (int i = 1; i <= seconds; ++i) {
        if (!current())
            break;
        if (abort) {
            onMain([this] {
                remainingCount = 0;
                message(QStringLiteral("Aborted"));
                ui->countText->clear();
                updateControls();
            });
            break;
        }
        onMain([this, seconds, i, current] {
            if (!current())
                return;
            setProgress(seconds, i);
            setStatusImage(QStringLiteral("NSStatusNone"));
        });
        QKTime::sleep(0.5);
        if (!current())
            break;
        onMain([this, current] {
            if (current())
                setStatusImage(QStringLiteral("NSStatusPartiallyAvailable"));
        });
        QKTime::sleep(0.5);
    }
    endWait();
}

void QKCameraController::handleRemainingTime(const std::shared_ptr<QKCamera> &camera, double remaining) {
    setProgress(ui->progressIndicator->maximum(), remaining);

    // Guiding is suspended once per frame: INDI cameras a little before a long exposure ends (their
    // readout report may come late), every other camera when the readout starts.
    const bool allowed = ui->suspendGuidingMenu->isChecked() && !abort && !guidingSuspended;
    QKUserDefaults &defaults = standardDefaults();
    const double threshold = defaults.doubleForKeyDefaultValue(QStringLiteral("indiSuspendThreshold"), 5.0);
    const double advance = defaults.doubleForKeyDefaultValue(QStringLiteral("indiSuspendAdvance"), 2.0);
    const bool early = camera->isINDI() && !(duration <= threshold); // a NaN threshold counts as exceeded
    if (allowed && (early ? remaining < advance : remaining == 0)) {
        if (qfClient)
            qfClient->suspend();
        guidingSuspended = true;
    }

    if (remaining == 0 && !abort) {
        setStatusImage(QStringLiteral("NSStatusUnavailable"));
        if (remainingCount > 0)
            message(QStringLiteral("Downloading image"));
    } else {
        if (remainingCount > 0)
            message(QStringLiteral("Capturing image"));
        setStatusImage(QStringLiteral("NSStatusPartiallyAvailable"));
    }
    if (server)
        server->setCaptureInfo();
}

QString QKCameraController::fitsString(const QString &text) {
    QString doubled = text;
    doubled.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + doubled + QLatin1Char('\'');
}

std::optional<QString> QKCameraController::observerCard(const QString &keyword, const QString &value,
                                                        QString *problem) {
    const auto refuse = [problem](const QString &reason) -> std::optional<QString> {
        if (problem)
            *problem = reason;
        return std::nullopt;
    };
    const QString name = keyword.trimmed();
    const QString text = value.trimmed();
    if (!printableAscii(text))
        return refuse(QStringLiteral("its value holds characters a FITS header cannot"));

    QString card;
    if (name.startsWith(QLatin1String("COMMENT"))) {
        card = QStringLiteral("COMMENT   ") + text;
    } else {
        switch (FITSImage::keywordFault(name)) {
        case FITSImage::KeywordFault::Empty:
        case FITSImage::KeywordFault::Malformed:
            return refuse(QStringLiteral("a keyword has at most 8 characters of A-Z, 0-9, - and _"));
        case FITSImage::KeywordFault::Reserved:
            return refuse(QStringLiteral("the keyword is reserved"));
        case FITSImage::KeywordFault::None:
            break;
        }
        // Numbers, logicals and strings already in quotes go in as typed; anything else is a string.
        static const QRegularExpression literal(
            QStringLiteral("^([+-]?(\\d+\\.?\\d*|\\.\\d+)([EeDd][+-]?\\d+)?|T|F|'([^']|'')*')$"));
        const QString shown = literal.match(text).hasMatch() ? text : fitsString(text);
        card = name + keywordPadding().left(std::max<qsizetype>(0, 8 - name.size())) + QStringLiteral("= ") +
               shown;
    }
    if (card.size() > 80)
        return refuse(QStringLiteral("the card is longer than 80 characters"));
    return card;
}

void QKCameraController::addHeaderCards(FITSImage &image) {
    if (filterWheelController && filterWheelController->filterWheelConnected)
        image.appendHeaderCard(QStringLiteral("FILTER  = ") + fitsString(filterWheelController->filterTitle));
    if (server)
        image.appendHeaderCards(server->fitsHeader());

    QKUserDefaults &defaults = standardDefaults();
    for (int row = 1; row <= 9; ++row) {
        const QString name =
            defaults.stringForKeyDefaultValue(QStringLiteral("fitsHeader%1").arg(row), QString());
        const QString value =
            defaults.stringForKeyDefaultValue(QStringLiteral("fitsHeaderValue%1").arg(row), QString());
        if (name.trimmed().isEmpty() || value.trimmed().isEmpty())
            continue;
        QString problem;
        if (const std::optional<QString> card = observerCard(name, value, &problem))
            image.appendHeaderCard(*card);
        else
            message(QStringLiteral("Header card %@ left out: %@"), {name, problem});
    }
}

QString QKCameraController::imagePath(int index) const {
    if (!folder)
        return {};
    const bool wheel = filterWheelController && filterWheelController->filterWheelConnected;
    const QString filterPart = encodeFilter && wheel
                                   ? QLatin1Char('_') + safeNamePart(filterWheelController->filterTitle)
                                   : QString();
    QString binningPart;
    const QKBinning binning = device ? device->binning() : QKBinning{};
    if (!encodeBinning || binning.horizontal != 1 || binning.vertical != 1)
        binningPart = QStringLiteral("_%1x%2").arg(binning.horizontal).arg(binning.vertical);
    const QString durationPart =
        encodeDuration ? stringWithFormat(QStringLiteral("_%1.0fs"), {duration}) : QString();
    QString temperaturePart;
    if (encodeTemperature && temperature) {
        if (useFahrenheit)
            temperaturePart = QStringLiteral("_%1F").arg(std::lround(*temperature * 1.8 + 32));
        else
            temperaturePart = QStringLiteral("_%1C").arg(std::lround(*temperature));
    }
    return stringWithFormat(QStringLiteral("%@/%@%@%@%@%@_%03d.fits"),
                            {*folder, safeNamePart(ui->nameText->text()), filterPart, binningPart,
                             durationPart, temperaturePart, index});
}

bool QKCameraController::saveImage(const std::shared_ptr<FITSImage> &image) {
    int index = imageIndex;
    if (!standardDefaults().boolForKeyDefaultValue(QStringLiteral("resetImageIndex"), true)) {
        // Numbering goes on after the files already in the folder and fills gaps.
        index = 1;
        while (index < std::numeric_limits<int>::max() && QFileInfo::exists(imagePath(index)))
            ++index;
    }
    const QString path = imagePath(index);
    QString reason;
    if (!liesInFolder(path, *folder)) {
        reason = QStringLiteral("%1 is outside the folder").arg(path);
    } else {
        const QBBatchController::Written written = QBBatchController::write(*image, path);
        if (!written.path.isEmpty()) {
            if (batchController)
                batchController->stored(written.path);
            return true;
        }
        reason = written.error;
    }

    // A frame that was not stored does not count: the batch ends here as failed, saying why.
    message(QStringLiteral("Failed to save image: %@"), {reason});
    remainingCount = 0;
    ui->countText->clear();
    updateControls();
    QApplication::beep();
    endRun(true);
    setStatusImage(QStringLiteral("NSStatusNone"));
    return false;
}

void QKCameraController::handleImage(const std::shared_ptr<QKCamera> &camera,
                                     const std::shared_ptr<FITSImage> &image) {
    exposing_ = false;
    if (guidingSuspended) {
        guidingSuspended = false;
        if (qfClient)
            qfClient->resume();
    }
    if (!image) {
        handleLostImage(camera);
        return;
    }
    setProgress(ui->progressIndicator->maximum(), 0);
    if (remainingCount > 0)
        message(QStringLiteral("Image done"));

    QKUserDefaults &defaults = standardDefaults();
    const QKBinning binning = camera->binning();
    if (defaults.boolForKeyDefaultValue(QStringLiteral("debayerImages"), false) &&
        ((binning.horizontal == 1 && binning.vertical == 1) || camera->hasColourBinning())) {
        image->setBayerOffsetX(FITSImage::normalizedBayerOffset(
            defaults.integerForKeyDefaultValue(QStringLiteral("debayerOffsetX"), 0)));
        image->setBayerOffsetY(FITSImage::normalizedBayerOffset(
            defaults.integerForKeyDefaultValue(QStringLiteral("debayerOffsetY"), 0)));
    }
    addHeaderCards(*image);

    std::optional<FITSStar> star;
    if (imageController)
        star = imageController->view(image);

    const auto publish = [this] {
        if (server)
            server->setCaptureInfo();
    };
    if (remainingCount > 0 && !abort && folder) {
        if (!saveImage(image)) {
            publish();
            return;
        }
        --remainingCount;
        ++imageIndex;
    }

    if (autofocus && !abort) {
        if (star) {
            if (focuserController)
                focuserController->autofocus(*star);
        } else {
            abortAction(this);
        }
    } else if (remainingCount != 0 && !abort) {
        int wait = leadingInteger(ui->timeLapseCombo->currentText());
        if (remainingCount != -1 && ui->ditherMenu->isEnabled() && ui->ditherMenu->isChecked()) {
            if (qfClient)
                qfClient->dither();
            wait = std::max(wait, 10); // the guider needs time to settle after the dither
        }
        const bool dark = ui->darkFrames->isChecked();
        if (wait == 0)
            startExposure(dark);
        else
            startExposureDelayedTimelapse(dark, wait);
    } else {
        const bool failed = abort;
        remainingCount = 0;
        updateControls();
        QApplication::beep();
        endRun(failed);
    }
    publish();
}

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
