/*
 * Provides an open transport with an emulated camera behind it, so packet tests can run one table
 * over USB and TCP alike. A test uses Transport() to talk, Camera() to see or steer the camera's
 * side, and SendUnasked to push bytes the host did not ask for. UsbRig builds the FTDI emulator,
 * adds chip "Q1" and opens the USB transport on it. TcpRig points the kit's camera port at a
 * loopback peer before opening. RecordingTransport can wrap either transport to log the calls made
 * through it.
 */
#pragma once
// An open transport with an emulated camera behind it: the USB transport over the FTDI emulator,
// or the TCP transport connected to the loopback peer. Packet tests run the same table over both.

#include "FtdiCameraEmulator.h"
#include "HostIO_TCP.h"
#include "HostIO_USB.h"
#include "QBTestSupport.h"
#include "QSITestSupport.h"
#include "TcpCameraPeer.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// Forwards every call to another transport and records the calls the packet layer makes.
class RecordingTransport : public IHostIO {
public:
    // Calls records only Write, Read, GetReadWriteQueueStatus and SetIOTimeouts, as text such as
    // "Write(12)" or "SetIOTimeouts(0)"; every other method just forwards.
    explicit RecordingTransport(IHostIO &inner) : IHostIO("LOGNOTHING", "REC"), inner_(inner) {}
    std::vector<std::string> Calls;

    int ListDevices(std::vector<CameraID> &cameras) override { return inner_.ListDevices(cameras); }
    int Open(const CameraID &camera) override { return inner_.Open(camera); }
    int SetTimeouts(int r, int w) override { return inner_.SetTimeouts(r, w); }
    int Close() override { return inner_.Close(); }
    int Write(const uint8_t *bytes, int count, int &written) override {
        Calls.push_back("Write(" + std::to_string(count) + ")");
        return inner_.Write(bytes, count, written);
    }
    int Read(uint8_t *buffer, int count, int &read) override {
        Calls.push_back("Read(" + std::to_string(count) + ")");
        return inner_.Read(buffer, count, read);
    }
    int GetReadWriteQueueStatus(int &r, int &w) override {
        Calls.push_back("GetReadWriteQueueStatus");
        return inner_.GetReadWriteQueueStatus(r, w);
    }
    int ResetDevice() override { return inner_.ResetDevice(); }
    int Purge() override { return inner_.Purge(); }
    int GetReadQueueStatus(int &r) override { return inner_.GetReadQueueStatus(r); }
    int SetStandardReadTimeouts(int ms) override { return inner_.SetStandardReadTimeouts(ms); }
    int SetStandardWriteTimeouts(int ms) override { return inner_.SetStandardWriteTimeouts(ms); }
    int SetIOTimeouts(int mode) override {
        Calls.push_back("SetIOTimeouts(" + std::to_string(mode) + ")");
        return inner_.SetIOTimeouts(mode);
    }

    // A match needs the prefix at position 0, because rfind starting at 0 can only match there, so
    // Count("Read(") counts every Read whatever its size.
    size_t Count(const std::string &prefix) const {
        size_t n = 0;
        for (const std::string &call : Calls)
            n += call.rfind(prefix, 0) == 0;
        return n;
    }

private:
    IHostIO &inner_;
};

class TransportRig {
public:
    virtual ~TransportRig() = default;
    virtual IHostIO &Transport() = 0;
    virtual QSICameraSide &Camera() = 0;
    // Bytes the camera sends unasked; returns once the host sees them waiting.
    virtual void SendUnasked(const std::vector<uint8_t> &bytes) = 0;
    virtual bool IsTcp() const = 0;

protected:
    // Polls until at least count bytes wait on the host, the queue query fails, or kHangMs pass.
    // It returns silently in every case, so a missed wait shows only in later reads.
    void waitUntilWaiting(int count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
        int waiting = 0;
        while (std::chrono::steady_clock::now() < deadline && Transport().GetReadQueueStatus(waiting) == 0 &&
               waiting < count)
            std::this_thread::yield();
    }
};

class UsbRig : public TransportRig {
public:
    // Members initialise in declaration order, so the emulator exists and chip "Q1" is added
    // before Usb is built on the emulator and opened.
    UsbRig()
        : Emulator(std::make_shared<FtdiCameraEmulator>()), Chip(Emulator->AddCamera("Q1", "QSI 683")),
          Usb(Emulator) {
        Usb.Open(CameraID("Q1", "Q1A", "QSI 683", 0x0403, 0xEB48));
        Usb.SetIOTimeouts(0);
    }
    IHostIO &Transport() override { return Usb; }
    QSICameraSide &Camera() override { return Chip->Camera; }
    void SendUnasked(const std::vector<uint8_t> &bytes) override { Chip->Send(bytes); }
    bool IsTcp() const override { return false; }

    std::shared_ptr<FtdiCameraEmulator> Emulator;
    std::shared_ptr<EmulatedChip> Chip;
    HostIO_USB Usb;
};

class TcpRig : public TransportRig {
public:
    // The port override must be set before Open so the connection reaches Peer. Peer is declared
    // before Tcp, so it is built first and destroyed last. The open result is kept in OpenResult
    // for tests to check, not asserted here.
    TcpRig() {
        QSIPlatform::SetCameraTcpPortOverride(Peer.Port());
        OpenResult = Tcp.Open(CameraID("net", 0x7F000001));
    }
    ~TcpRig() override { QSIPlatform::SetCameraTcpPortOverride(0); }
    IHostIO &Transport() override { return Tcp; }
    QSICameraSide &Camera() override { return Peer.Camera; }
    void SendUnasked(const std::vector<uint8_t> &bytes) override {
        Peer.Send(bytes);
        waitUntilWaiting(static_cast<int>(bytes.size()));
    }
    bool IsTcp() const override { return true; }

    TcpCameraPeer Peer;
    HostIO_TCP Tcp;
    int OpenResult = -1;
};
