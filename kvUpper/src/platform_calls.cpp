// The library's Windows calls: kvwin32's unless a test routes them elsewhere.
#include "platform_calls.h"

#include <atomic>

// The user-mode layer may not offer the Filter Manager's port calls yet; they are
// bound when it does, and a missing one makes the port unreachable.
#pragma weak FilterConnectCommunicationPort
#pragma weak FilterSendMessage

namespace kvupper {

namespace {

const PlatformCalls kUserModeLayer = {
    .createFile = CreateFileW,
    .deviceIoControl = DeviceIoControl,
    .closeHandle = CloseHandle,
    .writeFile = WriteFile,
    .flushFileBuffers = FlushFileBuffers,
    .getFileAttributes = GetFileAttributesW,
    .setFileAttributes = SetFileAttributesW,
    .getFileInformation = GetFileInformationByHandle,
    .connectPort = &FilterConnectCommunicationPort,
    .sendMessage = &FilterSendMessage,
    .closePort = CloseHandle,
};

std::atomic<const PlatformCalls*> routed{nullptr};

}  // namespace

const PlatformCalls& Platform() {
    const PlatformCalls* calls = routed.load(std::memory_order_acquire);
    return calls != nullptr ? *calls : kUserModeLayer;
}

void SetPlatformCallsForTesting(const PlatformCalls* calls) {
    routed.store(calls, std::memory_order_release);
}

}  // namespace kvupper
