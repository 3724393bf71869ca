// FormatMessageW. A module's message table is the text file installed beside
// it, "<module>.msg" or the module's path with ".msg" for its extension:
//
//   # id=text; \r \n \t \\ are escapes; ids in decimal or 0x hexadecimal
//   0x40000100=Message: %1\r\n
//
// Inserts: %1..%99, each with an optional !printf-format! (a text by default),
// taken from the va_list or, with FORMAT_MESSAGE_ARGUMENT_ARRAY, from an array
// of pointer-sized values; %n is a line break, %r, %t, %% and %0 (end here, no
// line break) as usual, %. %! and "% " the character itself.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/handles.h"

namespace kvw {

namespace {

constexpr size_t kMaxInserts = 99;

// The message table files a module may have.
std::vector<std::string> TablePaths(HMODULE module) {
    WCHAR path[4096];
    DWORD n = GetModuleFileNameW(module, path, 4096);
    if (n == 0 || n >= 4096) {
        return {};
    }
    std::string file = kv::ToUtf8(std::u16string(path, n));
    std::vector<std::string> paths{file + ".msg"};
    size_t slash = file.find_last_of('/');
    size_t dot = file.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        paths.push_back(file.substr(0, dot) + ".msg");
    }
    return paths;
}

bool ParseId(const std::string& text, DWORD* id) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    unsigned long long value = strtoull(text.c_str(), &end, 0);
    if (end == nullptr || *end != 0 || value > 0xFFFFFFFFull) {
        return false;
    }
    *id = static_cast<DWORD>(value);
    return true;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// The message's text from the module's table: 0, ERROR_RESOURCE_TYPE_NOT_FOUND
// (no table) or ERROR_MR_MID_NOT_FOUND.
DWORD FindMessage(HMODULE module, DWORD messageId, std::u16string* text) {
    for (const std::string& path : TablePaths(module)) {
        std::ifstream in(path);
        if (!in) {
            continue;
        }
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            size_t eq = line.find('=');
            DWORD id = 0;
            if (line.empty() || line[0] == '#' || eq == std::string::npos ||
                !ParseId(line.substr(0, eq), &id) || id != messageId) {
                continue;
            }
            *text = kv::ToUtf16(Unescape(line.substr(eq + 1)));
            return ERROR_SUCCESS;
        }
        return ERROR_MR_MID_NOT_FOUND;
    }
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

// One insert's value as its format asks ("s" by default).
std::u16string FormatInsert(const std::u16string& format, uintptr_t value) {
    char16_t kind = format.empty() ? u's' : format.back();
    bool narrow = format == u"S" || format == u"hs";
    if (kind == u's' || kind == u'S') {
        if (value == 0) {
            return u"(null)";
        }
        if (narrow) {
            return kv::ToUtf16(reinterpret_cast<const char*>(value));
        }
        return std::u16string(reinterpret_cast<LPCWSTR>(value));
    }
    if (kind == u'c') {
        return std::u16string(1, static_cast<char16_t>(value));
    }
    bool wide =
        format.find(u"I64") != std::u16string::npos || format.find(u"ll") != std::u16string::npos;
    unsigned long long number =
        wide ? static_cast<unsigned long long>(value) : static_cast<uint32_t>(value);
    char text[32];
    if (kind == u'd' || kind == u'i') {
        long long s = wide ? static_cast<long long>(number)
                           : static_cast<long long>(static_cast<int32_t>(number));
        snprintf(text, sizeof text, "%lld", s);
    } else if (kind == u'x') {
        snprintf(text, sizeof text, "%llx", number);
    } else if (kind == u'X') {
        snprintf(text, sizeof text, "%llX", number);
    } else {
        snprintf(text, sizeof text, "%llu", number);
    }
    return kv::ToUtf16(text);
}

// The insert number whose first digit (1 to 9) is text[i]: one digit, or two
// when a second follows. Leaves i on its last digit.
size_t InsertNumberAt(const std::u16string& text, size_t& i) {
    size_t number = text[i] - u'0';
    if (i + 1 < text.size() && text[i + 1] >= u'0' && text[i + 1] <= u'9') {
        number = number * 10 + (text[++i] - u'0');
    }
    return number;
}

// Expands the inserts and escapes of a message; `arguments` has at least as
// many values as the highest insert number.
std::u16string Expand(const std::u16string& text, const std::vector<uintptr_t>& arguments) {
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char16_t c = text[++i];
        if (c >= u'1' && c <= u'9') {
            size_t number = InsertNumberAt(text, i);
            std::u16string format;
            if (i + 1 < text.size() && text[i + 1] == u'!') {
                size_t close = text.find(u'!', i + 2);
                if (close != std::u16string::npos) {
                    format = text.substr(i + 2, close - i - 2);
                    i = close;
                }
            }
            out += number <= arguments.size() ? FormatInsert(format, arguments[number - 1]) : u"";
        } else if (c == u'0') {
            return out;
        } else if (c == u'n') {
            out += u"\r\n";
        } else if (c == u'r') {
            out += u'\r';
        } else if (c == u't') {
            out += u'\t';
        } else {
            out += c;  // %% %. %! "% "
        }
    }
    return out;
}

// The highest insert number a message uses.
size_t HighestInsert(const std::u16string& text) {
    size_t highest = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'%') {
            continue;
        }
        char16_t c = text[++i];
        if (c >= u'1' && c <= u'9') {
            size_t number = InsertNumberAt(text, i);
            highest = number > highest ? number : highest;
        }
    }
    return highest < kMaxInserts ? highest : kMaxInserts;
}

DWORD Deliver(const std::u16string& text, DWORD flags, LPWSTR buffer, DWORD size) {
    size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        if (buffer == nullptr) {
            return Fail(ERROR_INVALID_PARAMETER, 0u);
        }
        auto* out = static_cast<LPWSTR>(LocalAlloc(LPTR, bytes));
        if (out == nullptr) {
            return 0;
        }
        memcpy(out, text.c_str(), bytes);
        *reinterpret_cast<LPWSTR*>(buffer) = out;
        return static_cast<DWORD>(text.size());
    }
    if (buffer == nullptr || text.size() + 1 > size) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, 0u);
    }
    memcpy(buffer, text.c_str(), bytes);
    return static_cast<DWORD>(text.size());
}

}  // namespace

}  // namespace kvw

using namespace kvw;

extern "C" {

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (source == nullptr) {
            return Fail(ERROR_INVALID_PARAMETER, 0u);
        }
        return Deliver(static_cast<LPCWSTR>(source), flags, buffer, size);
    }
    if (!(flags & FORMAT_MESSAGE_FROM_HMODULE)) {
        return Fail(ERROR_MR_MID_NOT_FOUND, 0u);  // the system's own messages are not kept
    }
    std::u16string text;
    DWORD error = FindMessage(static_cast<HMODULE>(const_cast<void*>(source)), messageId, &text);
    if (error != ERROR_SUCCESS) {
        return Fail(error, 0u);
    }
    std::vector<uintptr_t> values;
    if (!(flags & FORMAT_MESSAGE_IGNORE_INSERTS)) {
        size_t count = HighestInsert(text);
        if (count > 0 && arguments == nullptr) {
            return Fail(ERROR_INVALID_PARAMETER, 0u);
        }
        if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
            const auto* array = reinterpret_cast<const uintptr_t*>(arguments);
            values.assign(array, array + count);
        } else if (count > 0) {
            // Every insert is one pointer-sized argument, as the callers pass them.
            va_list copy;
            va_copy(copy, *arguments);
            for (size_t i = 0; i < count; ++i) {
                values.push_back(reinterpret_cast<uintptr_t>(va_arg(copy, void*)));
            }
            va_end(copy);
        }
        text = Expand(text, values);
    }
    return Deliver(text, flags, buffer, size);
}

}  // extern "C"
