#pragma once
// The status line of a window.
//
// Panels and services never write to the status text field themselves: they hand a format and its
// arguments to their status controller, which localises the format, shows the result when it
// differs from the last message shown, and logs it (category "quillbarrow.status", qCInfo).
//
// Localisation: QCoreApplication::translate("Localizable", format); the format is the key and, when
// there is no translation, also the result. Mark formats for lupdate with
// QT_TRANSLATE_NOOP("Localizable", "...") where wanted. The log gets the unlocalised text.
//
// Formats follow QKFormat.h (printf-style with "%@"). A ready-made text from outside (a driver's or
// device's message, a remote client's text) must NEVER be passed as the format: use messageText()
// and logText(), which show it as it stands (they format "%@" with the text as the argument).
//
// Threads: message() and messageText() on the main thread only (callers elsewhere hop there with
// dispatchMain(0, ...)); log() and logText() from any thread.
//
// Where the text goes: the text target is held weakly (QPointer<QObject>) and its "text" property is
// set (QLabel and QLineEdit both have one), so Common needs no Qt Widgets; or a sink function. With
// neither, the message is still remembered and logged.

#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <functional>

Q_DECLARE_LOGGING_CATEGORY(lcStatus)

class QKStatusController : public QObject {
    Q_OBJECT
public:
    explicit QKStatusController(QObject *parent = nullptr);

    // The text field of the status line (any object with a writable "text" property), held weakly.
    QObject *statusText() const;
    void setStatusText(QObject *textField);
    // Alternative target: called with each shown text (after the text field, when both are set).
    void setStatusSink(std::function<void(const QString &)> sink);

    // The text last shown; "" at creation.
    QString lastMessage() const;
    void setLastMessage(const QString &message);

    // Localises `format`, fills in `arguments`; when the result differs from lastMessage(), shows it,
    // remembers it and logs the unlocalised text. Equal to the last message: nothing happens.
    void message(const QString &format, const QVariantList &arguments = {});
    // Logs the (unlocalised) formatted text only; the status line and lastMessage() are untouched.
    void log(const QString &format, const QVariantList &arguments = {}) const;

    // Outside text shown / logged as it stands (never used as a format, not localised).
    void messageText(const QString &text);
    void logText(const QString &text) const;

private:
    void show(const QString &shown, const QString &logged);

    QPointer<QObject> statusText_;
    std::function<void(const QString &)> sink_;
    QString lastMessage_;
};
