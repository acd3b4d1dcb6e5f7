#pragma once
// A loopback HTTP server that the solver tests script, a Bonjour browser they drive, and a recording
// telescope link.

#include "Common/QKServiceBrowser.h"
#include "QBScriptedBonjour.h"
#include "Quillbarrow/QBTelescopeLink.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>

#include <vector>

// One request as the server received it.
struct RecordedRequest {
    QByteArray method;
    QByteArray path;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    qint64 receivedMs = 0; // since the server started
    QByteArray key() const { return method + ' ' + path; }
};

// Answers "METHOD /path" with the bodies scripted for it, in order; the last one repeats. A key
// without a script gets a 404 with an empty body; a key in `silent` is never answered.
class ScriptedHttpServer : public QTcpServer {
public:
    ScriptedHttpServer() {
        clock_.start();
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
            }
        });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
    void script(const QByteArray &key, const QList<QByteArray> &bodies) { replies[key] = bodies; }
    // The paths asked for, in order.
    QList<QByteArray> keys() const {
        QList<QByteArray> all;
        for (const RecordedRequest &request : requests)
            all << request.key();
        return all;
    }
    // Milliseconds from the first to the last request of `key`.
    qint64 span(const QByteArray &key) const {
        qint64 first = -1, last = -1;
        for (const RecordedRequest &request : requests)
            if (request.key() == key) {
                first = first < 0 ? request.receivedMs : first;
                last = request.receivedMs;
            }
        return last - first;
    }
    const RecordedRequest *find(const QByteArray &key) const {
        for (const RecordedRequest &request : requests)
            if (request.key() == key)
                return &request;
        return nullptr;
    }

    QHash<QByteArray, QList<QByteArray>> replies;
    QSet<QByteArray> silent;
    QList<RecordedRequest> requests;

private:
    void serve(QTcpSocket *socket) {
        QByteArray &data = pending_[socket];
        data += socket->readAll();
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        RecordedRequest request;
        const QList<QByteArray> lines = data.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        if (data.size() < end + 4 + length)
            return;
        request.body = data.mid(end + 4, length);
        request.receivedMs = clock_.elapsed();
        pending_.remove(socket);
        requests << request;
        if (silent.contains(request.key()))
            return;
        QList<QByteArray> &bodies = replies[request.key()];
        const QByteArray body = bodies.isEmpty() ? QByteArray() : bodies.first();
        if (bodies.size() > 1)
            bodies.removeFirst();
        if (bodies.isEmpty())
            replies.remove(request.key());
        socket->write(
            (body.isEmpty() ? QByteArray("HTTP/1.1 404 Not Found") : QByteArray("HTTP/1.1 200 OK")) +
            "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
            QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    }
    QHash<QTcpSocket *, QByteArray> pending_;
    QElapsedTimer clock_;
};

// The scripted browser, with the solving services it announces.
struct ScriptedBonjour : QBScriptedBonjour {
    // A service announced and resolved at 127.0.0.1:port.
    static QKNetService service(const QString &name, int port) {
        QKNetService s;
        s.name = name;
        s.type = QStringLiteral("_astrometry._tcp.");
        s.domain = QStringLiteral("local.");
        s.hostName = name + QStringLiteral(".local.");
        s.address = QStringLiteral("127.0.0.1");
        s.port = port;
        return s;
    }
    void appear(const QKNetService &s) {
        QKNetService found = s;
        found.hostName.clear();
        found.address.clear();
        found.port = 0;
        events.back().found(found);
        events.back().resolved(s);
    }
    void disappear(const QKNetService &s) { events.back().removed(s); }
};

// Records what the solver asks of the telescope application.
struct RecordingTelescope : QBTelescopeLink {
    struct Call {
        QString operation;
        std::vector<double> values;
    };
    void sync(double ra, double dec) override { calls.push_back({QStringLiteral("sync"), {ra, dec}}); }
    void slew(double ra, double dec) override { calls.push_back({QStringLiteral("slew"), {ra, dec}}); }
    void setFOV(double width, double height, double angle) override {
        calls.push_back({QStringLiteral("setFOV"), {width, height, angle}});
    }
    std::vector<Call> calls;
};
