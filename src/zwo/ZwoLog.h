#pragma once
// The kit's one log: "[tag]: message" lines on standard output, only while the process-wide debug
// switch is on (set by the "DebugPrint" setting of any camera; it then stays on).

#include <atomic>

namespace zwo {

extern std::atomic<bool> g_debugPrint;

} // namespace zwo

void DbgPrint(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
