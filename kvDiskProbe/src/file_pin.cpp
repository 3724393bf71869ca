// Pinned files: a file handle marked so that the file system does not move the
// file's clusters while the handle stays open.
#include <kvDiskProbe.h>

#include "cluster_maps.h"

namespace kvprobe {

// Takes filePath[0] as the drive letter and opens that volume only to name it in the mark request.
// The volume handle is closed on every path past its open, and only the file handle can be handed
// out.
UINT32 OpenPinnedFile(VolumeIo& io, const WCHAR* filePath, HANDLE* pinned) {
    // Reset first so that every failure leaves INVALID_HANDLE_VALUE in *pinned.
    if (pinned != nullptr) {
        *pinned = INVALID_HANDLE_VALUE;
    }
    if (filePath == nullptr || filePath[0] == 0 || pinned == nullptr) {
        return ZQPRB_ERR_PROTCLUST_INVALID_VHANDLE;
    }
    WCHAR volumeDevice[8] = {u'\\', u'\\', u'.', u'\\', filePath[0], u':', 0};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE volume =
        io.Open(volumeDevice, GENERIC_READ, share, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    if (volume == INVALID_HANDLE_VALUE) {
        return ZQPRB_ERR_PROTCLUST_INVALID_VHANDLE;
    }
    HANDLE file = io.Open(filePath, GENERIC_READ, share, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    if (file == INVALID_HANDLE_VALUE) {
        io.Close(volume);
        return ZQPRB_ERR_PROTCLUST_INVALID_FHANDLE;
    }
    MARK_HANDLE_INFO request{};
    request.UsnSourceInfo = 1;
    request.VolumeHandle = volume;
    // Asks the file system to keep this file's clusters in place for as long as this file handle
    // stays open.
    request.HandleInfo = MARK_HANDLE_PROTECT_CLUSTERS;
    DWORD returned = 0;
    DWORD error =
        io.Control(file, FSCTL_MARK_HANDLE, &request, sizeof request, nullptr, 0, &returned);
    io.Close(volume);
    // From here the caller owns the handle and releases it with ClosePinnedFile; closing it ends
    // the pin.
    if (error == ERROR_SUCCESS) {
        *pinned = file;
        return ZQPRB_SUCCESS;
    }
    io.Close(file);
    // Any other failure of the mark request becomes the generic FCTL code.
    if (error == ERROR_INVALID_FUNCTION) {
        return ZQPRB_ERR_PROTCLUST_INVALID_FUNC;
    }
    if (error == ERROR_INVALID_PARAMETER) {
        return ZQPRB_ERR_PROTCLUST_INVALID_PARM;
    }
    return ZQPRB_ERR_PROTCLUST_INVALID_FCTL;
}

UINT32 ClosePinnedFile(VolumeIo& io, HANDLE* pinned) {
    if (pinned == nullptr) {
        return ZQPRB_SUCCESS;
    }
    // Null and invalid handles are not closed. *pinned is reset either way, so a second call does
    // nothing.
    if (*pinned != INVALID_HANDLE_VALUE && *pinned != nullptr) {
        io.Close(*pinned);
    }
    *pinned = INVALID_HANDLE_VALUE;
    return ZQPRB_SUCCESS;
}

}  // namespace kvprobe
