/*
 * Swaps the filter control library's platform calls for a table that sends one volume path and its
 * handle into the in-process stack, and passes every other call to the real Windows function. The
 * constructor stores the volume in a file-wide pointer before installing the table. The destructor
 * removes the table before clearing the pointer, so the routed calls only run while it is set.
 */
#include "routed_library.h"

#include <ntkernel/nthost.h>

#include <cstdint>
#include <string>

#include "platform_calls.h"

namespace kv::bench {

namespace {

_DEVICE_OBJECT* routedVolume = nullptr;
HANDLE const kVolumeHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7E570002));

HANDLE RoutedCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                        DWORD disposition, DWORD flags, HANDLE templateFile) {
    // Index 4 is the '?' of \\.\?:, which is replaced by the drive letter; only an exact match of
    // the whole path is routed.
    std::u16string volumePath = u"\\\\.\\?:";
    volumePath[4] = RoutedLibrary::kLetter;
    if (path != nullptr && volumePath == path)
        return kVolumeHandle;
    return CreateFileW(path, access, share, security, disposition, flags, templateFile);
}

BOOL RoutedDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                           DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) {
    if (device != kVolumeHandle)
        return DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
    ULONG bytes = 0;
    const NTSTATUS status =
        KvHostDeviceIoControl(routedVolume, code, in, inSize, out, outSize, &bytes);
    // The byte count is passed back even when the request fails, and a failing NTSTATUS becomes
    // the Win32 error that GetLastError will report.
    if (returned != nullptr)
        *returned = bytes;
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return FALSE;
    }
    return TRUE;
}

BOOL RoutedCloseHandle(HANDLE handle) {
    return handle == kVolumeHandle ? TRUE : CloseHandle(handle);
}

const kvupper::PlatformCalls kRouted = {
    .createFile = RoutedCreateFile,
    .deviceIoControl = RoutedDeviceIoControl,
    .closeHandle = RoutedCloseHandle,
    .writeFile = WriteFile,
    .flushFileBuffers = FlushFileBuffers,
    .getFileAttributes = GetFileAttributesW,
    .setFileAttributes = SetFileAttributesW,
    .getFileInformation = GetFileInformationByHandle,
    .connectPort = nullptr,
    .sendMessage = nullptr,
    .closePort = nullptr,
};

}  // namespace

RoutedLibrary::RoutedLibrary(_DEVICE_OBJECT* volume) {
    routedVolume = volume;
    kvupper::SetPlatformCallsForTesting(&kRouted);
}

RoutedLibrary::~RoutedLibrary() {
    kvupper::SetPlatformCallsForTesting(nullptr);
    routedVolume = nullptr;
}

}  // namespace kv::bench
