// The filter calls of a build without the filter control library: nothing can
// be tracked, so every call fails.
#include "filter_control.h"

#include <kv/win_errors.h>

namespace kvws {

// ERROR_CALL_NOT_IMPLEMENTED is non-zero, so every caller's failure check takes its error path.
DWORD FilterCreateMapFile(WCHAR) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD FilterMapSet(WCHAR, UINT32, UINT64) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD FilterMapRead(WCHAR) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
// Zeroes state so that a caller reading it despite the failure sees status 0, no map bytes and
// offset 0, not stale memory.
DWORD FilterMapQuery(WCHAR, FilterMapState* state) {
    *state = FilterMapState{};
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD FilterMapSave(WCHAR) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD FilterVssWatch(WCHAR) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD FilterVssCancel(WCHAR) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD FilterSnapRollback(WCHAR) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
// Clears the outputs so that a caller who frees in any case passes null to FilterMapFree, which
// here only clears the pointer again.
DWORD FilterMapCopy(WCHAR, UINT32* mapBytes, void** map) {
    *mapBytes = 0;
    *map = nullptr;
    return ERROR_CALL_NOT_IMPLEMENTED;
}
void FilterMapFree(void** map) {
    *map = nullptr;
}
DWORD FilterDefragFlag(bool, UINT32* flag) {
    *flag = 0;
    return ERROR_CALL_NOT_IMPLEMENTED;
}
// There is no library table here, so every code prints in decimal.
CodeText FilterCodeName(DWORD code) {
    return CodeText(nullptr, code);
}

}  // namespace kvws
