#pragma once
// CEFWDevice: one open ZWO EFW filter wheel, spoken to with HID feature reports through the kit's HID
// seam (EfwHid.h).
//
// Reports. A command report is 16 bytes: report ID 3, 0x7E, 0x5A, the command (2 status request, 1
// action), its argument (status request: 1; action: 2 or 3 = move, by the direction flag, 0x0F = leave
// the error state) and, for a move, the target slot counted from 1; the rest is 0. A status report is
// 17 bytes with report ID 1: byte 4 the state (1 idle, 6 error, anything else busy), bytes 6, 7 and 8
// the slot counted from 1 (6 the target; the position when the three agree), byte 9 the slot count.
//
// Lock: one per wheel, held for a whole status poll, for the evaluation of a position read, for a move
// including its 200 ms wait, and for a raw command. A position read whose bytes disagree sends the move
// to byte 6 again; it releases the lock first, so the move takes it afresh and never deadlocks.
//
// Close never waits for an exchange in flight: a feature report to a wheel that stopped answering
// waits out the HID layer's time-out (seconds, in the kernel) and nothing can cut it. Close marks the
// wheel closed at once, so every later exchange of the sequences under way fails at once
// (EFW_ERR_INVALID_ID); the HID device itself is closed by the last call under way when it returns
// (hidapi frees a device on close, which the exchange in flight still uses), or at once when none is.

#include "EfwHid.h"

#include <array>
#include <atomic>
#include <mutex>

class CEFWDevice {
public:
    CEFWDevice(); // initialises hidapi
    ~CEFWDevice();
    CEFWDevice(const CEFWDevice &) = delete;
    CEFWDevice &operator=(const CEFWDevice &) = delete;

    // Opens the HID path (true at once when open already).
    bool Open(const char *path);
    void Close();
    // Status poll: fills the status buffer; in the error state also sends the 0x0F action.
    int GetState();
    int GetPosition(int *slot);
    int SetPosition(int slot);
    int GetSlotNum(int *count);
    int SendCommand(const unsigned char *bytes, int length, bool readStatus, unsigned char *status);
    // A hidapi result as a kit code: -1 removed (4), other negative (7), else 0.
    static int MapError(int hidResult);

    const char *Path() const { return m_path.data(); }
    bool IsOpen() const { return m_open.load(); }
    bool m_direction = false;

private:
    // Sends the command buffer; a kit code. Under m_lock.
    int SendCommandBuffer();
    // Reads a status report into `buffer`; a kit code. Under m_lock.
    int ReadStatus(unsigned char *buffer);

    // A call under way holds the HID device: false (nothing held) once the wheel is closed.
    bool enter();
    // Ends a call; the last one after a close closes the HID device.
    void leave();
    struct Use {
        explicit Use(CEFWDevice &device) : device(device), held(device.enter()) {}
        ~Use() {
            if (held)
                device.leave();
        }
        CEFWDevice &device;
        const bool held;
    };

    zwo::EfwHidDevice *m_hid = nullptr; // changed under m_useLock, only while no call is under way
    // The backend m_hid came from: the device is used and closed through it, even when the
    // process-wide backend has been changed since (as tests do).
    zwo::EfwHidBackend *m_backend = nullptr;
    std::mutex m_lock;
    std::mutex m_useLock; // guards m_users and the changes of m_hid and m_open; never held for an exchange
    int m_users = 0;
    int m_commandLength = 16;
    int m_statusLength = 17;
    std::array<unsigned char, 128> m_status{};
    std::array<unsigned char, 128> m_command{};
    std::array<char, 256> m_path{};
    std::atomic<bool> m_open{false};
    int m_slotNum = 0; // 0 until the wheel tells it
    int m_reissues = 0;
};
