// Private-profile (.ini) files.
#include <stdlib.h>
#include <string.h>
#include <win32/profile.h>
#include <win32/wtext.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/ini_text.h"
#include "internal/paths.h"

namespace kvw {

namespace {

// Only ASCII A to Z are folded. Other bytes, including UTF-8 letters, must match exactly.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        x = static_cast<char>((x >= 'A' && x <= 'Z') ? x + 32 : x);
        y = static_cast<char>((y >= 'A' && y <= 'Z') ? y + 32 : y);
        if (x != y) {
            return false;
        }
    }
    return true;
}

// The names (null section: sections; null key: keys of the section) or the
// value; false when the value is absent.
bool Lookup(const std::string& file, const char* section, const char* key, std::string& value,
            std::vector<std::string>& names) {
    // The file is reread on every call. A missing file reads as empty, so there are no names and
    // no value.
    std::ifstream in(NativePathUtf8(file));
    std::string line;
    std::string current;
    bool inSection = false;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            size_t close = line.find(']');
            // The name lies between '[' and the first ']'. Without a ']' the rest of the line is
            // used.
            current =
                Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            // With a null section, inSection stays false, so key lines are skipped while sections
            // are listed. A later section with the same name is entered again.
            inSection = section != nullptr && SameName(current, section);
            if (section == nullptr) {
                names.push_back(current);
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        size_t eq = line.find('=');
        std::string name = Trim(line.substr(0, eq));
        if (key == nullptr) {
            // In key-listing mode every line of the section is listed, even a line without '=',
            // and duplicates are kept.
            names.push_back(name);
            continue;
        }
        if (eq != std::string::npos && SameName(name, key)) {
            value = Trim(line.substr(eq + 1));
            if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                      (value.front() == '\'' && value.back() == '\''))) {
                // One matching pair of quotes is removed. For example, key = "a b" yields a b,
                // while a lone quote stays.
                value = value.substr(1, value.size() - 2);
            }
            return true;
        }
    }
    return false;
}

}  // namespace

}  // namespace kvw

extern "C" {

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR out,
                               DWORD size, LPCSTR fileName) {
    if (out == nullptr || size == 0 || fileName == nullptr) {
        return 0;
    }
    std::string value;
    std::vector<std::string> names;
    bool list = section == nullptr || key == nullptr;
    bool found = kvw::Lookup(fileName, section, key, value, names);
    // A list is each name followed by a zero, plus a final zero.
    if (list) {
        std::string block;
        for (const auto& n : names) {
            block += n;
            block += '\0';
        }
        if (block.size() + 1 > size) {
            if (size < 2) {
                out[0] = 0;
                return 0;
            }
            // The list is cut to size minus 2 bytes, then two zeros are added. For example,
            // "ab\0cd\0" with size 6 writes "ab\0c" followed by two zeros and returns 4.
            memcpy(out, block.data(), size - 2);
            out[size - 2] = 0;
            out[size - 1] = 0;
            return size - 2;
        }
        memcpy(out, block.data(), block.size());
        out[block.size()] = 0;
        return static_cast<DWORD>(block.size());
    }
    if (!found) {
        // The default is used only when the key is absent; a key present with an empty value
        // returns empty.
        value = kvw::Trim(defaultValue != nullptr ? defaultValue : "");
    }
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    memcpy(out, value.data(), n);
    out[n] = 0;
    return static_cast<DWORD>(n);
}

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR out,
                               DWORD size, LPCWSTR fileName) {
    if (out == nullptr || size == 0 || fileName == nullptr) {
        return 0;
    }
    std::string s = section ? kv::ToUtf8(section) : "";
    std::string k = key ? kv::ToUtf8(key) : "";
    std::string d = defaultValue ? kv::ToUtf8(defaultValue) : "";
    // Each UTF-16 unit needs at most 3 UTF-8 bytes, and a surrogate pair needs 4. So 4 bytes per
    // unit plus slack hold anything the wide buffer could take, and the narrow call does not cut
    // first.
    std::vector<char> buf(static_cast<size_t>(size) * 4 + 4);
    DWORD n = GetPrivateProfileStringA(section ? s.c_str() : nullptr, key ? k.c_str() : nullptr,
                                       d.c_str(), buf.data(), static_cast<DWORD>(buf.size()),
                                       kv::ToUtf8(fileName).c_str());
    // Convert piece by piece (lists hold several terminated names).
    std::u16string wide;
    size_t i = 0;
    while (i < n) {
        std::string part(buf.data() + i);
        wide += kv::ToUtf16(part);
        wide += u'\0';
        i += part.size() + 1;
    }
    bool list = section == nullptr || key == nullptr;
    // Pieces are converted with a zero after each. A single value does not need the trailing one.
    if (!list && !wide.empty()) {
        wide.pop_back();
    }
    // A list keeps room for its two closing zeros, and a single value keeps room for one.
    size_t room = list ? (size >= 2 ? size - 2 : 0) : size - 1;
    size_t count = wide.size() < room ? wide.size() : room;
    memcpy(out, wide.data(), count * sizeof(WCHAR));
    out[count] = 0;
    if (list && count + 1 < size) {
        out[count + 1] = 0;
    }
    return static_cast<DWORD>(count);
}

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName) {
    WCHAR buf[64];
    // An absent or empty value returns the default.
    if (GetPrivateProfileStringW(section, key, u"", buf, 64, fileName) == 0) {
        return static_cast<UINT>(defaultValue);
    }
    std::string text = kv::ToUtf8(buf);
    // strtol stops at the first non-digit. For example, "12abc" gives 12, and "abc" gives 0, not
    // the default.
    return static_cast<UINT>(strtol(text.c_str(), nullptr, 10));
}

}  // extern "C"
