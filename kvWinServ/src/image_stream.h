// The image stream of one volume to the backup server: one remote session that
// carries a header, numbered compressed blocks and an end block.
#pragma once

#include <kv/win_types.h>
#include <kvStateDb.h>
#include <win32/process.h>

namespace kvws {

struct ImageStream {
    HANDLE read = INVALID_HANDLE_VALUE;
    HANDLE write = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process{};
    bool open = false;
};

// kind: ZQNET_STREAM_FULL or ZQNET_STREAM_PROTECTION. units: the volume's size in
// 512-byte units.
DWORD OpenImageStream(ImageStream& stream, const WCHAR* transferKey, const DbConfigRow& config,
                      const WCHAR* imageName, UINT64 units, UINT32 kind);
DWORD SendImageBlock(ImageStream& stream, UINT64 block, UINT32 length, const BYTE* data);
// Sends the end block and closes the session; the stream is closed afterwards
// whatever the result (0 when it was not open).
DWORD CloseImageStream(ImageStream& stream, const WCHAR* transferKey);
// Ends the session without the end block: the server sees the stream cut and
// keeps what it got as unfinished, never as a whole image. The stream is
// closed afterwards.
void CutImageStream(ImageStream& stream, const WCHAR* transferKey);
// Forgets a session whose client is gone, closing what is left of it.
void DropImageStream(ImageStream& stream);

}  // namespace kvws
