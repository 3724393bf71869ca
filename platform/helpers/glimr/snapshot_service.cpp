/*
 * Answers the shadow-copy helper's commit and release on a SnapDataFile exchange record.
 * CommitSnapshotSet applies the fault instructions first (a forced result, a flush timeout,
 * invented snapshots, a wrong answer count). Otherwise it hands the requested volume names to the
 * machine host over a connection kept in one process-wide HostSet, and copies the returned volume
 * names and device paths back into the record. ReleaseSnapshotSet releases that set and closes the
 * connection only after a successful commit, so a second release does nothing.
 */
#include "snapshot_service.h"

#include <kv/winsim_snapshot_client.h>
#include <kvShadow.h>
#include <win32/wformat.h>
#include <win32/wtext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace glimr {

namespace {

constexpr UINT32 kHresultFlushWritesTimeout = 0x80042313u;  // the writes were not flushed in time
// ORed with the low 16 bits of a host status to give a Win32-facility HRESULT: status 21 becomes
// 0x80070015, the same value as kHresultNotReady.
constexpr UINT32 kHresultFromWin32 = 0x80070000u;
constexpr UINT32 kHresultNotReady = 0x80070015u;  // HRESULT_FROM_WIN32(ERROR_NOT_READY)

// TEST ONLY: made-up shadow copies, one per requested volume, numbered from 1.
void InventSnapshots(SnapDataFile& exchange, UINT32 count) {
    std::fprintf(stderr, "Glimr: TEST ONLY: answering invented shadow copies; none was taken\n");
    UINT32 filled = std::min<UINT32>(count, KV_SNAP_MAX_VOLUMES);
    UINT32 asked = std::min<UINT32>(exchange.VolumeCount, KV_SNAP_MAX_VOLUMES);
    for (UINT32 i = 0; i < filled; ++i) {
        SnapDataVolume& volume = exchange.Volumes[i];
        // A requested drive letter is kept; otherwise letters run from C, so i = 0 gives C, i = 23
        // gives Z and i = 24 wraps back to C.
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

// The machine host's snapshot service, on a connection of the helper's own:
// the host keeps the committed set while that connection is open, so the set
// goes away with the helper even when it never releases it.
struct HostSet {
    kv::wire::SnapshotConnection connection;
    uint32_t set = 0;
    bool held = false;
};
// A function-local static, so commit and release in one process share the same connection and set
// number.
HostSet& CurrentSet() {
    static HostSet current;
    return current;
}

std::u16string TextOf(const WCHAR* text, size_t capacity) {
    size_t n = 0;
    // Bounded by capacity, so a field with no terminator yields capacity characters instead of
    // reading past its end.
    while (n < capacity && text[n] != 0) {
        ++n;
    }
    return std::u16string(text, n);
}

void CopyText(WCHAR* into, const std::u16string& text) {
    // One slot is kept for the terminator, so longer text is cut and into is always terminated.
    size_t n = std::min<size_t>(text.size(), KV_SNAP_TEXT_CHARS - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), into);
    into[n] = 0;
}

CommitOutcome CommitWithMachineHost(SnapDataFile& exchange) {
    HostSet& current = CurrentSet();
    const char* root = std::getenv("KV_MACHINE_ROOT");
    if (root == nullptr || !current.connection.Connect(root)) {
        std::fprintf(stderr,
                     "Glimr: the machine host cannot be reached; no shadow copy was taken\n");
        return CommitOutcome{ZQVSS_ERR_DO_SNAP_FAIL, kHresultNotReady};
    }
    UINT32 asked = std::min<UINT32>(exchange.VolumeCount, KV_SNAP_MAX_VOLUMES);
    std::vector<std::u16string> volumes;
    for (UINT32 i = 0; i < asked; ++i) {
        volumes.push_back(TextOf(exchange.Volumes[i].RequestedVolume, KV_SNAP_TEXT_CHARS));
    }
    std::vector<kv::wire::SnapshotVolume> taken;
    // On success Commit writes the host's set number into current.set and one entry per shadowed
    // volume into taken; a nonzero status is a Win32 error number.
    uint32_t status = current.connection.Commit(volumes, &current.set, &taken);
    if (status != 0) {
        std::fprintf(stderr, "Glimr: the machine host did not commit the set (error %u)\n",
                     static_cast<unsigned>(status));
        current.connection.Close();
        return CommitOutcome{ZQVSS_ERR_DO_SNAP_FAIL, kHresultFromWin32 | (status & 0xFFFFu)};
    }
    // From here on the host holds the set, so a later release has work to do whatever is copied
    // back below.
    current.held = true;
    for (size_t i = 0; i < taken.size() && i < KV_SNAP_MAX_VOLUMES; ++i) {
        SnapDataVolume& volume = exchange.Volumes[i];
        CopyText(volume.VolumeName, taken[i].volumeName);
        CopyText(volume.DevicePath, taken[i].devicePath);
        KvFormatW(volume.HelperInfo, KV_SNAP_TEXT_CHARS, u"shadow copy set %u, volume %u",
                  static_cast<unsigned>(current.set), static_cast<unsigned>(i + 1));
    }
    exchange.SnapCount = static_cast<UINT32>(std::min<size_t>(taken.size(), KV_SNAP_MAX_VOLUMES));
    return CommitOutcome{};
}

}  // namespace

CommitOutcome CommitSnapshotSet(SnapDataFile& exchange, const HelperFaults& faults) {
    // Cleared first so every early return, forced or failed, reports no volumes.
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
    // Only a successful real commit is miscounted; the volume entries stay as the host returned
    // them.
    if (outcome.result == 0 && faults.answerCount) {
        exchange.SnapCount = answered;  // a miscounting helper
    }
    return outcome;
}

void ReleaseSnapshotSet(const SnapDataFile& exchange, const HelperFaults& faults) {
    // Invented snapshots hold nothing; a failed commit left nothing to release.
    (void)exchange;
    (void)faults;
    HostSet& current = CurrentSet();
    if (current.held) {
        current.connection.Release(current.set);
        current.connection.Close();
        current.held = false;
    }
}

}  // namespace glimr
