// The shadow-copy exchange file "Glimr.db" in the common data folder: the backup
// service's shadow-copy library writes the request into it before it starts the
// helper program, and the helper writes its answer into the same file before it
// sets the event "Global\QM_VSS_DLLEXE". Little-endian, 133,140 bytes, texts are
// UTF-16 with a terminating NUL inside their 512 characters.
#pragma once

#include "layout.h"
#include "win_types.h"

#define KV_SNAP_DATA_FILE_NAME u"Glimr.db"
#define KV_SNAP_EVENT_NAME u"Global\\QM_VSS_DLLEXE"
#define KV_SNAP_MAX_VOLUMES 26u
#define KV_SNAP_TEXT_CHARS 512u

// One volume of the set: the request text from the library, the three answer
// texts from the helper, and a fifth text that stays zero.
typedef struct SnapDataVolume {
    WCHAR RequestedVolume[KV_SNAP_TEXT_CHARS];  // "C:"
    WCHAR VolumeName[KV_SNAP_TEXT_CHARS];       // first character is the drive letter
    WCHAR DevicePath[KV_SNAP_TEXT_CHARS];       // the shadow copy's device
    WCHAR HelperInfo[KV_SNAP_TEXT_CHARS];       // kept, not interpreted
    WCHAR Unused[KV_SNAP_TEXT_CHARS];
} SnapDataVolume;
KV_ASSERT_SIZE(SnapDataVolume, 5120);
KV_ASSERT_OFFSET(SnapDataVolume, RequestedVolume, 0);
KV_ASSERT_OFFSET(SnapDataVolume, VolumeName, 1024);
KV_ASSERT_OFFSET(SnapDataVolume, DevicePath, 2048);
KV_ASSERT_OFFSET(SnapDataVolume, HelperInfo, 3072);
KV_ASSERT_OFFSET(SnapDataVolume, Unused, 4096);

typedef struct SnapDataFile {
    UINT32 Verbose;      // library: non-zero asks the helper for console output
    UINT32 Result;       // helper: 0, or the code of the step that failed
    UINT32 HResult;      // helper: the failing call's HRESULT
    UINT32 VolumeCount;  // library: entries of Volumes that are asked for
    UINT32 SnapCount;    // helper: entries of Volumes that are answered
    SnapDataVolume Volumes[KV_SNAP_MAX_VOLUMES];
} SnapDataFile;
KV_ASSERT_SIZE(SnapDataFile, 133140);
KV_ASSERT_OFFSET(SnapDataFile, Verbose, 0);
KV_ASSERT_OFFSET(SnapDataFile, Result, 4);
KV_ASSERT_OFFSET(SnapDataFile, HResult, 8);
KV_ASSERT_OFFSET(SnapDataFile, VolumeCount, 12);
KV_ASSERT_OFFSET(SnapDataFile, SnapCount, 16);
KV_ASSERT_OFFSET(SnapDataFile, Volumes, 20);
KV_ASSERT_OFFSET(SnapDataFile, Volumes[1], 5140);
KV_ASSERT_OFFSET(SnapDataFile, Volumes[25], 128020);

#define KV_SNAP_DATA_FILE_BYTES ((DWORD)sizeof(SnapDataFile))
