/*
 * Sends GUIDE commands to the guiding application as a one-switch vector, but only while
 * connected, and tracks the connection, emitting connectionChanged only when it changes.
 */
#include "Quillbarrow/QFClient.h"

QFClient::QFClient(QObject *parent, BrowserFactory factory)
    : QObject(parent), INDIApplicationClient(QStringLiteral("Quillfennel"), std::move(factory)) {}

void QFClient::guide(const char *item) {
    if (!connected_)
        return;
    const QString name = QLatin1String(item);
    newSwitchVector(QStringLiteral("GUIDE"), {{name, QStringLiteral("On")}},
                    name + QStringLiteral(" from Quillbarrow"));
}

void QFClient::resume() {
    guide("RESUME");
}

void QFClient::suspend() {
    guide("SUSPEND");
}

void QFClient::dither() {
    guide("DITHER");
}

void QFClient::setConnected(bool connected) {
    // Repeated reports of the same state emit nothing.
    if (connected_ == connected)
        return;
    connected_ = connected;
    emit connectionChanged(connected);
}
