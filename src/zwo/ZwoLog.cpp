/*
 * Prints tagged debug lines to standard output, and only while g_debugPrint is set, each built
 * into one 256-byte line.
 */
#include "ZwoLog.h"

#include <cstdarg>
#include <cstdio>

namespace zwo {
std::atomic<bool> g_debugPrint{false};
} // namespace zwo

void DbgPrint(const char *tag, const char *format, ...) {
    if (!zwo::g_debugPrint.load())
        return;
    char line[256];
    int used = snprintf(line, sizeof line, "[%s]: ", tag);
    if (used < 0)
        return;
    // A tag that fills the line leaves no room for the message, so the message is dropped.
    if (used < static_cast<int>(sizeof line) - 1) {
        va_list args;
        va_start(args, format);
        vsnprintf(line + used, sizeof line - used, format, args);
        va_end(args);
    }
    fputs(line, stdout);
    fflush(stdout);
}
