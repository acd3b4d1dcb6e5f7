/*
 * Runs the focuser panel. initialize creates the focuser drivers, whose found focusers fill a
 * pop-up (item 0: no focuser, item k: devices[k - 1]), and picking an item connects that focuser.
 * Reports from drivers and focusers can come on any thread; onMain queues them, and only the
 * selected focuser (`device`) changes the panel. Step, backlash and speed settings are stored per
 * focuser under its name plus a suffix. Held or released buttons turn into continuous or counted
 * moves. An auto-focus run is checked and started by resetAutofocus, fed frames by autofocus, and
 * advanced by nextAutofocusFrame on a position report or, for a timed focuser, after a timer.
 */
#include "Quillbarrow/QKFocuserController.h"

#include "ui_QKFocuserController.h"

#include "Common/QKFormat.h"
#include "Common/QKStatusController.h"
#include "Common/QKText.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKFocuser.h"
#include "INDIDriver/INDIFocuserDriver.h"
#include "Quillbarrow/QBServer.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKDeviceList.h"
#include "Shoestring/FCUSBFocuserDriver.h"
#include "image/FITSStar.h"
#include "simulators/SIFocuserDriver.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Extra wait after a timed move's own time before its frame starts, for the command to arrive.
constexpr double kTimedMoveSettle = 0.2;

// An auto-focus run refused outside stepper mode, naming the preference that gives it.
constexpr const char *kStepperModeRefusal =
    "Autofocus needs a focuser in stepper mode: turn on \"Treat every "
    "focuser as a stepper\" under Devices in File ▸ Preferences…";

// Looks the text up in the "Localizable" context; with no translation, Qt returns the text
// unchanged.
QString localized(const char *format) {
    return QCoreApplication::translate("Localizable", format);
}

// Key of a per-focuser setting: a focuser named Alpha with ".step" gives "Alpha.step", so two
// focusers of one name share their settings.
QString key(const QKFocuser &focuser, const char *suffix) {
    return focuser.name() + QLatin1String(suffix);
}

} // namespace

const char *const QKFocuserController::NO_FOCUSER_TITLE = "No focuser";

QKFocuserController::QKFocuserController(QObject *parent)
    : QObject(parent), ui(std::make_unique<Ui::QKFocuserController>()), panel_(std::make_unique<QWidget>()) {
    ui->setupUi(panel_.get());

    connect(ui->focuserPopup, &QComboBox::activated, this, [this] { focuserSelected(ui->focuserPopup); });
    connect(ui->speedSlider, &QKCameraSlider::doubleValueChanged, this,
            [this] { speedChanged(ui->speedSlider); });
    // Finishing any of these fields calls stepChanged, which checks and stores all five fields,
    // not only the one edited.
    for (QLineEdit *field :
         {ui->stepField, ui->initialStepField, ui->finalStepField, ui->backlashInField, ui->backlashOutField})
        connect(field, &QLineEdit::editingFinished, this, [this, field] { stepChanged(field); });
    // Each press and each release of a button is one call, so a timed focuser moves while held.
    const std::pair<QPushButton *, int> segments[] = {
        {ui->moveInButton, 0}, {ui->stopButton, 1}, {ui->moveOutButton, 2}};
    // The segment numbers 0 (in), 1 (stop) and 2 (out) are the cases of movementControl's switch.
    for (const auto &[button, segment] : segments) {
        connect(button, &QPushButton::pressed, this,
                [this, segment = segment] { movementControl(segment, ButtonEvent::Press); });
        connect(button, &QPushButton::released, this,
                [this, segment = segment] { movementControl(segment, ButtonEvent::Release); });
    }
}

QKFocuserController::~QKFocuserController() {
    life_.teardown(device);
}

void QKFocuserController::shutdown() {
    QBPanelLife::release(device);
}

QComboBox *QKFocuserController::focuserPopup() const {
    return ui->focuserPopup;
}

QLineEdit *QKFocuserController::stepField() const {
    return ui->stepField;
}

void QKFocuserController::onMain(std::function<void()> work) {
    life_.onMain(std::move(work));
}

// The formatted text is kept in lastMessage_ even with no status controller, because
// resetAutofocus returns it as the reason for a refusal.
void QKFocuserController::message(const QString &format, const QVariantList &arguments) {
    lastMessage_ = stringWithFormat(format, arguments);
    if (statusController)
        statusController->message(format, arguments);
}

// Callers set the direction before a manual move and clear it right after, so the server sees a
// direction only during that call.
void QKFocuserController::moveState(bool inward, bool outward) {
    if (server)
        server->setMoveInwardOutward(inward, outward);
}

// ---------------------------------------------------------------------------------------------------
// Life cycle

void QKFocuserController::initialize() {
    // Drivers are made in a fixed order: the simulator and the Shoestring driver only when their
    // preferences are on (on by default), and the INDI driver always. The slider range comes from
    // percentages: speedMin 20 and speedMax 100 give 0.2 to 1.0.
    QKUserDefaults &defaults = standardDefaults();
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useSimulator"), true))
        drivers.push_back(std::make_unique<SIFocuserDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useShoestring"), true))
        drivers.push_back(std::make_unique<FCUSBFocuserDriver>(this));
    drivers.push_back(std::make_unique<INDIFocuserDriver>(this, indiController));
    ui->speedSlider->setDoubleRange(defaults.doubleForKey(QStringLiteral("speedMin")) / 100.0,
                                    defaults.doubleForKeyDefaultValue(QStringLiteral("speedMax"), 100.0) /
                                        100.0);
}

void QKFocuserController::loadPreferences() {}

// Stepper mode may have changed in the sheet, so the position and step fields are shown again, or
// set to "N/A", by the setting now in force.
void QKFocuserController::savePreferences() {
    QKUserDefaults &defaults = standardDefaults();
    ui->speedSlider->setDoubleRange(defaults.doubleForKey(QStringLiteral("speedMin")) / 100.0,
                                    defaults.doubleForKeyDefaultValue(QStringLiteral("speedMax"), 100.0) /
                                        100.0);
    if (!device)
        return;
    if (isStepper(*device)) {
        showPosition(device->position());
        loadSteps(*device, 10);
        // The refusal asked for this setting, which is on now: the line no longer asks for it.
        if (statusController && stepperRefusalLifted(statusController->lastMessage()))
            statusController->messageText(QString());
    } else {
        showNoSteps();
    }
    // The camera panel's busy state, not "idle": confirming the sheet during a batch or an
    // auto-focus run must not let the observer switch focusers under it.
    updateControls(cameraBusy_);
}

// busy is kept in cameraBusy_ so later refreshes, such as after a connection report, use the
// camera's last state. When connected but `device` is empty, the step field keeps its previous
// state, and the four auto-focus and backlash fields always follow the step field.
void QKFocuserController::updateControls(bool busy) {
    cameraBusy_ = busy;
    ui->focuserPopup->setEnabled(!busy);
    ui->buttons->setEnabled(focuserConnected);
    ui->speedSlider->setEnabled(focuserConnected);
    if (!focuserConnected)
        ui->stepField->setEnabled(false);
    else if (device)
        ui->stepField->setEnabled(isStepper(*device));
    const bool steps = ui->stepField->isEnabled();
    for (QLineEdit *field :
         {ui->initialStepField, ui->finalStepField, ui->backlashInField, ui->backlashOutField})
        field->setEnabled(steps);
}

// ---------------------------------------------------------------------------------------------------
// Display helpers

bool QKFocuserController::isStepper(const QKFocuser &focuser) {
    // A focuser counts as a stepper by its own type, or always when "useStepperMode" is on, so a
    // timed focuser can be driven by steps.
    return focuser.type() == QKFocuserType::Stepper ||
           standardDefaults().boolForKey(QStringLiteral("useStepperMode"));
}

void QKFocuserController::showPosition(int64_t position) {
    ui->focuserPosition->setText(
        stringWithFormatLocale(localized("%d / -- °C"), {QVariant::fromValue<qint64>(position)}, QLocale()));
}

// stepChanged skips fields holding "N/A", so this placeholder is never stored as a setting.
void QKFocuserController::showNoSteps() {
    ui->focuserPosition->setText(localized("-- / -- °C"));
    for (QLineEdit *field :
         {ui->stepField, ui->initialStepField, ui->finalStepField, ui->backlashInField, ui->backlashOutField})
        field->setText(QStringLiteral("N/A"));
}

// Fills the five fields from the focuser's stored settings. Their defaults are: step
// `stepDefault`, initial step 64, final step 1, both backlashes 0.
void QKFocuserController::loadSteps(const QKFocuser &focuser, int64_t stepDefault) {
    const QKUserDefaults &defaults = standardDefaults();
    const std::pair<QLineEdit *, std::pair<const char *, int64_t>> fields[] = {
        {ui->stepField, {".step", stepDefault}},
        {ui->initialStepField, {".initialStep", 64}},
        {ui->finalStepField, {".finalStep", 1}},
        {ui->backlashInField, {".backlashIn", 0}},
        {ui->backlashOutField, {".backlashOut", 0}}};
    for (const auto &[field, setting] : fields)
        field->setText(
            QString::number(defaults.integerForKeyDefaultValue(key(focuser, setting.first), setting.second)));
}

void QKFocuserController::showSpeed(double speed) {
    // speed is a fraction: 0.456 shows as "46%".
    ui->speedText->setText(stringWithFormat(QStringLiteral("%g%%"), {std::round(speed * 100.0)}));
}

// The field's trimmed text must be a whole integer of at least `minimum`: " 12 " gives 12, while
// "12x", or "0" with minimum 1, shows "Step must be a whole number of at least 1" and gives
// nothing. Any field not matched above is named "Backlash out".
std::optional<int64_t> QKFocuserController::fieldValue(const QLineEdit *field, int64_t minimum) {
    const char *name = field == ui->stepField          ? "Step"
                       : field == ui->initialStepField ? "Initial step"
                       : field == ui->finalStepField   ? "Final step"
                       : field == ui->backlashInField  ? "Backlash in"
                                                       : "Backlash out";
    bool ok = false;
    const qlonglong value = field->text().trimmed().toLongLong(&ok);
    if (!ok || value < minimum) {
        message(QStringLiteral("%@ must be a whole number of at least %d"),
                {localized(name), QVariant::fromValue<qint64>(minimum)});
        return std::nullopt;
    }
    return int64_t(value);
}

std::optional<int64_t> QKFocuserController::moveCount(int64_t steps, int64_t backlash) {
    // The sum is checked before it is made, so it cannot overflow. With steps 10 and backlash max
    // - 5, the move is refused. Callers only pass steps of at least 1.
    if (backlash > std::numeric_limits<int64_t>::max() - steps) {
        message(QStringLiteral("Step and backlash are too large"));
        return std::nullopt;
    }
    return steps + backlash;
}

// ---------------------------------------------------------------------------------------------------
// Drivers and devices

void QKFocuserController::driverNotificationDeviceAdded(QKDriver *, const std::shared_ptr<QKDevice> &added) {
    // Only focusers are handled; other device kinds are dropped here, on the caller's thread.
    auto focuser = std::dynamic_pointer_cast<QKFocuser>(added);
    if (!focuser)
        return;
    onMain([this, focuser] { handleDeviceAdded(focuser); });
}

// When addListedDevice adds no entry, the server is not told and no message is shown.
void QKFocuserController::handleDeviceAdded(const std::shared_ptr<QKFocuser> &focuser) {
    synchronized(&devices, [&] {
        if (!addListedDevice(devices, ui->focuserPopup, focuser))
            return;
        if (server)
            server->defFocuser();
        message(QStringLiteral("%@ detected"), {quotedShort(focuser->name())});
    });
}

void QKFocuserController::driverNotificationDeviceRemoved(QKDriver *,
                                                          const std::shared_ptr<QKDevice> &removed) {
    onMain([this, removed] { handleDeviceRemoved(removed); });
}

void QKFocuserController::handleDeviceRemoved(const std::shared_ptr<QKDevice> &removed) {
    synchronized(&devices, [&] {
        // The disconnection report is queued, so it runs after this removal finishes. By then
        // `device` is empty, so the report is not dropped as a late one and clears the panel's
        // connected state.
        if (device && device == removed) {
            // The focuser is gone: it is not asked to disconnect, the panel only shows it so.
            focuserNotificationConnected(device, false);
            device.reset();
            ui->focuserPopup->setCurrentIndex(0);
            // Item 0 is now current, so focuserSelected selects no focuser. Because `device` was
            // reset first, it does not call disconnect on the focuser that is gone.
            focuserSelected(this);
        }
        // The item shown is read before removal. removeListedDevice returns the removed item, or 0
        // when the focuser was not listed.
        const int shown = ui->focuserPopup->currentIndex();
        const int entry = removeListedDevice(devices, ui->focuserPopup, removed);
        if (entry == 0)
            return;
        // Items after the removed one move up by one. If item 3 was shown and item 2 is removed,
        // focuserIndex becomes 2.
        if (shown > entry)
            focuserIndex = ui->focuserPopup->currentIndex();
        if (server)
            server->defFocuser();
        message(QStringLiteral("%@ removed"), {quotedShort(removed->name())});
    });
}

void QKFocuserController::driverNotificationMessage(QKDriver *, const QString &text) {
    // Driver messages go to the status line as plain text, whichever driver sends them.
    onMain([this, text] {
        if (statusController)
            statusController->messageText(text);
    });
}

void QKFocuserController::deviceNotificationErrorMessage(const std::shared_ptr<QKDevice> &, bool,
                                                         const QString &text) {
    // The error flag and the sending device are ignored; the text is shown as it is.
    onMain([this, text] {
        if (statusController)
            statusController->messageText(text);
    });
}

// ---------------------------------------------------------------------------------------------------
// Selection, connection, position

void QKFocuserController::focuserSelected(QObject *) {
    // The previous focuser is left before the new one is chosen: it is marked unconnected, told to
    // disconnect and forgotten.
    if (device) {
        focuserConnected = false;
        device->disconnect();
        device.reset();
    }
    if (server)
        server->setFocuser();
    ui->stepField->setText(QStringLiteral("N/A"));
    const int index = ui->focuserPopup->currentIndex();
    // The index is -1 only when the pop-up has no items.
    if (index < 0)
        return;
    focuserIndex = index;
    message(QStringLiteral("%@ selected"), {ui->focuserPopup->itemText(index)});
    // Item 0 and any index beyond the list connect nothing. Item k connects devices[k - 1], and
    // the outcome comes later through focuserNotificationConnected.
    if (focuserIndex > 0 && size_t(focuserIndex) <= devices.size()) {
        device = devices[size_t(focuserIndex - 1)];
        device->connect(this);
    }
}

void QKFocuserController::focuserNotificationConnected(const std::shared_ptr<QKFocuser> &focuser,
                                                       bool connected) {
    onMain([this, focuser, connected] { handleConnected(focuser, connected); });
}

void QKFocuserController::handleConnected(const std::shared_ptr<QKFocuser> &focuser, bool connected) {
    if (!focuser)
        return;
    // A late report of a focuser the observer has since replaced must not change the state of the
    // one selected now.
    if (device && focuser != device) {
        if (!connected)
            message(QStringLiteral("%@ disconnected"), {quotedShort(focuser->name())});
        return;
    }
    // Position and step fields are shown only for a connected stepper. A disconnection, or a
    // focuser not in stepper mode, shows "N/A".
    const bool stepper = connected && isStepper(*focuser);
    if (stepper) {
        showPosition(focuser->position());
        loadSteps(*focuser, 1);
    } else {
        showNoSteps();
    }
    focuserConnected = connected;
    if (!connected) {
        message(QStringLiteral("%@ disconnected"), {quotedShort(focuser->name())});
    } else {
        // The stored speed (default 1.0) is put on the slider and then read back, so the focuser
        // and the speed text get the value the slider holds.
        const double speed = standardDefaults().doubleForKeyDefaultValue(key(*focuser, ".speed"), 1.0);
        ui->speedSlider->setDoubleValue(speed);
        showSpeed(ui->speedSlider->doubleValue());
        focuser->setSpeed(ui->speedSlider->doubleValue());
        message(QStringLiteral("%@ connected"), {quotedShort(focuser->name())});
    }
    // With a camera panel, its updateControls refreshes the panels; without one, this panel
    // refreshes itself with the last busy state.
    if (cameraController)
        cameraController->updateControls();
    else
        updateControls(cameraBusy_);
    if (server)
        server->setFocuser();
}

void QKFocuserController::focuserNotificationPosition(const std::shared_ptr<QKFocuser> &focuser,
                                                      std::optional<int64_t> position) {
    // A report without a position (a move starting, or a focuser that cannot tell) changes nothing.
    if (!position)
        return;
    onMain([this, focuser, value = *position] { handlePosition(focuser, value); });
}

void QKFocuserController::handlePosition(const std::shared_ptr<QKFocuser> &focuser, int64_t position) {
    // Reports from a focuser other than the selected one are ignored.
    if (!focuser || focuser != device)
        return;
    // Outside stepper mode the position is neither shown nor sent to the server, but an auto-focus
    // run still takes its next frame.
    if (isStepper(*focuser)) {
        showPosition(position);
        if (server)
            server->setPosition(position);
    }
    // The first report after an auto-focus move takes the run's next frame; later reports of the
    // same move find the flag cleared.
    nextAutofocusFrame();
}

// Temperature reports are ignored, so the display keeps "-- °C".
void QKFocuserController::focuserNotificationTemperature(const std::shared_ptr<QKFocuser> &,
                                                         std::optional<double>) {}

// ---------------------------------------------------------------------------------------------------
// Speed and step settings

void QKFocuserController::speedChanged(QObject *) {
    if (!device)
        return;
    const double speed = ui->speedSlider->doubleValue();
    device->setSpeed(speed);
    // Stored under the focuser's name; handleConnected reads it back at the next connection.
    standardDefaults().setDoubleForKey(speed, key(*device, ".speed"));
    showSpeed(speed);
}

// The server is told of the steps even when no focuser is selected.
void QKFocuserController::stepChanged(QObject *) {
    if (device) {
        // Step 0 asks for continuous moves while a button is held; the auto-focus steps must be at
        // least 1 and the backlash may be 0.
        const std::pair<QLineEdit *, std::pair<const char *, int64_t>> fields[] = {
            {ui->stepField, {".step", 0}},
            {ui->initialStepField, {".initialStep", 1}},
            {ui->finalStepField, {".finalStep", 1}},
            {ui->backlashInField, {".backlashIn", 0}},
            {ui->backlashOutField, {".backlashOut", 0}}};
        QKUserDefaults &defaults = standardDefaults();
        // A field that fails the check keeps its stored value and shows a message. When several
        // fields fail, the message of the last one stays on the status line.
        for (const auto &[field, setting] : fields) {
            // "N/A" outside stepper mode is no value to store.
            if (field->text() == QLatin1String("N/A"))
                continue;
            if (const std::optional<int64_t> value = fieldValue(field, setting.second))
                defaults.setIntegerForKey(*value, key(*device, setting.first));
        }
    }
    if (server)
        server->setStep();
}

// ---------------------------------------------------------------------------------------------------
// Manual moves

void QKFocuserController::movementControl(int segment, ButtonEvent event) {
    switch (segment) {
    case 0:
        moveIn(event);
        break;
    case 1:
        // Stop acts on its press, at once; its release would only send the stop a second time.
        if (event == ButtonEvent::Press)
            stop(ui->stopButton);
        break;
    case 2:
        moveOut(event);
        break;
    default:
        break;
    }
}

void QKFocuserController::stepMove(bool inward) {
    // Here the step must be at least 1. A step of 0 is only meaningful for held buttons, which
    // timedPress turns into continuous moves.
    const std::optional<int64_t> step = fieldValue(ui->stepField, 1);
    if (!step)
        return;
    int64_t count = *step;
    // Backlash only when this move reverses the previous manual step move.
    if (lastMove == (inward ? -1 : 1)) {
        const std::optional<int64_t> backlash =
            fieldValue(inward ? ui->backlashInField : ui->backlashOutField, 0);
        // A bad backlash or an overflowing sum cancels the whole move and leaves lastMove as it
        // was.
        if (!backlash)
            return;
        const std::optional<int64_t> total = moveCount(count, *backlash);
        if (!total)
            return;
        count = *total;
    }
    lastMove = inward ? 1 : -1;
    if (inward)
        device->moveIn(count);
    else
        device->moveOut(count);
}

// true: the press starts a continuous move and the release stops it. false: the release makes one
// counted move. A stepper with "25" in the step field gives false.
bool QKFocuserController::timedPress() {
    // The field's leading number, 0 when it has none: an emptied step field drives continuously
    // like step 0 instead of refusing every release as a bad step.
    if (integerValue(ui->stepField->text()) == 0)
        return true;
    return device->type() == QKFocuserType::Timed &&
           !standardDefaults().boolForKey(QStringLiteral("useStepperMode"));
}

void QKFocuserController::pressMove(bool inward, ButtonEvent event) {
    moveState(inward, !inward);
    if (device && focuserConnected) {
        const bool timed = timedPress();
        // On a counted move the press does nothing; the step move is made on release.
        if (event == ButtonEvent::Press) {
            if (timed) {
                if (inward)
                    device->moveIn();
                else
                    device->moveOut();
            }
        } else if (timed) {
            device->stop();
        } else {
            stepMove(inward);
        }
    }
    moveState(false, false);
}

void QKFocuserController::moveIn(ButtonEvent event) {
    pressMove(true, event);
}

void QKFocuserController::moveOut(ButtonEvent event) {
    pressMove(false, event);
}

// A single counted move, with no press or release. It is refused with a message when the step
// field holds less than 1.
void QKFocuserController::moveIn() {
    moveState(true, false);
    if (device)
        stepMove(true);
    moveState(false, false);
}

void QKFocuserController::moveOut() {
    moveState(false, true);
    if (device)
        stepMove(false);
    moveState(false, false);
}

void QKFocuserController::stop(QObject *) {
    if (device && focuserConnected) {
        device->stop();
        // A stepper's position is shown again from the focuser right after the stop.
        if (isStepper(*device))
            showPosition(device->position());
    }
    moveState(false, false);
}

// ---------------------------------------------------------------------------------------------------
// Auto-focus

double QKFocuserController::quality(const FITSStar &star) {
    return QBFocusSearch::quality(star);
}

// Returns an empty string when the run starts, or else the text of the refusal. Bumping
// autofocusMoveNumber_ makes any timer set by focusMove for an earlier run do nothing.
QString QKFocuserController::resetAutofocus() {
    // A timed move's end still to come belongs to an earlier run: this run's frames are its own.
    ++autofocusMoveNumber_;
    // A run that could not move or could never end (final step below 1) is refused before its
    // first frame, saying what to change; the focus action then starts no loop (a preview already
    // running goes on). The steps are read here, once per run.
    std::optional<QBFocusSteps> steps;
    if (!device || !focuserConnected) {
        message(QStringLiteral("Autofocus needs a connected focuser"));
    } else if (!isStepper(*device)) {
        // Only a stepper reports the positions a run climbs over; a timed focuser is treated as one
        // when the observer says it keeps its steps.
        message(QString::fromUtf8(kStepperModeRefusal));
    } else if (const std::optional<int64_t> initial = fieldValue(ui->initialStepField, 1)) {
        // Each field is read only when the one before it is valid, so a refusal names only the
        // first bad field.
        const std::optional<int64_t> final = fieldValue(ui->finalStepField, 1);
        const std::optional<int64_t> in = final ? fieldValue(ui->backlashInField, 0) : std::nullopt;
        const std::optional<int64_t> out = in ? fieldValue(ui->backlashOutField, 0) : std::nullopt;
        if (out)
            steps = QBFocusSteps{*initial, *final, *in, *out};
    }
    if (steps) {
        search_.start(*steps);
        return {};
    }
    // On refusal the search is cleared and the camera session's focus run is stopped.
    search_.clear();
    if (cameraController)
        cameraController->session().stopFocus();
    return lastMessage_;
}

bool QKFocuserController::stepperRefusalLifted(const QString &shown) const {
    // Only clears the status line when it still shows the refusal text itself, so other messages
    // stay.
    return device && isStepper(*device) && shown == localized(kStepperModeRefusal);
}

// Frames are ignored while no focuser is selected.
void QKFocuserController::autofocus(const FITSStar &star) {
    if (!device)
        return;
    search_.frame(star);
}

void QKFocuserController::nextAutofocusFrame() {
    // Only acts while the search waits on a move and the camera session is focusing; takeMove ends
    // that wait.
    if (!search_.isMoving() || !cameraController || !cameraController->session().isFocusing())
        return;
    search_.takeMove();
    cameraController->session().startExposure(false);
}

void QKFocuserController::focusMove(bool outward, int64_t count, bool frameDue) {
    if (!device)
        return;
    if (outward)
        device->moveOut(count);
    else
        device->moveIn(count);
    if (!frameDue)
        return;
    // A Timed focuser may report no position at all: its move is over after `count` milliseconds,
    // and the run goes on then unless a position report took the frame first.
    if (device->type() == QKFocuserType::Timed) {
        const uint64_t number = ++autofocusMoveNumber_;
        const double seconds = double(count) / 1000.0 + kTimedMoveSettle;
        life_.later(seconds, [this, number] {
            if (number == autofocusMoveNumber_)
                nextAutofocusFrame();
        });
    }
}

void QKFocuserController::focusNextFrame() {
    // Starts the next exposure of the camera session without any focuser move.
    if (cameraController)
        cameraController->session().startExposure(false);
}

void QKFocuserController::focusEnded() {
    // When the run ends, the camera session goes back to preview.
    if (cameraController)
        cameraController->session().preview();
}

void QKFocuserController::focusMessage(const QString &format, const QVariantList &arguments) {
    // Search messages go through message(), so they also become lastMessage_.
    message(format, arguments);
}

void QKFocuserController::focusBeep() {
    QApplication::beep();
}
