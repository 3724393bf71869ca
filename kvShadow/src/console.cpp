/*
 * Writes verbose messages as UTF-8 on standard output, formatted from wide text, and does nothing
 * when verbose is zero.
 */
#include "console.h"

#include <win32/wformat.h>
#include <win32/wtext.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kvshadow {

void VerboseMessage(UINT32 verbose, const WCHAR* format, ...) {
    if (verbose == 0) {
        return;
    }
    WCHAR text[1024];
    va_list args;
    va_start(args, format);
    int length = KvVFormatW(text, sizeof text / sizeof text[0], format, args);
    va_end(args);
    // A failed format drops the message.
    if (length < 0) {
        return;
    }
    std::string utf8 = kv::ToUtf8(text);
    std::fputs(utf8.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace kvshadow
