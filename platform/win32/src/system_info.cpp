// Version, computer name and modules, from the machine's configuration.
#include <dlfcn.h>
#include <link.h>
#include <string.h>
#include <unistd.h>
#include <win32/process.h>
#include <win32/sysinfo.h>
#include <win32/wtext.h>

#include <map>
#include <mutex>
#include <string>

#include "internal/handles.h"
#include "internal/machine_config.h"
#include "internal/paths.h"

namespace kvw {

namespace {

// Module handles: the main program and "kernel32" are markers; a shared
// library is its load address.
char g_mainModule;
char g_kernel32Module;

HMODULE MainModule() {
    return &g_mainModule;
}
HMODULE Kernel32Module() {
    return &g_kernel32Module;
}

// Reads a yes/no setting. An empty or absent value gives dflt. Any other value counts as true only
// when it is one of the five spellings listed, so "TRUE" or "on" reads as false.
bool SettingTrue(const std::string& section, const std::string& key, bool dflt) {
    std::string v = Setting(section, key);
    if (v.empty()) {
        return dflt;
    }
    return v == "1" || v == "yes" || v == "true" || v == "Yes" || v == "True";
}

// Adds 32 only to the bytes 'A' to 'Z'. Every other byte is kept as it is, including the bytes of
// multibyte UTF-8 sequences.
std::string LowerAscii(std::string s) {
    for (char& c : s) {
        c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    }
    return s;
}

// When the text fits, the terminated text is copied, the last error is set to 0 and the length
// without the terminator is returned. When it does not fit, size-1 units and a terminator are
// written, the result is size itself and ERROR_INSUFFICIENT_BUFFER is set: 10 units into a size of
// 6 copies 5 units and returns 6. So a result equal to size means the text was cut.
DWORD CopyOut(const std::u16string& text, LPWSTR out, DWORD size) {
    if (size == 0) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, 0u);
    }
    if (text.size() + 1 > size) {
        memcpy(out, text.data(), (size - 1) * sizeof(WCHAR));
        out[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    SetLastError(0);
    return static_cast<DWORD>(text.size());
}

// A configured ComputerName is used as given. Without one, the host name is cut at its first dot,
// upper-cased in ASCII and shortened to MAX_COMPUTERNAME_LENGTH, so "devbox.lan" becomes "DEVBOX".
std::u16string ComputerName() {
    std::string name = Setting("Machine", "ComputerName");
    if (name.empty()) {
        char host[256] = {};
        // The zeroed buffer, together with the size one short of it, keeps the last byte zero, so
        // host stays terminated even when the name is cut.
        gethostname(host, sizeof(host) - 1);
        name = host;
        size_t dot = name.find('.');
        if (dot != std::string::npos) {
            name.resize(dot);
        }
        for (char& c : name) {
            c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
        }
        if (name.size() > MAX_COMPUTERNAME_LENGTH) {
            name.resize(MAX_COMPUTERNAME_LENGTH);
        }
    }
    return kv::ToUtf16(name);
}

// Carries the name into the dl_iterate_phdr callback and the match back out; base stays null
// unless some loaded object matched.
struct FindByName {
    std::string wanted;  // lower case, with or without ".so"
    void* base = nullptr;
};

// Matches the lower-cased file name three ways: whole, as the stem before the first ".so", or as
// "lib" plus the wanted name. For example, "foo" matches "/usr/lib/libFoo.so.1" through the stem
// "libfoo". Returning 1 stops the walk at the first match. Entries with an empty name, such as the
// main program, are passed over.
int MatchLibrary(dl_phdr_info* info, size_t, void* data) {
    auto* find = static_cast<FindByName*>(data);
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == 0) {
        return 0;
    }
    std::string path = info->dlpi_name;
    // With no slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole name is taken.
    std::string base = LowerAscii(path.substr(path.find_last_of('/') + 1));
    std::string stem = base.substr(0, base.find(".so"));
    if (base == find->wanted || stem == find->wanted || stem == "lib" + find->wanted) {
        Dl_info dl;
        // dladdr on the first loadable segment gives dli_fbase, the same load address that
        // GetModuleHandleExW and LoadLibraryW hand out, so the handles compare equal.
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                void* addr = reinterpret_cast<void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                if (dladdr(addr, &dl) != 0) {
                    find->base = dl.dli_fbase;
                    return 1;
                }
            }
        }
    }
    return 0;
}

// Allocated and never deleted, so the lock stays usable while static objects are destroyed at
// exit.
std::mutex& LibraryLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
// Filled only by LoadLibraryW and emptied by FreeLibrary. GetProcAddress reads it, always under
// LibraryLock.
std::map<void*, void*>& LoadedLibraries() {  // load address -> dlopen handle
    static auto* libraries = new std::map<void*, void*>;
    return *libraries;
}

}  // namespace

}  // namespace kvw

using namespace kvw;

extern "C" {

// Only the two known structure sizes are accepted. The extended fields are written only when the
// caller passed the larger one.
BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                            info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    std::string version = Setting("Windows", "Version", "6.1");
    unsigned major = 6, minor = 1;
    // A value sscanf cannot fully read keeps the defaults for the missing parts, so "10" gives
    // 10.1 and "abc" gives 6.1.
    sscanf(version.c_str(), "%u.%u", &major, &minor);
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = static_cast<DWORD>(SettingNumber("Windows", "Build", 7601));
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::u16string sp = kv::ToUtf16(Setting("Windows", "ServicePack", "Service Pack 1"));
    KvWcsCopy(info->szCSDVersion, 128, sp.c_str());
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(info);
        unsigned spMajor = 0;
        // Reads the number from the same setting. A value that does not begin "Service Pack "
        // leaves 0, while "Service Pack 2" gives 2.
        sscanf(Setting("Windows", "ServicePack", "Service Pack 1").c_str(), "Service Pack %u",
               &spMajor);
        ex->wServicePackMajor = static_cast<WORD>(spMajor);
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0x100;  // single user
        ex->wProductType =
            static_cast<BYTE>(SettingNumber("Windows", "ProductType", VER_NT_WORKSTATION));
        ex->wReserved = 0;
    }
    return TRUE;
}

// The handle is not looked at; the answer comes only from the setting, which defaults to true.
BOOL IsWow64Process(HANDLE, BOOL* wow64) {
    if (wow64 == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    *wow64 = SettingTrue("Windows", "Wow64", true) ? TRUE : FALSE;
    return TRUE;
}

// *size is in and out. If the buffer is null or too small, *size receives the length including the
// terminator and the call fails: "DEVBOX" with *size 6 fails and sets 7. On success, *size
// receives the length without the terminator.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
    if (size == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::u16string name = ComputerName();
    if (buffer == nullptr || *size < name.size() + 1) {
        *size = static_cast<DWORD>(name.size() + 1);
        return Fail(ERROR_BUFFER_OVERFLOW, FALSE);
    }
    memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

// The main program is found through /proc/self/exe, and the kernel32 marker is the file that holds
// this function. Any other handle must be exactly a load address. The result goes through CopyOut,
// with its truncation rules.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    std::string path;
    if (module == nullptr || module == MainModule()) {
        char buf[4096];
        // readlink does not terminate, so the byte count n sets the length.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
        if (n < 0) {
            return Fail(ERROR_GEN_FAILURE, 0u);
        }
        path.assign(buf, static_cast<size_t>(n));
    } else if (module == Kernel32Module()) {
        Dl_info dl;
        if (dladdr(reinterpret_cast<void*>(&GetModuleFileNameW), &dl) == 0) {
            return Fail(ERROR_MOD_NOT_FOUND, 0u);
        }
        path = dl.dli_fname;
    } else {
        Dl_info dl;
        // An address inside a library is not its base, so it is refused here; only a load address
        // names a module.
        if (dladdr(module, &dl) == 0 || dl.dli_fbase != module) {
            return Fail(ERROR_MOD_NOT_FOUND, 0u);
        }
        char resolved[4096];
        path = realpath(dl.dli_fname, resolved) != nullptr ? resolved : dl.dli_fname;
    }
    return CopyOut(kv::ToUtf16(path), fileName, size);
}

// A null name gives the main marker. "kernel32", with or without ".dll", gives the kernel32
// marker. Any other name loses a trailing ".dll" and is looked up among the loaded objects, so
// "Foo.DLL" finds libfoo.so and returns its load address.
HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName == nullptr) {
        return MainModule();
    }
    std::string name = LowerAscii(kv::ToUtf8(moduleName));
    if (name == "kernel32" || name == "kernel32.dll") {
        return Kernel32Module();
    }
    // Only the last four characters are checked, and a name that is just ".dll" is left whole.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".dll") {
        name.resize(name.size() - 4);
    }
    FindByName find{name};
    dl_iterate_phdr(MatchLibrary, &find);
    if (find.base == nullptr) {
        return Fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    }
    return find.base;
}

// With the address flag, any address inside a loaded object is accepted. If that object's real
// path equals the program's, the main marker is returned, matching GetModuleHandleW(nullptr).
// Other flags are ignored, and lookup by name defers to GetModuleHandleW, which also sets the last
// error.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleNameOrAddress, HMODULE* module) {
    if (module == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        Dl_info dl;
        if (dladdr(moduleNameOrAddress, &dl) == 0) {
            *module = nullptr;
            return Fail(ERROR_MOD_NOT_FOUND, FALSE);
        }
        Dl_info mainInfo;
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        // If readlink fails, exe becomes empty, and a resolved path can then never equal it.
        exe[n > 0 ? n : 0] = 0;
        char resolved[4096];
        bool isMain = dladdr(reinterpret_cast<void*>(&GetModuleHandleExW), &mainInfo) != 0 &&
                      realpath(dl.dli_fname, resolved) != nullptr && strcmp(resolved, exe) == 0;
        *module = isMain ? MainModule() : dl.dli_fbase;
        return TRUE;
    }
    *module = GetModuleHandleW(moduleNameOrAddress);
    return *module != nullptr;
}

// For the kernel32 marker, names are searched in the global scope. Other handles use the dlopen
// handle that LoadLibraryW recorded. If there is none, the program's own handle is used for the
// main marker, or a handle to the file when that file is already loaded.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (procName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, static_cast<FARPROC>(nullptr));
    }
    if (module == Kernel32Module()) {
        if (strcmp(procName, "IsWow64Process") == 0) {
            // A machine can be set up without it, as the oldest systems are.
            if (!SettingTrue("Windows", "HasIsWow64Process", true)) {
                return Fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
            }
            return reinterpret_cast<FARPROC>(&IsWow64Process);
        }
        // RTLD_DEFAULT searches every object loaded into the global scope, in load order.
        void* p = dlsym(RTLD_DEFAULT, procName);
        return p != nullptr ? p : Fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
    }
    void* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(LibraryLock());
        auto it = LoadedLibraries().find(module);
        if (it != LoadedLibraries().end()) {
            handle = it->second;
        }
    }
    if (handle == nullptr) {
        Dl_info dl;
        if (module == nullptr || module == MainModule()) {
            handle = dlopen(nullptr, RTLD_NOW);
        } else if (dladdr(module, &dl) != 0) {
            // RTLD_NOLOAD returns a handle only for a file that is already resident; the dlclose
            // drops the reference this call added.
            handle = dlopen(dl.dli_fname, RTLD_NOW | RTLD_NOLOAD);
            if (handle != nullptr) {
                dlclose(handle);  // stays loaded: it was loaded before
            }
        }
    }
    if (handle == nullptr) {
        return Fail(ERROR_MOD_NOT_FOUND, static_cast<FARPROC>(nullptr));
    }
    // A dlsym on a handle searches that object and the objects it depends on.
    void* p = dlsym(handle, procName);
    return p != nullptr ? p : Fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
}

// The Windows path is turned into a native one first. RTLD_LOCAL keeps the library's symbols out
// of the global scope, so they are reached through GetProcAddress with the returned load address.
// That address is also the key FreeLibrary needs.
HMODULE LoadLibraryW(LPCWSTR fileName) {
    std::string native;
    if (fileName == nullptr || !NativePath(fileName, native)) {
        return Fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
    }
    void* handle = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return Fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    }
    link_map* map = nullptr;
    dlinfo(handle, RTLD_DI_LINKMAP, &map);
    Dl_info dl;
    void* base = nullptr;
    // l_ld points at the object's dynamic section, which lies inside the object, so dladdr on it
    // yields the object's base.
    if (map != nullptr && map->l_ld != nullptr && dladdr(map->l_ld, &dl) != 0) {
        base = dl.dli_fbase;
    }
    // Without a base there is no handle to give back, so the library is closed again rather than
    // left loaded and unreachable.
    if (base == nullptr) {
        dlclose(handle);
        return Fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    }
    std::lock_guard<std::mutex> lock(LibraryLock());
    LoadedLibraries()[base] = handle;
    return base;
}

// Only load addresses returned by LoadLibraryW are in the map. Markers and GetModuleHandleW
// results fail with ERROR_MOD_NOT_FOUND. The entry is removed under the lock, and dlclose runs
// after the lock is released.
BOOL FreeLibrary(HMODULE module) {
    void* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(LibraryLock());
        auto it = LoadedLibraries().find(module);
        if (it == LoadedLibraries().end()) {
            return Fail(ERROR_MOD_NOT_FOUND, FALSE);
        }
        handle = it->second;
        LoadedLibraries().erase(it);
    }
    dlclose(handle);
    return TRUE;
}

}  // extern "C"
