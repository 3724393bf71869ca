/*
 * Builds one volume's device stack on the in-process kernel layer and routes the library's
 * platform calls to it. The constructor makes a temporary folder, the fake volume, kvLower or
 * refusals of its codes, a pass-through file system device above the volume, the Filter Manager's
 * volume and kvFSFilter, and optionally mounts. Only then does it set the file-level `current` and
 * install `kRouted`; the destructor removes them first and tears down in reverse. Each routed call
 * records what it saw in the stack's public vectors, so tests can check them. Volume requests go
 * to `KvHostDeviceIoControl`, and "K:\name" paths go to files in the folder.
 */
#include "filter_stack.h"

#include <kv/filter_ioctl.h>
#include <ntkernel/fake_volume.h>
#include <ntkernel/nthost.h>
#include <stdlib.h>
#include <unistd.h>
#include <win32/wtext.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform_calls.h"

namespace {

// Dereferenced unchecked by every routed call that reads it, so those calls may run only while a
// FilterStack lives.
FilterStack* current = nullptr;
// A sentinel the routed calls compare against to tell the stack's volume from real handles opened
// on local files.
HANDLE const kVolumeHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7E570001));

// The file system's place in the stack: it passes every request down.
struct PassExtension {
    PDEVICE_OBJECT lower;
};

// Skipping the stack location hands the lower device the same parameters; the lower driver's
// status is returned as is.
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(static_cast<PassExtension*>(device->DeviceExtension)->lower, irp);
}

// Copies each byte to one UTF-16 unit, so only ASCII text keeps its meaning.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Keeps the low byte of each unit; a null pointer gives an empty string.
std::string Narrow(LPCWSTR text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text)
        out.push_back(static_cast<char>(*text));
    return out;
}

// "X:\name" of the stack's letter: the local file standing for it.
bool LocalFileOf(LPCWSTR path, std::u16string& local) {
    // The letter test is case-sensitive: "K:\\a.bin" becomes folder_ + "/a.bin", while
    // "k:\\a.bin", "K:a" or "K:\\" are refused.
    const std::string name = Narrow(path);
    if (name.size() < 4 || name[0] != static_cast<char>(FilterStack::kLetter) || name[1] != ':' ||
        name[2] != '\\')
        return false;
    local = Wide(current->LocalPath(name.c_str() + 3));
    return true;
}

HANDLE RoutedCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                        DWORD disposition, DWORD flags, HANDLE templateFile) {
    // Index 4 is the '?', so the result is "\\.\K:".
    std::u16string volumePath = u"\\\\.\\?:";
    volumePath[4] = FilterStack::kLetter;
    // Only an exact match opens the volume: the open is counted and no file is touched.
    if (path != nullptr && volumePath == path) {
        ++current->volumeOpens;
        return kVolumeHandle;
    }
    std::u16string local;
    if (!LocalFileOf(path, local)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Flags are recorded only for paths that map to a local file.
    current->createFlags.push_back(flags);
    return CreateFileW(local.c_str(), access, share, security, disposition, flags, templateFile);
}

BOOL RoutedDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                           DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) {
    // Other handles come from the real CreateFileW, so their requests go to the real call.
    if (device != kVolumeHandle) {
        current->fileRequests.push_back(code);
        return DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
    }
    current->requests.push_back(code);
    // A set `answer` replaces the stack entirely; the code has still been recorded above.
    if (current->answer)
        return current->answer(code, out, returned) ? TRUE : FALSE;
    ULONG bytes = 0;
    const NTSTATUS status =
        KvHostDeviceIoControl(current->volume, code, in, inSize, out, outSize, &bytes);
    // The byte count is reported even when the request fails.
    if (returned != nullptr)
        *returned = bytes;
    if (!NT_SUCCESS(status)) {
        // Converted so that callers reading GetLastError see a Win32 code.
        SetLastError(RtlNtStatusToDosError(status));
        return FALSE;
    }
    return TRUE;
}

BOOL RoutedCloseHandle(HANDLE handle) {
    if (handle != kVolumeHandle)
        return CloseHandle(handle);
    ++current->volumeCloses;
    return TRUE;
}

BOOL RoutedWriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                     LPOVERLAPPED overlapped) {
    // With -1 writes never fail, since the count only drops while positive; with 2, two writes
    // pass and every later one fails with ERROR_DISK_FULL.
    if (current->writesBeforeFailure == 0) {
        *written = 0;
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    if (current->writesBeforeFailure > 0)
        --current->writesBeforeFailure;
    return WriteFile(file, buffer, size, written, overlapped);
}

DWORD RoutedGetFileAttributes(LPCWSTR path) {
    std::u16string local;
    if (!LocalFileOf(path, local)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return GetFileAttributesW(local.c_str());
}

BOOL RoutedSetFileAttributes(LPCWSTR path, DWORD attributes) {
    // Recorded before the path check, so values sent for refused paths appear too.
    current->attributesSet.push_back(attributes);
    std::u16string local;
    if (!LocalFileOf(path, local)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    return SetFileAttributesW(local.c_str(), attributes);
}

BOOL RoutedGetFileInformation(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    if (!GetFileInformationByHandle(file, info))
        return FALSE;
    // Added to the real attributes, so the file's other attributes are kept.
    if (current->reportReparsePoint)
        info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return TRUE;
}

HRESULT RoutedConnectPort(LPCWSTR name, DWORD options, LPCVOID context, WORD contextBytes,
                          LPSECURITY_ATTRIBUTES, HANDLE* port) {
    // The caller's security attributes are dropped; the port is opened as the thread's current
    // account.
    return KvHostFilterConnectCommunicationPort(name, options, context, contextBytes,
                                                KvHostThreadAccount(), port);
}

HRESULT RoutedSendMessage(HANDLE port, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                          LPDWORD returned) {
    // The first DWORD of the message is taken as its command; shorter messages are passed on
    // unrecorded.
    if (in != nullptr && inSize >= sizeof(DWORD))
        current->portCommands.push_back(*static_cast<const DWORD*>(in));
    return KvHostFilterSendMessage(port, in, inSize, out, outSize, returned);
}

BOOL RoutedClosePort(HANDLE port) {
    return SUCCEEDED(KvHostFilterClosePort(port));
}

// FlushFileBuffers is not routed and reaches the real call.
const kvupper::PlatformCalls kRouted = {
    .createFile = RoutedCreateFile,
    .deviceIoControl = RoutedDeviceIoControl,
    .closeHandle = RoutedCloseHandle,
    .writeFile = RoutedWriteFile,
    .flushFileBuffers = FlushFileBuffers,
    .getFileAttributes = RoutedGetFileAttributes,
    .setFileAttributes = RoutedSetFileAttributes,
    .getFileInformation = RoutedGetFileInformation,
    .connectPort = RoutedConnectPort,
    .sendMessage = RoutedSendMessage,
    .closePort = RoutedClosePort,
};

}  // namespace

FilterStack::FilterStack() : FilterStack(Options{}) {}

FilterStack::FilterStack(const Options& options) {
    // mkdtemp replaces the XXXXXX in place, hence the writable buffer.
    std::string folder = (std::filesystem::temp_directory_path() / "kvupper-XXXXXX").string();
    EXPECT_NE(nullptr, mkdtemp(folder.data()));
    folder_ = folder;

    KvHostDbgClear();
    KvHostSetThreadAccount(KvRequestorLocalSystem, 0);
    EXPECT_EQ(STATUS_SUCCESS, KvFakeVolumeCreate(kVolumeBytes, &volume));
    if (options.reportedBytes != 0)
        KvFakeVolumeSetReportedLength(volume, options.reportedBytes);
    if (options.withLower) {
        EXPECT_EQ(STATUS_SUCCESS, KvHostLoadDriverModule(KVLOWER_MODULE, u"kvLower", &lower));
        EXPECT_EQ(STATUS_SUCCESS, KvHostAddDevice(lower, volume));
    } else {
        // A volume device without the filter refuses the filter's codes.
        for (DWORD code = ZQFLTR_IOCTL_MAPQUERY_COW; code <= ZQFLTR_IOCTL_VSSCANCEL; code += 4)
            KvFakeVolumeSetIoctlStatus(volume, code, STATUS_INVALID_DEVICE_REQUEST);
    }
    KvHostCreateDriverObject(u"\\FileSystem\\Stand-in", &fileSystemDriver_);
    for (PDRIVER_DISPATCH& dispatch : fileSystemDriver_->MajorFunction)
        dispatch = PassDown;
    EXPECT_EQ(STATUS_SUCCESS, IoCreateDevice(fileSystemDriver_, sizeof(PassExtension), nullptr,
                                             FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &fileSystem_));
    // The device returned is the one below, which PassDown forwards to.
    static_cast<PassExtension*>(fileSystem_->DeviceExtension)->lower =
        IoAttachDeviceToDeviceStack(fileSystem_, volume);
    fileSystem_->Flags |= DO_DIRECT_IO;
    // Clearing DO_DEVICE_INITIALIZING marks the device ready for others to attach above it.
    fileSystem_->Flags &= ~DO_DEVICE_INITIALIZING;
    KV_FLT_VOLUME_INFO info{u"\\Device\\HarddiskVolume1", FILE_DEVICE_DISK_FILE_SYSTEM,
                            FLT_FSTYPE_NTFS};
    PFLT_VOLUME fltVolume = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, KvFltAttachVolume(fileSystem_, &info, &fltVolume, nullptr));
    fltVolume_ = fltVolume;
    if (options.withFsFilter) {
        EXPECT_EQ(STATUS_SUCCESS,
                  KvHostLoadDriverModule(KVFSFILTER_MODULE, u"kvFSFilter", &fsFilter));
    }
    // Mounting comes last, once every layer is in place, so the disk query passes through the
    // whole stack.
    if (options.mounted)
        Mount();
    current = this;
    // Installed last, so calls made during construction are not routed.
    kvupper::SetPlatformCallsForTesting(&kRouted);
}

FilterStack::~FilterStack() {
    // Routing goes first so that no routed call can reach a null `current`.
    kvupper::SetPlatformCallsForTesting(nullptr);
    current = nullptr;
    // Reset because a test may have switched the thread to another account.
    KvHostSetThreadAccount(KvRequestorLocalSystem, 0);
    if (fsFilter != nullptr)
        KvHostUnloadDriver(fsFilter);
    KvFltDetachVolume(static_cast<PFLT_VOLUME>(fltVolume_));
    // The volume is removed through PnP before the drivers on it are unloaded.
    KvHostSendSimpleRequest(volume, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    if (lower != nullptr)
        KvHostUnloadDriver(lower);
    KvHostUnloadDriver(fileSystemDriver_);
    KvFakeVolumeDelete(volume);
    KvHostDbgClear();
    std::error_code ignored;
    // Owner permissions are restored on the folder and its entries, so remove_all can delete files
    // a test made read-only.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ignored);
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ignored))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(folder_, ignored);
}

HANDLE FilterStack::VolumeHandle() {
    return kVolumeHandle;
}

void FilterStack::Mount() {
    // Eight bytes hold the disk length query's answer.
    UCHAR out[8] = {};
    EXPECT_EQ(STATUS_SUCCESS, KvHostDeviceIoControl(volume, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0,
                                                    out, sizeof out, nullptr));
}

void FilterStack::WriteThrough(ULONGLONG offset, ULONG length) {
    std::vector<UCHAR> data(length, 0x5A);
    // Past the bytes the in-memory volume holds the write fails below the
    // filter, which has marked its blocks on the way down.
    KvHostReadWrite(volume, IRP_MJ_WRITE, data.data(), length, offset, nullptr);
}

void FilterStack::MoveClusters() {
    UCHAR moveData[32] = {};
    // A zeroed 32-byte input and no output; the returned status is not checked.
    KvHostDeviceIoControl(volume, FSCTL_MOVE_FILE, moveData, sizeof moveData, nullptr, 0, nullptr);
}

UCHAR* FilterStack::VolumeData() {
    return KvFakeVolumeData(volume);
}

std::string FilterStack::LocalPath(const char* name) const {
    // The name is appended as is, with no check for separators.
    return folder_ + "/" + name;
}

size_t FilterStack::Requests(DWORD code) const {
    // Counts only requests sent to the volume handle, not those on file handles.
    return static_cast<size_t>(std::count(requests.begin(), requests.end(), code));
}

std::vector<UCHAR> ReadLocalFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A path that cannot be opened yields an empty vector.
    return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
