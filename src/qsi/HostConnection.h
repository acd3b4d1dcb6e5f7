#pragma once
// The switchboard between the command layer and the transports: owns one USB and one TCP
// transport, merges their camera lists, opens the transport a camera's identity names and keeps
// it as the active transport for every later exchange. Only the USB transport is enabled.
//
// Threads: no locks; calls come from the thread that holds the camera lock.

#include "HostIO_TCP.h"
#include "HostIO_USB.h"

class HostConnection {
public:
    explicit HostConnection(std::shared_ptr<FtdiLibrary> library = MakeLibFtdiLibrary());

    bool IsTransportEnabled(int connectionType) const;
    IHostIO *TransportFor(int connectionType);
    // Appends the cameras of the enabled transports the filter admits; always 0.
    int ListDevices(std::vector<CameraID> &cameras, int connectionType);
    // 0, the transport's status + 200, or 250 (no transport called, none active) when the
    // identity names no enabled transport.
    int Open(const CameraID &camera);
    int Close();

    IHostIO *ActiveTransport = nullptr;
    int status = 0;

private:
    HostIO_USB usb_;
    HostIO_TCP tcp_;
};
