// The Windows calls the library makes, gathered in one table. They are
// kvwin32's; the library's tests point the table at an in-process volume stack
// (the real drivers on the kernel layer) where no machine host runs.
#pragma once

#include <win32/file.h>
#include <win32/fltuser.h>
#include <win32/ioctl.h>

namespace kvupper {

struct PlatformCalls {
    decltype(&CreateFileW) createFile;
    decltype(&DeviceIoControl) deviceIoControl;
    decltype(&CloseHandle) closeHandle;
    decltype(&WriteFile) writeFile;
    decltype(&FlushFileBuffers) flushFileBuffers;
    decltype(&GetFileAttributesW) getFileAttributes;
    decltype(&SetFileAttributesW) setFileAttributes;
    decltype(&GetFileInformationByHandle) getFileInformation;
    // Null when the user-mode layer has no Filter Manager port calls.
    decltype(&FilterConnectCommunicationPort) connectPort;
    decltype(&FilterSendMessage) sendMessage;
    decltype(&CloseHandle) closePort;
};

const PlatformCalls& Platform();

// For tests: route the calls to `calls` (kept by the caller); null restores the
// user-mode layer's.
void SetPlatformCallsForTesting(const PlatformCalls* calls);

}  // namespace kvupper
