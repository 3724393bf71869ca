// Recording stand-ins for the filter, the probe's bitmaps and the snapshot
// library, for the tests of the snapshot set's bookkeeping: which volumes get
// armed, and what each armed volume is told at the release.
#pragma once

#include <kv/win_types.h>

#include <map>
#include <string>
#include <vector>

namespace kvws::fakes {

struct World {
    std::vector<std::string> filterCalls;  // "watch C", "cancel C", "rollback D", ...
    WCHAR failWatchOn = 0;                 // vsswatch of this letter fails
    DWORD startResult = 0;                 // ZQVSS_vss_start's result
    UINT32 startStatus = 0;                // the block's status after a failed start
    std::u16string snapPrefix = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
    UINT32 bitmapBits = 0;   // 0: the volume's TotalClusters
    DWORD bitmapResult = 0;  // what the probe's bitmap read returns (with a bitmap)
    int bitmapsHeld = 0;     // bitmaps handed out and not yet freed
    UINT32 usedClusters = 100;
    std::vector<BYTE> changeMap = std::vector<BYTE>(16, 0);  // the snapshot map's copy

    // Map files and the filter's map state.
    bool mapReadFails = false;
    bool mapQueryFails = false;  // the query after a failed read fails
    int mapQueriesFailing = 0;   // the next queries that fail, whatever they follow
    UINT64 filterMapOffset = 0;  // where the filter was told its map lies (0: not since it loaded)
    UINT32 mapStatus = 0;
    UINT32 mapBytes = 4096;
    UINT64 runStart = 1 << 20;
    UINT64 runBytes = 65536;
    UINT32 runs = 1;
    DWORD mapSaveResult = 0;
    std::map<WCHAR, DWORD> mapSaveResultOf;  // a letter's own, in place of mapSaveResult
};

World& TheWorld();
void ResetWorld();

}  // namespace kvws::fakes
