// The EFW kit's C functions: the list of found wheels and the table of open ones.
//
// Chosen where the kit leaves room: the list keeps at most 128 paths and skips a path longer than
// 255 characters rather than cutting it (a cut path could open another device).
//
// Each wheel is driven from a thread of its own while the device list is read on another, so the
// list and the table are kept under one lock. A wheel's own exchanges run outside it, on a
// reference taken under it: a wheel that stops answering holds up no other wheel and no listing.

#include "ZWOEFWKit.h"

#include "EFWDevice.h"
#include "EfwHid.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxWheels = 128;
constexpr size_t kMaxPath = 255;

std::mutex g_table;              // guards the three below
std::vector<std::string> g_list; // the last enumeration's paths; its size is the count
std::array<std::shared_ptr<CEFWDevice>, kMaxWheels> g_open;
int g_opening = 0; // opens under way outside the lock: the HID layer stays up for them

int listed() {
    return int(g_list.size());
}

std::shared_ptr<CEFWDevice> openWheel(int id) {
    std::lock_guard guard(g_table);
    return unsigned(id) < kMaxWheels ? g_open[size_t(id)] : nullptr;
}

// The table slot of the open wheel with this path, or -1.
int openSlotOf(const std::string &path) {
    for (size_t i = 0; i < kMaxWheels; ++i)
        if (g_open[i] && path == g_open[i]->Path())
            return int(i);
    return -1;
}

bool noWheelOpen() {
    for (const auto &wheel : g_open)
        if (wheel)
            return false;
    return true;
}

// Takes the wheel out of the table (under the lock); the caller closes it after unlocking.
std::shared_ptr<CEFWDevice> take(size_t slot) {
    std::shared_ptr<CEFWDevice> wheel = std::move(g_open[slot]);
    g_open[slot].reset();
    return wheel;
}

// Under the lock: the HID layer goes down with the last wheel, unless an open is under way.
bool lastWheelGone() {
    return g_opening == 0 && noWheelOpen();
}

} // namespace

extern "C" {

int EFWGetNum(void) {
    // Listing reads the system's device list, not a wheel: it may hold the lock, and it must not
    // run while the last wheel's close takes the HID layer down.
    std::lock_guard guard(g_table);
    std::vector<std::string> found;
    for (const std::string &path : zwo::efwHid().enumerate(EFW_VENDOR_ID, EFW_PRODUCT_ID)) {
        if (found.size() == kMaxWheels)
            break;
        if (path.size() <= kMaxPath)
            found.push_back(path);
    }
    std::vector<std::shared_ptr<CEFWDevice>> gone;
    g_list = std::move(found);
    for (size_t i = 0; i < kMaxWheels; ++i) {
        if (!g_open[i])
            continue;
        bool present = false;
        for (const std::string &path : g_list)
            present = present || path == g_open[i]->Path();
        if (!present)
            gone.push_back(take(i));
    }
    for (const auto &wheel : gone)
        wheel->Close();
    if (!gone.empty() && lastWheelGone())
        zwo::efwHid().exit();
    return listed();
}

int EFWGetID(int index, int *id) {
    std::lock_guard guard(g_table);
    if (index < 0 || index >= listed())
        return EFW_ERR_INVALID_INDEX;
    const int slot = openSlotOf(g_list[size_t(index)]);
    *id = slot >= 0 ? slot : -(index + 1);
    return EFW_SUCCESS;
}

int EFWGetProperty(int id, EFWInfo *info) {
    info->ID = id;
    info->slotNum = 0;
    if (id >= 0 && unsigned(id) < kMaxWheels) {
        const std::shared_ptr<CEFWDevice> wheel = openWheel(id);
        if (!wheel)
            return EFW_ERR_INVALID_ID;
        std::strcpy(info->Name, "EFW");
        int count = 0;
        const int code = wheel->GetSlotNum(&count);
        if (code == EFW_SUCCESS)
            info->slotNum = count;
        return code;
    }
    if (id < 0) {
        std::lock_guard guard(g_table);
        const long long index = -static_cast<long long>(id) - 1;
        if (index >= listed() || openSlotOf(g_list[size_t(index)]) >= 0)
            return EFW_ERR_INVALID_ID;
        std::strcpy(info->Name, "EFW");
        return EFW_SUCCESS;
    }
    return EFW_ERR_INVALID_ID;
}

int EFWOpen(int index) {
    std::string path;
    {
        std::lock_guard guard(g_table);
        if (index < 0 || index >= listed())
            return EFW_ERR_INVALID_INDEX;
        path = g_list[size_t(index)];
        if (openSlotOf(path) >= 0)
            return EFW_SUCCESS;
        ++g_opening;
    }
    // The open talks to the wheel: outside the lock, so a silent wheel holds up nobody else.
    auto wheel = std::make_shared<CEFWDevice>();
    const bool opened = wheel->Open(path.c_str());
    std::unique_lock guard(g_table);
    --g_opening;
    size_t slot = 0;
    if (opened) {
        if (openSlotOf(path) >= 0) { // opened meanwhile through another call: keep that one
            guard.unlock();
            wheel->Close();
            return EFW_SUCCESS;
        }
        while (slot < kMaxWheels && g_open[slot])
            ++slot;
        if (slot < kMaxWheels) {
            g_open[slot] = std::move(wheel);
            return EFW_SUCCESS;
        }
    }
    wheel->Close();
    if (lastWheelGone())
        zwo::efwHid().exit();
    return opened ? EFW_ERR_GENERAL : EFW_ERR_REMOVED;
}

int EFWClose(int id) {
    if (unsigned(id) >= kMaxWheels)
        return EFW_ERR_INVALID_ID;
    std::shared_ptr<CEFWDevice> wheel;
    {
        std::lock_guard guard(g_table);
        wheel = take(size_t(id));
    }
    if (wheel) {
        wheel->Close();
        std::lock_guard guard(g_table);
        if (lastWheelGone())
            zwo::efwHid().exit();
    }
    return EFW_SUCCESS;
}

int EFWGetPosition(int id, int *slot) {
    const std::shared_ptr<CEFWDevice> wheel = openWheel(id);
    return wheel ? wheel->GetPosition(slot) : EFW_ERR_INVALID_ID;
}

int EFWSetPosition(int id, int slot) {
    const std::shared_ptr<CEFWDevice> wheel = openWheel(id);
    return wheel ? wheel->SetPosition(slot) : EFW_ERR_INVALID_ID;
}

int EFWSetDirection(int id, int flag) {
    const std::shared_ptr<CEFWDevice> wheel = openWheel(id);
    if (!wheel)
        return EFW_ERR_INVALID_ID;
    wheel->m_direction = flag != 0;
    return EFW_SUCCESS;
}

int EFWGetDirection(int id, int *flag) {
    const std::shared_ptr<CEFWDevice> wheel = openWheel(id);
    if (!wheel)
        return EFW_ERR_INVALID_ID;
    *flag = wheel->m_direction ? 1 : 0;
    return EFW_SUCCESS;
}

int EFWSendCommand(int id, const unsigned char *bytes, int length, int readStatus, unsigned char *status) {
    const std::shared_ptr<CEFWDevice> wheel = openWheel(id);
    return wheel ? wheel->SendCommand(bytes, length, readStatus != 0, status) : EFW_ERR_INVALID_ID;
}

const char *EFWGetSDKVersion(void) {
    return "1, 0, 0, 4";
}

} // extern "C"
