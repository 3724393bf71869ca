// The storage requests of the machine host's socket that go beyond the basic
// file kinds of winsim_protocol.h: folder listings, renames, volume questions,
// communication ports of minifilters, and the snapshot service. Payloads are
// written field by field with kv::wire::WireWriter.
#pragma once

#include "winsim_protocol.h"

// --- Files on the machine's volumes (group KV_WS_GROUP_FILES) ---
// FIND_FIRST: str pattern ("C:\dir\*.txt").  Answer: u32 find, blob WIN32_FIND_DATAW.
#define KV_WS_FILE_FIND_FIRST 0x0220u
// FIND_NEXT: u32 find.  Answer: blob WIN32_FIND_DATAW (ERROR_NO_MORE_FILES at the end).
#define KV_WS_FILE_FIND_NEXT 0x0221u
// FIND_CLOSE: u32 find.
#define KV_WS_FILE_FIND_CLOSE 0x0222u
// RENAME: str from, str to, u32 flags (MOVEFILE_REPLACE_EXISTING).
#define KV_WS_FILE_RENAME 0x0223u
// CREATE_DIRECTORY / REMOVE_DIRECTORY: str path.
#define KV_WS_FILE_CREATE_DIRECTORY 0x0224u
#define KV_WS_FILE_REMOVE_DIRECTORY 0x0225u
// VOLUME_INFORMATION: str root ("C:\").  Answer: str label, u32 serial,
//   u32 max_component_length, u32 flags, str file_system_name.
#define KV_WS_FILE_VOLUME_INFORMATION 0x0226u
// FREE_SPACE: str root.  Answer: u32 bytes_per_sector, u32 sectors_per_cluster,
//   u64 total_clusters, u64 free_clusters.
#define KV_WS_FILE_FREE_SPACE 0x0227u
// HANDLE_INFORMATION: u32 handle.  Answer: blob BY_HANDLE_FILE_INFORMATION.
#define KV_WS_FILE_HANDLE_INFORMATION 0x0228u

// --- Communication ports of minifilters (group KV_WS_GROUP_FILTER_PORTS) ---
// Results are HRESULTs in the answer's payload; the header's status stays 0.
// CONNECT: str port_name, u32 options, blob context.  Answer: u32 hresult, u32 port.
#define KV_WS_PORT_CONNECT 0x0701u
// SEND: u32 port, u32 out_length, blob input.  Answer: u32 hresult,
//   u32 bytes_returned, blob output.
#define KV_WS_PORT_SEND 0x0702u
// CLOSE: u32 port.  Answer: u32 hresult.
#define KV_WS_PORT_CLOSE 0x0703u

// --- Snapshots (group KV_WS_GROUP_SNAPSHOTS); LocalSystem and administrators only ---
#define KV_WS_GROUP_SNAPSHOTS 0x0900u
// COMMIT: u32 count, str volume * count ("C:", "C:\" or "C").  Commits every
//   named volume at one instant. Answer: u32 set, u32 count, then per volume
//   str volume_name ("C:\"), str device_path
//   ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN"). The set lives until
//   RELEASE or until the connection that made it closes.
#define KV_WS_SNAP_COMMIT 0x0901u
// RELEASE: u32 set.  Deletes the set's snapshots.
#define KV_WS_SNAP_RELEASE 0x0902u
// FLUSH_AND_HOLD: str volume.  Sends IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES down
//   the volume's stack from the shadow-copy driver's place (for tests).
#define KV_WS_SNAP_FLUSH_AND_HOLD 0x0903u

#ifdef __cplusplus
#include <win32/file.h>

#include <initializer_list>
#include <string>

namespace kv::wire {

// WIN32_FIND_DATAW field by field: u32 attributes, 3 x (u32 low, u32 high)
// times, u32 size high, u32 size low, u32 reserved0, u32 reserved1, str name,
// str alternate name.
inline void WriteFindData(WireWriter& w, const WIN32_FIND_DATAW& data) {
    w.U32(data.dwFileAttributes);
    for (const FILETIME* t :
         {&data.ftCreationTime, &data.ftLastAccessTime, &data.ftLastWriteTime}) {
        w.U32(t->dwLowDateTime);
        w.U32(t->dwHighDateTime);
    }
    w.U32(data.nFileSizeHigh);
    w.U32(data.nFileSizeLow);
    w.U32(data.dwReserved0);
    w.U32(data.dwReserved1);
    size_t name = 0;
    while (name < MAX_PATH && data.cFileName[name] != 0) {
        ++name;
    }
    w.Str(data.cFileName, name);
    size_t alternate = 0;
    while (alternate < 14 && data.cAlternateFileName[alternate] != 0) {
        ++alternate;
    }
    w.Str(data.cAlternateFileName, alternate);
}

inline void ReadFindData(WireReader& r, WIN32_FIND_DATAW* data) {
    *data = WIN32_FIND_DATAW{};
    data->dwFileAttributes = r.U32();
    for (FILETIME* t : {&data->ftCreationTime, &data->ftLastAccessTime, &data->ftLastWriteTime}) {
        t->dwLowDateTime = r.U32();
        t->dwHighDateTime = r.U32();
    }
    data->nFileSizeHigh = r.U32();
    data->nFileSizeLow = r.U32();
    data->dwReserved0 = r.U32();
    data->dwReserved1 = r.U32();
    std::u16string name = r.Str();
    std::u16string alternate = r.Str();
    for (size_t i = 0; i < name.size() && i + 1 < MAX_PATH; ++i) {
        data->cFileName[i] = name[i];
    }
    for (size_t i = 0; i < alternate.size() && i + 1 < 14; ++i) {
        data->cAlternateFileName[i] = alternate[i];
    }
}

// BY_HANDLE_FILE_INFORMATION: every field as u32, in declaration order.
inline void WriteFileInformation(WireWriter& w, const BY_HANDLE_FILE_INFORMATION& info) {
    w.U32(info.dwFileAttributes);
    for (const FILETIME* t :
         {&info.ftCreationTime, &info.ftLastAccessTime, &info.ftLastWriteTime}) {
        w.U32(t->dwLowDateTime);
        w.U32(t->dwHighDateTime);
    }
    for (DWORD v : {info.dwVolumeSerialNumber, info.nFileSizeHigh, info.nFileSizeLow,
                    info.nNumberOfLinks, info.nFileIndexHigh, info.nFileIndexLow}) {
        w.U32(v);
    }
}

inline void ReadFileInformation(WireReader& r, BY_HANDLE_FILE_INFORMATION* info) {
    info->dwFileAttributes = r.U32();
    for (FILETIME* t : {&info->ftCreationTime, &info->ftLastAccessTime, &info->ftLastWriteTime}) {
        t->dwLowDateTime = r.U32();
        t->dwHighDateTime = r.U32();
    }
    for (DWORD* v : {&info->dwVolumeSerialNumber, &info->nFileSizeHigh, &info->nFileSizeLow,
                     &info->nNumberOfLinks, &info->nFileIndexHigh, &info->nFileIndexLow}) {
        *v = r.U32();
    }
}

}  // namespace kv::wire
#endif
