/*
 * Keeps the process-wide handle table, where slot i answers to handle value (i+1)*4 and each live
 * slot holds a shared object pointer with its access and inherit flag. InsertHandle reuses the
 * lowest free slot, RemoveHandle empties a slot, and lookups copy an entry out; all of them take
 * one mutex. Alongside sit the per-thread last error, a counter of closes on already freed slots,
 * an errno-to-Win32 error map and Local memory calls over malloc.
 */
#include "internal/handles.h"

#include <errno.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

namespace kvw {

namespace {

// The lock and table are allocated once and never deleted, so they stay usable while other statics
// are destroyed at exit.
std::mutex& TableLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::vector<HandleEntry>& Table() {
    static auto* table = new std::vector<HandleEntry>;
    return *table;
}

// Handle value of slot i: 4, 8, 12 ...
HANDLE ValueOf(size_t slot) {
    return reinterpret_cast<HANDLE>((slot + 1) * 4);
}
bool SlotOf(HANDLE h, size_t& slot) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    // Rejects zero, values that are not a multiple of 4 and values above 0x7FFFFFFF; handle 12
    // maps to slot 2.
    if (v == 0 || (v & 3) != 0 || v > 0x7FFFFFFF) {
        return false;
    }
    slot = v / 4 - 1;
    return true;
}

// Runs `use` on the entry of a handle that names a live object, under the
// table's lock; false when the handle names none.
template <typename Use>
bool WithLiveEntry(HANDLE handle, Use use) {
    size_t slot;
    if (!SlotOf(handle, slot)) {
        return false;
    }
    std::lock_guard<std::mutex> guard(TableLock());
    auto& table = Table();
    if (slot >= table.size() || !table[slot].object) {
        return false;
    }
    use(table[slot]);
    return true;
}

// Each thread keeps its own last error.
thread_local DWORD t_lastError = 0;

std::atomic<DWORD> g_repeatedCloses{0};

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object, DWORD access, bool inherit) {
    std::lock_guard<std::mutex> guard(TableLock());
    auto& table = Table();
    size_t slot = 0;
    // The first free slot wins: with slots 0 and 2 live, a new object takes slot 1 and gets handle
    // 8, so a closed value can be handed out again.
    while (slot < table.size() && table[slot].object) {
        ++slot;
    }
    if (slot == table.size()) {
        table.emplace_back();
    }
    table[slot] = HandleEntry{std::move(object), access, inherit};
    return ValueOf(slot);
}

bool LookupHandle(HANDLE handle, HandleEntry& entry) {
    // The copy holds its own shared reference, so the object outlives a removal by another thread.
    return WithLiveEntry(handle, [&entry](const HandleEntry& live) { entry = live; });
}

bool RemoveHandle(HANDLE handle) {
    // If the last reference were dropped under the lock, a destructor that used the table would
    // deadlock on the non-recursive mutex.
    std::shared_ptr<KernelObject> last;  // released outside the lock, after WithLiveEntry
    return WithLiveEntry(handle, [&last](HandleEntry& live) {
        last = std::move(live.object);
        live = HandleEntry{};
    });
}

bool WasClosed(HANDLE handle) {
    size_t slot;
    if (!SlotOf(handle, slot)) {
        return false;
    }
    std::lock_guard<std::mutex> guard(TableLock());
    auto& table = Table();
    // Entries are only ever added when used, so a free one below the end was used.
    return slot < table.size() && !table[slot].object;
}

void CountRepeatedClose() {
    g_repeatedCloses.fetch_add(1);
}

bool SetInherit(HANDLE handle, bool inherit) {
    return WithLiveEntry(handle, [inherit](HandleEntry& live) { live.inherit = inherit; });
}

std::vector<std::pair<HANDLE, HandleEntry>> SnapshotHandles() {
    std::lock_guard<std::mutex> guard(TableLock());
    std::vector<std::pair<HANDLE, HandleEntry>> out;
    auto& table = Table();
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].object) {
            out.emplace_back(ValueOf(i), table[i]);
        }
    }
    return out;
}

DWORD ErrorFromErrno(int error) {
    switch (error) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case EBUSY:
            return ERROR_BUSY;
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        case E2BIG:
            return ERROR_BAD_ARGUMENTS;
        case ESPIPE:
            return ERROR_SEEK;
        // Any errno not listed becomes ERROR_GEN_FAILURE.
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace kvw

extern "C" {

DWORD GetLastError(void) {
    return kvw::t_lastError;
}
void SetLastError(DWORD error) {
    kvw::t_lastError = error;
}

DWORD KvRepeatedCloseCount(void) {
    return kvw::g_repeatedCloses.load();
}

HANDLE LocalAlloc(UINT flags, SIZE_T bytes) {
    // A zero-byte request allocates one byte, so a successful call never returns null.
    void* p = (flags & LMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return p;
}

HANDLE LocalFree(HANDLE memory) {
    free(memory);
    // Always returns null.
    return nullptr;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
    // Only the inherit bit is handled; when the mask lacks it, the call succeeds without checking
    // the handle.
    if (mask & HANDLE_FLAG_INHERIT) {
        if (!kvw::SetInherit(handle, (flags & HANDLE_FLAG_INHERIT) != 0)) {
            return kvw::Fail(ERROR_INVALID_HANDLE, FALSE);
        }
    }
    return TRUE;
}

BOOL GetHandleInformation(HANDLE handle, LPDWORD flags) {
    kvw::HandleEntry e;
    if (!kvw::LookupHandle(handle, e)) {
        return kvw::Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    *flags = e.inherit ? HANDLE_FLAG_INHERIT : 0;
    return TRUE;
}

}  // extern "C"
