// The form of one line of the service's log.
#pragma once

#include <kv/win_types.h>

#include <string>

namespace kvws {

// Messages are cut to this many characters.
constexpr size_t kLogMessageChars = 512;

// "dd/mm/yyyy hh:mm:ss message\n", day first, each wide character turned into
// one byte of the narrow set ("?" for a character the set cannot hold).
std::string FormatLogLine(const SYSTEMTIME& time, const WCHAR* message);

// The message formatted with the system's format rules into at most
// kLogMessageChars characters; a malformed format gives the format itself.
std::u16string FormatLogMessage(const WCHAR* format, va_list args);

}  // namespace kvws
