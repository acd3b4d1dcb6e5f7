/*
 * Runs an Atik camera through its family's protocol table. Cooler requests are remembered and then
 * sent on the lane only when the table has a cooler function. Polling checks the cooler only when
 * the camera has one and the table can read it. The used exposure time falls back to the requested
 * one.
 */
#include "AtikDriver/AtikProtocolCamera.h"

AtikProtocolCamera::AtikProtocolCamera(const QString &name, USBHandle handle, const USBCameraTraits &traits,
                                       AtikFamily family, const AtikProtocol &protocol)
    : AtikCamera(name, std::move(handle), traits, family), _protocol(protocol) {}

AtikProtocolCamera::~AtikProtocolCamera() {
    stopTimeline();
}

void AtikProtocolCamera::setCooler(double temperature) {
    _requestedTemperature = temperature;
    _requestedCoolerStatus = true;
    if (_protocol.setCooler)
        runOnLane([this, temperature] { _protocol.setCooler(record(), true, temperature); });
}

void AtikProtocolCamera::setCoolerOff() {
    _requestedCoolerStatus = false;
    if (_protocol.setCooler)
        runOnLane([this] { _protocol.setCooler(record(), false, 0); });
}

void AtikProtocolCamera::poll() {
    if (_hasCooler && _protocol.checkCooler)
        _protocol.checkCooler(record());
}

void AtikProtocolCamera::afterShortExposure() {
    poll();
}

double AtikProtocolCamera::usedDuration(double requested) const {
    return _protocol.usedDuration ? _protocol.usedDuration(requested) : requested;
}
