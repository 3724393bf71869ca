// The arguments of the ANSI ("A") calls turned into what the wide calls take:
// their texts are UTF-8 (the machine's ANSI code page here).
#pragma once

#include <win32/base.h>
#include <win32/process.h>

#include <string>

namespace kvw {

// The wide form of an ANSI text; a null text gives an empty one.
std::u16string AnsiToWide(LPCSTR text);

// An ANSI text that may be null: its wide copy and the pointer the wide call
// takes (null again for a null text).
struct WideArg {
    explicit WideArg(LPCSTR text) : value(AnsiToWide(text)), present(text != nullptr) {}
    LPCWSTR Get() const { return present ? value.c_str() : nullptr; }
    LPWSTR Mutable() { return present ? value.data() : nullptr; }
    std::u16string value;
    bool present;
};

// The wide copy of a process's ANSI start-up record: every field, its texts
// converted. A null record gives one with only its size set.
class WideStartupInfo {
public:
    explicit WideStartupInfo(const STARTUPINFOA* info)
        : desktop_(info != nullptr ? info->lpDesktop : nullptr),
          title_(info != nullptr ? info->lpTitle : nullptr) {
        wide_.cb = sizeof(wide_);
        if (info == nullptr) {
            return;
        }
        wide_.lpDesktop = desktop_.Mutable();
        wide_.lpTitle = title_.Mutable();
        wide_.dwX = info->dwX;
        wide_.dwY = info->dwY;
        wide_.dwXSize = info->dwXSize;
        wide_.dwYSize = info->dwYSize;
        wide_.dwXCountChars = info->dwXCountChars;
        wide_.dwYCountChars = info->dwYCountChars;
        wide_.dwFillAttribute = info->dwFillAttribute;
        wide_.dwFlags = info->dwFlags;
        wide_.wShowWindow = info->wShowWindow;
        wide_.hStdInput = info->hStdInput;
        wide_.hStdOutput = info->hStdOutput;
        wide_.hStdError = info->hStdError;
    }
    WideStartupInfo(const WideStartupInfo&) = delete;
    WideStartupInfo& operator=(const WideStartupInfo&) = delete;

    STARTUPINFOW* Get() { return &wide_; }

private:
    WideArg desktop_;
    WideArg title_;
    STARTUPINFOW wide_{};
};

}  // namespace kvw
