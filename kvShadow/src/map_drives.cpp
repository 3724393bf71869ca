// Drive letters for the shadow copies of a started set.
#include <kvShadow.h>

#include "console.h"

#include <win32/windows.h>

namespace {

// The shadow copy's device path with its second character made '?', the form a
// raw drive-letter definition takes ("\\?\GLOBALROOT\..." becomes "\??\GLOBALROOT\...").
void RawTargetOf(const VssSnapRecord& snap, WCHAR (&target)[ZQVSS_TEXT_CHARS]) {
    // A target shorter than two characters is left as copied.
    KvWcsCopy(target, ZQVSS_TEXT_CHARS, snap.DevicePath);
    if (KvWcsLen(target) >= 2) {
        target[1] = u'?';
    }
}

// Returns the first letter from C to Z that has no root directory; A and B are never offered.
bool FindFreeDriveLetter(WCHAR* letter) {
    for (WCHAR candidate = u'C'; candidate <= u'Z'; ++candidate) {
        const WCHAR root[] = {candidate, u':', u'\\', u'\0'};
        if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) {
            *letter = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace

KV_EXTERN_C KV_EXPORT UINT32 ZQVSS_mapDrives(VSSparams* params) {
    if (params == nullptr) {
        return ZQVSS_ERR_EVENT_HANDLE;
    }
    const UINT32 verbose = params->Verbose;
    UINT32 count = params->SnapCount;
    // Clamped so the loop never indexes Snaps past ZQVSS_MAX_VOLUMES.
    if (count > ZQVSS_MAX_VOLUMES) {
        count = ZQVSS_MAX_VOLUMES;
    }
    for (UINT32 i = 0; i < count; ++i) {
        VssSnapRecord& snap = params->Snaps[i];
        WCHAR letter = 0;
        // Each new mapping takes its letter before the next search, so successive snaps get
        // different letters; on failure, snaps mapped earlier in this call stay mapped.
        if (!FindFreeDriveLetter(&letter)) {
            kvshadow::VerboseMessage(verbose,
                                     u"\nKVSHADOW_DLL_Map: No Valid Drives Found for Snapshot %s\n",
                                     snap.DevicePath);
            return ZQVSS_MAP_DRIVE_NO_FREE_VOLS;
        }
        const WCHAR drive[] = {letter, u':', u'\0'};
        WCHAR target[ZQVSS_TEXT_CHARS];
        RawTargetOf(snap, target);
        // DDD_RAW_TARGET_PATH makes the target be used as written, in device path form rather than
        // as a DOS path.
        if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, drive, target)) {
            kvshadow::VerboseMessage(verbose, u"\nKVSHADOW_DLL_Map Device: %s -> %s Failed\n",
                                     target, drive);
            return ZQVSS_MAP_DRIVE_ERR;
        }
        kvshadow::VerboseMessage(verbose, u"\nKVSHADOW_DLL_Map Device: %s -> %s OK\n", target,
                                 drive);
        const WCHAR root[] = {letter, u':', u'\\', u'\0'};
        // MappedRoot is what the unmap step reads back, e.g. "E:\".
        KvWcsCopy(snap.MappedRoot, ZQVSS_TEXT_CHARS, root);
    }
    return ZQVSS_SUCCESS;
}

KV_EXTERN_C KV_EXPORT UINT32 ZQVSS_UnmapDrives(VSSparams* params) {
    if (params == nullptr) {
        return ZQVSS_ERR_EVENT_HANDLE;
    }
    const UINT32 verbose = params->Verbose;
    UINT32 count = params->SnapCount;
    if (count > ZQVSS_MAX_VOLUMES) {
        count = ZQVSS_MAX_VOLUMES;
    }
    for (UINT32 i = 0; i < count; ++i) {
        VssSnapRecord& snap = params->Snaps[i];
        // The drive name is rebuilt from MappedRoot's first character, so the record must still
        // hold what mapping wrote.
        const WCHAR drive[] = {snap.MappedRoot[0], u':', u'\0'};
        WCHAR target[ZQVSS_TEXT_CHARS];
        RawTargetOf(snap, target);
        // With DDD_EXACT_MATCH_ON_REMOVE only a definition whose target equals the recomputed raw
        // target is removed, which is why RawTargetOf is run again.
        if (!DefineDosDeviceW(
                DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH, drive,
                target)) {
            kvshadow::VerboseMessage(verbose, u"\nKVSHADOW_DLL_UnMap Device: %s -> %s Failed\n",
                                     target, drive);
            // Stops at the first failure; later snaps keep their mappings and MappedRoot.
            return ZQVSS_MAP_UNMAP_ERR;
        }
        kvshadow::VerboseMessage(verbose, u"\nKVSHADOW_DLL_UnMap Device: %s -> %s OK\n", target,
                                 drive);
        // Clearing the first character marks the snap as unmapped.
        snap.MappedRoot[0] = u'\0';
    }
    return ZQVSS_SUCCESS;
}
