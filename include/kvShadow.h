// kvShadow: shadow copy control. The backup service takes and releases volume
// shadow copies through an outside helper program (Glimrxp32.exe, Glimr32.exe or
// Glimr64.exe, by Windows version), with the request and the answer in the
// exchange file "Glimr.db" of the common data folder and the named event
// "Global\QM_VSS_DLLEXE" between the two. All state lives in the caller's
// VSSparams record; every export returns 0 or a code of the 50000 range.
#pragma once

#include <kv/crt_text_exports.h>
#include <kv/layout.h>
#include <kv/win_types.h>

#define ZQVSS_TEXT_CHARS 261u
#define ZQVSS_MAX_VOLUMES 26u
#define ZQVSS_NO_HANDLE 0xFFFFFFFFu  // a handle field that holds no handle

#define ZQVSS_SUCCESS 0u
#define ZQVSS_INCORRECT_WIN_VER 50000u
#define ZQVSS_CREATE_REENTRY 50001u
#define ZQVSS_CREATE_EVENT_FAIL 50002u
#define ZQVSS_CREATE_THREAD_FAIL 50003u
#define ZQVSS_CREATE_THREAD_DIED 50004u
#define ZQVSS_CREATE_THREAD_TIMEOUT 50005u
#define ZQVSS_CREATE_DRIVELIST_FAIL 50006u
#define ZQVSS_MAP_DRIVE_NO_FREE_VOLS 50007u
#define ZQVSS_MAP_DRIVE_ERR 50008u
#define ZQVSS_MAP_UNMAP_ERR 50009u
#define ZQVSS_STOP_REENTRY 50010u
#define ZQVSS_STOP_EVENT_FAIL 50011u
#define ZQVSS_STOP_THREAD_TIMEOUT 50012u
#define ZQVSS_INIT_REENTRY 50013u
#define ZQVSS_INIT_INVALID_HANDLE 50014u
#define ZQVSS_ERR_EVENT_HANDLE 50020u
#define ZQVSS_ERR_DO_SNAP_ERR 50057u
#define ZQVSS_ERR_DO_SNAP_FAIL 50058u
#define ZQVSS_ERR_GLIMR64_FAIL 50080u
#define ZQVSS_ERR_APPDATA_GETFAIL 50081u
#define ZQVSS_ERR_APPDATA_MKDFAIL 50082u
#define ZQVSS_CREATE_EVENT64_FAIL1 50083u
#define ZQVSS_CREATE_EVENT64_FAIL2 50084u
#define ZQVSS_OPEN_EVENT64_FAIL 50085u
#define ZQVSS_CREATE_PROCESS64_FAIL 50086u
#define ZQVSS_CREATE_WDATAFILE64_FAIL 50087u
#define ZQVSS_CREATE_RDATAFILE64_FAIL 50088u
#define ZQVSS_WRITE_DATAFILE64_FAIL 50089u
#define ZQVSS_READ_DATAFILE64_FAIL 50090u
#define ZQVSS_WAIT_PROCESS_TIMEOUT 50091u
#define ZQVSS_WAIT_PROCESS_FAIL 50092u
#define ZQVSS_EXIT_PROCESS64_FAIL 50093u

// Windows classes: which helper program serves this Windows.
#define ZQVSS_WINCLASS_NONE 0u   // unsupported: no helper
#define ZQVSS_WINCLASS_XP32 1u   // NT 5.1, 32-bit: Glimrxp32.exe
#define ZQVSS_WINCLASS_32 2u     // NT 5.2 to 6.2, 32-bit: Glimr32.exe
#define ZQVSS_WINCLASS_WOW64 3u  // NT 5.1 to 6.2 under WOW64: Glimr64.exe

// The record is laid out field after field without gaps: the handle fields are
// 32-bit slots of the caller's handle values. Its 32-bit fields may lie on 2-byte
// boundaries: read and write them by value (copy to a local before passing one
// by reference, e.g. to std::min or a test assertion).
#pragma pack(push, 2)

typedef struct VssSnapRecord {
    WCHAR VolumeName[ZQVSS_TEXT_CHARS];  // first character is the drive letter
    WCHAR DevicePath[ZQVSS_TEXT_CHARS];  // the shadow copy's device, opened to read blocks
    WCHAR HelperInfo[ZQVSS_TEXT_CHARS];  // from the helper, not interpreted
    WCHAR MappedRoot[ZQVSS_TEXT_CHARS];  // "X:\" after ZQVSS_mapDrives, else empty
} VssSnapRecord;

typedef struct VSSparams {
    UINT32 NoAsrBcd;  // exactly 1: the helper gets "-noasrbcd"
    UINT32 Reserved1;
    UINT32 Reserved2;
    UINT32 VssMode;  // copied by the service from its settings; not read here
    UINT32 Verbose;  // console messages, a visible helper, and handed to the helper
    WCHAR XmlPath[ZQVSS_TEXT_CHARS];  // not read here
    UINT32 VolumeCount;
    WCHAR Volumes[ZQVSS_MAX_VOLUMES][ZQVSS_TEXT_CHARS];  // "C:" each
    UINT32 SnapCount;
    VssSnapRecord Snaps[ZQVSS_MAX_VOLUMES];
    UINT32 Status;         // result of the last start or stop, or the helper's exit code
    UINT32 HelperHResult;  // the HRESULT the helper reported
    UINT32 HelperThread;   // ZQVSS_NO_HANDLE when none
    UINT32 HelperEvent;
    UINT32 Reserved3;
    UINT32 HelperProcess;
} VSSparams;

#pragma pack(pop)

KV_ASSERT_SIZE(VssSnapRecord, 2088);
KV_ASSERT_OFFSET(VssSnapRecord, VolumeName, 0);
KV_ASSERT_OFFSET(VssSnapRecord, DevicePath, 522);
KV_ASSERT_OFFSET(VssSnapRecord, HelperInfo, 1044);
KV_ASSERT_OFFSET(VssSnapRecord, MappedRoot, 1566);

KV_ASSERT_SIZE(VSSparams, 68434);
KV_ASSERT_OFFSET(VSSparams, NoAsrBcd, 0);
KV_ASSERT_OFFSET(VSSparams, Reserved1, 4);
KV_ASSERT_OFFSET(VSSparams, Reserved2, 8);
KV_ASSERT_OFFSET(VSSparams, VssMode, 12);
KV_ASSERT_OFFSET(VSSparams, Verbose, 16);
KV_ASSERT_OFFSET(VSSparams, XmlPath, 20);
KV_ASSERT_OFFSET(VSSparams, VolumeCount, 542);
KV_ASSERT_OFFSET(VSSparams, Volumes, 546);
KV_ASSERT_OFFSET(VSSparams, SnapCount, 14118);
KV_ASSERT_OFFSET(VSSparams, Snaps, 14122);
KV_ASSERT_OFFSET(VSSparams, Status, 68410);
KV_ASSERT_OFFSET(VSSparams, HelperHResult, 68414);
KV_ASSERT_OFFSET(VSSparams, HelperThread, 68418);
KV_ASSERT_OFFSET(VSSparams, HelperEvent, 68422);
KV_ASSERT_OFFSET(VSSparams, Reserved3, 68426);
KV_ASSERT_OFFSET(VSSparams, HelperProcess, 68430);

KV_BEGIN_C

KV_EXPORT UINT32 ZQVSS_vss_start(VSSparams* params);
KV_EXPORT UINT32 ZQVSS_vss_stop(VSSparams* params);
KV_EXPORT UINT32 ZQVSS_initVSSparams(VSSparams* params, UINT32 force);
KV_EXPORT UINT32 ZQVSS_uninitVSSparams(VSSparams* params);
KV_EXPORT UINT32 ZQVSS_mapDrives(VSSparams* params);
KV_EXPORT UINT32 ZQVSS_UnmapDrives(VSSparams* params);
// version: at least 20 characters; writes "1.1.6.0", 1 and the Windows class.
KV_EXPORT UINT32 ZQVSS_getversion(WCHAR* version, UINT32* number, UINT32* winClass);
KV_EXPORT UINT32 ZQVSS_checkwin(void);
KV_EXPORT UINT32 ZQVSS_com_init(void);
KV_EXPORT UINT32 ZQVSS_com_uninit(void);
KV_EXPORT const WCHAR* ZQVSS_ErrCodeToStr(UINT32 code);
// The byte-for-code text conversion pair of every library (kv/crt_text_exports.h).
KV_DECLARE_CRT_TEXT_CONVERSIONS(ZQVSS);

KV_END_C
