/*
 * Bridges the camera, filter wheel and focuser panels to the INDI panel server in both directions.
 * Publishers copy a panel's controls and connection flags into INDI properties and items, set each
 * property's state, and send or define them. The state of the device property (camera, filter
 * wheel or focuser) decides whether the properties that depend on it go out Ok or Idle. Remote
 * requests arrive through the protected hooks, which set the panel's widget and then call the
 * panel controller's own action, so the outcome returns through the publishers. Most entry points
 * return early while the matching controller outlet is null.
 */
#include "Quillbarrow/QBServer.h"

#include "Common/QKFormat.h"
#include "Common/QKStatusController.h"
#include "Common/QKText.h"
#include "DriverAPI/QKCamera.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"
#include "Quillbarrow/QHClient.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "ui_QKCameraController.h"

#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>

#include <cmath>
#include <functional>

namespace {
// Compared case-insensitively with the cooler combo's trimmed text in setCoolerValue.
const QString OFF = QStringLiteral("Off");

using Items = std::vector<std::shared_ptr<INDIItem>>;

// Switch items named after a pop-up's entries, the entry `selected` on.
Items popupItems(const std::shared_ptr<INDIProperty> &property, const QComboBox *popup, bool on = true) {
    // There is one switch per popup entry, in popup order, so an item's index matches the entry
    // index that selectItem uses later. With on false, all switches start off, as setFilterWheel
    // needs for the filter list.
    Items items;
    for (int i = 0; i < popup->count(); ++i) {
        auto item = std::make_shared<INDISwitchItem>(property, popup->itemText(i), std::nullopt);
        // For example, entries 1x1, 2x2 and 3x3 with index 1 current give off, on, off.
        item->setValue(on && i == popup->currentIndex());
        items.push_back(item);
    }
    return items;
}

// Turns on the item at `selected` and every other off.
void selectItem(const std::shared_ptr<INDIProperty> &property, int selected) {
    // Indexes follow the property's current item list. A selected of -1, or one past the end,
    // leaves every switch off, and items that are not switches are skipped.
    const Items items = property->items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (const auto s = std::dynamic_pointer_cast<INDISwitchItem>(items[i]))
            s->setValue(int(i) == selected);
    }
}

// Idle for entry 0 (no device), Ok when the selected device is connected, else Busy.
INDIState deviceState(int selected, bool connected) {
    // An empty popup's -1 also counts as no device, and the connected flag is then ignored.
    if (selected <= 0)
        return INDIState::IDLE;
    return connected ? INDIState::OK : INDIState::BUSY;
}

double comboNumber(const QComboBox *combo) {
    return doubleValue(combo->currentText());
}
} // namespace

QBServer::QBServer(QObject *parent) : QObject(parent) {}

QBServer::~QBServer() {
    shutdown(); // the accept thread ends before this object does
}

// ---------------------------------------------------------------------------------------------------
// Camera panel

void QBServer::defCamera() {
    // The CAMERA switches are rebuilt from the popup's entries as they are at this call, so the
    // definition clients receive reflects the list and selection of that moment.
    if (!cameraController)
        return;
    cameraProperty->setItems(popupItems(cameraProperty, cameraController->ui->cameraPopup));
    define(cameraProperty);
}

void QBServer::setCamera() {
    if (!cameraController)
        return;
    const auto &ui = *cameraController->ui;
    const int selected = ui.cameraPopup->currentIndex();
    // The camera state gates everything after it. Only Ok, meaning a device chosen and connected,
    // publishes the binning entries and fills the fields from the panel. Otherwise the fields go
    // out zeroed or empty, and Idle.
    cameraProperty->setState(deviceState(selected, cameraController->cameraConnected));
    selectItem(cameraProperty, selected);
    send(cameraProperty);
    const bool ok = cameraProperty->state() == INDIState::OK;
    const INDIState state = ok ? INDIState::OK : INDIState::IDLE;
    binningProperty->setItems(ok ? popupItems(binningProperty, ui.binningPopup) : Items{});
    // CAPTURE is reset to not capturing here, until setCapture reads the session.
    captureItem->setValue(false);
    abortItem->setValue(ok);
    for (const auto &p : {captureProperty, binningProperty, coolerProperty, durationProperty,
                          timelapseProperty, countProperty, nameProperty})
        p->setState(state);
    // Zeroed first so a disconnected camera sends 0; with Ok, setCoolerValue below replaces this
    // value.
    coolerItem->setValue(0);
    durationItem->setValue(ok ? comboNumber(ui.durationCombo) : 0);
    timelapseItem->setValue(ok ? comboNumber(ui.timeLapseCombo) : 0);
    countItem->setValue(ok ? comboNumber(ui.countCombo) : 0);
    nameItem->setValue(ok ? ui.nameText->text() : QString());
    if (ok)
        setCoolerValue();
    send(captureProperty);
    // BINNING is defined rather than sent because its item list has just been replaced, and it is
    // empty when the camera is not Ok.
    define(binningProperty);
    for (const auto &p : {coolerProperty, durationProperty, timelapseProperty, countProperty, nameProperty})
        send(p);
    // CAPTURE_INFO mirrors CAPTURE's state, which here is only Ok or Idle.
    captureInfoProperty->setState(captureProperty->state());
    send(captureInfoProperty);
    // Refreshes the sensor numbers, and possibly the field of view, for the camera now selected.
    setCCDInfo();
}

void QBServer::setCapture() {
    if (!cameraController)
        return;
    // The state before this update decides below whether this call is the one that enters Alert.
    const INDIState before = captureProperty->state();
    QString failure;
    if (cameraProperty->state() == INDIState::OK) {
        // A session with frames still to take counts as running. Only a run that is not running
        // can report a failure, and an empty failure text means Ok. For example, remaining 0 with
        // a non-empty failure gives ALERT.
        const bool running = cameraController->session().remainingCount() != 0;
        failure = running ? QString() : cameraController->session().failure();
        captureItem->setValue(running);
        abortItem->setValue(!running);
        captureProperty->setState(running             ? INDIState::BUSY
                                  : failure.isEmpty() ? INDIState::OK
                                                      : INDIState::ALERT);
    } else {
        // Without a connected camera both switches are off and CAPTURE is Idle.
        captureItem->setValue(false);
        abortItem->setValue(false);
        captureProperty->setState(INDIState::IDLE);
    }
    // A batch that failed says why once, as it turns to Alert; later updates keep the state only.
    if (captureProperty->state() == INDIState::ALERT && before != INDIState::ALERT)
        writer()->write(captureProperty->setXML(failure));
    else
        send(captureProperty);
    captureInfoProperty->setState(captureProperty->state());
    send(captureInfoProperty);
    // A run's last values were published while its lock held; a refusal after them is the last
    // word a client had of the field until it is sent again.
    const bool locked =
        cameraController->cameraConnected && !cameraController->ui->durationCombo->isEnabled();
    // The disabled duration combo on a connected camera stands for the whole panel's lock. Fields
    // in Alert are resent with the panel's value only on the change from locked to unlocked; while
    // still locked, or when no field is in Alert, nothing extra is sent.
    if (fieldsLocked_ && !locked) {
        for (const auto &p :
             {coolerProperty, durationProperty, timelapseProperty, countProperty, nameProperty})
            if (p->state() == INDIState::ALERT)
                sendField(p, cameraProperty);
    }
    // Remembered for the next call, which is how that change is detected.
    fieldsLocked_ = locked;
}

void QBServer::setBinning() {
    if (!cameraController)
        return;
    const QComboBox *popup = cameraController->ui->binningPopup;
    // Ok follows the popup's enabled state, so a locked popup reads Idle even while the camera is
    // connected.
    binningProperty->setState(popup->isEnabled() ? INDIState::OK : INDIState::IDLE);
    selectItem(binningProperty, popup->currentIndex());
    send(binningProperty);
}

// Callers must have checked cameraController first, since this dereferences it without a test.
void QBServer::setCoolerValue() {
    // "Off" (any case, as the panel takes it) is the item's maximum; a set point goes out in Celsius.
    const QString text = cameraController->ui->coolerCombo->currentText().trimmed();
    // For example, " OFF " trims and matches, giving COOLER_OFF. Any other text is parsed with
    // doubleValue and passed through the controller's toCelsius before it becomes the item's
    // value.
    if (text.compare(OFF, Qt::CaseInsensitive) == 0)
        coolerItem->setValue(COOLER_OFF);
    else
        coolerItem->setValue(cameraController->toCelsius(doubleValue(text)));
}

void QBServer::setCooler() {
    if (!cameraController)
        return;
    setCoolerValue();
    // Each field setter copies one control into its item. sendField then picks Ok or Idle from the
    // camera property, replacing any Alert that a refused request left.
    sendField(coolerProperty, cameraProperty);
}

void QBServer::setDuration() {
    if (!cameraController)
        return;
    durationItem->setValue(comboNumber(cameraController->ui->durationCombo));
    sendField(durationProperty, cameraProperty);
}

void QBServer::setTimelapse() {
    if (!cameraController)
        return;
    timelapseItem->setValue(comboNumber(cameraController->ui->timeLapseCombo));
    sendField(timelapseProperty, cameraProperty);
}

void QBServer::setCount() {
    if (!cameraController)
        return;
    countItem->setValue(comboNumber(cameraController->ui->countCombo));
    sendField(countProperty, cameraProperty);
}

void QBServer::setName() {
    if (!cameraController)
        return;
    nameItem->setValue(cameraController->ui->nameText->text());
    sendField(nameProperty, cameraProperty);
}

// ---------------------------------------------------------------------------------------------------
// Info

void QBServer::setCCDInfo() {
    // This also runs with no camera controller: the four sensor values become the zeros of a
    // default resolution and pixel size, and the property goes Idle.
    const std::shared_ptr<QKCamera> camera = cameraController ? cameraController->device : nullptr;
    const QKResolution resolution = camera ? camera->resolution() : QKResolution{};
    const QKPizelSize pixel = camera ? camera->pixelSize() : QKPizelSize{};
    ccdWidthItem->setValue(double(resolution.width));
    ccdHeightItem->setValue(double(resolution.height));
    pixelWidthItem->setValue(pixel.width);
    pixelHeightItem->setValue(pixel.height);
    ccdInfoProperty->setState(camera ? INDIState::OK : INDIState::IDLE);
    // Focal length and aperture come from their INDI items, not from the camera. Both must be
    // nonzero for the field of view to go out, which also keeps the division by focallen off zero.
    const double focallen = focallenItem->value();
    // Without a camera there is no field to tell the telescope application about.
    if (camera && qhClient && focallen != 0 && apertureItem->value() != 0) {
        // Width and height use the same expression: the pixel count times the pixel size, divided
        // by focal length, then scaled by two fixed constants. The result goes only to the
        // telescope client, not to any INDI item.
        const double width = ((34380 * ccdWidthItem->value()) * pixelWidthItem->value() / focallen) / 600000;
        const double height =
            ((34380 * ccdHeightItem->value()) * pixelHeightItem->value() / focallen) / 600000;
        qhClient->setFOVHeight(width, height);
    }
    send(ccdInfoProperty);
}

void QBServer::setCaptureInfo() {
    if (!cameraController)
        return;
    // The frame index comes from the session, while the remaining time is the progress bar's
    // current value, in whatever unit the panel shows there.
    currentImageItem->setValue(cameraController->session().imageIndex());
    remainingTimeItem->setValue(cameraController->ui->progressIndicator->value());
    send(captureInfoProperty);
}

// ---------------------------------------------------------------------------------------------------
// Filter wheel and focuser panels

void QBServer::defFilterWheel() {
    if (!filterWheelController)
        return;
    // As with defCamera, the wheel list is rebuilt from the popup's entries at this call.
    filterWheelProperty->setItems(popupItems(filterWheelProperty, filterWheelController->filterWheelPopup()));
    define(filterWheelProperty);
}

void QBServer::setFilterWheel() {
    if (!filterWheelController)
        return;
    const int selected = filterWheelController->filterWheelPopup()->currentIndex();
    // The filter list is published only while the wheel is Ok, with all switches off and the
    // property Busy; setFilter then marks the slot and sets Ok. Otherwise FILTER is defined empty
    // and Idle.
    filterWheelProperty->setState(deviceState(selected, filterWheelController->filterWheelConnected));
    selectItem(filterWheelProperty, selected);
    send(filterWheelProperty);
    const bool ok = filterWheelProperty->state() == INDIState::OK;
    filterProperty->setItems(ok ? popupItems(filterProperty, filterWheelController->filterPopup(), false)
                                : Items{});
    filterProperty->setState(ok ? INDIState::BUSY : INDIState::IDLE);
    define(filterProperty);
}

void QBServer::setFilter() {
    if (!filterWheelController)
        return;
    const QKFilterWheelController &wheel = *filterWheelController;
    // The switch on is the filter the panel names, none when it names none (a move given up leaves
    // the wheel's position unknown); while the wheel turns, the one it is leaving stays on.
    if (!wheel.isMoving || wheel.filterTitle.isEmpty()) {
        // Switches match by name, which popupItems took from the popup text, against the wheel's
        // filterTitle. An empty title turns every switch off.
        for (const auto &item : filterProperty->items()) {
            if (const auto s = std::dynamic_pointer_cast<INDISwitchItem>(item))
                s->setValue(s->name() == wheel.filterTitle);
        }
    }
    // Ok only with the slot the wheel has reached; while it turns (or the panel is locked) Busy.
    filterProperty->setState(wheel.filterPopup()->isEnabled() && !wheel.isMoving ? INDIState::OK
                                                                                 : INDIState::BUSY);
    send(filterProperty);
}

void QBServer::defFocuser() {
    if (!focuserController)
        return;
    focuserProperty->setItems(popupItems(focuserProperty, focuserController->focuserPopup()));
    define(focuserProperty);
}

void QBServer::setFocuser() {
    if (!focuserController)
        return;
    const int selected = focuserController->focuserPopup()->currentIndex();
    focuserProperty->setState(deviceState(selected, focuserController->focuserConnected));
    selectItem(focuserProperty, selected);
    // With Ok, the step comes from the step field and both move switches are off, while
    // focuserInfoProperty keeps its state until setPosition sets it. Otherwise step and position
    // become zero and every focuser property except FOCUSER itself goes Idle.
    if (focuserProperty->state() == INDIState::OK) {
        stepItem->setValue(doubleValue(focuserController->stepField()->text()));
        stepProperty->setState(INDIState::OK);
        inwardItem->setValue(false);
        outwardItem->setValue(false);
        moveProperty->setState(INDIState::OK);
    } else {
        stepItem->setValue(0);
        stepProperty->setState(INDIState::IDLE);
        moveProperty->setState(INDIState::IDLE);
        positionItem->setValue(0);
        focuserInfoProperty->setState(INDIState::IDLE);
    }
    for (const auto &p : {stepProperty, moveProperty, focuserProperty, focuserInfoProperty})
        send(p);
}

void QBServer::setStep() {
    if (!focuserController)
        return;
    stepItem->setValue(doubleValue(focuserController->stepField()->text()));
    sendField(stepProperty, focuserProperty);
}

void QBServer::sendField(const std::shared_ptr<INDIProperty> &property,
                         const std::shared_ptr<INDIProperty> &device) {
    // Only the device's Ok passes through; Busy, Idle or Alert on the device all give Idle here.
    property->setState(device->state() == INDIState::OK ? INDIState::OK : INDIState::IDLE);
    send(property);
}

void QBServer::setMoveInwardOutward(bool inward, bool outward) {
    // This does not check focuserController, so it works without a focuser panel.
    inwardItem->setValue(inward);
    outwardItem->setValue(outward);
    moveProperty->setState(inward || outward ? INDIState::BUSY : INDIState::OK);
    send(moveProperty);
}

void QBServer::setPosition(int64_t position) {
    // The position travels as a double, so magnitudes beyond 2^53 lose precision.
    positionItem->setValue(double(position));
    focuserInfoProperty->setState(INDIState::OK);
    send(focuserInfoProperty);
}

// ---------------------------------------------------------------------------------------------------
// Remote requests (main thread): the panels' side

bool QBServer::hasPanel(Panel panel) const {
    // A panel exists exactly when its controller outlet is set. The final false covers enum values
    // outside the three cases.
    switch (panel) {
    case Panel::Camera:
        return cameraController;
    case Panel::FilterWheel:
        return filterWheelController;
    case Panel::Focuser:
        return focuserController;
    }
    return false;
}

bool QBServer::controlLocked(const QString &property) const {
    // During a batch the camera panel locks binning, cooler, duration, time lapse, count, name and
    // camera; the filter wheel panel locks its wheel and filter while the wheel turns.
    const QWidget *control = nullptr;
    // A property name maps to a widget, and it counts as locked when the panel has disabled that
    // widget. An unknown name, or a null controller, gives false.
    if (cameraController) {
        const auto &ui = *cameraController->ui;
        const std::pair<const char *, const QWidget *> controls[] = {
            {"CAMERA", ui.cameraPopup},     {"BINNING", ui.binningPopup},     {"COOLER", ui.coolerCombo},
            {"DURATION", ui.durationCombo}, {"TIMELAPSE", ui.timeLapseCombo}, {"COUNT", ui.countCombo},
            {"NAME", ui.nameText}};
        // Names are compared exactly, case included.
        for (const auto &[name, widget] : controls) {
            if (property == QLatin1String(name))
                control = widget;
        }
    }
    if (filterWheelController) {
        if (property == QLatin1String("FILTER_WHEEL"))
            control = filterWheelController->filterWheelPopup();
        else if (property == QLatin1String("FILTER"))
            control = filterWheelController->filterPopup();
    }
    return control && !control->isEnabled();
}

bool QBServer::chooseEntry(const QString &property, const QString &entry) {
    QComboBox *popup = nullptr;
    // The popup and its action are picked together, so the action runs only after the popup shows
    // the client's entry.
    std::function<void()> action;
    if (property == QLatin1String("CAMERA") && cameraController) {
        popup = cameraController->ui->cameraPopup;
        action = [this] { cameraController->cameraSelected(this); };
    } else if (property == QLatin1String("BINNING") && cameraController) {
        popup = cameraController->ui->binningPopup;
        action = [this] { cameraController->binningSelected(this); };
    } else if (property == QLatin1String("FILTER_WHEEL") && filterWheelController) {
        popup = filterWheelController->filterWheelPopup();
        action = [this] { filterWheelController->filterWheelSelected(this); };
    } else if (property == QLatin1String("FILTER") && filterWheelController) {
        popup = filterWheelController->filterPopup();
        action = [this] { filterWheelController->filterSelected(this); };
    } else if (property == QLatin1String("FOCUSER") && focuserController) {
        popup = focuserController->focuserPopup();
        action = [this] { focuserController->focuserSelected(this); };
    }
    // This is an exact, case-sensitive match against the popup's texts. An unknown property, a
    // missing controller or an unlisted entry all give -1 and false, leaving the panel untouched.
    // For example, entry 2x2 in a popup holding 1x1, 2x2 gives index 1.
    const int index = popup ? popup->findText(entry, Qt::MatchExactly) : -1;
    if (index < 0)
        return false;
    popup->setCurrentIndex(index);
    // The panel's action receives this server as sender, and publishing the outcome is left to it.
    action();
    return true;
}

void QBServer::setField(const QString &property, const QString &text) {
    // STEP belongs to the focuser and is handled before the camera check, so it works with no
    // camera panel.
    if (property == QLatin1String("STEP")) {
        if (focuserController) {
            focuserController->stepField()->setText(text);
            focuserController->stepChanged(this);
        }
        return;
    }
    if (!cameraController)
        return;
    auto &ui = *cameraController->ui;
    // The text goes into the widget as given; the matching Changed action then acts on the
    // widget's new content. Unknown property names do nothing.
    if (property == QLatin1String("NAME")) {
        ui.nameText->setText(text);
        cameraController->nameChanged(this);
    } else if (property == QLatin1String("COOLER")) {
        // On an editable combo, setCurrentText sets the edit text even for a value not in its
        // list. On one that is not editable, only a listed value changes the selection.
        ui.coolerCombo->setCurrentText(text);
        cameraController->coolerChanged(this);
    } else if (property == QLatin1String("DURATION")) {
        ui.durationCombo->setCurrentText(text);
        cameraController->durationChanged(this);
    } else if (property == QLatin1String("TIMELAPSE")) {
        ui.timeLapseCombo->setCurrentText(text);
        cameraController->timeLapseChanged(this);
    } else if (property == QLatin1String("COUNT")) {
        ui.countCombo->setCurrentText(text);
        cameraController->countChanged(this);
    }
}

double QBServer::fromCelsius(double celsius) const {
    // Without a camera panel the value passes through unchanged.
    return cameraController ? cameraController->fromCelsius(celsius) : celsius;
}

QBServer::Start QBServer::startCapture() {
    if (!cameraController)
        return {};
    // A batch or loop under way, a run waiting for its folder, or a sequence between its batches,
    // goes on (the session refuses the new one on the status line), and the client is told why its
    // capture did not start: the run under way is not the one it asked for.
    const bool running = cameraController->session().isBusy();
    cameraController->captureBatch(this);
    if (running)
        return {false, QStringLiteral("Capture already running")};
    // A run is known to have started by frames remaining after captureBatch. Zero remaining means
    // it did not start, and the session's failure text is the reason.
    const bool started = cameraController->session().remainingCount() > 0;
    return {started, started ? QString() : cameraController->session().failure()};
}

void QBServer::abortCapture() {
    if (cameraController)
        cameraController->abortAction(this);
}

void QBServer::move(bool inward) {
    if (!focuserController)
        return;
    if (inward)
        focuserController->moveIn();
    else
        focuserController->moveOut();
}

void QBServer::showStatus(const QString &text) const {
    if (statusController)
        statusController->messageText(text);
}

void QBServer::fitsHeaderChanged() {
    // Republishes the sensor info, which also resends the field of view when its inputs allow.
    setCCDInfo();
}
