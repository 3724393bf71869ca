#include "snapshot_service.h"

#include <kvShadow.h>
#include <win32/wformat.h>
#include <win32/wtext.h>

#include <algorithm>
#include <cstdio>

namespace glimr {

namespace {

constexpr UINT32 kHresultNotImplemented = 0x80004001u;      // E_NOTIMPL
constexpr UINT32 kHresultFlushWritesTimeout = 0x80042313u;  // the writes were not flushed in time

// TEST ONLY: made-up shadow copies, one per requested volume, numbered from 1.
void InventSnapshots(SnapDataFile& exchange, UINT32 count) {
    std::fprintf(stderr, "Glimr: TEST ONLY: answering invented shadow copies; none was taken\n");
    UINT32 filled = std::min<UINT32>(count, KV_SNAP_MAX_VOLUMES);
    UINT32 asked = std::min<UINT32>(exchange.VolumeCount, KV_SNAP_MAX_VOLUMES);
    for (UINT32 i = 0; i < filled; ++i) {
        SnapDataVolume& volume = exchange.Volumes[i];
        WCHAR drive = i < asked && volume.RequestedVolume[0] != 0
                          ? volume.RequestedVolume[0]
                          : static_cast<WCHAR>(u'C' + (i % 24));
        KvFormatW(volume.VolumeName, KV_SNAP_TEXT_CHARS, u"%c:\\", drive);
        KvFormatW(volume.DevicePath, KV_SNAP_TEXT_CHARS,
                  u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy%u", i + 1);
        KvFormatW(volume.HelperInfo, KV_SNAP_TEXT_CHARS, u"invented snapshot %u", i + 1);
    }
    exchange.SnapCount = count;
}

// The machine host's snapshot service: asked through this one call. It is not
// offered by the machine host yet, so the commit fails plainly.
CommitOutcome CommitWithMachineHost(SnapDataFile& exchange) {
    (void)exchange;
    std::fprintf(stderr,
                 "Glimr: the machine host offers no snapshot service; no shadow copy "
                 "was taken\n");
    return CommitOutcome{ZQVSS_ERR_DO_SNAP_FAIL, kHresultNotImplemented};
}

}  // namespace

CommitOutcome CommitSnapshotSet(SnapDataFile& exchange, const HelperFaults& faults) {
    exchange.SnapCount = 0;
    if (faults.result) {
        return CommitOutcome{*faults.result, faults.hresult};
    }
    if (faults.failFlush) {
        return CommitOutcome{ZQVSS_ERR_DO_SNAP_FAIL, kHresultFlushWritesTimeout};
    }
    UINT32 asked = std::min<UINT32>(exchange.VolumeCount, KV_SNAP_MAX_VOLUMES);
    UINT32 answered = faults.answerCount.value_or(asked);
    if (faults.inventedSnapshots) {
        InventSnapshots(exchange, answered);
        return CommitOutcome{};
    }
    CommitOutcome outcome = CommitWithMachineHost(exchange);
    if (outcome.result == 0 && faults.answerCount) {
        exchange.SnapCount = answered;  // a miscounting helper
    }
    return outcome;
}

void ReleaseSnapshotSet(const SnapDataFile& exchange, const HelperFaults& faults) {
    // Invented snapshots hold nothing; a failed commit left nothing to release.
    (void)exchange;
    (void)faults;
}

}  // namespace glimr
