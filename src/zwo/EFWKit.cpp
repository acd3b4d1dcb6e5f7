// The EFW kit's C functions: the list of found wheels and the table of open ones.
//
// Chosen where the kit leaves room: the list keeps at most 128 paths and skips a path longer than
// 255 characters rather than cutting it (a cut path could open another device).

#include "ZWOEFWKit.h"

#include "EFWDevice.h"
#include "EfwHid.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxWheels = 128;
constexpr size_t kMaxPath = 255;

std::vector<std::string> g_list; // the last enumeration's paths; its size is the count
std::array<std::unique_ptr<CEFWDevice>, kMaxWheels> g_open;

int listed() {
    return int(g_list.size());
}

CEFWDevice *openWheel(int id) {
    return unsigned(id) < kMaxWheels ? g_open[size_t(id)].get() : nullptr;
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

void drop(size_t slot) {
    g_open[slot]->Close();
    g_open[slot].reset();
}

} // namespace

extern "C" {

int EFWGetNum(void) {
    g_list.clear();
    for (const std::string &path : zwo::efwHid().enumerate(EFW_VENDOR_ID, EFW_PRODUCT_ID)) {
        if (g_list.size() == kMaxWheels)
            break;
        if (path.size() <= kMaxPath)
            g_list.push_back(path);
    }
    bool closed = false;
    for (size_t i = 0; i < kMaxWheels; ++i) {
        if (!g_open[i])
            continue;
        bool present = false;
        for (const std::string &path : g_list)
            present = present || path == g_open[i]->Path();
        if (!present) {
            drop(i);
            closed = true;
        }
    }
    if (closed && noWheelOpen())
        zwo::efwHid().exit();
    return listed();
}

int EFWGetID(int index, int *id) {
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
        CEFWDevice *wheel = openWheel(id);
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
        const long long index = -static_cast<long long>(id) - 1;
        if (index >= listed() || openSlotOf(g_list[size_t(index)]) >= 0)
            return EFW_ERR_INVALID_ID;
        std::strcpy(info->Name, "EFW");
        return EFW_SUCCESS;
    }
    return EFW_ERR_INVALID_ID;
}

int EFWOpen(int index) {
    if (index < 0 || index >= listed())
        return EFW_ERR_INVALID_INDEX;
    const std::string &path = g_list[size_t(index)];
    if (openSlotOf(path) >= 0)
        return EFW_SUCCESS;
    size_t slot = 0;
    while (slot < kMaxWheels && g_open[slot])
        ++slot;
    if (slot == kMaxWheels)
        return EFW_ERR_GENERAL;
    g_open[slot] = std::make_unique<CEFWDevice>();
    if (g_open[slot]->Open(path.c_str()))
        return EFW_SUCCESS;
    drop(slot);
    if (noWheelOpen())
        zwo::efwHid().exit();
    return EFW_ERR_REMOVED;
}

int EFWClose(int id) {
    if (unsigned(id) >= kMaxWheels)
        return EFW_ERR_INVALID_ID;
    if (g_open[size_t(id)]) {
        drop(size_t(id));
        if (noWheelOpen())
            zwo::efwHid().exit();
    }
    return EFW_SUCCESS;
}

int EFWGetPosition(int id, int *slot) {
    CEFWDevice *wheel = openWheel(id);
    return wheel ? wheel->GetPosition(slot) : EFW_ERR_INVALID_ID;
}

int EFWSetPosition(int id, int slot) {
    CEFWDevice *wheel = openWheel(id);
    return wheel ? wheel->SetPosition(slot) : EFW_ERR_INVALID_ID;
}

int EFWSetDirection(int id, int flag) {
    CEFWDevice *wheel = openWheel(id);
    if (!wheel)
        return EFW_ERR_INVALID_ID;
    wheel->m_direction = flag != 0;
    return EFW_SUCCESS;
}

int EFWGetDirection(int id, int *flag) {
    CEFWDevice *wheel = openWheel(id);
    if (!wheel)
        return EFW_ERR_INVALID_ID;
    *flag = wheel->m_direction ? 1 : 0;
    return EFW_SUCCESS;
}

int EFWSendCommand(int id, const unsigned char *bytes, int length, int readStatus, unsigned char *status) {
    CEFWDevice *wheel = openWheel(id);
    return wheel ? wheel->SendCommand(bytes, length, readStatus != 0, status) : EFW_ERR_INVALID_ID;
}

const char *EFWGetSDKVersion(void) {
    return "1, 0, 0, 4";
}

} // extern "C"
