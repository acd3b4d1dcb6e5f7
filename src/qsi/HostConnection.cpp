/*
 * Routes listing and opening to the USB or TCP transport by connection type, with
 * IsTransportEnabled as the only gate. Open stores the chosen transport in ActiveTransport for the
 * exchanges that follow.
 */
#include "HostConnection.h"

HostConnection::HostConnection(std::shared_ptr<FtdiLibrary> library) : usb_(std::move(library)) {}

bool HostConnection::IsTransportEnabled(int connectionType) const {
    return connectionType == CONNECTION_USB;
}

IHostIO *HostConnection::TransportFor(int connectionType) {
    if (!IsTransportEnabled(connectionType))
        return nullptr;
    // The TCP branch cannot be reached while the gate admits only CONNECTION_USB.
    return connectionType == CONNECTION_USB ? static_cast<IHostIO *>(&usb_) : &tcp_;
}

int HostConnection::ListDevices(std::vector<CameraID> &cameras, int connectionType) {
    for (int type : {CONNECTION_USB, CONNECTION_TCP}) {
        if (!IsTransportEnabled(type) || (connectionType != CONNECTION_ALL && connectionType != type))
            continue;
        std::vector<CameraID> found;
        TransportFor(type)->ListDevices(found);
        cameras.insert(cameras.end(), found.begin(), found.end());
    }
    return 0;
}

int HostConnection::Open(const CameraID &camera) {
    ActiveTransport = TransportFor(camera.ConnectionType);
    if (ActiveTransport == nullptr) {
        // No transport is called here, and ActiveTransport is left null.
        status = 50;
        return 250;
    }
    status = ActiveTransport->Open(camera);
    // For example, a transport status of 4 returns 204, and `status` keeps 4.
    return status == 0 ? 0 : status + 200;
}

int HostConnection::Close() {
    // ActiveTransport is kept after closing.
    if (ActiveTransport != nullptr)
        ActiveTransport->Close();
    return 0;
}
