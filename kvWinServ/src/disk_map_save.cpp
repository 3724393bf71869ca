// SaveDiskMap: the periodic save of the change maps by tCIB.
#include "disk_map.h"
#include "error_names.h"
#include "filter_control.h"
#include "map_file_extent.h"
#include "probe_blocks.h"
#include "service_globals.h"
#include "service_log.h"
#include "snapshot_set.h"

#include <win32/wformat.h>

namespace kvws {

namespace {

// A volume whose file is not pinned may have been moved by a defragmenter:
// find it again and tell the filter. False when the volume is not to be saved;
// a run too short for the filter's save is never handed to it, as at set-up.
bool FollowMapFile(UINT32 d, UINT32 i, TocVolume& volume, const WCHAR* path) {
    UINT64 runStart = 0;
    UINT64 runEnd = 0;
    UINT32 clusters = 0;
    UINT32 runs = 0;
    DWORD located = ProbeLocateFile(path, &runStart, &runEnd, &clusters, &runs);
    if (located != 0 || runs != 1) {
        UINT32 defragRuns = 0;
        ProbeDefragFile(path, &defragRuns);
        located = ProbeLocateFile(path, &runStart, &runEnd, &clusters, &runs);
    }
    if (runs != 1) {
        LogLine(u"SaveDiskMap: MapFragErr_%u_%u: %c: %u %I64u -> %I64u %u %s", d, i,
                volume.DriveLetter, volume.VolNo, volume.MapFileOffset, runStart, runs,
                ProbeCodeName(located).c_str());
        return false;
    }
    FilterMapState state{};
    DWORD queried = FilterMapQuery(volume.DriveLetter, &state);
    if (queried != 0 || !MapRunHoldsSave(runStart, runEnd, state.mapBytes)) {
        LogLine(u"SaveDiskMap: MapShort_%u_%u: %c: %I64u %I64u %s", d, i, volume.DriveLetter,
                runEnd - runStart, MapSaveLength(state.mapBytes), FilterCodeName(queried).c_str());
        return false;
    }
    if (runStart != volume.MapFileOffset) {
        LogLine(u"SaveDiskMap: MapMove_%u_%u: %c: %u %I64u -> %I64u", d, i, volume.DriveLetter,
                volume.VolNo, volume.MapFileOffset, runStart);
        DWORD told = FilterMapSet(volume.DriveLetter, volume.VolNo, runStart);
        if (told != 0) {
            LogLine(u"SaveDiskMap: SetFilter_%u_%u: %c: %s %u %I64u", d, i, volume.DriveLetter,
                    FilterCodeName(told).c_str(), volume.VolNo, runStart);
            return false;
        }
        volume.MapFileOffset = runStart;
    }
    return true;
}

}  // namespace

DWORD SaveDiskMap() {
    ServiceGlobals& g = Globals();
    // A failed save does not end the pass: a volume left unsaved keeps what its
    // file held last, after a boot the shutdown's clean flag, and a power cut
    // would then pass there for a clean end. The first failure is reported.
    DWORD firstFailure = 0;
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
            WCHAR path[16];
            KvFormatW(path, 16, u"%c:\\%s", volume.DriveLetter, u"diskmap.cib");
            if (g.mapFiles[d][i] == INVALID_HANDLE_VALUE && !FollowMapFile(d, i, volume, path)) {
                continue;
            }
            DWORD saved = FilterMapSave(volume.DriveLetter);
            if (saved != 0) {
                LogLine(u"SaveDiskMap: MapSave_%u_%u: %c: %s %u", d, i, volume.DriveLetter,
                        FilterCodeName(saved).c_str(), volume.VolNo);
                if (firstFailure == 0) {
                    firstFailure = saved;
                }
            }
        }
    }
    return firstFailure;
}

}  // namespace kvws
