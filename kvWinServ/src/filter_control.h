// The service's calls to the change-tracking filters, through the filter
// control library. Every call passes the volume's drive letter and lets the
// library open the volume for the one call.
#pragma once

#include "error_names.h"

#include <kv/win_types.h>

namespace kvws {

// The filter's map state as far as the service needs it.
struct FilterMapState {
    UINT32 status;     // 0 OK, 1 not a shutdown save, 2 bad signature, 3 read error
    UINT32 mapBytes;   // bytes of the live map (0: no map yet)
    UINT64 mapOffset;  // where the filter writes the map, 0 when not told
};

DWORD FilterCreateMapFile(WCHAR letter);
DWORD FilterMapSet(WCHAR letter, UINT32 volumeNumber, UINT64 mapFileOffset);
DWORD FilterMapRead(WCHAR letter);
DWORD FilterMapQuery(WCHAR letter, FilterMapState* state);
DWORD FilterMapSave(WCHAR letter);
DWORD FilterVssWatch(WCHAR letter);
DWORD FilterVssCancel(WCHAR letter);
DWORD FilterSnapRollback(WCHAR letter);
// A heap copy of the snapshot map; free it with FilterMapFree.
DWORD FilterMapCopy(WCHAR letter, UINT32* mapBytes, void** map);
void FilterMapFree(void** map);
// The minifilter's defrag flag, cleared after answering when reset is set.
DWORD FilterDefragFlag(bool reset, UINT32* flag);

CodeText FilterCodeName(DWORD code);

}  // namespace kvws
