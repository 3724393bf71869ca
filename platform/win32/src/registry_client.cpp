// The registry, kept by the machine host (KV_WS_REG_*).
#include <kv/winsim_protocol.h>
#include <string.h>
#include <win32/windows.h>

#include <vector>

#include "internal/host_object.h"

namespace kvw {

namespace {

// The HKEY value carries the host's key number in its low 32 bits, the same way OpenKey builds it
// from the host's reply.
uint32_t KeyNumber(HKEY key) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}

// Here ERROR_NOT_READY becomes file not found. RegCloseKey maps it to invalid handle instead.
LSTATUS RegistryStatus(DWORD status) {
    return status == ERROR_NOT_READY ? ERROR_FILE_NOT_FOUND : static_cast<LSTATUS>(status);
}

// Opens a key below `key`, making it when `create` is set (KV_WS_REG_OPEN);
// the host answers with the new key's number and, for a create, whether the
// key was made or already there.
LSTATUS OpenKey(HKEY key, LPCWSTR subKey, REGSAM access, bool create, PHKEY result,
                LPDWORD disposition) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The request is the parent key number, the subkey text, the access and the create flag, in
    // that order. The reply is read in the matching order: the key number, then the disposition
    // only for a create.
    wire::WireWriter w;
    w.U32(KeyNumber(key));
    PutText(w, subKey);
    w.U32(access);
    w.U32(create ? 1 : 0);
    std::vector<uint8_t> reply;
    DWORD status = HostCall(KV_WS_REG_OPEN, w.Bytes(), &reply);
    if (status != 0) {
        return RegistryStatus(status);
    }
    wire::WireReader r(reply);
    *result = reinterpret_cast<HKEY>(static_cast<uintptr_t>(r.U32()));
    if (create) {
        DWORD d = r.U32();
        if (disposition != nullptr) {
            *disposition = d;
        }
    }
    return ERROR_SUCCESS;
}

// Hands a value's data to the caller's buffer as RegQueryValueExW does.
LSTATUS CopyValueData(const std::vector<uint8_t>& value, LPBYTE data, LPDWORD size) {
    if (size == nullptr) {
        return ERROR_SUCCESS;
    }
    DWORD capacity = *size;
    *size = static_cast<DWORD>(value.size());
    if (data == nullptr) {
        return ERROR_SUCCESS;
    }
    if (value.size() > capacity) {
        return ERROR_MORE_DATA;
    }
    memcpy(data, value.data(), value.size());
    return ERROR_SUCCESS;
}

}  // namespace

}  // namespace kvw

using namespace kvw;

extern "C" {

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    return OpenKey(key, subKey, access, true, result, disposition);
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
    return OpenKey(key, subKey, access, false, result, nullptr);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD size) {
    wire::WireWriter w;
    w.U32(KeyNumber(key));
    PutText(w, valueName);
    w.U32(type);
    // A null data pointer sends an empty value, whatever size says.
    w.Blob(data, data != nullptr ? size : 0);
    return RegistryStatus(HostCall(KV_WS_REG_SET_VALUE, w.Bytes()));
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD size) {
    // Data needs a size to know its capacity. A null size with null data asks only for the type.
    if (data != nullptr && size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    wire::WireWriter w;
    w.U32(KeyNumber(key));
    PutText(w, valueName);
    std::vector<uint8_t> reply;
    DWORD status = HostCall(KV_WS_REG_QUERY_VALUE, w.Bytes(), &reply);
    if (status != 0) {
        return RegistryStatus(status);
    }
    wire::WireReader r(reply);
    DWORD valueType = r.U32();
    std::vector<uint8_t> value = r.Blob();
    if (type != nullptr) {
        *type = valueType;
    }
    return CopyValueData(value, data, size);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD, LPDWORD type,
                      LPBYTE data, LPDWORD size) {
    if (name == nullptr || nameChars == nullptr || (data != nullptr && size == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    wire::WireWriter w;
    w.U32(KeyNumber(key));
    // An empty name is sent before the index.
    PutText(w, u"");
    w.U32(index);
    std::vector<uint8_t> reply;
    DWORD status = HostCall(KV_WS_REG_ENUM_VALUE, w.Bytes(), &reply);
    if (status != 0) {
        return RegistryStatus(status);
    }
    wire::WireReader r(reply);
    std::u16string valueName = r.Str();
    DWORD valueType = r.U32();
    std::vector<uint8_t> value = r.Blob();
    // *nameChars is counted in characters and must leave room for the terminator. When the name is
    // too long, *nameChars is left unchanged.
    if (valueName.size() >= *nameChars) {
        return ERROR_MORE_DATA;
    }
    memcpy(name, valueName.c_str(), (valueName.size() + 1) * sizeof(WCHAR));
    *nameChars = static_cast<DWORD>(valueName.size());
    if (type != nullptr) {
        *type = valueType;
    }
    return CopyValueData(value, data, size);
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    wire::WireWriter w;
    w.U32(KeyNumber(key));
    PutText(w, subKey);
    return RegistryStatus(HostCall(KV_WS_REG_DELETE_KEY, w.Bytes()));
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    wire::WireWriter w;
    w.U32(KeyNumber(key));
    PutText(w, valueName);
    return RegistryStatus(HostCall(KV_WS_REG_DELETE_VALUE, w.Bytes()));
}

LSTATUS RegCloseKey(HKEY key) {
    uint32_t number = KeyNumber(key);
    // Keys at or above this number are not sent to the host.
    if (number >= 0x80000000u) {
        return ERROR_SUCCESS;  // a predefined key
    }
    wire::WireWriter w;
    w.U32(number);
    DWORD status = HostCall(KV_WS_REG_CLOSE, w.Bytes());
    return status == ERROR_NOT_READY ? ERROR_INVALID_HANDLE : static_cast<LSTATUS>(status);
}

}  // extern "C"
