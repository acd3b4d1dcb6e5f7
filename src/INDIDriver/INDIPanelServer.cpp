/*
 * Builds the single published device, with its five groups of properties and items, at
 * construction. It then turns each client request for that device into what the observer would do
 * on a panel. Every request first passes the same gate: the device name, then the client's message
 * to the status line, then the lock check for camera and filter wheel controls. A text or number
 * request then goes through the base update and, when the panel is there, through `setField`; a
 * switch request goes to `chooseEntry`, `startCapture`, `abortCapture` or `move`. The hooks here
 * do nothing, so without a subclass every request falls to the base update; `fitsSet_` records
 * which FITS_HEADER items a client set, and `fitsHeader` reads it.
 */
#include "INDIDriver/INDIPanelServer.h"

#include "Common/QKText.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

// A request whose device differs from this name is dropped before anything else, the client's
// message included.
const char *const INDIPanelServer::NAME = "Quillbarrow";

namespace {
// Text set in the cooler field, in place of a number, when the set point equals COOLER_OFF.
const QString OFF = QStringLiteral("Off");

// The first entry switched on, if any.
std::optional<QString> firstOn(const QMap<QString, bool> &values) {
    // QMap iterates in key order, so when several switches are on, the alphabetically first key
    // wins: {ABORT: true, CAPTURE: true} yields ABORT.
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it.value())
            return it.key();
    }
    return std::nullopt;
}

// The panel whose control a lockable property works, if it is one.
std::optional<INDIPanelServer::Panel> lockablePanel(const QString &property) {
    // Only these seven names map to the camera panel, and only the two below map to the filter
    // wheel; FOCUSER, STEP, MOVE, CAPTURE and the rest map to none and are never checked for a
    // lock.
    for (const char *name : {"CAMERA", "BINNING", "COOLER", "DURATION", "TIMELAPSE", "COUNT", "NAME"}) {
        if (property == QLatin1String(name))
            return INDIPanelServer::Panel::Camera;
    }
    if (property == QLatin1String("FILTER_WHEEL") || property == QLatin1String("FILTER"))
        return INDIPanelServer::Panel::FilterWheel;
    return std::nullopt;
}
} // namespace

INDIPanelServer::INDIPanelServer() {
    // The device exists before the first client can connect, so even an early request sees it whole.
    build();
}

INDIPanelServer::~INDIPanelServer() = default;

// Runs once, from the constructor; the request handlers read the members it fills, so none of them
// may run before it.
void INDIPanelServer::build() {
    application_ = std::make_shared<INDIDevice>(writer(), QString::fromLatin1(NAME), true);
    std::vector<std::shared_ptr<INDIGroup>> groups;
    // Groups are collected in creation order and handed to the device together at the end, so the
    // published order is camera, filter wheel, focuser, info, FITS.
    auto group = [&](const char *name) {
        groups.push_back(std::make_shared<INDIGroup>(application_, QString::fromLatin1(name)));
        return groups.back();
    };
    auto property = [](const std::shared_ptr<INDIGroup> &g, const char *kind, const char *name,
                       const char *label,
                       INDIPermission permission = INDIPermission::RW) -> std::shared_ptr<INDIProperty> {
        const QString n = QString::fromLatin1(name), l = QString::fromLatin1(label);
        std::shared_ptr<INDIProperty> p;
        // Only the first character of `kind` picks the type: 's' makes a one-of-many switch
        // property, 'n' a number property, and anything else a text property.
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
        // Every number item shows its value with %g; `min` and `max` are the range a client may
        // set, and `nameRefusal` reads `max` back.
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
    // CAMERA and BINNING, like FILTER_WHEEL, FILTER and FOCUSER below, get no items here.
    cameraProperty = property(camera, "switch", "CAMERA", "Camera");
    binningProperty = property(camera, "switch", "BINNING", "Binning");
    coolerProperty = property(camera, "number", "COOLER", "Cooler");
    // The range ends at 100, which is COOLER_OFF, so the cooler's top value means off rather than
    // a temperature.
    coolerItem = number(coolerProperty, "COOLER", "Cooler [C]", -50, 100);
    durationProperty = property(camera, "number", "DURATION", "Duration");
    durationItem = number(durationProperty, "DURATION", "Duration [s]", 0, 10000);
    timelapseProperty = property(camera, "number", "TIMELAPSE", "Time lapse");
    timelapseItem = number(timelapseProperty, "TIMELAPSE", "Time lapse [s]", 0, 10000);
    countProperty = property(camera, "number", "COUNT", "Count");
    // The maxima of COUNT and DURATION feed the worst-case suffix length in `nameRefusal`: 10000
    // has five digits.
    countItem = number(countProperty, "COUNT", "Count", 0, 10000);
    nameProperty = property(camera, "text", "NAME", "Name");
    nameItem = std::make_shared<INDITextItem>(nameProperty, QStringLiteral("NAME"), QStringLiteral("Name"));
    nameProperty->appendItem(nameItem);
    // CAPTURE and ABORT share one one-of-many property, and `newSwitchVector` acts on the first of
    // them switched on.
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
    // Read-only: a client's change to an Info property reaches only the base update, never a panel
    // hook.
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
    // RA, DEC, SITELONG and SITELAT keep no member; they are reached only through the property's
    // items, as `fitsHeader` does.
    number(fitsHeaderProperty, "RA", "JNow RA [hours]", 0, 24);
    number(fitsHeaderProperty, "DEC", "JNow Dec [degrees]", -90, 90);
    apertureItem = number(fitsHeaderProperty, "APERTURE", "Telescope aperture [mm]", 0, 10000);
    focallenItem = number(fitsHeaderProperty, "FOCALLEN", "Telescope focal length [mm]", 0, 10000);
    number(fitsHeaderProperty, "SITELONG", "Site longitude [degrees +E]", 0, 360);
    number(fitsHeaderProperty, "SITELAT", "Site latitude [degrees +N]", -90, 90);

    // Installs the groups only after every property and item has been appended.
    application_->setGroups(groups);
}

std::vector<std::shared_ptr<INDIDevice>> INDIPanelServer::devices() const {
    return {application_};
}

// `send` publishes a property's current values through the device; `define` writes the property's
// whole definition XML straight to the writer.
void INDIPanelServer::send(const std::shared_ptr<INDIProperty> &property) const {
    application_->update(*property);
}

void INDIPanelServer::define(const std::shared_ptr<INDIProperty> &property) const {
    writer()->write(property->defXML());
}

// Makes cards only from numeric items a client has set whose value is finite. For example,
// APERTURE set to 200 gives the name padded to eight columns, "= ", then 200 right-aligned in
// twenty columns, then " / " and the label; the two letters of RA are padded with six spaces.
QStringList INDIPanelServer::fitsHeader() const {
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
// The panels' hooks: without panels, nothing to work.

bool INDIPanelServer::hasPanel(Panel) const {
    // With no panel, `locked` never refuses, and every field or switch path is skipped in favour
    // of the base update.
    return false;
}

bool INDIPanelServer::controlLocked(const QString &) const {
    return false;
}

bool INDIPanelServer::chooseEntry(const QString &, const QString &) {
    return false;
}

void INDIPanelServer::setField(const QString &, const QString &) {}

// Identity here: 20 degrees Celsius shows as 20.
double INDIPanelServer::fromCelsius(double celsius) const {
    return celsius;
}

// A default Start: not started, with an empty failure.
INDIPanelServer::Start INDIPanelServer::startCapture() {
    return {};
}

void INDIPanelServer::abortCapture() {}

void INDIPanelServer::move(bool) {}

void INDIPanelServer::showStatus(const QString &) const {}

void INDIPanelServer::fitsHeaderChanged() {}

// ---------------------------------------------------------------------------------------------------
// Remote requests (main thread)

void INDIPanelServer::showMessage(const std::optional<QString> &message) const {
    // A client's text is shown as it stands, never used as a format.
    if (message)
        showStatus(*message);
}

// An empty reason means the update was accepted, so callers pass an update's refusal here
// unconditionally and only real refusals reach the status line.
void INDIPanelServer::refused(const QString &reason) const {
    if (!reason.isEmpty())
        showStatus(reason);
}

bool INDIPanelServer::locked(const QString &property) {
    // A remote request works the panel as the observer would, and the observer cannot change a
    // control the panel has locked (a batch under way, a wheel turning, no camera connected).
    const std::optional<Panel> panel = lockablePanel(property);
    // The checks run in this order so that `controlLocked` is only asked about a property whose
    // panel is present.
    if (!panel || !hasPanel(*panel) || !controlLocked(property))
        return false;
    // `refuse` answers for the device's property of that name, while `refused` shows the same
    // reason on the status line.
    const std::shared_ptr<INDIProperty> target = application_->property(property);
    const QString reason = QStringLiteral("%1 cannot change now: the panel has it locked").arg(property);
    refuse(target, reason);
    refused(reason);
    return true;
}

void INDIPanelServer::newTextVector(const QString &device, const QString &property,
                                    const QMap<QString, QString> &values,
                                    const std::optional<QString> &message) {
    if (device != QLatin1String(NAME))
        return;
    // Shown before the lock check, so a client's message appears even when its request is then
    // refused.
    showMessage(message);
    if (locked(property))
        return;
    // Checked before the base update, so a refused name never reaches `nameItem` and the name in
    // force stays.
    if (property == QLatin1String("NAME") && values.contains(QStringLiteral("NAME"))) {
        if (const std::optional<QString> reason = nameRefusal(values.value(QStringLiteral("NAME")))) {
            refuse(nameProperty, *reason);
            refused(*reason);
            return;
        }
    }
    // The name field's action publishes NAME as the panel holds it: the base update's own would be a
    // second answer to the same request.
    const bool panel = property == QLatin1String("NAME") && hasPanel(Panel::Camera);
    // With the camera panel present, the base update checks and stores the values without
    // publishing; `setField` then passes the value just stored to the panel, whose action
    // publishes it. On a refusal, nothing reaches the panel.
    const Update update = updateText(device, property, values, panel ? Publish::Later : Publish::Now);
    refused(update.refusal);
    if (update.refusal.isEmpty() && panel)
        setField(property, nameItem->value());
}

std::optional<QString> INDIPanelServer::nameRefusal(const QString &name) const {
    for (const QChar c : name) {
        if (c == u'/')
            return QStringLiteral("NAME cannot hold \"/\": it begins the frames' file names");
        // Line and paragraph separators and bidirectional controls too: in a file name they would
        // break a listing's lines or show the name other than it is.
        if (isNameControl(c))
            return QStringLiteral("NAME cannot hold control characters");
    }
    // What a frame's file name adds to the name: "_<filter>", "_<h>x<v>" binning, "_<n>s" duration,
    // "_<t>C" or "_<t>F" temperature, "_<nnn>" number, "-<nnn>" when that name is taken, ".fits".
    // Each part at its longest: the filter in use (a long name on another slot is no frame's), the
    // longest binning on offer now, the largest duration and count a client may set, and a
    // temperature of four characters ("-459"). Each frame's whole name is checked again before its
    // exposure, for a filter changed or renamed since.
    auto longest = [](const std::shared_ptr<INDIProperty> &property) {
        // The largest UTF-8 byte length among the property's item names, or 0 for a property
        // without items.
        qsizetype bytes = 0;
        for (const auto &item : property->items())
            bytes = std::max(bytes, item->name().toUtf8().size());
        return bytes;
    };
    // The byte length of the first switch that is on, or 0 when none is, which leaves only the
    // separator.
    auto inUse = [](const std::shared_ptr<INDIProperty> &property) {
        for (const auto &item : property->items()) {
            const auto on = std::dynamic_pointer_cast<INDISwitchItem>(item);
            if (on && on->value())
                return item->name().toUtf8().size();
        }
        return qsizetype(0);
    };
    // The number of characters in the value's integer part: 10000 gives 5.
    auto digits = [](double value) { return qsizetype(QString::number(qint64(value)).size()); };
    // A worked case with no filter on and binning names of at most five bytes: filter 1, binning
    // 6, duration 1+5+1 = 7, temperature 6, number 1+max(3,5) = 6, taken 4, extension 5. That is
    // 35 in all, leaving 220 bytes for the name; a filter named Red in use adds 3 more.
    const qsizetype filter = 1 + inUse(filterProperty),
                    binning = 1 + std::max<qsizetype>(5, longest(binningProperty)),
                    duration = 1 + digits(durationItem->max()) + 1, temperature = 1 + 4 + 1,
                    number = 1 + std::max<qsizetype>(3, digits(countItem->max())), taken = 4, extension = 5;
    const qsizetype suffixes = filter + binning + duration + temperature + number + taken + extension;
    const qsizetype bytes = name.toUtf8().size();
    // An exact fit passes: with 35 bytes of suffixes, a 220-byte name is taken and a 221-byte name
    // is refused.
    if (bytes + suffixes <= maxFileNameBytes)
        return std::nullopt;
    // The room reported is clamped at 0 for when the suffixes alone exceed the limit, as with a
    // very long filter name in use.
    return QStringLiteral("NAME of %1 bytes is too long: a frame's file name holds at most %2 bytes, and its "
                          "filter, binning, duration, temperature and number may take %3, which leaves %4 "
                          "for the name")
        .arg(bytes)
        .arg(maxFileNameBytes)
        .arg(suffixes)
        .arg(std::max<qsizetype>(0, maxFileNameBytes - suffixes));
}

void INDIPanelServer::newNumberVector(const QString &device, const QString &property,
                                      const QMap<QString, double> &values,
                                      const std::optional<QString> &message) {
    if (device != QLatin1String(NAME))
        return;
    showMessage(message);
    if (locked(property))
        return;
    // A field's action publishes its property as the panel holds it: the base update's own would be
    // a second answer to the same request.
    const bool field = property == QLatin1String("STEP") ? hasPanel(Panel::Focuser)
                       : property == QLatin1String("COOLER") || property == QLatin1String("DURATION") ||
                               property == QLatin1String("TIMELAPSE") || property == QLatin1String("COUNT")
                           ? hasPanel(Panel::Camera)
                           : false;
    const Update update = updateNumber(device, property, values, field ? Publish::Later : Publish::Now);
    refused(update.refusal);
    // Nothing more happens for an unknown property or a refused request; the refusal has already
    // been shown.
    if (!update.property || !update.refusal.isEmpty())
        return;
    if (property == QLatin1String("FITS_HEADER")) {
        // Only keys naming an existing item are recorded. A key, once in `fitsSet_`, is never
        // removed here, so a value later set to 0 still makes a card. This runs with or without
        // panels.
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (fitsHeaderProperty->item(it.key()))
                fitsSet_.insert(it.key());
        }
        fitsHeaderChanged();
    } else if (property == QLatin1String("STEP")) {
        if (hasPanel(Panel::Focuser))
            setField(property, shortestText(stepItem->value()));
    } else if (hasPanel(Panel::Camera)) {
        if (property == QLatin1String("COOLER")) {
            const double celsius = coolerItem->value();
            // Exactly 100 shows as Off. Any other set point is converted to the panel's unit and
            // rounded to millionths, so -10.1234567 becomes -10.123457 before `shortestText`.
            setField(property, celsius == COOLER_OFF
                                   ? OFF
                                   : shortestText(std::round(fromCelsius(celsius) * 1e6) / 1e6));
        } else if (property == QLatin1String("DURATION")) {
            setField(property, shortestText(durationItem->value()));
        } else if (property == QLatin1String("TIMELAPSE")) {
            setField(property, shortestText(timelapseItem->value()));
        } else if (property == QLatin1String("COUNT")) {
            setField(property, shortestText(countItem->value()));
        }
    }
}

void INDIPanelServer::newSwitchVector(const QString &device, const QString &property,
                                      const QMap<QString, bool> &values,
                                      const std::optional<QString> &message) {
    if (device != QLatin1String(NAME))
        return;
    showMessage(message);
    if (locked(property))
        return;
    // The one action or entry the request names; `firstOn` decides when several switches are on.
    const std::optional<QString> on = firstOn(values);
    // With no switch on, `choose` does nothing: the request is neither applied nor refused.
    const auto choose = [&] {
        if (!on || chooseEntry(property, *on))
            return;
        const QString reason =
            QStringLiteral("%1 has no switch named %2").arg(property, indiQuoted(indiXMLText(*on)));
        refuse(application_->property(property), reason);
        refused(reason);
    };
    // Asked once; each branch below runs only when its panel is there, and otherwise the request
    // falls to the final base update.
    const bool camera = hasPanel(Panel::Camera), wheel = hasPanel(Panel::FilterWheel),
               focuser = hasPanel(Panel::Focuser);
    if ((property == QLatin1String("CAMERA") || property == QLatin1String("BINNING")) && camera) {
        choose();
    } else if ((property == QLatin1String("FILTER_WHEEL") || property == QLatin1String("FILTER")) && wheel) {
        choose();
    } else if (property == QLatin1String("FOCUSER") && focuser) {
        choose();
    } else if (property == QLatin1String("CAPTURE") && camera) {
        if (on == QLatin1String("CAPTURE")) {
            // Saved before `startCapture`, since the panel's own update may turn CAPTURE to Alert
            // during the call.
            const INDIState before = captureProperty->state();
            // Busy only for a batch that really started; a refused start says why (the capture
            // session has shown its reason on the camera panel) and goes out as Alert.
            const Start start = startCapture();
            // When started, CAPTURE goes Busy and is published. Otherwise, take Idle before and
            // Alert after: the panel's update has already carried the reason, so nothing is added.
            // If CAPTURE was Alert before, or is not Alert after, the refusal is made here.
            if (start.started) {
                captureProperty->setState(INDIState::BUSY);
                send(captureProperty);
            } else if (before == INDIState::ALERT || captureProperty->state() != INDIState::ALERT) {
                // The panel's update carries the reason only as CAPTURE turns to Alert; a start
                // refused while it already was Alert (or without an update) says why here.
                refuse(captureProperty, start.failure.isEmpty()
                                            ? QStringLiteral("The capture could not start")
                                            : start.failure);
            }
        } else if (on == QLatin1String("ABORT")) {
            // CAPTURE is published after the abort in whatever state the panel left it.
            abortCapture();
            send(captureProperty);
        }
    } else if (property == QLatin1String("MOVE") && focuser) {
        // A request with neither INWARD nor OUTWARD on does nothing.
        if (on == QLatin1String("INWARD"))
            move(true);
        else if (on == QLatin1String("OUTWARD"))
            move(false);
    } else {
        // Any property without a panel branch, or whose panel is absent, is checked and applied by
        // the base switch update, and its refusal, if any, reaches the status line.
        refused(updateSwitch(device, property, values).refusal);
    }
}
