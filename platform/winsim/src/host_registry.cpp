/*
 * Serves the command-line tool's registry access with the Win32 registry calls of this process,
 * after pointing it at one machine folder. Each call opens its key through OpenKey, which closes
 * it on return. Query and List first ask for a value's size with no buffer, then read into a
 * buffer of that size and trim it to the size reported. Results are Win32 status codes widened to
 * uint32_t.
 */
#include "host_registry.h"

#include <kv/winsim_protocol.h>
#include <stdlib.h>
#include <win32/machine.h>
#include <win32/registry.h>
#include <win32/windows.h>

namespace kv::winsim {

namespace {

HKEY RootOf(kv::machine::RegHive hive) {
    return hive == kv::machine::RegHive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// An open key of the host, closed when it goes.
class OpenKey {
public:
    // Creating opens with KEY_SET_VALUE and opening opens with KEY_QUERY_VALUE, so each key serves
    // only writing or only reading.
    OpenKey(kv::machine::RegHive hive, const std::u16string& path, bool create) {
        status_ = create ? RegCreateKeyExW(RootOf(hive), path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                           nullptr, &key_, nullptr)
                         : RegOpenKeyExW(RootOf(hive), path.c_str(), 0, KEY_QUERY_VALUE, &key_);
    }
    // status_ starts as ERROR_INVALID_HANDLE, so only a key that opened is closed.
    ~OpenKey() {
        if (status_ == ERROR_SUCCESS) {
            RegCloseKey(key_);
        }
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    uint32_t Status() const { return static_cast<uint32_t>(status_); }
    HKEY Key() const { return key_; }

private:
    HKEY key_ = nullptr;
    LSTATUS status_ = ERROR_INVALID_HANDLE;
};

}  // namespace

// The root enters the environment before the reload, so the registry calls that follow apply to
// that machine.
HostRegistry::HostRegistry(const std::string& root) {
    setenv(KV_MACHINE_ROOT_ENV, root.c_str(), 1);
    KvMachineReload();
}

uint32_t HostRegistry::Query(kv::machine::RegHive hive, const std::u16string& key,
                             const std::u16string& name, kv::machine::RegValue* value) {
    OpenKey open(hive, key, false);
    if (open.Status() != ERROR_SUCCESS) {
        return open.Status();
    }
    DWORD type = 0;
    DWORD size = 0;
    // When the value is missing, this first call's status is returned, with name and type filled
    // in and data left as it was.
    LSTATUS status = RegQueryValueExW(open.Key(), name.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        value->data.resize(size);
        status =
            RegQueryValueExW(open.Key(), name.c_str(), nullptr, &type, value->data.data(), &size);
        value->data.resize(size);
    }
    value->name = name;
    value->type = type;
    return static_cast<uint32_t>(status);
}

uint32_t HostRegistry::List(kv::machine::RegHive hive, const std::u16string& key,
                            std::vector<kv::machine::RegValue>* values) {
    OpenKey open(hive, key, false);
    if (open.Status() != ERROR_SUCCESS) {
        return open.Status();
    }
    // Cleared only once the key opened; after an open failure *values keeps its contents.
    values->clear();
    // Runs until ERROR_NO_MORE_ITEMS, which counts as success: a key with two values reads indexes
    // 0 and 1 and ends at 2. Any other error returns at once, keeping the values read so far.
    for (DWORD index = 0;; ++index) {
        WCHAR name[16384];
        DWORD nameChars = sizeof name / sizeof name[0];
        DWORD type = 0;
        DWORD size = 0;
        LSTATUS status =
            RegEnumValueW(open.Key(), index, name, &nameChars, nullptr, &type, nullptr, &size);
        if (status == ERROR_NO_MORE_ITEMS) {
            return ERROR_SUCCESS;
        }
        kv::machine::RegValue value;
        value.data.resize(size);
        // RegEnumValueW overwrites nameChars with the name's length, so it is reset to the
        // capacity before the second call.
        nameChars = sizeof name / sizeof name[0];
        if (status == ERROR_SUCCESS) {
            status = RegEnumValueW(open.Key(), index, name, &nameChars, nullptr, &type,
                                   value.data.data(), &size);
        }
        if (status != ERROR_SUCCESS) {
            return static_cast<uint32_t>(status);
        }
        value.data.resize(size);
        value.name.assign(name, nameChars);
        value.type = type;
        values->push_back(std::move(value));
    }
}

uint32_t HostRegistry::Set(kv::machine::RegHive hive, const std::u16string& key,
                           const std::u16string& name, uint32_t type,
                           const std::vector<uint8_t>& data) {
    OpenKey open(hive, key, true);
    if (open.Status() != ERROR_SUCCESS) {
        return open.Status();
    }
    return static_cast<uint32_t>(RegSetValueExW(open.Key(), name.c_str(), 0, type, data.data(),
                                                static_cast<DWORD>(data.size())));
}

}  // namespace kv::winsim
