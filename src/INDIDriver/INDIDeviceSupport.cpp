/*
 * Implements the shared INDI helpers: item readers reach the device through the item's property
 * and group and tell item kinds apart by dynamic_cast, the logging pair writes under its own
 * category and builds a line only when the setting is on, and the two senders pair each holder's
 * connect with its disconnect through the ConnectionEpoch's held flag.
 */
#include "INDIDriver/INDIDeviceSupport.h"

#include "Common/QKText.h"
#include "Common/QKUserDefaults.h"
#include "INDIDriver/INDIDevice.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"

#include <QLoggingCategory>

#include <limits>

namespace {
Q_LOGGING_CATEGORY(lcINDIDevices, "quillbarrow.indi.devices")
}

namespace INDIDeviceSupport {

bool debugging() {
    // Read on every call rather than cached, so switching the setting affects the next line
    // logged.
    return standardDefaults().boolForKeyDefaultValue(QStringLiteral("debugINDI"), false);
}

void logLine(const QString &line) {
    qCInfo(lcINDIDevices, "%s", qUtf8Printable(line));
}

void logItem(const char *prefix, const INDIItem &item) {
    // Checked before the line is built, so with debugging off no quoting or concatenation is done
    // for each item.
    if (!debugging())
        return;
    logLine(QLatin1String(prefix) + indiQuoted(deviceAlias(item)) + QLatin1Char('.') +
            indiQuoted(item.fullName()) + QStringLiteral(" = ") + indiQuoted(item.stringValue()) +
            QStringLiteral(" [") + rawValue(state(item)) + QLatin1Char(']'));
}

std::shared_ptr<INDIDevice> itemDevice(const INDIItem &item) {
    // Each link may be missing: a null property or group gives a null device rather than a
    // dereference.
    const auto property = item.property();
    const auto group = property ? property->group() : nullptr;
    return group ? group->device() : nullptr;
}

QString deviceAlias(const INDIItem &item) {
    const auto device = itemDevice(item);
    return device ? device->alias() : QString();
}

INDIState state(const INDIItem &item) {
    const auto property = item.property();
    return property ? property->state() : INDIState::IDLE;
}

const INDINumberItem *number(const INDIItem &item) {
    return dynamic_cast<const INDINumberItem *>(&item);
}

bool switchOn(const INDIItem &item) {
    const auto *on = dynamic_cast<const INDISwitchItem *>(&item);
    return on && on->value();
}

std::optional<QString> text(const INDIItem &item) {
    if (const auto *textItem = dynamic_cast<const INDITextItem *>(&item))
        return textItem->value();
    return std::nullopt;
}

int64_t integer(double value) {
    return truncatedInteger(value);
}

int smallInteger(double value) {
    // Clamping the 64-bit whole keeps the int cast in range: 3,000,000,000 becomes 2147483647.
    const int64_t whole = truncatedInteger(value);
    return int(std::clamp<int64_t>(whole, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

void sendConnect(INDIDevice &device, ConnectionEpoch &epoch) {
    epoch.advance();
    // setHeld returns the earlier flag, so only the holder's first connect counts it in; a second
    // connect without a disconnect in between resends the vectors but does not hold the device
    // twice.
    if (!epoch.setHeld(true))
        device.hold();
    const QMap<QString, bool> load{{QStringLiteral("CONFIG_LOAD"), true}};
    device.newSwitchVector(QStringLiteral("CONFIG_PROCESS"), load);
    device.newSwitchVector(QStringLiteral("CONNECTION"), {{QStringLiteral("CONNECT"), true}});
    device.newSwitchVector(QStringLiteral("CONFIG_PROCESS"), load);
}

void sendDisconnect(INDIDevice &device, ConnectionEpoch &epoch) {
    epoch.advance();
    // The short-circuit matters: letGo runs only when this holder was counted in, so a disconnect
    // without a connect neither drops another panel's hold nor sends anything.
    if (!epoch.setHeld(false) || device.letGo() > 0)
        return;
    device.newSwitchVector(QStringLiteral("CONNECTION"), {{QStringLiteral("DISCONNECT"), true}});
}

Confirmation confirmation(const INDIItem &item) {
    // A switch that is Off, or any item that is not a switch, confirms nothing, whatever its name.
    if (!switchOn(item))
        return Confirmation::None;
    const INDIState now = state(item);
    const QString name = item.fullName();
    if (name == QLatin1String("CONNECTION.CONNECT") && now == INDIState::OK)
        return Confirmation::Connected;
    if (name == QLatin1String("CONNECTION.DISCONNECT") && now != INDIState::BUSY)
        return Confirmation::Disconnected;
    return Confirmation::None;
}

} // namespace INDIDeviceSupport
