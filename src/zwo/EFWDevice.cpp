/*
 * Drives a filter wheel through HID feature reports. Each operation first asks for status through
 * GetState, checks the state byte, and then reuses the same command buffer for its action.
 * m_useLock with the m_users count keeps the device handle alive while calls are under way: Close
 * releases it only when none are counted, and otherwise the last leave does. m_lock serializes the
 * shared command and status buffers. Slots are 0-based for callers and 1-based in the reports.
 */
#include "EFWDevice.h"

#include "ZWOEFWKit.h"
#include "ZwoTime.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {
constexpr unsigned char kCommandReportID = 3;
constexpr unsigned char kStatusReportID = 1;
constexpr unsigned char kMagic1 = 0x7E, kMagic2 = 0x5A;
constexpr unsigned char kStatusRequest = 2, kAction = 1;
constexpr unsigned char kMove = 2, kMoveOtherForm = 3, kLeaveErrorState = 0x0F;
constexpr unsigned char kIdle = 1, kErrorState = 6;
constexpr int kStateByte = 4, kTargetByte = 6, kMiddleByte = 7, kPositionByte = 8, kCountByte = 9;
constexpr double kMoveWaitMs = 200;
} // namespace

CEFWDevice::CEFWDevice() {
    zwo::efwHid().init();
}

CEFWDevice::~CEFWDevice() {
    Close();
}

// Any non-negative HID result is success. -1 maps to removed; any other negative maps to general
// error.
int CEFWDevice::MapError(int hidResult) {
    if (hidResult >= 0)
        return EFW_SUCCESS;
    return hidResult == -1 ? EFW_ERR_REMOVED : EFW_ERR_GENERAL;
}

// An already open device returns true even for a different path. After Close, a handle still held
// by running calls blocks reopening until the last leave. The path is copied truncated and
// NUL-terminated.
bool CEFWDevice::Open(const char *path) {
    std::lock_guard use(m_useLock);
    if (m_open)
        return true;
    if (m_hid)
        return false; // closed, but a call under way still holds the device
    std::lock_guard lock(m_lock);
    m_backend = &zwo::efwHid();
    m_hid = m_backend->openPath(path);
    if (!m_hid)
        return false;
    m_path.fill(0);
    std::strncpy(m_path.data(), path, m_path.size() - 1);
    m_open = true;
    return true;
}

// The handle is taken out only when no calls are counted, and it is closed outside the lock. A
// second Close finds m_hid null and closes nothing.
void CEFWDevice::Close() {
    zwo::EfwHidDevice *hid = nullptr;
    zwo::EfwHidBackend *backend = nullptr;
    {
        std::lock_guard use(m_useLock);
        m_open = false;
        if (m_users == 0)
            hid = std::exchange(m_hid, nullptr);
        backend = m_backend;
    }
    if (hid)
        backend->close(hid);
}

bool CEFWDevice::enter() {
    std::lock_guard use(m_useLock);
    if (!m_open || !m_hid)
        return false;
    ++m_users;
    return true;
}

void CEFWDevice::leave() {
    zwo::EfwHidDevice *hid = nullptr;
    zwo::EfwHidBackend *backend = nullptr;
    {
        std::lock_guard use(m_useLock);
        if (--m_users == 0 && !m_open)
            hid = std::exchange(m_hid, nullptr);
        backend = m_backend;
    }
    if (hid)
        backend->close(hid);
}

// m_open is checked on each send, so a multi-step sequence stops partway once Close runs.
int CEFWDevice::SendCommandBuffer() {
    if (!m_open)
        return EFW_ERR_INVALID_ID; // closed meanwhile: the rest of the sequence is not sent
    return MapError(m_backend->sendFeatureReport(m_hid, m_command.data(), size_t(m_commandLength)));
}

// The buffer is cleared and given its report ID before the check, so a failed read leaves zeros
// after that ID.
int CEFWDevice::ReadStatus(unsigned char *buffer) {
    std::memset(buffer, 0, size_t(m_statusLength));
    buffer[0] = kStatusReportID;
    if (!m_open)
        return EFW_ERR_INVALID_ID;
    return MapError(m_backend->getFeatureReport(m_hid, buffer, size_t(m_statusLength)));
}

// When the wheel reports its error state, the leave-error action is sent and its result returned.
// m_status still shows the error state, so callers then return EFW_ERR_ERROR_STATE.
int CEFWDevice::GetState() {
    const Use use(*this);
    if (!use.held)
        return EFW_ERR_INVALID_ID;
    std::lock_guard lock(m_lock);
    m_command.fill(0);
    m_command[0] = kCommandReportID;
    m_command[1] = kMagic1;
    m_command[2] = kMagic2;
    m_command[3] = kStatusRequest;
    m_command[4] = 1;
    if (const int code = SendCommandBuffer())
        return code;
    m_status.fill(0);
    if (const int code = ReadStatus(m_status.data()))
        return code;
    if (m_status[kStateByte] == kErrorState) {
        m_command[3] = kAction;
        m_command[4] = kLeaveErrorState;
        return SendCommandBuffer();
    }
    return EFW_SUCCESS;
}

int CEFWDevice::GetPosition(int *slot) {
    const Use use(*this);
    if (!use.held)
        return EFW_ERR_INVALID_ID;
    if (const int code = GetState())
        return code;
    std::unique_lock lock(m_lock);
    const unsigned char state = m_status[kStateByte];
    if (state == kErrorState)
        return EFW_ERR_ERROR_STATE;
    if (state != kIdle) {
        *slot = -1;
        return EFW_SUCCESS;
    }
    // The wheel has settled only when these three bytes agree; 3, 3 and 3 give slot 2.
    const int target = m_status[kTargetByte], middle = m_status[kMiddleByte],
              position = m_status[kPositionByte];
    if (target == middle && middle == position) {
        *slot = position - 1;
        m_reissues = 0;
        return EFW_SUCCESS;
    }
    // Each mismatching poll reissues the move until three have been sent; the fourth gives an
    // error and resets the count. Any settled read also resets it.
    if (m_reissues > 2) {
        m_reissues = 0;
        return EFW_ERR_ERROR_STATE;
    }
    ++m_reissues;
    // The move takes the lock for its own poll and report.
    lock.unlock();
    // The reissue's result is ignored, and the caller sees -1, meaning still moving.
    SetPosition(target - 1);
    *slot = -1;
    return EFW_SUCCESS;
}

int CEFWDevice::SetPosition(int slot) {
    const Use use(*this);
    if (!use.held)
        return EFW_ERR_INVALID_ID;
    // The valid slot range comes from the last GetSlotNum.
    if (slot < 0 || slot >= m_slotNum)
        return EFW_ERR_INVALID_VALUE;
    if (const int code = GetState())
        return code;
    std::lock_guard lock(m_lock);
    const unsigned char state = m_status[kStateByte];
    if (state != kIdle)
        return state == kErrorState ? EFW_ERR_ERROR_STATE : EFW_ERR_MOVING;
    m_reissues = 0;
    m_command[3] = kAction;
    m_command[4] = m_direction ? kMoveOtherForm : kMove;
    m_command[5] = static_cast<unsigned char>(slot + 1);
    if (const int code = SendCommandBuffer())
        return code;
    // Returns only after a fixed 200 ms pause.
    zwo::sleepMs(kMoveWaitMs);
    return EFW_SUCCESS;
}

int CEFWDevice::GetSlotNum(int *count) {
    const Use use(*this);
    if (!use.held)
        return EFW_ERR_INVALID_ID;
    if (const int code = GetState())
        return code;
    std::lock_guard lock(m_lock);
    // A state byte of 0 reads as moving; otherwise the count is taken from the status.
    if (m_status[kStateByte] == 0)
        return EFW_ERR_MOVING;
    m_slotNum = m_status[kCountByte];
    *count = m_slotNum;
    return EFW_SUCCESS;
}

int CEFWDevice::SendCommand(const unsigned char *bytes, int length, bool readStatus, unsigned char *status) {
    const Use use(*this);
    if (!use.held)
        return EFW_ERR_INVALID_ID;
    if (const int code = GetState())
        return code;
    std::lock_guard lock(m_lock);
    const unsigned char state = m_status[kStateByte];
    if (state == kErrorState)
        return EFW_ERR_ERROR_STATE;
    if (state != kIdle)
        return EFW_ERR_MOVING;
    // Up to m_commandLength caller bytes overwrite the start of the buffer. Bytes past them keep
    // the status request GetState left there, and null `bytes` sends that request unchanged.
    const int n = bytes ? std::clamp(length, 0, m_commandLength) : 0;
    if (n > 0)
        std::memcpy(m_command.data(), bytes, size_t(n));
    if (const int code = SendCommandBuffer())
        return code;
    zwo::sleepMs(kMoveWaitMs);
    // Status is read only when both asked for and given a buffer, and that read's result is
    // ignored.
    if (status && readStatus)
        ReadStatus(status);
    return EFW_SUCCESS;
}
