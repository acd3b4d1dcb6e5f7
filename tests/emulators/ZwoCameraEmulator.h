#pragma once
// A bus of emulated ZWO cameras at the kit's USB seam (zwo::UsbBackend), written from the cameras'
// protocol as the kit's documentation tells it: vendor requests over a register file, the firmware
// version and USB 3 host replies, a flash with sector erase and status polling, the temperature and
// thermistor replies and the cooler DA, and frames on bulk endpoint 0x81 (synchronous, or asynchronous
// transfer sets whose chunks can complete out of order). Every request is logged with its device time
// and the thread that made it, and every transfer counted by thread; a cut handle (setInterrupted)
// ends its waits at once, as libusb cancels transfers.
// Faults can be switched on per device: failed or short requests, short or empty frames, time-outs,
// an erase that never ends, and "no device" in the middle of a transfer; and, at the frame endpoint
// as the device sends them, frames rows too long or too short and stray bytes after a reply.
//
// The frame endpoint is a stream: what a read does not take of a frame (a frame a row too long)
// stays on the endpoint and comes first in the next read, as do stray bytes; each burst the device
// sends ends with a short packet, so one read never joins the end of one burst to the next. A
// device stops sending frames at the stop command (0xAA) until the start command (0xA9).
//
// Frames are of the second-generation kind: width x height x bytes-per-pixel bytes, as camera
// registers 1 (width), 2 (height) and 3 (bytes per pixel) say, pixel values from framePixel, with the
// first two and last two 16-bit words replaced by 0x5A7E, the frame count twice and 0x3CF0.

#include "ZwoUsb.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class ZwoCameraEmulator : public zwo::UsbBackend {
public:
    struct Request {
        uint64_t deviceTimeMs;
        std::thread::id thread; // the thread that made it
        int device;             // serial of the device
        uint8_t requestType, request;
        uint16_t value, index;
        std::vector<uint8_t> data; // OUT data, or the IN reply
    };

    struct Device {
        int serial = 0;
        int vendorId = 0x03C3, productId = 0;
        int bus = 1;
        std::vector<uint8_t> ports;
        int maxPacketSize = 1024;
        bool plugged = true;

        std::map<uint16_t, uint16_t> camRegs, cmos16;
        std::map<uint16_t, uint8_t> cmos8;
        std::map<uint16_t, std::vector<uint8_t>> ram;
        uint8_t firmwareReply[2] = {'V', 0x31};
        uint8_t usb3Host = 1;
        std::vector<uint8_t> flash = std::vector<uint8_t>(8 * 0x10000, 0xFF);
        int erasePolls = 2;           // status polls that still read "busy" after an erase; -1 never ends
        int flashWritesToCorrupt = 0; // the next n flash writes are lost (read-back differs)
        uint8_t temperature[2] = {0, 0};
        uint16_t thermistor = 128 << 4;
        int coolerDA = -1;
        int resets = 0, clearHalts = 0, opens = 0;
        std::vector<std::chrono::steady_clock::time_point> closes;    // the moment of each handle's close
        std::vector<std::chrono::steady_clock::time_point> openTimes; // the moment of each open

        std::set<int> failRequests; // requests answered with a pipe error
        std::set<int> shortReplies; // IN requests answered one byte short
        int frameShortBy = 0;       // bytes missing from each frame
        bool emptyFrames = false;   // bulk reads deliver nothing
        bool stallBulk = false;     // bulk reads time out; async chunks never complete
        // A camera that stops answering (setSilent): every request and bulk read waits out its
        // time-out and fails with a time-out, and async chunks never complete.
        bool silent = false;
        int silentTransfers = 0; // transfers that met the silence
        // Each transfer that met the silence: its thread, when it came and when its wait ended.
        struct SilentWait {
            std::thread::id thread;
            std::chrono::steady_clock::time_point came, ended;
        };
        std::vector<SilentWait> silentWaits;
        int unplugAfterChunks = -1; // unplug after this many delivered chunks
        bool reverseChunks = false; // async chunks complete last first
        double frameDelayMs = 0;    // device time a synchronous frame takes to arrive
        // Each synchronous read that waited out frameDelayMs: its thread, when it came and when its
        // wait ended.
        std::vector<SilentWait> delayedReads;
        int delayedReadsWaiting = 0; // reads waiting out frameDelayMs now
        // A frame read on its way (holdFrames): a synchronous frame read waits, deaf to cuts as a
        // transfer in flight is, until releaseFrames; heldReads counts the reads that reached it.
        bool holdFrames = false;
        int heldReads = 0;
        // A camera still exposing (frameGate, until openFrameGate): a frame read waits for the gate to
        // open or its own time-out to pass (then it fails with a time-out and brings nothing), and
        // async chunks stay pending (a cancel ends them) until the gate opens.
        bool frameGate = false;
        unsigned char frameEndpoint = 0x81; // the bulk IN endpoint that carries frames
        // Every frame from now on has this many rows more (fewer when negative); the surplus rows
        // repeat the frame's first rows. Rows of frameRowBytes, which the frame source sets.
        int extraRows = 0;
        size_t frameRowBytes = 0;
        // Stray bytes (0xA5) the device puts on the frame endpoint after its next reply to an IN
        // request, ahead of whatever frame comes next.
        int junkAfterNextReply = 0;
        // Bytes sent on the frame endpoint that no read has taken yet (stray bytes, between frames).
        std::vector<uint8_t> unread;
        bool stopped = false; // the stop command came after the last start command
        // Set by a personality when the device leaves the bus and comes back at the same path (a
        // controller that starts a newly loaded program); it then lists first.
        bool reenumerating = false;

        // Model personalities: a request handler consulted before the common register file (it returns
        // kNotHandled to pass a request on), and the frame source (by default the test personality's
        // registers 1..3 and framePixel).
        std::function<int(Device &, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                          unsigned char *data, uint16_t length)>
            requestHandler;
        std::function<std::vector<uint8_t>(Device &)> frameSource;

        // Frame stream of the asynchronous transfers.
        std::vector<uint8_t> streamFrame;
        size_t streamPos = 0;
        bool streamEndsShort = false;
        uint16_t frameCount = 0;
        int pendingErasePolls = 0;
    };

    static constexpr int kNotHandled = -1000;

    ZwoCameraEmulator();
    ~ZwoCameraEmulator() override;

    // Installs this emulator as the kit's USB (and restores libusb when destroyed).
    void install();
    // Closes every camera of the kit, lists an empty bus (which frees every ID) and puts the kit
    // back in real time: what a test leaves behind for the next.
    static void releaseKit();

    // Bus operations; devices stay valid (unplugged) until the emulator goes away.
    Device &plug(int productId, int bus, std::vector<uint8_t> ports);
    void unplug(Device &device);
    // Unplugs and plugs the device again at the same path, first in the device list.
    void reenumerate(Device &device);
    // Runs `change` on the device under the emulator's lock.
    void with(Device &device, const std::function<void(Device &)> &change);
    // Silences the device or lets it answer again (the waiting transfers then go on at once).
    void setSilent(Device &device, bool silent);
    int silentTransfers(Device &device);
    // Lets the frame reads held by holdFrames go on (and no later one wait).
    void releaseFrames(Device &device);
    // Opens the frame gate: the reads and chunks waiting at it, and every later one, get frames.
    void openFrameGate(Device &device);

    std::vector<Request> requests();
    // How many control and bulk transfers, and asynchronous submissions, `thread` has made.
    int transfersOn(std::thread::id thread);
    // The thread of every control and bulk transfer and asynchronous submission so far, in order.
    std::vector<std::thread::id> transferThreads();
    void clearRequests();
    // Lengths of the asynchronous transfers submitted so far, in submission order.
    std::vector<int> submissions();
    // The kit's path name of a device: "bus%d.port:" and "%d," per port.
    static std::string pathName(const Device &device);
    int initCount() const { return m_inits; }
    int exitCount() const { return m_exits; }

    // The pixel at (x, y) of frame `count`: 8-bit or 12-bit-in-16 values.
    static uint16_t framePixel(int x, int y, int count, int bytesPerPixel);
    // One whole frame with its marker words.
    static std::vector<uint8_t> frame(int width, int height, int bytesPerPixel, uint16_t count);

    // zwo::UsbBackend
    int init() override;
    void exit() override;
    void setDebug(int) override {}
    int getDeviceList(std::vector<zwo::UsbDevice *> &list) override;
    void freeDeviceList(std::vector<zwo::UsbDevice *> &list) override { list.clear(); }
    int getDeviceDescriptor(zwo::UsbDevice *device, zwo::UsbDeviceDescriptor &descriptor) override;
    int getBusNumber(zwo::UsbDevice *device) override;
    int getPortNumbers(zwo::UsbDevice *device, uint8_t *ports, int length) override;
    int getMaxPacketSize(zwo::UsbDevice *device, unsigned char endpoint) override;
    int open(zwo::UsbDevice *device, zwo::UsbHandle **handle) override;
    void close(zwo::UsbHandle *handle) override;
    int setConfiguration(zwo::UsbHandle *handle, int) override;
    int claimInterface(zwo::UsbHandle *handle, int) override;
    int resetDevice(zwo::UsbHandle *handle) override;
    int clearHalt(zwo::UsbHandle *handle, unsigned char endpoint) override;
    int controlTransfer(zwo::UsbHandle *handle, uint8_t requestType, uint8_t request, uint16_t value,
                        uint16_t index, unsigned char *data, uint16_t length, unsigned timeoutMs) override;
    int bulkTransfer(zwo::UsbHandle *handle, unsigned char endpoint, unsigned char *data, int length,
                     int *transferred, unsigned timeoutMs) override;
    zwo::UsbTransfer *allocTransfer() override;
    int submitTransfer(zwo::UsbTransfer *transfer) override;
    int cancelTransfer(zwo::UsbTransfer *transfer) override;
    void freeTransfer(zwo::UsbTransfer *transfer) override;
    int handleEventsTimeout(unsigned timeoutMs) override;
    // As libusb: a cut handle's waits end at once (a silent device's too), its asynchronous
    // transfers complete as cancelled, and new transfers fail at once.
    void setInterrupted(zwo::UsbHandle *handle, bool interrupted) override;

    // An open handle of a device.
    struct Handle {
        Device *device;
        bool interrupted = false;
    };

private:
    struct Pending {
        zwo::UsbTransfer *transfer;
        Device *device;
        bool ready; // data placed, completion due
        bool cancelled;
        int status;
        int actual;
    };
    Device *deviceOf(zwo::UsbHandle *handle);
    int answer(Device &d, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
               unsigned char *data, uint16_t length);
    void fillChunk(Device &d, Pending &p);
    std::vector<uint8_t> nextFrame(Device &d);
    void unplugLocked(Device &d);

    std::mutex m_lock;
    std::condition_variable m_events;
    std::vector<std::unique_ptr<Device>> m_all;
    std::vector<Device *> m_bus;
    std::vector<Request> m_requests;
    std::vector<int> m_submissions;
    std::vector<std::thread::id> m_transferThreads;
    std::deque<Pending> m_pending;
    std::set<zwo::UsbTransfer *> m_transfers;
    int m_nextSerial = 1;
    int m_inits = 0, m_exits = 0;
    int m_deliveredChunks = 0;
    bool m_installed = false;
};
