// The texts of the ANSI ("A") calls: UTF-8 (the machine's ANSI code page here)
// turned into what the wide calls take.
#pragma once

#include <win32/base.h>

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

}  // namespace kvw
