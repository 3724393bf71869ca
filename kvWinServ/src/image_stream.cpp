/*
 * Wraps the network link's update-stream calls for one volume's image. OpenImageStream starts the
 * session and records whether it started in open, and SendImageBlock writes to the write handle.
 * The session then ends in one of two ways: CloseImageStream sends the end block, and
 * CutImageStream ends it without one. Both finish with DropImageStream, which closes every handle
 * and resets the struct so it can be opened again.
 */
#include "image_stream.h"

#include <kvNetLink.h>
#include <win32/windows.h>

namespace kvws {

DWORD OpenImageStream(ImageStream& stream, const WCHAR* transferKey, const DbConfigRow& config,
                      const WCHAR* imageName, UINT64 units, UINT32 kind) {
    DWORD code = ZQNET_qmeupd_head(transferKey, config.server, config.client, config.cid, imageName,
                                   units, &stream.read, &stream.write, &stream.process, kind);
    stream.open = code == ZQNET_SUCCESS;
    return code;
}

DWORD SendImageBlock(ImageStream& stream, UINT64 block, UINT32 length, const BYTE* data) {
    return ZQNET_qmeupd_block(stream.write, block, length, data);
}

DWORD CloseImageStream(ImageStream& stream, const WCHAR* transferKey) {
    // Closing a stream that never opened counts as success, so callers can close without checking.
    if (!stream.open) {
        return ZQNET_SUCCESS;
    }
    DWORD code = ZQNET_qmeupd_end(transferKey, &stream.read, &stream.write, &stream.process);
    DropImageStream(stream);
    return code;
}

void CutImageStream(ImageStream& stream, const WCHAR* transferKey) {
    if (stream.open) {
        // The server answers a cut stream with a failure, which is the point.
        ZQNET_basicnet_close(transferKey, &stream.read, &stream.write, &stream.process, FALSE);
    }
    DropImageStream(stream);
}

void DropImageStream(ImageStream& stream) {
    // Both INVALID_HANDLE_VALUE and null mean no handle: the pipes start invalid while the zeroed
    // process info starts null.
    for (HANDLE* h :
         {&stream.read, &stream.write, &stream.process.hProcess, &stream.process.hThread}) {
        if (*h != INVALID_HANDLE_VALUE && *h != nullptr) {
            CloseHandle(*h);
        }
        *h = INVALID_HANDLE_VALUE;
    }
    stream.process = PROCESS_INFORMATION{};
    // Leaves the struct as its initializers set it, with every handle invalid and open false.
    stream.process.hProcess = stream.process.hThread = INVALID_HANDLE_VALUE;
    stream.open = false;
}

}  // namespace kvws
