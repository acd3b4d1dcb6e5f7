#pragma once
// One camera's identity, and the USB id pairs the USB transport lists. Values; copied freely.

#include <cstdint>
#include <string>

enum ConnectionType : int32_t {
    CONNECTION_NONE = 0, // names no transport (the default)
    CONNECTION_ALL = 1,  // listing filter only: every enabled transport
    CONNECTION_USB = 2,
    CONNECTION_TCP = 3,
};

class CameraID {
public:
    CameraID() = default;
    // A USB camera: what listing found and what the transport opens it by.
    CameraID(std::string serialNumber, std::string openSerialNumber, std::string description,
             int32_t vendorId, int32_t productId)
        : ConnectionType(CONNECTION_USB), SerialNumber(std::move(serialNumber)),
          Description(std::move(description)), OpenSerialNumber(std::move(openSerialNumber)),
          VendorID(vendorId), ProductID(productId) {}
    // A networked camera: `address` is IPv4 with the first octet in the most significant byte.
    CameraID(const std::string &name, uint32_t address)
        : ConnectionType(CONNECTION_TCP), SerialNumber(name), OpenSerialNumber(name),
          IPAddress(static_cast<int32_t>(address)) {}

    int32_t ConnectionType = CONNECTION_NONE;
    std::string SerialNumber;
    std::string Description;
    std::string OpenSerialNumber; // USB: the chip's full serial in upper case; TCP: the name
    int32_t VendorID = 0;
    int32_t ProductID = 0;
    int32_t IPAddress = 0;
};

class VidPid {
public:
    VidPid() = default;
    VidPid(int32_t vendorId, int32_t productId) : VendorID(vendorId), ProductID(productId) {}
    int32_t VendorID = 0x0403;
    int32_t ProductID = 0xEB48;
};
