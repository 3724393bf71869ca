/*
 * Implements the filter, probe and snapshot-library calls over one shared World. Each filter call
 * appends "<verb> <letter>" to filterCalls, and every answer comes from World's fields, so a test
 * sets those fields, runs the code under test and compares the recorded calls. World is one
 * process-wide object, so ResetWorld has to run before each test to drop the previous test's
 * settings and records.
 */
#include "snapshot_fakes.h"

#include "filter_control.h"
#include "probe_blocks.h"

#include <kvShadow.h>
#include <win32/wtext.h>

#include <cstdlib>
#include <cstring>

namespace kvws {

namespace fakes {

// A function-local static: it is created on the first call and shared by every caller in the
// process.
World& TheWorld() {
    static World world;
    return world;
}

// Every field goes back to its member initialiser, so filterCalls is emptied and bitmapsHeld
// returns to 0.
void ResetWorld() {
    TheWorld() = World{};
}

}  // namespace fakes

namespace {

// The letter is narrowed to char, so 'C' gives "watch C". The result is always 0, so each caller
// that returns it reports success.
DWORD Record(const char* what, WCHAR letter) {
    fakes::TheWorld().filterCalls.push_back(std::string(what) + " " + static_cast<char>(letter));
    return 0;
}

}  // namespace

DWORD FilterCreateMapFile(WCHAR letter) {
    return Record("create", letter);
}
DWORD FilterMapSet(WCHAR letter, UINT32, UINT64) {
    return Record("set", letter);
}
DWORD FilterMapRead(WCHAR letter) {
    Record("read", letter);
    // The read is recorded even when it fails, so the next query sees "read " as the last call.
    return fakes::TheWorld().mapReadFails ? 20005 : 0;
}
DWORD FilterMapQuery(WCHAR, FilterMapState* state) {
    fakes::World& world = fakes::TheWorld();
    *state = FilterMapState{};
    // A countdown: with 2, the next two queries fail whatever came before them, and the third goes
    // on to the checks below. A failed query leaves the state zeroed.
    if (world.mapQueriesFailing > 0) {
        --world.mapQueriesFailing;
        return 20002;
    }
    // A failing query is one that follows a failed read (the set-up's own
    // query of the map size before it comes first).
    if (world.mapQueryFails && !world.filterCalls.empty() &&
        world.filterCalls.back().rfind("read ", 0) == 0) {
        return 20002;
    }
    // Only a successful query copies the map state from World.
    state->status = world.mapStatus;
    state->mapBytes = world.mapBytes;
    state->mapOffset = world.filterMapOffset;
    return 0;
}
DWORD FilterMapSave(WCHAR letter) {
    Record("save", letter);
    const fakes::World& world = fakes::TheWorld();
    // A letter's entry in mapSaveResultOf wins over mapSaveResult. For example, {'D': 5} makes
    // "save D" return 5 while "save C" returns mapSaveResult.
    const auto own = world.mapSaveResultOf.find(letter);
    return own != world.mapSaveResultOf.end() ? own->second : world.mapSaveResult;
}
DWORD FilterVssWatch(WCHAR letter) {
    if (letter == fakes::TheWorld().failWatchOn) {
        Record("watch-failed", letter);
        return 20005;
    }
    return Record("watch", letter);
}
DWORD FilterVssCancel(WCHAR letter) {
    return Record("cancel", letter);
}
DWORD FilterSnapRollback(WCHAR letter) {
    return Record("rollback", letter);
}
DWORD FilterMapCopy(WCHAR letter, UINT32* mapBytes, void** map) {
    const std::vector<BYTE>& bits = fakes::TheWorld().changeMap;
    *mapBytes = static_cast<UINT32>(bits.size());
    *map = std::calloc(bits.size() + 1, 1);
    // The buffer is zeroed and one byte longer than the map, so an empty changeMap still asks for
    // a byte. FilterMapFree releases it with std::free.
    std::memcpy(*map, bits.data(), bits.size());
    return Record("copy", letter);
}
void FilterMapFree(void** map) {
    // The pointer is reset, so a second free is a free of null.
    std::free(*map);
    *map = nullptr;
}
DWORD FilterDefragFlag(bool, UINT32* flag) {
    *flag = 0;
    return 0;
}
CodeText FilterCodeName(DWORD code) {
    return CodeText(nullptr, code);
}

// Hands out a bitmap also with a failing result, as the probe does with 16023.
DWORD ProbeGetBitmap(const WCHAR*, UINT64, UINT32, BYTE** bitmap, UINT32* bitCount) {
    // Every call allocates a zeroed 64-byte buffer, whatever bitmapBits and bitmapResult are, and
    // counts it in bitmapsHeld. This lets a test check that a bitmap handed out with a failure is
    // freed too.
    fakes::World& world = fakes::TheWorld();
    *bitCount = world.bitmapBits;
    *bitmap = static_cast<BYTE*>(std::calloc(1, 64));
    ++world.bitmapsHeld;
    return world.bitmapResult;
}
void ProbeFreeBitmap(BYTE** bitmap) {
    // Only a non-null bitmap is uncounted, so freeing an already freed (null) pointer leaves
    // bitmapsHeld unchanged.
    if (*bitmap != nullptr) {
        --fakes::TheWorld().bitmapsHeld;
    }
    std::free(*bitmap);
    *bitmap = nullptr;
}
DWORD ProbeCountUsed(const BYTE*, UINT32, UINT32* used) {
    *used = fakes::TheWorld().usedClusters;
    return 0;
}
DWORD ProbeClearFileClusters(HANDLE, UINT64, UINT32, BYTE*, UINT32) {
    return 0;
}
DWORD ProbeLocateFile(const WCHAR*, UINT64* runStart, UINT64* runEnd, UINT32* clusters,
                      UINT32* runs) {
    // Clusters assume 4096 bytes each: the defaults give 16 clusters and a run end of 1 MiB plus
    // 64 KiB. Any runs value other than 1 makes the call fail.
    const fakes::World& world = fakes::TheWorld();
    *runStart = world.runStart;
    *runEnd = world.runStart + world.runBytes;
    *clusters = static_cast<UINT32>(world.runBytes / 4096);
    *runs = world.runs;
    return world.runs == 1 ? 0 : 16035;
}
DWORD ProbeDefragFile(const WCHAR*, UINT32* runs) {
    *runs = 1;
    return 0;
}
DWORD ProbeOpenPinned(const WCHAR*, HANDLE* pinned) {
    *pinned = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x4242));
    return 0;
}
DWORD ProbeClosePinned(HANDLE* pinned) {
    *pinned = INVALID_HANDLE_VALUE;
    return 0;
}

}  // namespace kvws

extern "C" {

// Only the two counts are cleared; volume names and snapshot records keep what they held.
UINT32 ZQVSS_initVSSparams(VSSparams* params, UINT32) {
    params->VolumeCount = 0;
    params->SnapCount = 0;
    return 0;
}

// Every listed volume gets a snapshot record; a failing start gets none.
UINT32 ZQVSS_vss_start(VSSparams* params) {
    // A nonzero startResult fails before any record is written and puts startStatus into Status.
    // SnapCount keeps what init gave it.
    const kvws::fakes::World& world = kvws::fakes::TheWorld();
    if (world.startResult != 0) {
        params->Status = world.startStatus;
        return world.startResult;
    }
    const UINT32 count = params->VolumeCount;
    for (UINT32 i = 0; i < count; ++i) {
        VssSnapRecord& record = params->Snaps[i];
        KvWcsCopy(record.VolumeName, ZQVSS_TEXT_CHARS, params->Volumes[i]);
        // One digit is appended per volume, starting at '1': with volumes C: and E:, the paths are
        // the prefix plus "1" and the prefix plus "2".
        std::u16string path = world.snapPrefix + static_cast<char16_t>(u'1' + i);
        KvWcsCopy(record.DevicePath, ZQVSS_TEXT_CHARS, path.c_str());
    }
    params->SnapCount = count;
    return 0;
}

// Stopping does nothing and always reports 0.
UINT32 ZQVSS_vss_stop(VSSparams*) {
    return 0;
}

// No message text is given for any code.
const WCHAR* ZQVSS_ErrCodeToStr(UINT32) {
    return nullptr;
}

}  // extern "C"
