// The filter calls over the filter control library.
#include "filter_control.h"

#include <kvUpper.h>

namespace kvws {

namespace {
// INVALID_HANDLE_VALUE as the handle tells the library to open the volume itself for this one
// call.
const HANDLE kOpenPerCall = INVALID_HANDLE_VALUE;
}

DWORD FilterCreateMapFile(WCHAR letter) {
    return ZQFLTR_createmapfile(letter, kOpenPerCall);
}

DWORD FilterMapSet(WCHAR letter, UINT32 volumeNumber, UINT64 mapFileOffset) {
    return ZQFLTR_mapset(letter, kOpenPerCall, volumeNumber, mapFileOffset);
}

DWORD FilterMapRead(WCHAR letter) {
    return ZQFLTR_mapread(letter, kOpenPerCall);
}

DWORD FilterMapQuery(WCHAR letter, FilterMapState* state) {
    // One buffer per thread, reused on every call. Only three fields are copied out, and state is
    // filled whatever the code, so callers must check the code before trusting state;
    // FilterLoadedSinceLastSetup does this.
    static thread_local MapQueryInfo info;
    DWORD code = ZQFLTR_mapquery(letter, kOpenPerCall, &info);
    state->status = info.MapStatus;
    state->mapBytes = info.MapByteCnt;
    state->mapOffset = info.MapFileOffset;
    return code;
}

DWORD FilterMapSave(WCHAR letter) {
    return ZQFLTR_mapsave(letter, kOpenPerCall);
}

DWORD FilterVssWatch(WCHAR letter) {
    return ZQFLTR_vsswatch(letter, kOpenPerCall);
}

DWORD FilterVssCancel(WCHAR letter) {
    return ZQFLTR_vsscancel(letter, kOpenPerCall);
}

DWORD FilterSnapRollback(WCHAR letter) {
    return ZQFLTR_snaprollback(letter, kOpenPerCall);
}

DWORD FilterMapCopy(WCHAR letter, UINT32* mapBytes, void** map) {
    // The library also reports a block count; the service does not use it.
    UINT64 blockCount = 0;
    return ZQFLTR_mapgetmalloc(letter, kOpenPerCall, mapBytes, &blockCount, map);
}

void FilterMapFree(void** map) {
    ZQFLTR_mapgetfree(map);
}

// The library takes the reset choice as 1 or 0.
DWORD FilterDefragFlag(bool reset, UINT32* flag) {
    return ZQFLTR_FSF_defragflag(reset ? 1 : 0, flag);
}

CodeText FilterCodeName(DWORD code) {
    return CodeText(ZQFLTR_ErrCodeToStr(code), code);
}

}  // namespace kvws
