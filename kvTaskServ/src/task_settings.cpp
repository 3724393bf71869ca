/*
 * Reads the .ini file through GetPrivateProfileStringA on every call, so edits take effect at the
 * next read. It also judges from the file's attributes, owner and rights whether programs and
 * passwords from it may be used.
 */
#include "task_settings.h"

#include "task_paths.h"

#include <win32/file.h>
#include <win32/profile.h>
#include <win32/security.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <cstdlib>

namespace kvts {

std::string ReadSetting(const char* section, const char* key, const char* defaultValue) {
    char value[kValueBuffer] = {};
    GetPrivateProfileStringA(section, key, defaultValue, value, kValueBuffer,
                             TaskIniPath().c_str());
    // The profile call cuts a longer value to kValueBuffer - 1 characters.
    return value;
}

bool ReadYes(const char* section, const char* key, const char* defaultValue) {
    const std::string value = ReadSetting(section, key, defaultValue);
    // An empty value counts as no. For example, "yes", "Y" and "1x" count as yes.
    return !value.empty() && (value[0] == 'Y' || value[0] == 'y' || value[0] == '1');
}

int ReadNumber(const char* section, const char* key, const char* defaultValue) {
    return std::atoi(ReadSetting(section, key, defaultValue).c_str());
}

std::string ServiceName() {
    return ReadSetting("Settings", "ServiceName", "kvTaskServ");
}

IniTrust CheckIniTrust() {
    IniTrust trust;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so the attribute
    // check below sees the link and refuses it.
    HANDLE ini = CreateFileW(kv::ToUtf16(TaskIniPath()).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // A file that cannot be opened, including an absent one, allows neither programs nor
    // passwords.
    if (ini == INVALID_HANDLE_VALUE) {
        return trust;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    KV_FILE_OWNERSHIP ownership{};
    constexpr DWORD kNotAPlainFile =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (GetFileInformationByHandle(ini, &info) && (info.dwFileAttributes & kNotAPlainFile) == 0 &&
        KvGetFileOwnership(ini, &ownership) && ownership.Owner == KV_OWNER_ADMINISTRATORS &&
        !ownership.OthersMayWrite) {
        trust.programs = true;
        // Passwords need one more condition than programs: no other account may read the file.
        trust.passwords = !ownership.OthersMayRead;
    }
    CloseHandle(ini);
    return trust;
}

}  // namespace kvts
