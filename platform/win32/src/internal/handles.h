// The process-wide handle table. A HANDLE is a small stable number (a multiple
// of 4, as on Windows) naming an entry that holds a shared reference to a
// kernel object, the access granted and the inheritance flag.
#pragma once

#include <win32/base.h>

#include <memory>
#include <vector>

namespace kvw {

enum class Kind {
    File,   // a local file, pipe end or standard stream (a file descriptor)
    Event,  // an unnamed event of this process
    Mutex,  // an unnamed mutex of this process
    Thread,
    Process,
    RemoteObject,  // a named event or mutex kept by the machine host
    RemoteFile,    // a file or device answered by the machine host
    Find,          // a FindFirstFileW search
    FindVolume,    // a FindFirstVolumeW search
    Token,
    HostHandle,  // another machine-host object (an event source ...)
};

struct KernelObject : std::enable_shared_from_this<KernelObject> {
    explicit KernelObject(Kind k) : kind(k) {}
    virtual ~KernelObject() = default;
    const Kind kind;
};

struct HandleEntry {
    std::shared_ptr<KernelObject> object;
    DWORD access = 0;
    bool inherit = false;
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object, DWORD access, bool inherit);
// False (and the entry untouched) for an unknown handle.
bool LookupHandle(HANDLE handle, HandleEntry& entry);
bool RemoveHandle(HANDLE handle);
// Whether a handle names an entry that was in use once and is free now.
bool WasClosed(HANDLE handle);
// One more close of a handle already closed (KvRepeatedCloseCount).
void CountRepeatedClose();
bool SetInherit(HANDLE handle, bool inherit);
// Every entry, with its handle, at this moment.
std::vector<std::pair<HANDLE, HandleEntry>> SnapshotHandles();

template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle, Kind kind, DWORD* access = nullptr) {
    HandleEntry e;
    if (!LookupHandle(handle, e) || e.object->kind != kind) {
        return nullptr;
    }
    if (access != nullptr) {
        *access = e.access;
    }
    return std::static_pointer_cast<T>(e.object);
}

// Pseudo handles.
inline HANDLE CurrentProcessPseudoHandle() {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}
inline HANDLE CurrentThreadPseudoHandle() {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}

// Sets the thread's last error and returns `result`, for one-line failures.
template <class R>
R Fail(DWORD error, R result) {
    SetLastError(error);
    return result;
}

// The Windows error number of an errno value.
DWORD ErrorFromErrno(int error);

}  // namespace kvw
