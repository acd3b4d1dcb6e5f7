#pragma once
// INDIApplicationClient: a send-only INDI link to one sibling application of the family, which runs
// its own INDI server announced by Bonjour as "_indi._tcp" under the application's name. The link
// browses for that name, connects to the announced port and writes one-line "newNumberVector" and
// "newSwitchVector" requests to the device of the same name. What the peer sends is read and thrown
// away. The link goes down only when the announcement is withdrawn, and comes up again (calling
// `connected` again) when the application is announced anew.
//
// Texts: names, values and the message are XML-escaped (the family's own texts carry nothing to
// escape, so they go out as they are); numbers by "%.15g" with ".0" added to a whole number.
//
// Threads: everything runs on the main thread (Bonjour events arrive there; the connection is
// opened on the background queue and installed on the main thread), except a reader thread per
// connection that drains the peer's bytes. Writes are synchronous and short.

#include "Common/QKServiceBrowser.h"

#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

class QKStream;

class INDIApplicationClient {
public:
    using BrowserFactory = std::function<std::unique_ptr<QKServiceBrowser>(QKServiceBrowser::Events)>;

    // Starts browsing at once (with Avahi unless a factory is given).
    explicit INDIApplicationClient(const QString &application, BrowserFactory factory = {});
    virtual ~INDIApplicationClient();
    INDIApplicationClient(const INDIApplicationClient &) = delete;
    INDIApplicationClient &operator=(const INDIApplicationClient &) = delete;

    QString application() const { return application_; }
    // Whether a connection to the application is open.
    bool isOpened() const;

    // One request to the application's device; true when the whole text was written. Items go out
    // in the list's order.
    bool newNumberVector(const QString &property, const QList<QPair<QString, double>> &values,
                         const std::optional<QString> &message);
    bool newSwitchVector(const QString &property, const QList<QPair<QString, QString>> &values,
                         const std::optional<QString> &message);

    // "%.15g" in the C locale, with ".0" added when the text has no ".", "e" or "n" (60 -> "60.0").
    static QString numberText(double value);

protected:
    // Each link-up and link-down, on the main thread.
    virtual void connected() {}
    virtual void disconnected() {}

private:
    void found(const QKNetService &service);
    void resolved(const QKNetService &service);
    void removed(const QKNetService &service);
    void install(std::shared_ptr<QKStream> stream);
    void drop();
    bool send(const QString &text);

    QString application_;
    std::unique_ptr<QKServiceBrowser> browser_;
    std::optional<QKNetService> netService_;
    std::shared_ptr<QKStream> stream_;
    std::thread drain_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
