#pragma once
// CCameraFX3: one camera's USB connection. It serialises the vendor control requests by which the kit
// talks to the camera's USB controller, wraps them as sensor-register, camera-register, version and flash
// operations, loads FX2 firmware images, and runs the set of asynchronous bulk transfers that brings one
// frame into memory. It knows nothing of sensors or frame formats.
//
// Threads: the caller of the call interface, the working thread, the auto-control thread and the cooler
// thread use one transport at once. The request lock makes each single control transfer exclusive;
// bulk transfers take no lock. Completions of this transport's transfers are written by whichever thread
// handles USB events and read by the thread in startAsyncXfer; each transfer keeps its own record.
//
// Every request fails, sending nothing, while the transport is closed. An IN reply shorter than asked
// for is a failed request.
//
// A camera being let go of (closed while it may have stopped answering) has its waits cut
// (SetInterrupted, from any thread): the transfers in flight end at once, and every later request,
// bulk read or transfer set fails at once, until the cut is lifted; a handle opened meanwhile (a
// first-generation camera's reopen) is cut too.

#include "ZwoUsb.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zwo {
// libusb's default context is started once per process and ended after the last user lets go.
bool acquireUsbContext();
void releaseUsbContext();

// "bus%d.port:" followed by "%d," per port of the chain: the camera's identity.
std::string devicePathName(UsbDevice *device);
// Opens the device with these IDs whose path name is `path`; null when none opens.
UsbHandle *OpenDeviceByPath(int vendorId, int productId, const std::string &path);
// Opens the n-th (1-based) device with these IDs in list order; null when there is none.
UsbHandle *OpenDeviceByIndex(int vendorId, int productId, int n);
// A frame `surplus` bytes longer (shorter when negative) than it should be, in words with English
// digit groups: "the camera sent 1,392 bytes more than the frame" / "... bytes fewer than the frame".
std::string frameLengthText(int64_t surplus);
} // namespace zwo

class CCameraFX3 {
public:
    CCameraFX3();
    ~CCameraFX3();
    CCameraFX3(const CCameraFX3 &) = delete;
    CCameraFX3 &operator=(const CCameraFX3 &) = delete;

    bool SendVendorCmd(uint8_t request);
    bool VendorRequest(uint8_t request, uint16_t value, uint16_t index, bool in, unsigned char *data,
                       uint16_t length);
    bool WriteCMOSReg16(uint16_t reg, uint16_t value);
    bool ReadCMOSReg16(uint16_t reg, uint16_t &value);
    bool ModifyCMOSReg16(uint16_t reg, int firstBit, int lastBit, uint16_t value);
    bool WriteCMOSReg8(uint16_t reg, uint8_t value);
    bool ReadCMOSReg8(uint16_t reg, uint8_t &value);
    bool ModifyCMOSReg8(uint16_t reg, int firstBit, int lastBit, uint8_t value);
    bool WriteCamReg(uint16_t reg, uint16_t value);
    bool ReadCamReg(uint16_t reg, uint8_t &value);
    bool GetFirmwareVer(uint8_t &version);
    bool GetCamVersion(uint8_t &version, uint8_t digits[4]);
    bool IsUSB3Host();
    bool SendFlashCmd(uint8_t value);
    bool ReadBlock(unsigned char *buffer, int length, uint32_t address, uint8_t request);
    bool WriteBlock(const unsigned char *buffer, int length, uint32_t address, uint8_t request);
    // 0 when the sector is erased, 1 on failure.
    int EraseSector(uint16_t sector, uint8_t request);
    bool ClearHalt(unsigned char endpoint);
    bool ResetDevice();
    // Checks the whole FX2 image first: records that run past its end, or no end record, send nothing.
    bool UploadFX2Image(const unsigned char *image, size_t size);
    // Bulk IN on the open handle; the time-out is device time. Returns the libusb result.
    int BulkRead(unsigned char endpoint, unsigned char *data, int length, int *transferred,
                 unsigned timeoutMs);

    // Reads off what the camera still has on `endpoint`, with short waits, until nothing more comes;
    // returns how many bytes came. Stops after kDrainLimit bytes: a camera that never stops sending
    // is not waited out. Call only while the camera is not sending frames.
    int64_t DrainEndpoint(unsigned char endpoint);
    static constexpr int64_t kDrainLimit = int64_t(64) << 20;

    void initAsyncXfer(int totalLength, int count, int chunkSize, unsigned char endpoint,
                       unsigned char *buffer);
    bool startAsyncXfer(unsigned firstWaitMs, unsigned laterWaitMs, int *received,
                        const std::atomic<bool> &run);
    void releaseAsyncXfer();

    bool isOpen() const { return m_bOpen.load(); }
    // The camera has left the bus: a transfer to it found no device (unplugged). Stays set for this
    // camera object; a camera plugged in again is opened as a new one.
    bool gone() const { return m_gone.load(); }
    // Cuts this camera's USB waits, or lets them run again. Never waits for a transfer.
    void SetInterrupted(bool interrupted);
    bool interrupted() const { return m_interrupted.load(); }
    // Held by every operation that writes a group of registers (model setters, stream sequences,
    // ModifyCMOSReg16, the cooler's register 25), across the group's own short pauses; never across an
    // exposure wait, a bulk read or a join.
    std::recursive_mutex &regLock() { return m_regLock; }
    uint8_t firmwareVersion() const { return m_firmwareVersion.load(); }

    // Whether an FX2 image is well formed (records inside the image, an end record).
    static bool CheckFX2Image(const unsigned char *image, size_t size);

protected:
    // Set and cleared by the camera's open and close.
    void setOpenHandle(zwo::UsbHandle *handle);
    void closeHandle();
    zwo::UsbHandle *handle() const { return m_handle; }

    std::atomic<bool> m_bOpen{false};
    zwo::UsbHandle *m_handle = nullptr;
    // The transport the handle was opened through: it is closed through that one, even after the
    // process has set another (a test's emulated bus gone before a lane's last close).
    zwo::UsbBackend *m_handleBackend = nullptr;
    std::mutex m_requestLock;
    // Guards m_handle's changes against a cut from another thread; taken after m_requestLock.
    std::mutex m_handleLock;
    std::atomic<bool> m_interrupted{false};
    std::atomic<bool> m_gone{false};
    std::recursive_mutex m_regLock;
    std::atomic<uint8_t> m_firmwareVersion{0};
    uint8_t m_camVersion = 0;
    uint8_t m_camVersionDigits[4] = {0, 0, 0, 0};

public:
    struct Xfer; // one transfer of the set with its own completion record

private:
    // Marks the camera gone when a transfer's result says the device is no longer there.
    void noteGone(int usbResult);
    bool control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char *data,
                 uint16_t length, unsigned timeoutMs);

    std::vector<Xfer *> m_xfers;
    bool m_contextHeld = false;
};
