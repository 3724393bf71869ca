// ReleaseSnap and the service's per-volume snapshot state.
#include "error_names.h"
#include "filter_control.h"
#include "full_sync.h"
#include "probe_blocks.h"
#include "service_globals.h"
#include "service_log.h"
#include "snapshot_set.h"

#include <kv/service_codes.h>
#include <kvShadow.h>

namespace kvws {

namespace {

// Indexed like toc.Disks[d].Volumes[v]: one entry for each slot the TOC can hold.
VolumeSnapshot g_snapshots[KV_TOC_MAX_DISKS][KV_TOC_MAX_VOLUMES];
// Read and set through EmptySetHeld(). When it is true and VSS lists no volumes, ReleaseSnap
// releases without stopping VSS.
bool g_emptySetHeld = false;

// The two modes in which the server took the data, so a split is cleared rather than merged back.
bool SentMode(DWORD mode) {
    return mode == kReleaseProtectionDone || mode == kReleaseSyncDone;
}

// Tells the filter what became of the split of an armed volume: cleared when
// it was sent, merged back into the live map otherwise, so that no change is lost.
void SettleSplit(UINT32 d, UINT32 v, WCHAR letter, DWORD mode) {
    if (SentMode(mode)) {
        DWORD code = FilterVssCancel(letter);
        if (code != 0) {
            LogLine(u"ReleaseSnap: VssCancel_%u_%u: %c: - %s", d, v, letter,
                    FilterCodeName(code).c_str());
        }
    } else {
        DWORD code = FilterSnapRollback(letter);
        if (code != 0) {
            LogLine(u"ReleaseSnap: SnapRollback_%u_%u: %c: - %s", d, v, letter,
                    FilterCodeName(code).c_str());
        }
    }
}

// Visits every slot up to the maxima, not just the TOC's counts. Emptying VssSnap makes a sync
// step skip the volume as "SkipNonVSS".
void ReleaseVolumes(DWORD mode) {
    ServiceGlobals& g = Globals();
    for (UINT32 d = 0; d < KV_TOC_MAX_DISKS; ++d) {
        for (UINT32 v = 0; v < KV_TOC_MAX_VOLUMES; ++v) {
            TocVolume& volume = g.toc.Disks[d].Volumes[v];
            VolumeSnapshot& snap = g_snapshots[d][v];
            volume.VssSnap[0] = 0;
            if (snap.bitmap != nullptr) {
                ProbeFreeBitmap(&snap.bitmap);
            }
            snap.bitmap = nullptr;
            snap.bitCount = 0;
            volume.UsedClusters = 0;
            if (snap.changeMap != nullptr) {
                void* map = snap.changeMap;
                // The map is freed through a local copy, and the field is cleared after the call
                // either way.
                FilterMapFree(&map);
            }
            snap.changeMap = nullptr;
            snap.mapBytes = 0;
            if (snap.armed) {
                SettleSplit(d, v, volume.DriveLetter, mode);
                snap.armed = false;
            }
            // A full sync is settled only when a sync finished and was sent. In every other mode
            // the flag is simply dropped.
            if (snap.fullSync && mode == kReleaseSyncDone) {
                SettleFullSync(volume.DriveLetter);  // the server took the sync whole
            }
            snap.fullSync = false;
        }
    }
}

}  // namespace

std::mutex& SnapshotHelperLock() {
    // Never destroyed: a worker the stop gave up on may release while the process exits.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

void ReleaseHeldSnapshots() {
    // try_to_lock: when a release already holds the helper, this returns at once instead of
    // waiting or stopping it a second time.
    std::unique_lock<std::mutex> helper(SnapshotHelperLock(), std::try_to_lock);
    if (!helper.owns_lock()) {
        return;
    }
    ServiceGlobals& g = Globals();
    if (g.vss.HelperProcess != ZQVSS_NO_HANDLE) {
        ZQVSS_vss_stop(&g.vss);
    }
}

bool& EmptySetHeld() {
    return g_emptySetHeld;
}

VolumeSnapshot& SnapshotOf(UINT32 disk, UINT32 volume) {
    return g_snapshots[disk][volume];
}

ChangeMapView ChangeMapOf(UINT32 disk, UINT32 volume) {
    const VolumeSnapshot& snap = g_snapshots[disk][volume];
    return ChangeMapView{snap.changeMap, snap.changeMap != nullptr ? snap.mapBytes : 0};
}

DWORD ReleaseSnap(DWORD* secondary, DWORD mode) {
    ServiceGlobals& g = Globals();
    *secondary = 0;
    // These modes only add the BSI log lines; the release itself is the same for every mode.
    const bool fullBackup = mode == kReleaseOneTime || mode == kReleaseProtectionDone ||
                            mode == kReleaseProtectionFailed;
    if (fullBackup) {
        LogLine(u"ReleaseSnap: BSI_Init");
    }
    // Order of cases: an empty set that was held releases the volumes and returns 0. No volumes
    // without a held set returns the reentry code, after still releasing any armed splits.
    if (g.vss.VolumeCount == 0 && g_emptySetHeld) {
        g_emptySetHeld = false;
        ReleaseVolumes(mode);
        if (fullBackup) {
            LogLine(u"ReleaseSnap: BSI_OK");
        }
        return 0;
    }
    if (g.vss.VolumeCount == 0) {
        LogLine(u"ReleaseSnap: VssReentry");
        ReleaseVolumes(mode);  // splits armed before the set was listed
        return KVWERR_VSS_RELEASE_REENTRY;
    }
    {
        // Held across the stop and the reinit, so ReleaseHeldSnapshots cannot stop the helper in
        // between.
        std::lock_guard<std::mutex> helper(SnapshotHelperLock());
        DWORD stopped = ZQVSS_vss_stop(&g.vss);
        // A stop reentry counts as success. Any other failure puts the helper's status into
        // *secondary, and the return value stays 0.
        if (stopped != ZQVSS_SUCCESS && stopped != ZQVSS_STOP_REENTRY) {
            const UINT32 status = g.vss.Status;
            const UINT32 hresult = g.vss.HelperHResult;
            LogLine(u"ReleaseSnap: VssStop: %s, %s, 0x%08lx", ShadowCodeName(stopped).c_str(),
                    ShadowCodeName(status).c_str(), static_cast<unsigned long>(hresult));
            *secondary = status;
        }
        // A failed reinit is only logged; the volumes are still released.
        if (ZQVSS_initVSSparams(&g.vss, 0) != ZQVSS_SUCCESS) {
            LogLine(u"ReleaseSnap: VssInitReentry");
        }
    }
    // The volumes' maps and splits are released only after VSS has been stopped.
    ReleaseVolumes(mode);
    if (fullBackup) {
        LogLine(u"ReleaseSnap: BSI_OK");
    }
    return 0;
}

}  // namespace kvws
