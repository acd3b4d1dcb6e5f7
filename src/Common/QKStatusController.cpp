/*
 * Implements the status controller. message() localises a format through the "Localizable" context
 * and fills in its arguments with stringWithFormat. It then passes both the shown text and the
 * unlocalised log text to show(), which updates the weakly held text field, the sink and the
 * remembered message, and logs.
 */
#include "Common/QKStatusController.h"

#include "Common/QKFormat.h"

#include <QCoreApplication>

Q_LOGGING_CATEGORY(lcStatus, "quillbarrow.status")

namespace {
// The context of the application's one table of localised formats ("Localizable.strings").
constexpr const char *localizationContext = "Localizable";
} // namespace

QKStatusController::QKStatusController(QObject *parent) : QObject(parent) {}

QObject *QKStatusController::statusText() const {
    return statusText_.data();
}

void QKStatusController::setStatusText(QObject *textField) {
    statusText_ = textField;
}

void QKStatusController::setStatusSink(std::function<void(const QString &)> sink) {
    sink_ = std::move(sink);
}

QString QKStatusController::lastMessage() const {
    return lastMessage_;
}

void QKStatusController::setLastMessage(const QString &message) {
    lastMessage_ = message;
}

void QKStatusController::message(const QString &format, const QVariantList &arguments) {
    const QByteArray key = format.toUtf8();
    // The format's UTF-8 bytes are the translation key. When no translation exists, translate()
    // returns the key itself, so localized compares equal to format and the shown text doubles as
    // the log text.
    const QString localized = QCoreApplication::translate(localizationContext, key.constData());
    const QString text = stringWithFormat(localized, arguments);
    if (text == lastMessage_)
        return;
    // Only format the log text when it differs from the shown one.
    show(text, localized == format ? text : stringWithFormat(format, arguments));
}

void QKStatusController::log(const QString &format, const QVariantList &arguments) const {
    logText(stringWithFormat(format, arguments));
}

void QKStatusController::messageText(const QString &text) {
    // The outside text is only the argument of "%@", so any % or %@ inside it is copied, not read
    // as a directive.
    message(QStringLiteral("%@"), {text});
}

void QKStatusController::logText(const QString &text) const {
    qCInfo(lcStatus).noquote() << text;
}

// lastMessage_ is updated even when neither a text field nor a sink is set, so a repeated message
// is still suppressed.
void QKStatusController::show(const QString &shown, const QString &logged) {
    if (statusText_)
        statusText_->setProperty("text", shown);
    if (sink_)
        sink_(shown);
    lastMessage_ = shown;
    logText(logged);
}
