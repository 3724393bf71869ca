// Reading and writing 4,096 bytes of a volume below its file system, through
// the lower filter.
#include <kv/filter_ioctl.h>
#include <kvUpper.h>

#include <cstring>

#include "control_buffer.h"
#include "send_filter_ioctl.h"

using namespace kvupper;

// Reads ZQFLTR_DISK_IO_SIZE bytes at the given byte offset of the volume through the lower
// filter's DISKREAD code; the caller's buffer must hold at least that many bytes.
KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_diskread(WCHAR letter, HANDLE handle, UINT64 offset,
                                             BYTE* buffer) {
    if (buffer == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    // The buffer is zeroed first, so on any failure after this point the caller gets zeros rather
    // than whatever it held before.
    std::memset(buffer, 0, ZQFLTR_DISK_IO_SIZE);
    ControlBuffer input = NewControlBuffer();
    ControlBuffer output = NewControlBuffer();
    if (input == nullptr || output == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    // The offset goes in the first eight bytes of the input, and ServeDiskRead places the data at
    // ZQFLTR_DISK_IO_DATA_OFFSET in the buffer it returns.
    std::memcpy(input.get(), &offset, sizeof offset);
    const UINT32 result =
        SendFilterIoctl(input.get(), output.get(), letter, handle, ZQFLTR_IOCTL_DISKREAD);
    if (result == ZQFLTR_SUCCESS)
        std::memcpy(buffer, output.get() + ZQFLTR_DISK_IO_DATA_OFFSET, ZQFLTR_DISK_IO_SIZE);
    return result;
}

// Writes ZQFLTR_DISK_IO_SIZE bytes from data at the given offset, without reading them back.
KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_diskwrite(WCHAR letter, HANDLE handle, UINT64 offset,
                                              const BYTE* data) {
    if (data == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    ControlBuffer input = NewControlBuffer();
    if (input == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    std::memcpy(input.get(), &offset, sizeof offset);
    // The layout matches what ServeDiskWrite reads: the offset first, then the data at
    // ZQFLTR_DISK_IO_DATA_OFFSET.
    std::memcpy(input.get() + ZQFLTR_DISK_IO_DATA_OFFSET, data, ZQFLTR_DISK_IO_SIZE);
    return SendFilterIoctl(input.get(), nullptr, letter, handle, ZQFLTR_IOCTL_DISKWRITE);
}
