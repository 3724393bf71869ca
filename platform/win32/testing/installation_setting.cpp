/*
 * Writes one text value into the installation's key under HKEY_LOCAL_MACHINE, creating the key
 * when it is absent; true only when both the key opened and the value was stored.
 */
#include <kvtest/installation_setting.h>
#include <win32/windows.h>

namespace kv::testing {

bool SetInstallationSetting(const char16_t* name, const std::string& value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Pellark\\Korvane", 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    // Each byte becomes one UTF-16 unit, so only ASCII text comes through as written.
    const std::u16string wide(value.begin(), value.end());
    // The size counts the terminating null as well.
    const bool kept =
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                       static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
    RegCloseKey(key);
    return kept;
}

}  // namespace kv::testing
