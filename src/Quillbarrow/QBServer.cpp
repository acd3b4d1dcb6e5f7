#include "Quillbarrow/QBServer.h"

QBServer::QBServer(QObject *parent) : QObject(parent) {}

void QBServer::defCamera() {}
void QBServer::setCamera() {}
void QBServer::setBinning() {}
void QBServer::setCooler() {}
void QBServer::setDuration() {}
void QBServer::setTimelapse() {}
void QBServer::setCount() {}
void QBServer::setName() {}
void QBServer::setCapture() {}
void QBServer::setCaptureInfo() {}

QStringList QBServer::fitsHeader() const {
    return {};
}

void QBServer::defFilterWheel() {}
void QBServer::setFilterWheel() {}
void QBServer::setFilter() {}

void QBServer::defFocuser() {}
void QBServer::setFocuser() {}
void QBServer::setStep() {}
void QBServer::setMoveInwardOutward(bool, bool) {}
void QBServer::setPosition(int64_t) {}
