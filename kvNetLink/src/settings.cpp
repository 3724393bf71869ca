#include "settings.h"

#include <win32/registry.h>

namespace kvnet {
namespace {

constexpr const WCHAR* kSettingsKey = u"SOFTWARE\\Pellark\\Korvane";
constexpr DWORD kValueChars = 512;

// The one place the library reads a setting from.
bool ReadSetting(const WCHAR* name, std::u16string& value) {
    value.clear();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    WCHAR buffer[kValueChars] = {};
    DWORD type = REG_NONE;
    DWORD bytes = sizeof buffer - sizeof(WCHAR);  // room for a terminator the value may lack
    LSTATUS status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        return false;
    }
    buffer[bytes / sizeof(WCHAR)] = 0;
    value = buffer;
    return !value.empty();
}

}  // namespace

bool ReadSharedText(std::string& sharedText) {
    sharedText.clear();
    std::u16string value;
    if (!ReadSetting(u"SharedText", value)) {
        return false;
    }
    for (WCHAR c : value) {
        if (c <= 0x20 || c >= 0x7F) {
            return false;
        }
        sharedText.push_back(static_cast<char>(c));
    }
    return true;
}

bool ReadKeyFilePath(std::u16string& path) {
    return ReadSetting(u"KeyFile", path);
}

}  // namespace kvnet
