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

const char *const QBServer::NAME = "Quillbarrow";

namespace {
const QString OFF = QStringLiteral("Off");
constexpr double COOLER_OFF = 100; // COOLER's maximum stands for the cooler off

using Items = std::vector<std::shared_ptr<INDIItem>>;

// Switch items named after a pop-up's entries, the entry `selected` on.
Items popupItems(const std::shared_ptr<INDIProperty> &property, const QComboBox *popup, bool on = true) {
    Items items;
    for (int i = 0; i < popup->count(); ++i) {
        auto item = std::make_shared<INDISwitchItem>(property, popup->itemText(i), std::nullopt);
        item->setValue(on && i == popup->currentIndex());
        items.push_back(item);
    }
    return items;
}

// Turns on the item at `selected` and every other off.
void selectItem(const std::shared_ptr<INDIProperty> &property, int selected) {
    const Items items = property->items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (const auto s = std::dynamic_pointer_cast<INDISwitchItem>(items[i]))
            s->setValue(int(i) == selected);
    }
}

// Idle for entry 0 (no device), Ok when the selected device is connected, else Busy.
INDIState deviceState(int selected, bool connected) {
    if (selected <= 0)
        return INDIState::IDLE;
    return connected ? INDIState::OK : INDIState::BUSY;
}

double comboNumber(const QComboBox *combo) {
    return doubleValue(combo->currentText());
}

// The first entry switched on, if any.
std::optional<QString> firstOn(const QMap<QString, bool> &values) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it.value())
            return it.key();
    }
    return std::nullopt;
}
} // namespace

QBServer::QBServer(QObject *parent) : QObject(parent) {
    // The device exists before the first client can connect, so even an early request sees it whole.
    build();
}

QBServer::~QBServer() {
    shutdown(); // the accept thread ends before this object does
}

void QBServer::build() {
    application_ = std::make_shared<INDIDevice>(writer(), QString::fromLatin1(NAME), true);
    std::vector<std::shared_ptr<INDIGroup>> groups;
    auto group = [&](const char *name) {
        groups.push_back(std::make_shared<INDIGroup>(application_, QString::fromLatin1(name)));
        return groups.back();
    };
    auto property = [](const std::shared_ptr<INDIGroup> &g, const char *kind, const char *name,
                       const char *label,
                       INDIPermission permission = INDIPermission::RW) -> std::shared_ptr<INDIProperty> {
        const QString n = QString::fromLatin1(name), l = QString::fromLatin1(label);
        std::shared_ptr<INDIProperty> p;
        if (kind[0] == 's')
            p = std::make_shared<INDISwitchProperty>(g, n, INDIState::IDLE, permission,
                                                     INDIRule::ONE_OF_MANY_RULE, l);
        else if (kind[0] == 'n')
            p = std::make_shared<INDINumberProperty>(g, n, INDIState::IDLE, permission, l);
        else
            p = std::make_shared<INDITextProperty>(g, n, INDIState::IDLE, permission, l);
        g->appendProperty(p);
        return p;
    };
    auto number = [](const std::shared_ptr<INDIProperty> &p, const char *name, const char *label, double min,
                     double max) {
        auto item = std::make_shared<INDINumberItem>(p, QString::fromLatin1(name), QStringLiteral("%g"), min,
                                                     max, 0, QString::fromLatin1(label));
        p->appendItem(item);
        return item;
    };
    auto toggle = [](const std::shared_ptr<INDIProperty> &p, const char *name, const char *label) {
        auto item =
            std::make_shared<INDISwitchItem>(p, QString::fromLatin1(name), QString::fromLatin1(label));
        p->appendItem(item);
        return item;
    };

    const auto camera = group("Camera Controller");
    cameraProperty = property(camera, "switch", "CAMERA", "Camera");
    binningProperty = property(camera, "switch", "BINNING", "Binning");
    coolerProperty = property(camera, "number", "COOLER", "Cooler");
    coolerItem = number(coolerProperty, "COOLER", "Cooler [C]", -50, 100);
    durationProperty = property(camera, "number", "DURATION", "Duration");
    durationItem = number(durationProperty, "DURATION", "Duration [s]", 0, 10000);
    timelapseProperty = property(camera, "number", "TIMELAPSE", "Time lapse");
    timelapseItem = number(timelapseProperty, "TIMELAPSE", "Time lapse [s]", 0, 10000);
    countProperty = property(camera, "number", "COUNT", "Count");
    countItem = number(countProperty, "COUNT", "Count", 0, 10000);
    nameProperty = property(camera, "text", "NAME", "Name");
    nameItem = std::make_shared<INDITextItem>(nameProperty, QStringLiteral("NAME"), QStringLiteral("Name"));
    nameProperty->appendItem(nameItem);
    captureProperty = property(camera, "switch", "CAPTURE", "Capture");
    captureItem = toggle(captureProperty, "CAPTURE", "Capture");
    abortItem = toggle(captureProperty, "ABORT", "Abort");

    const auto wheel = group("Filter Wheel Controller");
    filterWheelProperty = property(wheel, "switch", "FILTER_WHEEL", "Filter wheel");
    filterProperty = property(wheel, "switch", "FILTER", "Filter");

    const auto focuser = group("Focuser Controller");
    focuserProperty = property(focuser, "switch", "FOCUSER", "Focuser");
    stepProperty = property(focuser, "number", "STEP", "Step");
    stepItem = number(stepProperty, "STEP", "Step", 0, 10000);
    moveProperty = property(focuser, "switch", "MOVE", "Move");
    inwardItem = toggle(moveProperty, "INWARD", "Inward");
    outwardItem = toggle(moveProperty, "OUTWARD", "Outward");

    const auto info = group("Info");
    ccdInfoProperty = property(info, "number", "CCD_INFO", "CCD info", INDIPermission::RO);
    ccdWidthItem = number(ccdInfoProperty, "CCD_MAX_X", "Resolution x [pixels]", 0, 10000);
    ccdHeightItem = number(ccdInfoProperty, "CCD_MAX_Y", "Resolution y [pixels]", 0, 10000);
    pixelWidthItem = number(ccdInfoProperty, "CCD_PIXEL_SIZE_X", "Pixel size x [microns]", 0, 10000);
    pixelHeightItem = number(ccdInfoProperty, "CCD_PIXEL_SIZE_Y", "Pixel size y [microns]", 0, 10000);
    focuserInfoProperty = property(info, "number", "FOCUSER_INFO", "Focuser info", INDIPermission::RO);
    positionItem = number(focuserInfoProperty, "FOCUSER_POSITION", "Position", -65535, 65535);
    captureInfoProperty = property(info, "number", "CAPTURE_INFO", "Capture info", INDIPermission::RO);
    currentImageItem = number(captureInfoProperty, "CURRENT_IMAGE", "Current image", 0, 1000);
    remainingTimeItem = number(captureInfoProperty, "REMAINING_TIME", "Remaining time [s]", 0, 10000);

    const auto fits = group("FITS");
    fitsHeaderProperty = property(fits, "number", "FITS_HEADER", "FITS Header");
    number(fitsHeaderProperty, "RA", "JNow RA [hours]", 0, 24);
    number(fitsHeaderProperty, "DEC", "JNow Dec [degrees]", -90, 90);
    apertureItem = number(fitsHeaderProperty, "APERTURE", "Telescope aperture [mm]", 0, 10000);
    focallenItem = number(fitsHeaderProperty, "FOCALLEN", "Telescope focal length [mm]", 0, 10000);
    number(fitsHeaderProperty, "SITELONG", "Site longitude [degrees +E]", 0, 360);
    number(fitsHeaderProperty, "SITELAT", "Site latitude [degrees +N]", -90, 90);

    application_->setGroups(groups);
}

std::vector<std::shared_ptr<INDIDevice>> QBServer::devices() const {
    return {application_};
}

void QBServer::send(const std::shared_ptr<INDIProperty> &property) const {
    application_->update(*property);
}

void QBServer::define(const std::shared_ptr<INDIProperty> &property) const {
    writer()->write(property->defXML());
}

// ---------------------------------------------------------------------------------------------------
// Camera panel

void QBServer::defCamera() {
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
    cameraProperty->setState(deviceState(selected, cameraController->cameraConnected));
    selectItem(cameraProperty, selected);
    send(cameraProperty);
    const bool ok = cameraProperty->state() == INDIState::OK;
    const INDIState state = ok ? INDIState::OK : INDIState::IDLE;
    binningProperty->setItems(ok ? popupItems(binningProperty, ui.binningPopup) : Items{});
    captureItem->setValue(false);
    abortItem->setValue(ok);
    for (const auto &p : {captureProperty, binningProperty, coolerProperty, durationProperty,
                          timelapseProperty, countProperty, nameProperty})
        p->setState(state);
    coolerItem->setValue(0);
    durationItem->setValue(ok ? comboNumber(ui.durationCombo) : 0);
    timelapseItem->setValue(ok ? comboNumber(ui.timeLapseCombo) : 0);
    countItem->setValue(ok ? comboNumber(ui.countCombo) : 0);
    nameItem->setValue(ok ? ui.nameText->text() : QString());
    if (ok)
        setCoolerValue();
    send(captureProperty);
    define(binningProperty);
    for (const auto &p : {coolerProperty, durationProperty, timelapseProperty, countProperty, nameProperty})
        send(p);
    captureInfoProperty->setState(captureProperty->state());
    send(captureInfoProperty);
    setCCDInfo();
}

void QBServer::setCapture() {
    if (!cameraController)
        return;
    const INDIState before = captureProperty->state();
    QString failure;
    if (cameraProperty->state() == INDIState::OK) {
        const bool running = cameraController->session().remainingCount() != 0;
        failure = running ? QString() : cameraController->session().failure();
        captureItem->setValue(running);
        abortItem->setValue(!running);
        captureProperty->setState(running             ? INDIState::BUSY
                                  : failure.isEmpty() ? INDIState::OK
                                                      : INDIState::ALERT);
    } else {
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
}

void QBServer::setBinning() {
    if (!cameraController)
        return;
    const QComboBox *popup = cameraController->ui->binningPopup;
    binningProperty->setState(popup->isEnabled() ? INDIState::OK : INDIState::IDLE);
    selectItem(binningProperty, popup->currentIndex());
    send(binningProperty);
}

void QBServer::setCoolerValue() {
    // "Off" (any case, as the panel takes it) is the item's maximum; a set point goes out in Celsius.
    const QString text = cameraController->ui->coolerCombo->currentText().trimmed();
    if (text.compare(OFF, Qt::CaseInsensitive) == 0)
        coolerItem->setValue(COOLER_OFF);
    else
        coolerItem->setValue(cameraController->toCelsius(doubleValue(text)));
}

void QBServer::setCooler() {
    if (!cameraController)
        return;
    setCoolerValue();
    send(coolerProperty);
}

void QBServer::setDuration() {
    if (!cameraController)
        return;
    durationItem->setValue(comboNumber(cameraController->ui->durationCombo));
    send(durationProperty);
}

void QBServer::setTimelapse() {
    if (!cameraController)
        return;
    timelapseItem->setValue(comboNumber(cameraController->ui->timeLapseCombo));
    send(timelapseProperty);
}

void QBServer::setCount() {
    if (!cameraController)
        return;
    countItem->setValue(comboNumber(cameraController->ui->countCombo));
    send(countProperty);
}

void QBServer::setName() {
    if (!cameraController)
        return;
    nameItem->setValue(cameraController->ui->nameText->text());
    send(nameProperty);
}

// ---------------------------------------------------------------------------------------------------
// Info

void QBServer::setCCDInfo() {
    const std::shared_ptr<QKCamera> camera = cameraController ? cameraController->device : nullptr;
    const QKResolution resolution = camera ? camera->resolution() : QKResolution{};
    const QKPizelSize pixel = camera ? camera->pixelSize() : QKPizelSize{};
    ccdWidthItem->setValue(double(resolution.width));
    ccdHeightItem->setValue(double(resolution.height));
    pixelWidthItem->setValue(pixel.width);
    pixelHeightItem->setValue(pixel.height);
    ccdInfoProperty->setState(camera ? INDIState::OK : INDIState::IDLE);
    const double focallen = focallenItem->value();
    // Without a camera there is no field to tell the telescope application about.
    if (camera && qhClient && focallen != 0 && apertureItem->value() != 0) {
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
    currentImageItem->setValue(cameraController->session().imageIndex());
    remainingTimeItem->setValue(cameraController->ui->progressIndicator->value());
    send(captureInfoProperty);
}

QStringList QBServer::fitsHeader() const {
    QStringList cards;
    for (const auto &item : fitsHeaderProperty->items()) {
        const auto number = std::dynamic_pointer_cast<INDINumberItem>(item);
        if (!number || !fitsSet_.count(number->name()) || !std::isfinite(number->value()))
            continue;
        cards.append(QString::asprintf("%-8s= %20G / %s", number->name().toLatin1().constData(),
                                       number->value(),
                                       number->label().value_or(QString()).toLatin1().constData()));
    }
    return cards;
}

// ---------------------------------------------------------------------------------------------------
// Filter wheel and focuser panels

void QBServer::defFilterWheel() {
    if (!filterWheelController)
        return;
    filterWheelProperty->setItems(popupItems(filterWheelProperty, filterWheelController->filterWheelPopup()));
    define(filterWheelProperty);
}

void QBServer::setFilterWheel() {
    if (!filterWheelController)
        return;
    const int selected = filterWheelController->filterWheelPopup()->currentIndex();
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
    if (filterWheelController->filterPopup()->isEnabled()) {
        for (const auto &item : filterProperty->items()) {
            if (const auto s = std::dynamic_pointer_cast<INDISwitchItem>(item))
                s->setValue(s->name() == filterWheelController->filterTitle);
        }
        filterProperty->setState(INDIState::OK);
    } else {
        filterProperty->setState(INDIState::BUSY);
    }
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
    send(stepProperty);
}

void QBServer::setMoveInwardOutward(bool inward, bool outward) {
    inwardItem->setValue(inward);
    outwardItem->setValue(outward);
    moveProperty->setState(inward || outward ? INDIState::BUSY : INDIState::OK);
    send(moveProperty);
}

void QBServer::setPosition(int64_t position) {
    positionItem->setValue(double(position));
    focuserInfoProperty->setState(INDIState::OK);
    send(focuserInfoProperty);
}

// ---------------------------------------------------------------------------------------------------
// Remote requests (main thread)

void QBServer::showMessage(const std::optional<QString> &message) const {
    // A client's text is shown as it stands, never used as a format.
    if (message && statusController)
        statusController->messageText(*message);
}

void QBServer::refused(const QString &reason) const {
    if (!reason.isEmpty() && statusController)
        statusController->messageText(reason);
}

bool QBServer::locked(const QString &property) {
    const QWidget *control = nullptr;
    if (cameraController) {
        const auto &ui = *cameraController->ui;
        const std::pair<const char *, const QWidget *> controls[] = {
            {"CAMERA", ui.cameraPopup},     {"BINNING", ui.binningPopup},     {"COOLER", ui.coolerCombo},
            {"DURATION", ui.durationCombo}, {"TIMELAPSE", ui.timeLapseCombo}, {"COUNT", ui.countCombo},
            {"NAME", ui.nameText}};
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
    // A remote request works the panel as the observer would, and the observer cannot change a
    // control the panel has locked (a batch under way, a wheel turning, no camera connected).
    if (!control || control->isEnabled())
        return false;
    const std::shared_ptr<INDIProperty> target = application_->property(property);
    const QString reason = QStringLiteral("%1 cannot change now: the panel has it locked").arg(property);
    refuse(target, reason);
    refused(reason);
    return true;
}

void QBServer::newTextVector(const QString &device, const QString &property,
                             const QMap<QString, QString> &values, const std::optional<QString> &message) {
    if (device != QLatin1String(NAME))
        return;
    showMessage(message);
    if (locked(property))
        return;
    const Update update = updateText(device, property, values);
    refused(update.refusal);
    if (update.refusal.isEmpty() && property == QLatin1String("NAME") && cameraController) {
        cameraController->ui->nameText->setText(nameItem->value());
        cameraController->nameChanged(this);
    }
}

void QBServer::newNumberVector(const QString &device, const QString &property,
                               const QMap<QString, double> &values, const std::optional<QString> &message) {
    if (device != QLatin1String(NAME))
        return;
    showMessage(message);
    if (locked(property))
        return;
    const Update update = updateNumber(device, property, values);
    refused(update.refusal);
    if (!update.property || !update.refusal.isEmpty())
        return;
    auto setCombo = [](QComboBox *combo, double value) { combo->setCurrentText(shortestText(value)); };
    if (property == QLatin1String("FITS_HEADER")) {
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (fitsHeaderProperty->item(it.key()))
                fitsSet_.insert(it.key());
        }
        setCCDInfo();
    } else if (property == QLatin1String("STEP")) {
        if (focuserController) {
            focuserController->stepField()->setText(shortestText(stepItem->value()));
            focuserController->stepChanged(this);
        }
    } else if (cameraController) {
        auto &ui = *cameraController->ui;
        if (property == QLatin1String("COOLER")) {
            const double celsius = coolerItem->value();
            if (celsius == COOLER_OFF)
                ui.coolerCombo->setCurrentText(OFF);
            else
                setCombo(ui.coolerCombo, std::round(cameraController->fromCelsius(celsius) * 1e6) / 1e6);
            cameraController->coolerChanged(this);
        } else if (property == QLatin1String("DURATION")) {
            setCombo(ui.durationCombo, durationItem->value());
            cameraController->durationChanged(this);
        } else if (property == QLatin1String("TIMELAPSE")) {
            setCombo(ui.timeLapseCombo, timelapseItem->value());
            cameraController->timeLapseChanged(this);
        } else if (property == QLatin1String("COUNT")) {
            setCombo(ui.countCombo, countItem->value());
            cameraController->countChanged(this);
        }
    }
}

void QBServer::newSwitchVector(const QString &device, const QString &property,
                               const QMap<QString, bool> &values, const std::optional<QString> &message) {
    if (device != QLatin1String(NAME))
        return;
    showMessage(message);
    if (locked(property))
        return;
    const std::optional<QString> on = firstOn(values);
    auto choose = [&](QComboBox *popup, const std::function<void()> &action) {
        if (!on)
            return;
        const int index = popup->findText(*on, Qt::MatchExactly);
        if (index < 0) {
            const QString reason =
                QStringLiteral("%1 has no switch named %2").arg(property, indiXMLText(*on));
            refuse(application_->property(property), reason);
            refused(reason);
            return;
        }
        popup->setCurrentIndex(index);
        action();
    };
    if (property == QLatin1String("CAMERA") && cameraController) {
        choose(cameraController->ui->cameraPopup, [&] { cameraController->cameraSelected(this); });
    } else if (property == QLatin1String("BINNING") && cameraController) {
        choose(cameraController->ui->binningPopup, [&] { cameraController->binningSelected(this); });
    } else if (property == QLatin1String("FILTER_WHEEL") && filterWheelController) {
        choose(filterWheelController->filterWheelPopup(),
               [&] { filterWheelController->filterWheelSelected(this); });
    } else if (property == QLatin1String("FILTER") && filterWheelController) {
        choose(filterWheelController->filterPopup(), [&] { filterWheelController->filterSelected(this); });
    } else if (property == QLatin1String("FOCUSER") && focuserController) {
        choose(focuserController->focuserPopup(), [&] { focuserController->focuserSelected(this); });
    } else if (property == QLatin1String("CAPTURE") && cameraController) {
        if (on == QLatin1String("CAPTURE")) {
            const INDIState before = captureProperty->state();
            cameraController->captureBatch(this);
            // Busy only for a batch that really started; a refused start says why (the capture
            // session has shown its reason on the camera panel) and goes out as Alert.
            const bool started = cameraController->session().remainingCount() > 0;
            if (started) {
                captureProperty->setState(INDIState::BUSY);
                send(captureProperty);
            } else if (before == INDIState::ALERT || captureProperty->state() != INDIState::ALERT) {
                // The panel's update carries the reason only as CAPTURE turns to Alert; a start
                // refused while it already was Alert (or without an update) says why here.
                const QString failure = cameraController->session().failure();
                refuse(captureProperty,
                       failure.isEmpty() ? QStringLiteral("The capture could not start") : failure);
            }
        } else if (on == QLatin1String("ABORT")) {
            cameraController->abortAction(this);
            send(captureProperty);
        }
    } else if (property == QLatin1String("MOVE") && focuserController) {
        if (on == QLatin1String("INWARD"))
            focuserController->moveIn();
        else if (on == QLatin1String("OUTWARD"))
            focuserController->moveOut();
    } else {
        refused(updateSwitch(device, property, values).refusal);
    }
}
