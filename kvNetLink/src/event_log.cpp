// The event-log source under which the service and the agent mirror their log
// lines, and its registration. The message table is the library's own.
#include <kvNetLink.h>
#include <win32/eventlog.h>
#include <win32/process.h>
#include <win32/registry.h>
#include <win32/wtext.h>

#include <string>

namespace {

// The trailing backslash lets SourceKeyPath append the source name directly.
constexpr const WCHAR* kApplicationLogKey =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr size_t kKeyPathLimit = 259;
constexpr DWORD kTypesSupported = 7;  // error, warning and information
constexpr DWORD kCategoryCount = 2;

bool IsEmpty(const WCHAR* text) {
    return text == nullptr || text[0] == 0;
}

bool IsSetHandle(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// keyPath is filled even when the result is false; callers only use it after a true result.
bool SourceKeyPath(const WCHAR* sourceName, std::u16string& keyPath) {
    keyPath = std::u16string(kApplicationLogKey) + sourceName;
    return keyPath.size() <= kKeyPathLimit;
}

// The full path of the file this library was loaded from.
bool OwnFilePath(WCHAR (&path)[ZQNET_TEXT_CHARS]) {
    path[0] = 0;
    HMODULE module = nullptr;
    // Passing the address of a function in this library finds the module this code lives in, not
    // the host program. UNCHANGED_REFCOUNT means there is no handle to release afterwards.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&ZQNET_WinEvtAddSource), &module)) {
        return false;
    }
    DWORD length = GetModuleFileNameW(module, path, ZQNET_TEXT_CHARS);
    // A result equal to the buffer size means GetModuleFileNameW cut the path, so that case is
    // refused like a failure.
    return length > 0 && length < ZQNET_TEXT_CHARS;
}

bool SetText(HKEY key, const WCHAR* name, const WCHAR* text) {
    // RegSetValueExW takes the size in bytes, including the terminating zero. For example, a
    // 20-character path gives 42 bytes.
    DWORD bytes = static_cast<DWORD>((KvWcsLen(text) + 1) * sizeof(WCHAR));
    return RegSetValueExW(key, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text),
                          bytes) == ERROR_SUCCESS;
}

bool SetNumber(HKEY key, const WCHAR* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value) == ERROR_SUCCESS;
}

}  // namespace

// The handle is set to invalid before registering, so a caller that ignores the result still sees
// an unset handle on failure.
UINT32 ZQNET_WinEvtOpen(const WCHAR* sourceName, HANDLE* handle) {
    if (IsEmpty(sourceName) || handle == nullptr) {
        return ZQNET_ERR_WINEVT_REGFAIL;
    }
    *handle = INVALID_HANDLE_VALUE;
    HANDLE source = RegisterEventSourceW(nullptr, sourceName);
    if (!IsSetHandle(source)) {
        return ZQNET_ERR_WINEVT_REGFAIL;
    }
    *handle = source;
    return ZQNET_SUCCESS;
}

// A null pointer or an unset handle counts as success. Resetting the handle to invalid makes a
// second close of the same handle do nothing.
UINT32 ZQNET_WinEvtClose(HANDLE* handle) {
    if (handle == nullptr) {
        return ZQNET_SUCCESS;
    }
    if (IsSetHandle(*handle)) {
        DeregisterEventSource(*handle);
        *handle = INVALID_HANDLE_VALUE;
    }
    return ZQNET_SUCCESS;
}

UINT32 ZQNET_WinEvtLogMsg(HANDLE handle, UINT32 kind, const WCHAR* text) {
    if (IsEmpty(text) || !IsSetHandle(handle)) {
        return ZQNET_ERR_WINEVT_LOGFAIL;
    }
    // A kind of 1 selects the agent category; any other value selects the service category.
    WORD category = kind == 1 ? ZQNET_CATEGORY_AGENT : ZQNET_CATEGORY_SERVICE;
    LPCWSTR strings[1] = {text};
    // The text goes in as the one insertion string of ZQNET_EVENT_MESSAGE, logged as information
    // whatever kind is.
    if (!ReportEventW(handle, EVENTLOG_INFORMATION_TYPE, category, ZQNET_EVENT_MESSAGE, nullptr, 1,
                      0, strings, nullptr)) {
        return ZQNET_ERR_WINEVT_LOGFAIL;
    }
    return ZQNET_SUCCESS;
}

UINT32 ZQNET_WinEvtAddSource(const WCHAR* sourceName) {
    std::u16string keyPath;
    WCHAR ownFile[ZQNET_TEXT_CHARS];
    // The registry is not touched when the name is empty, the key path would pass kKeyPathLimit
    // characters, or this library's own file path is unknown.
    if (IsEmpty(sourceName) || !SourceKeyPath(sourceName, keyPath) || !OwnFilePath(ownFile)) {
        return ZQNET_ERR_WINEVT_ADDSOURCEFAIL;
    }
    HKEY key = nullptr;
    // An existing source key is opened rather than refused, and its four values are then
    // overwritten.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return ZQNET_ERR_WINEVT_ADDSOURCEFAIL;
    }
    // The && chain stops at the first failed write and leaves earlier values in place. The key is
    // closed whichever way it went.
    bool written = SetText(key, u"EventMessageFile", ownFile) &&
                   SetNumber(key, u"TypesSupported", kTypesSupported) &&
                   SetText(key, u"CategoryMessageFile", ownFile) &&
                   SetNumber(key, u"CategoryCount", kCategoryCount);
    RegCloseKey(key);
    return written ? ZQNET_SUCCESS : ZQNET_ERR_WINEVT_ADDSOURCEFAIL;
}

UINT32 ZQNET_WinEvtRemoveSource(const WCHAR* sourceName) {
    std::u16string keyPath;
    if (IsEmpty(sourceName) || !SourceKeyPath(sourceName, keyPath) ||
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, keyPath.c_str()) != ERROR_SUCCESS) {
        return ZQNET_ERR_WINEVT_REMSOURCEFAIL;
    }
    return ZQNET_SUCCESS;
}

UINT32 ZQNET_WinEvtFormatMessage(const WCHAR* sourceName, DWORD messageId, WCHAR* buffer,
                                 DWORD bufferChars, ...) {
    if (IsEmpty(sourceName) || buffer == nullptr || bufferChars == 0) {
        return ZQNET_ERR_WINEVT_FMTMSGFAIL;
    }
    HMODULE module = nullptr;
    // The message is looked up in the module that contains this function, so it reads the
    // library's own message table.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&ZQNET_WinEvtFormatMessage), &module)) {
        return ZQNET_ERR_WINEVT_FMTMSGFAIL;
    }
    va_list inserts;
    va_start(inserts, bufferChars);
    // Without FORMAT_MESSAGE_ARGUMENT_ARRAY, the last argument is taken as a va_list, so the extra
    // arguments fill the message's inserts in order. A buffer too small for the formatted text
    // gives 0, reported as failure.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, module, messageId, 0, buffer,
                                  bufferChars, &inserts);
    va_end(inserts);
    return length != 0 ? ZQNET_SUCCESS : ZQNET_ERR_WINEVT_FMTMSGFAIL;
}
