#include "AtikDriver/IC24CameraDriver.h"

#include "AtikDriver/IC24Protocol.h"
#include "DriverAPI/QKInternalFilterWheelDriver.h"

IC24Camera::IC24Camera(const QString &name, USBHandle handle)
    : AtikCamera(name, std::move(handle),
                 USBCameraTraits{"IC24Camera", {{1, 1}, {2, 2}, {4, 4}}, 1.0, 1.0, false, true},
                 AtikFamily::IC24) {}

bool IC24Camera::openCamera() {
    return ic24Open(record(), this, makerData());
}

void IC24Camera::closeCamera() {
    ic24Close(record());
}

bool IC24Camera::startOnCamera(double, bool dark, const AtikReadout &) {
    return ic24StartExposure(record(), dark);
}

bool IC24Camera::readOnCamera(double seconds, const AtikReadout &readout) {
    return ic24ReadPixels(record(), readout, seconds);
}

bool IC24Camera::abortOnCamera() {
    return ic24AbortExposure(record());
}

void IC24Camera::poll() {
    if (_hasCooler)
        ic24CheckCooler(record());
    if (_filterCount >= 1 && _checkFilter)
        ic24CheckFilterWheel(record());
}

void IC24Camera::afterShortExposure() {
    ic24CheckCooler(record());
}

void IC24Camera::connected(const AtikParams &params) {
    _hasShutter = params.shutter;
    if (params.filterWheel) {
        _filterCount = 5;
        _checkFilter = true;
        QKInternalFilterWheelDriver::added(shared<QKCamera>());
    } else {
        _filterCount = 0;
    }
}

IC24Camera::~IC24Camera() {
    stopTimeline();
}

void IC24Camera::disconnecting() {
    if (_filterCount > 0)
        QKInternalFilterWheelDriver::removed(shared<QKCamera>());
}

void IC24Camera::setCooler(double temperature) {
    _requestedTemperature = temperature;
    _requestedCoolerStatus = true;
    runOnLane([this, temperature] { ic24SetCooler(record(), true, temperature); });
}

void IC24Camera::setCoolerOff() {
    _requestedCoolerStatus = false;
    runOnLane([this] { ic24SetCooler(record(), false, 0); });
}

void IC24Camera::setFilter(int filter) {
    runOnLane([this, filter] { ic24SetFilter(record(), filter); });
    _checkFilter = true;
}

void IC24Camera::filterWheel(int position) {
    if (position != _filter.exchange(position))
        QKInternalFilterWheelDriver::filterWheelNotificationFilter(shared<QKCamera>(), position);
    if (position > 0)
        _checkFilter = false;
}

IC24CameraDriver::IC24CameraDriver(QKDriverDelegate *delegate)
    : USBCameraDriver(
          delegate, QStringLiteral("Atik IC24 Camera Driver"),
          [](const QString &name, const USBHandle &handle) {
              return std::make_shared<IC24Camera>(name, handle);
          },
          ic24Watch) {}
