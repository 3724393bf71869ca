#include "snap_exchange.h"

#include <win32/wtext.h>

#include <algorithm>
#include <cstring>

namespace kvshadow {

namespace {

// Copies a fixed text field that may lack a terminator: at most capacity - 1
// characters, always terminated.
template <size_t SrcChars, size_t DstChars>
void CopyBoundedText(WCHAR (&dst)[DstChars], const WCHAR (&src)[SrcChars]) {
    size_t length = KvWcsNLen(src, std::min(SrcChars, DstChars - 1));
    std::memcpy(dst, src, length * sizeof(WCHAR));
    std::fill(dst + length, dst + DstChars, u'\0');
}

}  // namespace

void BuildSnapRequest(const VSSparams& params, SnapDataFile& request) {
    std::memset(&request, 0, sizeof request);
    request.Verbose = params.Verbose;
    // Fields of the packed record are read by value, never bound to references.
    UINT32 asked = params.VolumeCount;
    UINT32 count = std::min<UINT32>(asked, KV_SNAP_MAX_VOLUMES);
    request.VolumeCount = count;
    for (UINT32 i = 0; i < count; ++i) {
        CopyBoundedText(request.Volumes[i].RequestedVolume, params.Volumes[i]);
    }
}

void TakeSnapAnswer(const SnapDataFile& answer, VSSparams& params) {
    params.Status = answer.Result;
    params.HelperHResult = answer.HResult;
    UINT32 answered = answer.SnapCount;
    UINT32 count = std::min<UINT32>(answered, ZQVSS_MAX_VOLUMES);
    params.SnapCount = count;
    for (UINT32 i = 0; i < ZQVSS_MAX_VOLUMES; ++i) {
        VssSnapRecord& snap = params.Snaps[i];
        std::memset(&snap, 0, sizeof snap);
        if (i < count) {
            CopyBoundedText(snap.VolumeName, answer.Volumes[i].VolumeName);
            CopyBoundedText(snap.DevicePath, answer.Volumes[i].DevicePath);
            CopyBoundedText(snap.HelperInfo, answer.Volumes[i].HelperInfo);
        }
    }
}

}  // namespace kvshadow
