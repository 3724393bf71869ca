// The machine's volume names and DOS device names, from the host: the volume
// enumeration, the roots a volume is reached by, and the drive letters and
// other DOS names defined at run time.
#include <kv/winsim_volume_protocol.h>
#include <string.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <string>
#include <vector>

#include "internal/handles.h"
#include "internal/host_client.h"

namespace kvw {
namespace {

// A FindFirstVolumeW search: the names the host gave, and the next to hand out.
struct VolumeSearch : KernelObject {
    VolumeSearch() : KernelObject(Kind::FindVolume) {}
    std::vector<std::u16string> names;
    size_t next = 0;
};

// A list of texts answered by the host (u32 count, str * count); false with
// the error set.
bool AskHostForList(uint32_t kind, LPCWSTR argument, DWORD whenNoHost,
                    std::vector<std::u16string>& texts) {
    wire::WireWriter w;
    if (argument != nullptr) {
        w.Str(argument, KvWcsLen(argument));
    }
    std::vector<uint8_t> reply;
    DWORD status = HostCall(kind, w.Bytes(), &reply);
    if (status != ERROR_SUCCESS) {
        return Fail(status == ERROR_NOT_READY ? whenNoHost : status, false);
    }
    wire::WireReader r(reply);
    uint32_t count = r.U32();
    texts.clear();
    for (uint32_t i = 0; i < count && !r.Failed(); ++i) {
        texts.push_back(r.Str());
    }
    return r.Failed() ? Fail(ERROR_INVALID_DATA, false) : true;
}

// One volume name into the caller's buffer; false (nothing written) when it
// does not fit.
bool CopyVolumeName(const std::u16string& name, LPWSTR out, DWORD size) {
    if (name.size() + 1 > size) {
        return Fail(ERROR_FILENAME_EXCED_RANGE, false);
    }
    memcpy(out, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return true;
}

}  // namespace
}  // namespace kvw

using namespace kvw;

extern "C" {

HANDLE FindFirstVolumeW(LPWSTR name, DWORD size) {
    if (name == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    auto search = std::make_shared<VolumeSearch>();
    if (!AskHostForList(KV_WS_VOL_LIST, nullptr, ERROR_NO_MORE_FILES, search->names)) {
        return INVALID_HANDLE_VALUE;
    }
    if (search->names.empty()) {
        return Fail(ERROR_NO_MORE_FILES, INVALID_HANDLE_VALUE);
    }
    if (!CopyVolumeName(search->names[0], name, size)) {
        return INVALID_HANDLE_VALUE;
    }
    search->next = 1;
    return InsertHandle(search, 0, false);
}

BOOL FindNextVolumeW(HANDLE find, LPWSTR name, DWORD size) {
    auto search = LookupAs<VolumeSearch>(find, Kind::FindVolume);
    if (search == nullptr) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (name == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (search->next >= search->names.size()) {
        return Fail(ERROR_NO_MORE_FILES, FALSE);
    }
    // A name that does not fit stays the next one.
    if (!CopyVolumeName(search->names[search->next], name, size)) {
        return FALSE;
    }
    ++search->next;
    return TRUE;
}

BOOL FindVolumeClose(HANDLE find) {
    if (LookupAs<VolumeSearch>(find, Kind::FindVolume) == nullptr || !RemoveHandle(find)) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    return TRUE;
}

// The roots as a list of terminated texts ending with one more terminator
// (a volume reached by no root gives the last terminator alone).
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR names, DWORD size,
                                      LPDWORD needed) {
    if (volumeName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::vector<std::u16string> roots;
    if (!AskHostForList(KV_WS_VOL_PATH_NAMES, volumeName, ERROR_FILE_NOT_FOUND, roots)) {
        return FALSE;
    }
    std::u16string list;
    for (const std::u16string& root : roots) {
        list += root;
        list += u'\0';
    }
    list += u'\0';
    if (needed != nullptr) {
        *needed = static_cast<DWORD>(list.size());
    }
    if (names == nullptr || list.size() > size) {
        return Fail(ERROR_MORE_DATA, FALSE);
    }
    memcpy(names, list.data(), list.size() * sizeof(WCHAR));
    return TRUE;
}

BOOL DefineDosDeviceW(DWORD flags, LPCWSTR deviceName, LPCWSTR targetPath) {
    if (deviceName == nullptr || deviceName[0] == 0) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    wire::WireWriter w;
    w.U32(flags);
    w.Str(deviceName, KvWcsLen(deviceName));
    const WCHAR none[] = {0};
    LPCWSTR target = targetPath != nullptr ? targetPath : none;
    w.Str(target, KvWcsLen(target));
    DWORD status = HostCall(KV_WS_VOL_DEFINE_DOS_DEVICE, w.Bytes());
    if (status != ERROR_SUCCESS) {
        return Fail(status == ERROR_NOT_READY ? ERROR_FILE_NOT_FOUND : status, FALSE);
    }
    return TRUE;
}

// The target of one name, as a list of one terminated text ending with one
// more terminator; the count includes both terminators. Listing every name
// (a null name) is not answered by the host.
DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD size) {
    if (deviceName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, 0u);
    }
    wire::WireWriter w;
    w.Str(deviceName, KvWcsLen(deviceName));
    std::vector<uint8_t> reply;
    DWORD status = HostCall(KV_WS_VOL_QUERY_DOS_DEVICE, w.Bytes(), &reply);
    if (status != ERROR_SUCCESS) {
        return Fail(status == ERROR_NOT_READY ? ERROR_FILE_NOT_FOUND : status, 0u);
    }
    wire::WireReader r(reply);
    std::u16string target = r.Str();
    if (r.Failed()) {
        return Fail(ERROR_INVALID_DATA, 0u);
    }
    target += u'\0';
    target += u'\0';
    if (targetPath == nullptr || target.size() > size) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, 0u);
    }
    memcpy(targetPath, target.data(), target.size() * sizeof(WCHAR));
    return static_cast<DWORD>(target.size());
}

}  // extern "C"
