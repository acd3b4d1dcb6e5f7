#include "Quillbarrow/QFClient.h"

QFClient::QFClient(QObject *parent) : QObject(parent) {}

void QFClient::resume() {}

void QFClient::suspend() {}

void QFClient::dither() {}

void QFClient::setConnected(bool connected) {
    if (connected_ == connected)
        return;
    connected_ = connected;
    emit connectionChanged(connected);
}
