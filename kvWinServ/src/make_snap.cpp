// MakeSnap: the snapshot step of a full backup and of a sync.
#include "error_names.h"
#include "filter_control.h"
#include "full_sync.h"
#include "probe_blocks.h"
#include "service_globals.h"
#include "service_log.h"
#include "snap_scripts.h"
#include "snapshot_path.h"
#include "snapshot_set.h"
#include "stop_window.h"
#include "worker_calls.h"

#include <kv/service_codes.h>
#include <kvShadow.h>
#include <win32/windows.h>
#include <win32/wformat.h>
#include <win32/wtext.h>

#include <cstring>

namespace kvws {

namespace {

// Merges back the splits armed so far, when arming the set failed part-way: the
// set is never taken, and no release follows for these volumes.
void RollBackArmed() {
    ServiceGlobals& g = Globals();
    // The inner loop runs to KV_TOC_MAX_VOLUMES rather than the disk's VolumeCount, so an armed
    // flag in any slot of a listed disk is found.
    for (UINT32 d = 0; d < g.toc.DiskCount && d < KV_TOC_MAX_DISKS; ++d) {
        for (UINT32 v = 0; v < KV_TOC_MAX_VOLUMES; ++v) {
            VolumeSnapshot& snap = SnapshotOf(d, v);
            if (snap.armed) {
                const WCHAR letter = g.toc.Disks[d].Volumes[v].DriveLetter;
                // A failed merge is only logged; the flag is cleared either way, so no later step
                // treats the volume as armed.
                DWORD code = FilterSnapRollback(letter);
                if (code != 0) {
                    LogLine(u"ReleaseSnap: SnapRollback_%u_%u: %c: - %s", d, v, letter,
                            FilterCodeName(code).c_str());
                }
                snap.armed = false;
            }
        }
    }
}

// Lists each snapshot volume of every disk, selected or not, as "X:" in g.vss, skipping any past
// ZQVSS_MAX_VOLUMES, and in protection and sync modes has the filter watch each one. The first
// refused watch rolls back every volume armed so far and returns the filter's code; VolumeCount is
// written only when all volumes went through.
DWORD ArmAndListVolumes(DWORD mode) {
    ServiceGlobals& g = Globals();
    UINT32 count = 0;
    for (UINT32 d = 0; d < g.toc.DiskCount && d < KV_TOC_MAX_DISKS; ++d) {
        TocDisk& disk = g.toc.Disks[d];
        for (UINT32 v = 0; v < disk.VolumeCount && v < KV_TOC_MAX_VOLUMES; ++v) {
            TocVolume& volume = disk.Volumes[v];
            if (!IsSnapshotVolume(volume) || count >= ZQVSS_MAX_VOLUMES) {
                continue;
            }
            KvFormatW(g.vss.Volumes[count], ZQVSS_TEXT_CHARS, u"%c:", volume.DriveLetter);
            ++count;
            // Other modes only list the volumes; nothing is armed, so nothing needs a rollback.
            if (mode == kSnapProtection || mode == kSnapSync) {
                DWORD armed = FilterVssWatch(volume.DriveLetter);
                if (armed != 0) {
                    LogLine(u"MakeSnap: VssWatch_%u_%u: %c:", d, v, volume.DriveLetter);
                    RollBackArmed();
                    return armed;
                }
                SnapshotOf(d, v).armed = true;
            }
        }
    }
    g.vss.VolumeCount = count;
    return 0;
}

// Matches on the first character of the record's volume name, which ArmAndListVolumes wrote as the
// drive letter; SnapCount is capped at the array size, and null means no record.
const VssSnapRecord* FindSnapRecord(WCHAR letter) {
    ServiceGlobals& g = Globals();
    const UINT32 snaps = g.vss.SnapCount;
    for (UINT32 i = 0; i < snaps && i < ZQVSS_MAX_VOLUMES; ++i) {
        if (g.vss.Snaps[i].VolumeName[0] == letter) {
            return &g.vss.Snaps[i];
        }
    }
    return nullptr;
}

// Every snapshot volume of a selected disk needs a record whose device path StoreSnapshotPath
// accepts; the first volume without one fails the whole step with KVWERR_VSS_SNAP_MISSVOL.
DWORD MatchSnapshots() {
    ServiceGlobals& g = Globals();
    for (UINT32 d = 0; d < g.toc.DiskCount && d < KV_TOC_MAX_DISKS; ++d) {
        TocDisk& disk = g.toc.Disks[d];
        if (disk.Selected == 0) {
            continue;
        }
        for (UINT32 v = 0; v < disk.VolumeCount && v < KV_TOC_MAX_VOLUMES; ++v) {
            TocVolume& volume = disk.Volumes[v];
            if (!IsSnapshotVolume(volume)) {
                continue;
            }
            const VssSnapRecord* record = FindSnapRecord(volume.DriveLetter);
            if (record == nullptr ||
                !StoreSnapshotPath(volume, record->DevicePath, ZQVSS_TEXT_CHARS)) {
                LogLine(u"MakeSnap: NoMatch_%u_%u: %c:", d, v, volume.DriveLetter);
                return KVWERR_VSS_SNAP_MISSVOL;
            }
        }
    }
    return 0;
}

// Reads the volume's cluster bitmap from its snapshot into the snapshot slot and requires one bit
// per cluster: a probe error is returned as it is, a count mismatch as KVWERR_MAP_SIG_FAIL. The
// used count must be nonzero; in sync mode the page and hibernation files are first cleared from
// the bitmap, and the driver's change map is then copied into the slot.
DWORD ReadVolumeMaps(UINT32 d, UINT32 v, DWORD mode) {
    ServiceGlobals& g = Globals();
    TocVolume& volume = g.toc.Disks[d].Volumes[v];
    VolumeSnapshot& snap = SnapshotOf(d, v);
    DWORD got = ProbeGetBitmap(volume.VssSnap, volume.VolByteOffset, volume.ClusterSize,
                               &snap.bitmap, &snap.bitCount);
    if (got != 0 || snap.bitCount != volume.TotalClusters) {
        LogLine(u"MakeSnap: ClustMap_%u_%u: %c: %u/%u", d, v, volume.DriveLetter, snap.bitCount,
                volume.TotalClusters);
        return got != 0 ? got : KVWERR_MAP_SIG_FAIL;
    }
    if (mode == kSnapSync) {
        // Cleared before counting, so these files' clusters count neither in UsedClusters nor as
        // used blocks; a file that cannot be opened stays in the bitmap.
        for (const WCHAR* file : {u"pagefile.sys", u"hiberfil.sys"}) {
            ExcludeFileClusters(volume.VssSnap, snap.bitmap, snap.bitCount, file,
                                volume.VolByteOffset, volume.ClusterSize);
        }
    }
    UINT32 used = 0;
    DWORD counted = ProbeCountUsed(snap.bitmap, snap.bitCount, &used);
    // Zero when counting failed, so no earlier count is left in the volume.
    volume.UsedClusters = counted == 0 ? used : 0;
    // An empty volume fails as well: used == 0 gives KVWERR_VSS_SNAP_NOCLUST.
    if (counted != 0 || used == 0) {
        LogLine(u"MakeSnap: ClustUsed_%u_%u: %c: %u", d, v, volume.DriveLetter, used);
        return KVWERR_VSS_SNAP_NOCLUST;
    }
    if (mode == kSnapSync) {
        void* map = nullptr;
        DWORD copied = FilterMapCopy(volume.DriveLetter, &snap.mapBytes, &map);
        // The pointer is stored before the result is checked, so whatever the copy handed back
        // stays in the slot even when the copy failed.
        snap.changeMap = static_cast<BYTE*>(map);
        if (copied != 0) {
            LogLine(u"MakeSnap: FilterMap_%u_%u: %c: %s", d, v, volume.DriveLetter,
                    FilterCodeName(copied).c_str());
            return KVWERR_VSS_MAP_COPY;
        }
        if (FullSyncOwed(volume.DriveLetter)) {
            // What changed since the last map save before the machine's end is
            // unknown: every block counts as changed, so every used one is sent.
            if (snap.changeMap != nullptr) {
                std::memset(snap.changeMap, 0xFF, snap.mapBytes);
            }
            snap.fullSync = true;
            LogLine(u"MakeSnap: FullSync_%u_%u: %c: %u", d, v, volume.DriveLetter, volume.VolNo);
        }
    }
    return 0;
}

// Only volumes of selected disks with a non-empty VssSnap are read; the first failure stops the
// walk and its code is returned.
DWORD ReadAllVolumeMaps(DWORD mode) {
    ServiceGlobals& g = Globals();
    for (UINT32 d = 0; d < g.toc.DiskCount && d < KV_TOC_MAX_DISKS; ++d) {
        TocDisk& disk = g.toc.Disks[d];
        if (disk.Selected == 0) {
            continue;
        }
        for (UINT32 v = 0; v < disk.VolumeCount && v < KV_TOC_MAX_VOLUMES; ++v) {
            if (disk.Volumes[v].VssSnap[0] == 0) {
                continue;
            }
            DWORD read = ReadVolumeMaps(d, v, mode);
            if (read != 0) {
                return read;
            }
        }
    }
    return 0;
}

}  // namespace

// A volume takes part only with a drive letter and a file system for which the probe's check gives
// 1.
bool IsSnapshotVolume(const TocVolume& volume) {
    return volume.DriveLetter != 0 && ZQPRB_CheckVSSFSID(volume.FSID) == 1;
}

DWORD MakeSnap(bool* prePost, DWORD mode, DWORD* secondary) {
    ServiceGlobals& g = Globals();
    *secondary = 0;
    *prePost = false;
    if (mode == kSnapSync) {
        UINT32 flag = 0;
        // An unreadable flag and a set flag fail with different codes, before any snapshot state
        // is touched.
        if (FilterDefragFlag(true, &flag) != 0) {
            LogLine(u"MakeSnap: FSF_Err");
            return KVWERR_DEFRAG_READ;
        }
        if (flag != 0) {
            LogLine(u"MakeSnap: FSF_DefragDet");
            return KVWERR_DEFRAG_SET;
        }
    } else {
        LogLine(u"MakeSnap: BSI_Init");
    }
    // A nonzero VolumeCount or a held empty set marks a snapshot step that was not released; going
    // on would reinitialize the g.vss that step still uses.
    if (g.vss.VolumeCount != 0 || EmptySetHeld()) {
        LogLine(u"MakeSnap: VssReentry");
        return KVWERR_VSS_SNAP_REENTRY;
    }
    if (ZQVSS_initVSSparams(&g.vss, 0) != ZQVSS_SUCCESS) {
        LogLine(u"MakeSnap: VssInitReentry");
        return KVWERR_VSS_SNAP_REENTRY;
    }
    // The helper's settings are copied from the service's globals on every call.
    g.vss.NoAsrBcd = g.noAsrBcd ? 1 : 0;
    g.vss.VssMode = g.snapMode;
    g.vss.Verbose = 0;
    KvWcsCopy(g.vss.XmlPath, ZQVSS_TEXT_CHARS, g.snapXml);

    // On failure no script has run, and any volumes armed by this call are already rolled back.
    DWORD listed = ArmAndListVolumes(mode);
    if (listed != 0) {
        return listed;
    }

    // Not the thread's exit request: a stop does not cut the scripts (nor the
    // snapshot between them), so that a pre script that ended well is always
    // followed by its post script, which is started even once the stop's limit
    // is nearly spent, and left to run; one still running then is followed by
    // the stop (FollowPreScriptLeftRunning). Once that much of the limit is
    // spent no snapshot is taken any more, and a pre script started then would
    // pause what it pauses with nothing to follow it: it is not started, up to
    // the moment of its start, and the scripts stay due for the next snapshot.
    const HANDLE stopEvent = g.snapshotStop;
    // The value is deleted before the pre script runs and set again only when the script was held
    // back, so the scripts stay due only in that case.
    if (WinservValuePresent(KVW_VSS_PREPOST) && !StopCutTheSnapshotStep()) {
        DeleteWinservValue(KVW_VSS_PREPOST);
        bool heldBack = false;
        *prePost = RunPreScript(stopEvent, &heldBack);
        if (heldBack) {
            SetWinservValue(KVW_VSS_PREPOST);
        }
    }
    if (mode != kSnapSync) {
        LogLine(u"MakeSnap: BSI_Snap");
    }
    const UINT32 listedVolumes = g.vss.VolumeCount;
    DWORD started = 0;
    // With no volume listed no helper starts; the empty set is marked held, so the reentry check
    // refuses another snapshot until it is released.
    if (listedVolumes == 0) {
        EmptySetHeld() = true;  // nothing to snapshot: no helper is started
    } else {
        // The lock is held only around the start, serializing it with every other holder of
        // SnapshotHelperLock.
        std::lock_guard<std::mutex> helper(SnapshotHelperLock());
        started = ZQVSS_vss_start(&g.vss);
    }
    // The post script runs whatever the start returned, so a pre script that ran is followed by
    // its post script.
    if (*prePost) {
        RunPostScript(stopEvent);
    }
    if (started != ZQVSS_SUCCESS) {
        // Read after the post script, from the g.vss the start filled in.
        const UINT32 status = g.vss.Status;
        const UINT32 hresult = g.vss.HelperHResult;
        LogLine(u"MakeSnap: VssStart: %s, %s, 0x%08lx", ShadowCodeName(started).c_str(),
                ShadowCodeName(status).c_str(), static_cast<unsigned long>(hresult));
        *secondary = status;
        return started;
    }
    DWORD matched = MatchSnapshots();
    if (matched != 0) {
        return matched;
    }
    // The BSI_ progress lines are written only outside sync mode.
    if (mode != kSnapSync) {
        LogLine(u"MakeSnap: BSI_ClustMap");
    }
    DWORD maps = ReadAllVolumeMaps(mode);
    if (maps != 0) {
        return maps;
    }
    if (mode != kSnapSync) {
        LogLine(u"MakeSnap: BSI_Ready");
    }
    return 0;
}

// Opens the named file under the snapshot path and clears its clusters from the bitmap; a path
// that does not fit kPathChars or a file that cannot be opened leaves the bitmap as it was, and
// the probe's result is ignored.
void ExcludeFileClusters(const WCHAR* snapshotPath, BYTE* bitmap, UINT32 bitCount,
                         const WCHAR* fileName, UINT64 frontOffset, UINT32 clusterSize) {
    WCHAR path[kPathChars];
    const int length = KvFormatW(path, kPathChars, u"%s\\%s", snapshotPath, fileName);
    // A negative length, or one of kPathChars or more, means the formatting failed or the path was
    // cut.
    if (length < 0 || static_cast<size_t>(length) >= kPathChars) {
        return;
    }
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    ProbeClearFileClusters(file, frontOffset, clusterSize, bitmap, bitCount);
    CloseHandle(file);
}

}  // namespace kvws
