// SetupDiskMap: the map files of a protection backup (backup mode) and of a
// service start with protection active (start-up mode).
#include "disk_map.h"
#include "error_names.h"
#include "filter_control.h"
#include "full_sync.h"
#include "map_file_extent.h"
#include "probe_blocks.h"
#include "service_globals.h"
#include "service_log.h"
#include "service_startup.h"
#include "snapshot_set.h"

#include <kv/service_codes.h>
#include <kv/win_errors.h>
#include <win32/wformat.h>

namespace kvws {

namespace {

constexpr UINT32 kNtfsPartitionType = 7;

struct MapVolume {
    UINT32 disk;
    UINT32 index;
    TocVolume& volume;
    HANDLE& pinned;
    WCHAR path[16];
};

// The run of the map file must hold the filter's whole save of the current map.
DWORD CheckRunHoldsSave(const MapVolume& v, UINT64 runStart, UINT64 runEnd) {
    FilterMapState state{};
    DWORD queried = FilterMapQuery(v.volume.DriveLetter, &state);
    if (queried != 0) {
        LogLine(u"SetupDiskMap: MapQuery_%u_%u: %c: %s", v.disk, v.index, v.volume.DriveLetter,
                FilterCodeName(queried).c_str());
        return queried;
    }
    if (!MapRunHoldsSave(runStart, runEnd, state.mapBytes)) {
        LogLine(u"SetupDiskMap: MapShort_%u_%u: %c: %I64u %I64u", v.disk, v.index,
                v.volume.DriveLetter, runEnd - runStart, MapSaveLength(state.mapBytes));
        return ERROR_INSUFFICIENT_BUFFER;
    }
    return 0;
}

DWORD PlaceMapFile(MapVolume& v, MapSetupMode mode) {
    const WCHAR letter = v.volume.DriveLetter;
    if (mode == MapSetupMode::kBackup) {
        DWORD created = FilterCreateMapFile(letter);
        if (created != 0) {
            LogLine(u"SetupDiskMap: CreateMap_%u_%u: %c: %s", v.disk, v.index, letter,
                    FilterCodeName(created).c_str());
            return created;
        }
        // The backup sends every used block: no earlier debt is left.
        SettleFullSync(letter);
    }
    if (v.pinned != INVALID_HANDLE_VALUE) {
        LogLine(u"SetupDiskMap: Protect_Off_%u_%u: %c:", v.disk, v.index, letter);
        ProbeClosePinned(&v.pinned);
        v.pinned = INVALID_HANDLE_VALUE;
    }
    UINT32 runs = 0;
    DWORD defragged = ProbeDefragFile(v.path, &runs);
    if (defragged != 0) {
        LogLine(u"SetupDiskMap: DefragMap_%u_%u: %c: %s %u", v.disk, v.index, letter,
                ProbeCodeName(defragged).c_str(), runs);
        return defragged;
    }
    UINT64 runStart = 0;
    UINT64 runEnd = 0;
    UINT32 clusters = 0;
    DWORD located = ProbeLocateFile(v.path, &runStart, &runEnd, &clusters, &runs);
    if (located != 0 || runs != 1) {
        v.volume.MapFileOffset = 0;
        LogLine(u"SetupDiskMap: GetLBA_%u_%u: %c: %s %u %u", v.disk, v.index, letter,
                ProbeCodeName(located).c_str(), runs, clusters);
        return located != 0 ? located : ZQPRB_ERR_GETLCN_TOO_MANY_LCN;
    }
    DWORD holds = CheckRunHoldsSave(v, runStart, runEnd);
    if (holds != 0) {
        v.volume.MapFileOffset = 0;
        return holds;
    }
    v.volume.MapFileOffset = runStart;
    if (v.volume.FSID == kNtfsPartitionType) {
        LogLine(u"SetupDiskMap: Protect_On_%u_%u: %c:", v.disk, v.index, letter);
        DWORD opened = ProbeOpenPinned(v.path, &v.pinned);
        if (opened != 0) {
            v.pinned = INVALID_HANDLE_VALUE;
            LogLine(u"SetupDiskMap: Protect_Fail_%u_%u: %c: %s", v.disk, v.index, letter,
                    ProbeCodeName(opened).c_str());
            return opened;
        }
    }
    DWORD told = FilterMapSet(letter, v.volume.VolNo, v.volume.MapFileOffset);
    if (told != 0) {
        LogLine(u"SetupDiskMap: SetFilter_%u_%u: %c: %s %u %I64u", v.disk, v.index, letter,
                FilterCodeName(told).c_str(), v.volume.VolNo, v.volume.MapFileOffset);
        return told;
    }
    return 0;
}

// Whether the filter has not been told where its map lies since it was loaded:
// then the machine booted since the service last set the map up, and the live
// map holds only what was written since the boot. A service started again
// without a reboot finds the map's place set by its previous run. A query that
// fails cannot tell them apart and counts as a boot: an unclean map then owes
// a full sync, which at worst sends blocks the image holds already.
bool FilterLoadedSinceLastSetup(WCHAR letter) {
    FilterMapState state{};
    return FilterMapQuery(letter, &state) != 0 || state.mapOffset == 0;
}

// Start-up mode: a split left by a service that ended during a sync is merged
// back, then the saved map is read into the live map. A saved map that was not
// written at a shut-down, read after a boot, misses the changes made between
// its save and the machine's end: the volume's next sync carries every used block.
DWORD ReadSavedMap(const MapVolume& v, bool booted, bool* unclean) {
    const WCHAR letter = v.volume.DriveLetter;
    DWORD merged = FilterSnapRollback(letter);
    if (merged != 0) {
        LogLine(u"SetupDiskMap: SnapRollback_%u_%u: %c: %s", v.disk, v.index, letter,
                FilterCodeName(merged).c_str());
    }
    DWORD read = FilterMapRead(letter);
    if (read == 0) {
        return 0;
    }
    FilterMapState state{};
    DWORD queried = FilterMapQuery(letter, &state);
    if (queried != 0) {
        LogLine(u"SetupDiskMap: MapRead_%u_%u: %c: %s %u", v.disk, v.index, letter,
                FilterCodeName(queried).c_str(), v.volume.VolNo);
        return read;
    }
    switch (state.status) {
        case 1:
            *unclean = true;
            LogLine(u"SetupDiskMap: Ungraceful_%u_%u: %c: %u", v.disk, v.index, letter,
                    v.volume.VolNo);
            if (booted) {
                const DWORD written = OweFullSync(letter);
                LogLine(u"SetupDiskMap: FullSyncOwed_%u_%u: %c: %u", v.disk, v.index, letter,
                        v.volume.VolNo);
                if (written != 0) {
                    // Kept in memory for this run; tCIB writes it again with its map saves.
                    LogLine(u"SetupDiskMap: FullSyncOwed_Write - %c: %s", letter,
                            StateDbCodeName(written).c_str());
                }
            }
            return 0;
        case 2:
            LogLine(u"SetupDiskMap: InvalidSignature_%u_%u: %c: %u", v.disk, v.index, letter,
                    v.volume.VolNo);
            return KVWERR_MAP_SIG_FAIL;
        default:
            // The map could not be read back although it looks sound: what it
            // held is unknown, so protection cannot go on from it.
            LogLine(u"SetupDiskMap: MapRead_%u_%u: %c: %s %u", v.disk, v.index, letter,
                    FilterCodeName(read).c_str(), v.volume.VolNo);
            return read;
    }
}

}  // namespace

DWORD SetupDiskMap(bool* unclean, MapSetupMode mode) {
    ServiceGlobals& g = Globals();
    *unclean = false;
    if (mode == MapSetupMode::kBackup) {
        LogLine(u"SetupDiskMap: BSIProt_Init");
    }
    for (UINT32 d = 0; d < g.toc.DiskCount && d < KV_TOC_MAX_DISKS; ++d) {
        TocDisk& disk = g.toc.Disks[d];
        if (disk.Selected == 0) {
            continue;
        }
        for (UINT32 i = 0; i < disk.VolumeCount && i < KV_TOC_MAX_VOLUMES; ++i) {
            TocVolume& volume = disk.Volumes[i];
            if (!IsSnapshotVolume(volume)) {
                continue;
            }
            MapVolume v{d, i, volume, g.mapFiles[d][i], {}};
            KvFormatW(v.path, 16, u"%c:\\%s", volume.DriveLetter, u"diskmap.cib");
            const bool booted =
                mode == MapSetupMode::kStartup && FilterLoadedSinceLastSetup(volume.DriveLetter);
            DWORD placed = PlaceMapFile(v, mode);
            if (placed != 0) {
                return placed;
            }
            if (mode == MapSetupMode::kBackup) {
                LogLine(u"SetupDiskMap: BSIProt_OK_%u_%u: %c:", d, i, volume.DriveLetter);
                continue;
            }
            DWORD read = ReadSavedMap(v, booted, unclean);
            if (read != 0) {
                return read;
            }
        }
    }
    return 0;
}

DWORD SetupDiskMapAtStartup(bool* unclean) {
    return SetupDiskMap(unclean, MapSetupMode::kStartup);
}

}  // namespace kvws
