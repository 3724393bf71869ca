// Sending a filter control code down a volume's stack.
#include "send_filter_ioctl.h"

#include <kvUpper.h>

#include <cstring>

#include "control_buffer.h"
#include "platform_calls.h"

namespace kvupper {

// Both ranges are checked, and the low two bits must be zero, which in a CTL_CODE means
// METHOD_BUFFERED.
bool IsSentFilterCode(DWORD code) {
    const bool inFirstRange = code >= ZQFLTR_IOCTL_MAPQUERY_COW && code <= ZQFLTR_IOCTL_DISKWRITE;
    const bool inSecondRange = code >= ZQFLTR_IOCTL_MAPQUERY && code <= ZQFLTR_IOCTL_VSSCANCEL;
    return (inFirstRange || inSecondRange) && (code & 3u) == 0;
}

UINT32 SendFilterIoctl(const void* input, void* output, WCHAR letter, HANDLE handle, DWORD code,
                       DWORD* returned) {
    if (returned != nullptr)
        *returned = 0;
    if (!IsSentFilterCode(code))
        return ZQFLTR_ERR_IOCTL_INVALID_CODE;

    ControlBuffer ownInput, ownOutput;
    if (input == nullptr) {
        ownInput = NewControlBuffer();
        if (ownInput == nullptr)
            return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
        input = ownInput.get();
    }
    if (output == nullptr) {
        ownOutput = NewControlBuffer();
        if (ownOutput == nullptr)
            return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
        output = ownOutput.get();
    } else {
        // The caller's output is cleared first, so bytes a short reply leaves unset read as zero.
        std::memset(output, 0, ZQFLTR_IO_BUFFER_SIZE);
    }

    const PlatformCalls& calls = Platform();
    HANDLE volume = handle;
    // INVALID_HANDLE_VALUE asks for a volume handle of its own: "\\.\X:" with the letter at
    // position 4, opened for this request and closed after it.
    if (handle == INVALID_HANDLE_VALUE) {
        WCHAR path[] = u"\\\\.\\?:";
        path[4] = letter;
        volume = calls.createFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (volume == INVALID_HANDLE_VALUE || volume == nullptr)
            return ZQFLTR_ERR_IOCTL_INVALID_HANDLE;
    }
    DWORD bytes = 0;
    const BOOL sent =
        calls.deviceIoControl(volume, code, const_cast<void*>(input), ZQFLTR_IO_BUFFER_SIZE, output,
                              ZQFLTR_IO_BUFFER_SIZE, &bytes, nullptr);
    // The handle opened here is closed before the result is checked, so a failed send does not
    // leave it open.
    if (handle == INVALID_HANDLE_VALUE)
        calls.closeHandle(volume);
    if (!sent)
        return ZQFLTR_ERR_IOCTL_FAIL;
    // `returned` was zeroed on entry and receives the byte count only when the send succeeds.
    if (returned != nullptr)
        *returned = bytes;
    return ZQFLTR_SUCCESS;
}

}  // namespace kvupper
