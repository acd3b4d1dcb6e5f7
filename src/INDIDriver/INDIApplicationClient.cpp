/*
 * Follows the one INDI service announced under _indi._tcp whose name equals the application name.
 * A matching service that is found gets resolved. A stream to its address is then opened in the
 * background and installed on the main thread. Once it is installed, a thread reads and discards
 * whatever the peer sends, while newNumberVector and newSwitchVector write INDI XML through send.
 * When the matching service is removed, or the client is destroyed, the stream is closed and the
 * reader is joined.
 */
#include "INDIDriver/INDIApplicationClient.h"

#include "Common/QKThread.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/QKStream.h"

#include <QLoggingCategory>

#include <cerrno>
#include <cmath>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcLink, "quillbarrow.indi.link")

INDIApplicationClient::INDIApplicationClient(const QString &application, BrowserFactory factory)
    : application_(application) {
    QKServiceBrowser::Events events;
    // Each event checks a weak copy of alive_; once the destructor resets alive_, a late browser
    // event is dropped instead of reaching a dead client.
    auto guarded = [this, alive = std::weak_ptr<int>(alive_)](
                       void (INDIApplicationClient::*event)(const QKNetService &)) {
        return [this, alive, event](const QKNetService &service) {
            if (alive.lock())
                (this->*event)(service);
        };
    };
    events.found = guarded(&INDIApplicationClient::found);
    events.resolved = guarded(&INDIApplicationClient::resolved);
    events.removed = guarded(&INDIApplicationClient::removed);
    // Without a browser nothing is browsed, and the client never connects.
    browser_ = factory ? factory(std::move(events)) : QKServiceBrowser::makeAvahi(std::move(events));
    if (browser_)
        browser_->browse(QStringLiteral("_indi._tcp"));
}

INDIApplicationClient::~INDIApplicationClient() {
    // alive_ goes first so that queued events and connects see a dead client; the browser then
    // stops, and drop closes the stream and joins the reader last.
    alive_.reset();
    browser_.reset();
    drop();
}

bool INDIApplicationClient::isOpened() const {
    return stream_ && !stream_->isClosed();
}

void INDIApplicationClient::found(const QKNetService &service) {
    // A second match replaces netService_ and is resolved again.
    if (service.name != application_)
        return;
    qCInfo(lcLink, "%s detected", qPrintable(application_));
    netService_ = service;
    browser_->resolve(service);
}

void INDIApplicationClient::resolved(const QKNetService &service) {
    // Only a resolution of the service last found counts, with the same name, type and domain.
    if (service.name != application_ || !netService_ || netService_->type != service.type ||
        netService_->domain != service.domain)
        return;
    // The resolved address is preferred; the host name is used only when no address came.
    const QString host = service.address.isEmpty() ? service.host() : service.address;
    const int port = service.port;
    // Connecting may take its time-out: off the main thread, installed back on it.
    dispatchBackground([this, alive = std::weak_ptr<int>(alive_), host, port, application = application_] {
        std::shared_ptr<QKStream> stream = QKStream::openHost(host, port, 5.0);
        dispatchMain(0, [this, alive, stream, application] {
            if (!alive.lock() || !netService_) {
                // The link went away, or the application's announcement did meanwhile.
                if (stream)
                    stream->close();
                return;
            }
            if (!stream) {
                qCWarning(lcLink, "Failed to connnect to %s", qPrintable(application));
                return;
            }
            // install replaces any link already up.
            install(stream);
        });
    });
}

void INDIApplicationClient::install(std::shared_ptr<QKStream> stream) {
    // The earlier stream is closed and its reader joined before the new one takes its place, so at
    // most one reader runs.
    drop();
    stream_ = std::move(stream);
    // The peer's traffic is read and thrown away, so it never fills the socket's buffers.
    drain_ = std::thread([fd = stream_->handle()] {
        char buffer[1024];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // It stops on end of data or on any error other than EINTR, which only retries the
            // read.
            if (n == 0 || (n < 0 && errno != EINTR))
                return;
        }
    });
    // connected runs only once the reader has started.
    connected();
    qCInfo(lcLink, "%s connected", qPrintable(application_));
}

void INDIApplicationClient::removed(const QKNetService &service) {
    // The removal of any other service, or one that comes after netService_ is already gone, is
    // ignored.
    if (!netService_ || service.name != netService_->name || service.type != netService_->type ||
        service.domain != netService_->domain)
        return;
    netService_.reset();
    // With no link up only the announcement is forgotten; a connect still under way then closes
    // its stream when it arrives.
    if (!stream_)
        return;
    // disconnected is told while stream_ is still set, before drop closes it.
    disconnected();
    drop();
    qCInfo(lcLink, "%s disconnected", qPrintable(application_));
}

void INDIApplicationClient::drop() {
    if (stream_)
        stream_->close(); // wakes the reader with end of data
    if (drain_.joinable())
        drain_.join();
    stream_.reset();
}

QString INDIApplicationClient::numberText(double value) {
    // Qt's formatting is locale-free but drops the sign of minus zero, which "%.15g" keeps.
    QString text =
        value == 0 && std::signbit(value) ? QStringLiteral("-0") : QString::asprintf("%.15g", value);
    // Examples: 2 becomes "2.0", minus zero becomes "-0.0", 0.1 stays "0.1", while 1e+20, nan and
    // inf already show a mark and are left as they are.
    if (!text.contains(u'.') && !text.contains(u'e') && !text.contains(u'n'))
        text += QStringLiteral(".0");
    return text;
}

bool INDIApplicationClient::send(const QString &text) {
    // Without an open stream the message is dropped rather than queued.
    if (!stream_ || stream_->isClosed())
        return false;
    return stream_->write(text.toUtf8());
}

namespace {
QString opening(const char *kind, const QString &application, const QString &property,
                const std::optional<QString> &message) {
    // Example: kind newSwitchVector, device CCD and property CONNECTION give <newSwitchVector
    // device='CCD' name='CONNECTION'>, with each value escaped.
    QString text = QStringLiteral("<%1 device='%2' name='%3'")
                       .arg(QLatin1String(kind), indiEscaped(application), indiEscaped(property));
    // An empty message still gives message=''; only a missing one leaves the attribute out.
    if (message)
        text += QStringLiteral(" message='%1'").arg(indiEscaped(*message));
    return text + u'>';
}
} // namespace

bool INDIApplicationClient::newNumberVector(const QString &property,
                                            const QList<QPair<QString, double>> &values,
                                            const std::optional<QString> &message) {
    QString text = opening("newNumberVector", application_, property, message);
    // Values are written in list order; an empty list sends only the opening and closing tags.
    for (const auto &[name, value] : values)
        text +=
            QStringLiteral("<oneNumber name='%1'>%2</oneNumber>").arg(indiEscaped(name), numberText(value));
    return send(text + QStringLiteral("</newNumberVector>\n"));
}

bool INDIApplicationClient::newSwitchVector(const QString &property,
                                            const QList<QPair<QString, QString>> &values,
                                            const std::optional<QString> &message) {
    QString text = opening("newSwitchVector", application_, property, message);
    for (const auto &[name, value] : values)
        text +=
            QStringLiteral("<oneSwitch name='%1'>%2</oneSwitch>").arg(indiEscaped(name), indiEscaped(value));
    return send(text + QStringLiteral("</newSwitchVector>\n"));
}
