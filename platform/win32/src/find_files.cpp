// FindFirstFileW / FindNextFileW over a local folder; wildcards "*" and "?",
// names matched regardless of case.
#include <dirent.h>
#include <kv/winsim_storage_protocol.h>
#include <string.h>
#include <sys/stat.h>
#include <win32/file.h>
#include <win32/process.h>
#include <win32/wtext.h>

#include <vector>

#include "internal/handles.h"
#include "internal/host_client.h"
#include "internal/paths.h"
#include "internal/process_object.h"

namespace kvw {

namespace {

// Holds a search's whole result list; next indexes the entry FindNextFileW hands out next, and
// starts at 1 because the first call returns entry 0 itself.
struct FindObject : KernelObject {
    FindObject() : KernelObject(Kind::Find) {}
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

WCHAR Fold(WCHAR c) {
    return KvWcharUpper(c);
}

// Matches case-insensitively and backtracks to the last '*': for pattern a*c and name abbc, the
// star first matches nothing, c fails against b, and each retry lets the star take one more
// character until c meets c and both strings end.
bool WildcardMatch(const WCHAR* pattern, const WCHAR* name) {
    // "*.*" matches every name, with or without a dot, as on Windows.
    if (KvWcsCmp(pattern, u"*.*") == 0) {
        return true;
    }
    const WCHAR* star = nullptr;
    const WCHAR* resume = nullptr;
    while (*name != 0) {
        if (*pattern == u'*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == u'?' || (*pattern != 0 && Fold(*pattern) == Fold(*name))) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so ab* matches ab.
    while (*pattern == u'*') {
        ++pattern;
    }
    return *pattern == 0;
}

// A search on a machine volume: the host's answers are collected at once.
HANDLE FindOnHost(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    wire::WireWriter w;
    w.Str(pattern, KvWcsLen(pattern));
    std::vector<uint8_t> reply;
    DWORD status = HostCall(KV_WS_FILE_FIND_FIRST, w.Bytes(), &reply);
    if (status != 0) {
        // ERROR_NOT_READY from the host is reported as ERROR_PATH_NOT_FOUND.
        return Fail(status == ERROR_NOT_READY ? ERROR_PATH_NOT_FOUND : status,
                    INVALID_HANDLE_VALUE);
    }
    auto find = std::make_shared<FindObject>();
    wire::WireReader r(reply);
    // The reply starts with the host's search number, which alone makes up the request for
    // FIND_NEXT and FIND_CLOSE; the first entry follows it.
    wire::WireWriter next;
    next.U32(r.U32());
    WIN32_FIND_DATAW entry;
    wire::ReadFindData(r, &entry);
    find->entries.push_back(entry);
    // Entries are fetched until the host gives any nonzero status, and the result of the close
    // request is not checked.
    while (HostCall(KV_WS_FILE_FIND_NEXT, next.Bytes(), &reply) == 0) {
        wire::WireReader more(reply);
        wire::ReadFindData(more, &entry);
        find->entries.push_back(entry);
    }
    HostCall(KV_WS_FILE_FIND_CLOSE, next.Bytes());
    *data = find->entries[0];
    find->next = 1;
    SetLastError(0);
    return InsertHandle(find, 0, false);
}

// Scales seconds and nanoseconds to 100-nanosecond ticks, adds a fixed offset, and splits the
// 64-bit sum into its low and high halves.
FILETIME ToFileTime(const timespec& ts) {
    uint64_t v = 116444736000000000ull + static_cast<uint64_t>(ts.tv_sec) * 10000000ull +
                 static_cast<uint64_t>(ts.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

}  // namespace

}  // namespace kvw

using namespace kvw;

extern "C" {

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    if (pattern == nullptr || data == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    if (IsHostPath(pattern)) {
        return FindOnHost(pattern, data);
    }
    std::u16string text(pattern);
    size_t sep = text.find_last_of(u"\\/");
    // Splits at the last slash or backslash: C:\dir\*.txt gives folder C:\dir and mask *.txt; a
    // pattern with no separator searches the current folder, and a separator at index 0 keeps that
    // one character as the folder.
    std::u16string folder = sep == std::u16string::npos ? u"." : text.substr(0, sep == 0 ? 1 : sep);
    std::u16string mask = sep == std::u16string::npos ? text : text.substr(sep + 1);
    // A pattern ending in a separator has an empty mask and finds nothing.
    if (mask.empty()) {
        return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    std::string native;
    if (!NativePath(folder.c_str(), native)) {
        return Fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    }
    DIR* d = opendir(native.c_str());
    if (d == nullptr) {
        return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    auto find = std::make_shared<FindObject>();
    // Every match is read now and the directory is closed before returning, so the handle holds no
    // open directory.
    while (dirent* e = readdir(d)) {
        std::u16string name = kv::ToUtf16(e->d_name);
        // Names of MAX_PATH or more characters are skipped because cFileName must also hold the
        // terminator.
        if (name.size() >= MAX_PATH || !WildcardMatch(mask.c_str(), name.c_str())) {
            continue;
        }
        struct stat st;
        std::string full = native + "/" + e->d_name;
        // Entries that cannot be stat-ed are skipped.
        if (stat(full.c_str(), &st) != 0) {
            continue;
        }
        WIN32_FIND_DATAW entry{};
        if (S_ISDIR(st.st_mode)) {
            entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        } else {
            // Without the owner write bit a file is reported read-only, otherwise as archive.
            entry.dwFileAttributes =
                (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_READONLY;
            entry.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
            entry.nFileSizeLow = static_cast<DWORD>(st.st_size);
        }
        entry.ftCreationTime = ToFileTime(st.st_ctim);
        entry.ftLastAccessTime = ToFileTime(st.st_atim);
        entry.ftLastWriteTime = ToFileTime(st.st_mtim);
        memcpy(entry.cFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        find->entries.push_back(entry);
    }
    closedir(d);
    if (find->entries.empty()) {
        return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    *data = find->entries[0];
    find->next = 1;
    SetLastError(0);
    return InsertHandle(find, 0, false);
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
    HandleEntry e;
    if (!LookupHandle(handle, e) || e.object->kind != Kind::Find) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    auto* find = static_cast<FindObject*>(e.object.get());
    // next is not advanced on failure, so each further call also reports ERROR_NO_MORE_FILES.
    if (find->next >= find->entries.size()) {
        return Fail(ERROR_NO_MORE_FILES, FALSE);
    }
    *data = find->entries[find->next++];
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    HandleEntry e;
    if (!LookupHandle(handle, e) || e.object->kind != Kind::Find) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    RemoveHandle(handle);
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    // Closing a pseudo handle succeeds without touching the table.
    if (handle == CurrentProcessPseudoHandle() || handle == CurrentThreadPseudoHandle()) {
        return TRUE;
    }
    if (!RemoveHandle(handle)) {
        // A close of a slot that was used and is now free is counted before the call fails.
        if (WasClosed(handle)) {
            CountRepeatedClose();
        }
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD access, BOOL inherit, DWORD options) {
    if (sourceProcess != CurrentProcessPseudoHandle() ||
        targetProcess != CurrentProcessPseudoHandle()) {
        return Fail(ERROR_NOT_SUPPORTED, FALSE);  // only within this process
    }
    HandleEntry e;
    // Pseudo handles are replaced by the real thread or process object, so the new handle names
    // the object itself rather than a pseudo value.
    if (source == CurrentThreadPseudoHandle()) {
        e = HandleEntry{CurrentThreadObject(), 0x1FFFFF, false};
    } else if (source == CurrentProcessPseudoHandle()) {
        e = HandleEntry{CurrentProcessObject(), PROCESS_ALL_ACCESS, false};
    } else if (!LookupHandle(source, e)) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    HANDLE h =
        InsertHandle(e.object, (options & DUPLICATE_SAME_ACCESS) ? e.access : access, inherit != 0);
    if (target != nullptr) {
        *target = h;
    }
    // The source is removed only after the copy is inserted, and the copy's shared reference keeps
    // the object alive.
    if (options & DUPLICATE_CLOSE_SOURCE) {
        RemoveHandle(source);
    }
    return TRUE;
}

}  // extern "C"
