#include "Quillbarrow/QFClient.h"

QFClient::QFClient(QObject *parent) : QObject(parent) {}

void QFClient::resume() {}

void QFClient::suspend() {}

void QFClient::dither() {}
