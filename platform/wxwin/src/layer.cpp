// The platform-layer calls of the library (layer.h).
#include "layer.h"

#include <win32/machine.h>
#include <win32/message_queue.h>
#include <win32/registry.h>
#include <win32/sync.h>
#include <win32/time.h>

namespace kv::wxwin::layer {

namespace {

// Only two hives: any value other than CurrentUser maps to HKEY_LOCAL_MACHINE.
HKEY Root(Hive hive) {
    return hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

}  // namespace

uint32_t MakeQueue() {
    MSG msg;
    // Cleared first so that an error left over from an earlier call is not read below as the host
    // refusing the queue.
    SetLastError(0);
    // FALSE with no error when nothing waits: the queue exists unless the
    // host refused (an error set).
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE) && GetLastError() != 0) {
        return 0;
    }
    return GetCurrentThreadId();
}

bool TakeMessage(uint32_t* message, uint64_t* wParam, uint64_t* lParam) {
    MSG msg;
    // A null window and a 0..0 range take every message of the calling thread, both window and
    // thread messages, so no filter leaves any behind.
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        return false;
    }
    *message = msg.message;
    *wParam = static_cast<uint64_t>(msg.wParam);
    *lParam = static_cast<uint64_t>(msg.lParam);
    return true;
}

void AnswerEndSession(uint64_t query, bool consent) {
    KvAnswerEndSession(static_cast<WPARAM>(query), consent ? TRUE : FALSE);
}

uint64_t TickMs() {
    return GetTickCount64();
}

double ClockRate() {
    return KvMachineClockRate();
}

void SleepMs(uint32_t machineMs) {
    Sleep(machineMs);
}

bool ReadValue(Hive hive, const std::u16string& key, const std::u16string& name, uint32_t* type,
               std::vector<uint8_t>* data) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(Root(hive), key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) {
        return false;
    }
    // Starts with 256 bytes; on ERROR_MORE_DATA the query sets size to what the value needs, so
    // the next pass resizes to fit. Example: a 600-byte value fails once at 256, then succeeds at
    // 600.
    DWORD size = 256;
    DWORD valueType = 0;
    LSTATUS status;
    do {
        data->resize(size);
        status = RegQueryValueExW(opened, name.c_str(), nullptr, &valueType, data->data(), &size);
    } while (status == ERROR_MORE_DATA);
    RegCloseKey(opened);
    if (status != ERROR_SUCCESS) {
        return false;
    }
    // Trimmed to the bytes the query wrote: a 10-byte value read into the 256-byte buffer leaves
    // data at 10 bytes.
    data->resize(size);
    *type = valueType;
    return true;
}

bool WriteValue(const std::u16string& key, const std::u16string& name, uint32_t type,
                const std::vector<uint8_t>& data) {
    HKEY created = nullptr;
    // Each missing key along the path is created under HKEY_CURRENT_USER; an existing key is just
    // opened.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, &created, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    LSTATUS status = RegSetValueExW(created, name.c_str(), 0, type, data.data(),
                                    static_cast<DWORD>(data.size()));
    RegCloseKey(created);
    return status == ERROR_SUCCESS;
}

bool KeyExists(Hive hive, const std::u16string& key) {
    HKEY opened = nullptr;
    // Existence is tested by opening for query and closing at once, so a key that exists but
    // refuses this access counts as absent.
    if (RegOpenKeyExW(Root(hive), key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(opened);
    return true;
}

bool DeleteValue(const std::u16string& key, const std::u16string& name) {
    HKEY opened = nullptr;
    // Only HKEY_CURRENT_USER is touched: a value present only under HKEY_LOCAL_MACHINE stays, and
    // a key missing here returns false.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &opened) != ERROR_SUCCESS) {
        return false;
    }
    LSTATUS status = RegDeleteValueW(opened, name.c_str());
    RegCloseKey(opened);
    return status == ERROR_SUCCESS;
}

bool DeleteKey(const std::u16string& key) {
    // RegDeleteKeyW removes only a key without subkeys; one that still has subkeys fails and gives
    // false.
    return RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str()) == ERROR_SUCCESS;
}

}  // namespace kv::wxwin::layer
