// The block half of a disk probe that does not have it: every call fails.
#include "probe_blocks.h"

#include <kv/win_errors.h>

namespace kvws {

// The bitmap and its count are cleared, so a caller that frees or counts after the failure works
// on nothing.
DWORD ProbeGetBitmap(const WCHAR*, UINT64, UINT32, BYTE** bitmap, UINT32* bitCount) {
    *bitmap = nullptr;
    *bitCount = 0;
    return ERROR_CALL_NOT_IMPLEMENTED;
}
void ProbeFreeBitmap(BYTE** bitmap) {
    *bitmap = nullptr;
}
DWORD ProbeCountUsed(const BYTE*, UINT32, UINT32* used) {
    *used = 0;
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD ProbeClearFileClusters(HANDLE, UINT64, UINT32, BYTE*, UINT32) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD ProbeReadBlock(HANDLE, const BYTE*, UINT32, UINT32, UINT64, BYTE*, UINT32* usedClusters,
                     UINT32* reads, UINT32*) {
    *usedClusters = 0;
    *reads = 0;
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD ProbeReadRawBlock(HANDLE, UINT64, UINT64, UINT64, UINT32*, BYTE*) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD ProbeLocateFile(const WCHAR*, UINT64* runStart, UINT64* runEnd, UINT32* clusters,
                      UINT32* runs) {
    *runStart = *runEnd = 0;
    *clusters = *runs = 0;
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD ProbeDefragFile(const WCHAR*, UINT32* runs) {
    *runs = 0;
    return ERROR_CALL_NOT_IMPLEMENTED;
}
// The handle comes back invalid, the same value ProbeClosePinned leaves.
DWORD ProbeOpenPinned(const WCHAR*, HANDLE* pinned) {
    *pinned = INVALID_HANDLE_VALUE;
    return ERROR_CALL_NOT_IMPLEMENTED;
}
// Closing is the one call here that succeeds: it only resets the handle to invalid.
DWORD ProbeClosePinned(HANDLE* pinned) {
    *pinned = INVALID_HANDLE_VALUE;
    return 0;
}

}  // namespace kvws
