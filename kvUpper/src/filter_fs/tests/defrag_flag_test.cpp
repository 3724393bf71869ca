// kvFSFilter on a volume stack: Filter Manager above a file-system stand-in,
// kvLower (loaded as a module) below it, an in-memory volume at the bottom.
#include "fs_filter.h"

#include <ntkernel/dbg_lines.hpp>
#include <ntkernel/fake_volume.h>
#include <ntkernel/fltuser.h>

#include <gtest/gtest.h>

#include <vector>

using Lines = std::vector<std::string>;

namespace {

// The file system's place in the stack: it passes every request down.
struct PassExtension {
    PDEVICE_OBJECT lower;
};

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(static_cast<PassExtension*>(device->DeviceExtension)->lower, irp);
}

// Builds the stack from the bottom up: volume, kvLower, pass-through file system, Filter Manager
// volume. The destructor takes it apart in reverse. The filter itself is loaded only by LoadFilter
// or a test.
class FsFilterStack {
public:
    explicit FsFilterStack(DEVICE_TYPE type = FILE_DEVICE_DISK_FILE_SYSTEM,
                           FLT_FILESYSTEM_TYPE fsType = FLT_FSTYPE_NTFS) {
        KvHostDbgClear();
        // Runs as LocalSystem, so the filter codes and the port are allowed unless a test switches
        // the account.
        KvHostSetThreadAccount(KvRequestorLocalSystem, 0);
        // 8 << 20 gives an 8,388,608-byte volume.
        EXPECT_EQ(STATUS_SUCCESS, KvFakeVolumeCreate(8 << 20, &volume));
        EXPECT_EQ(STATUS_SUCCESS, KvHostLoadDriverModule(KVLOWER_MODULE, u"kvLower", &lower));
        EXPECT_EQ(STATUS_SUCCESS, KvHostAddDevice(lower, volume));
        KvHostCreateDriverObject(u"\\FileSystem\\Stand-in", &fileSystemDriver);
        for (PDRIVER_DISPATCH& dispatch : fileSystemDriver->MajorFunction)
            dispatch = PassDown;
        EXPECT_EQ(STATUS_SUCCESS, IoCreateDevice(fileSystemDriver, sizeof(PassExtension), nullptr,
                                                 type, 0, FALSE, &fileSystem));
        static_cast<PassExtension*>(fileSystem->DeviceExtension)->lower =
            IoAttachDeviceToDeviceStack(fileSystem, volume);
        // The device is marked initialized only after it is attached and configured.
        fileSystem->Flags |= DO_DIRECT_IO;
        fileSystem->Flags &= ~DO_DEVICE_INITIALIZING;
        KV_FLT_VOLUME_INFO info{u"\\Device\\HarddiskVolume1", type, fsType};
        // The type and file system passed here are what QM_InstanceSetup sees when deciding
        // whether to attach.
        EXPECT_EQ(STATUS_SUCCESS, KvFltAttachVolume(fileSystem, &info, &fltVolume, nullptr));
        // The file system's mount queries make kvLower's map.
        std::vector<UCHAR> out(8);
        EXPECT_EQ(STATUS_SUCCESS, KvHostDeviceIoControl(volume, IOCTL_DISK_GET_LENGTH_INFO, nullptr,
                                                        0, out.data(), 8, nullptr));
    }
    // Switches back to LocalSystem in case a test left a user account in place. The filter is
    // unloaded only if a test has not already unloaded it and set the field to null.
    ~FsFilterStack() {
        KvHostSetThreadAccount(KvRequestorLocalSystem, 0);
        if (filter != nullptr)
            KvHostUnloadDriver(filter);
        KvFltDetachVolume(fltVolume);
        // The PnP remove lets kvLower detach from the volume before its module is unloaded.
        KvHostSendSimpleRequest(volume, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
        KvHostUnloadDriver(lower);
        KvHostUnloadDriver(fileSystemDriver);
        KvFakeVolumeDelete(volume);
        KvHostDbgClear();
    }
    NTSTATUS LoadFilter() { return KvHostStartDriver(DriverEntry, u"kvFSFilter", &filter); }
    // The 32 zeroed bytes are enough for the request to pass. The filter logs it as
    // FSCTL_MOVE_FILE before kvLower and the volume see it.
    NTSTATUS MoveFile() {
        UCHAR moveData[32] = {};
        return KvHostDeviceIoControl(volume, FSCTL_MOVE_FILE, moveData, sizeof moveData, nullptr, 0,
                                     nullptr);
    }
    // Both buffers are the full ZQFLTR_IO_BUFFER_SIZE that CompleteFilterCode demands, so any
    // failure comes from the code itself, not the size check.
    NTSTATUS FilterCode(ULONG code) {
        std::vector<UCHAR> in(ZQFLTR_IO_BUFFER_SIZE), out(ZQFLTR_IO_BUFFER_SIZE);
        return KvHostDeviceIoControl(volume, code, in.data(), ZQFLTR_IO_BUFFER_SIZE, out.data(),
                                     ZQFLTR_IO_BUFFER_SIZE, nullptr);
    }

    PDEVICE_OBJECT volume = nullptr;
    PDEVICE_OBJECT fileSystem = nullptr;
    PDRIVER_OBJECT lower = nullptr;
    PDRIVER_OBJECT fileSystemDriver = nullptr;
    PDRIVER_OBJECT filter = nullptr;
    PFLT_VOLUME fltVolume = nullptr;
};

struct PortAnswer {
    HRESULT result;
    ULONG returned;
    DefragPortReply reply;
};

// The default 12 bytes are the full message and reply. The reply is pre-filled with 0xAAAAAAAA and
// 7s so a test can see which fields the filter wrote.
PortAnswer Send(HANDLE port, ULONG command, ULONG messageBytes = 12, ULONG replyBytes = 12) {
    DefragPortMessage message{command, 0, 0};
    PortAnswer answer{};
    answer.reply = DefragPortReply{0xAAAAAAAA, 7, 7};
    answer.result = FilterSendMessage(port, &message, messageBytes, &answer.reply, replyBytes,
                                      &answer.returned);
    return answer;
}

// One exchange as the filter control library makes it: connect, send, close.
ULONG Exchange(ULONG command) {
    HANDLE port = nullptr;
    EXPECT_EQ(S_OK,
              FilterConnectCommunicationPort(KV_DEFRAG_PORT_NAME, 0, nullptr, 0, nullptr, &port));
    PortAnswer answer = Send(port, command);
    EXPECT_EQ(S_OK, answer.result);
    EXPECT_EQ(12u, answer.returned);
    EXPECT_EQ(0u, answer.reply.Error);
    // The first reply field keeps the client's marker, because QM_ClientMessage writes only the
    // flag and error fields.
    EXPECT_EQ(0xAAAAAAAAu, answer.reply.Unused);
    EXPECT_EQ(S_OK, FilterClose(port));
    return answer.reply.DefragFlag;
}

}  // namespace

// Checks the debug lines on load, that shutdown reaches only the pre-operation callback, the
// unload order, and that the port no longer exists after unload.
TEST(FsFilter, LoadAttachAndUnloadLines) {
    FsFilterStack stack;
    kvnt::TakeDbgLines();
    ASSERT_EQ(STATUS_SUCCESS, stack.LoadFilter());
    EXPECT_EQ((Lines{"QMFF: DriverEntry", "QMFF: QM_InstanceSetup_Start"}), kvnt::TakeDbgLines());
    EXPECT_EQ(1u, KvFltInstanceCount(stack.fltVolume));
    KvHostSendSimpleRequest(stack.volume, IRP_MJ_SHUTDOWN, 0);
    Lines lines = kvnt::TakeDbgLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("QMFF: QM_Operation_NO_POST", lines[0]);
    KvHostUnloadDriver(stack.filter);
    stack.filter = nullptr;
    EXPECT_EQ((Lines{"QMFF: DriverUnload_Start", "QMFF: QM_InstanceTeardown_Start",
                     "QMFF: QM_InstanceTeardown_Complete"}),
              kvnt::TakeDbgLines());
    HANDLE port = nullptr;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              FilterConnectCommunicationPort(KV_DEFRAG_PORT_NAME, 0, nullptr, 0, nullptr, &port));
}

// Only the disk FAT case attaches. Where no instance exists the move goes unseen and the flag
// stays 0, so the expected flag equals the instance count.
TEST(FsFilter, NoInstanceOnNetworkCdOrOtherFileSystems) {
    struct Case {
        DEVICE_TYPE type;
        FLT_FILESYSTEM_TYPE fsType;
        ULONG instances;
    } cases[] = {
        {FILE_DEVICE_NETWORK_FILE_SYSTEM, FLT_FSTYPE_NTFS, 0},
        {FILE_DEVICE_CD_ROM_FILE_SYSTEM, FLT_FSTYPE_FAT, 0},
        {FILE_DEVICE_DISK_FILE_SYSTEM, FLT_FSTYPE_EXFAT, 0},
        {FILE_DEVICE_DISK_FILE_SYSTEM, FLT_FSTYPE_FAT, 1},
    };
    for (const Case& c : cases) {
        FsFilterStack stack(c.type, c.fsType);
        ASSERT_EQ(STATUS_SUCCESS, stack.LoadFilter());
        EXPECT_EQ(c.instances, KvFltInstanceCount(stack.fltVolume));
        stack.MoveFile();
        EXPECT_EQ(c.instances, Exchange(KV_DEFRAG_CMD_GET));  // a move counts only where attached
    }
}

// A reset right after load returns 0. After one move, repeated GETs keep returning 1, and RESET
// returns 1 once before clearing the flag.
TEST(FsFilter, MoveRaisesTheFlagAndResetClearsIt) {
    FsFilterStack stack;
    ASSERT_EQ(STATUS_SUCCESS, stack.LoadFilter());
    EXPECT_EQ(0u, Exchange(KV_DEFRAG_CMD_RESET));  // no move since load
    EXPECT_EQ(0u, Exchange(KV_DEFRAG_CMD_GET));
    kvnt::TakeDbgLines();
    EXPECT_EQ(STATUS_SUCCESS, stack.MoveFile());
    EXPECT_EQ((Lines{"QMFF: QM_Operation_PRE: FSCTL_MOVE_FILE"}), kvnt::TakeDbgLines());
    EXPECT_EQ(1u, Exchange(KV_DEFRAG_CMD_GET));
    EXPECT_EQ(1u, Exchange(KV_DEFRAG_CMD_GET));
    EXPECT_EQ(1u, Exchange(KV_DEFRAG_CMD_RESET));
    EXPECT_EQ(0u, Exchange(KV_DEFRAG_CMD_GET));
    EXPECT_EQ((Lines{"QMFF: QM_ClientMessage: GET", "QMFF: QM_GetResetDefragFlag: GET - 1",
                     "QMFF: QM_ClientMessage: GET", "QMFF: QM_GetResetDefragFlag: GET - 1",
                     "QMFF: QM_ClientMessage: RESET", "QMFF: QM_GetResetDefragFlag: RESET - 1",
                     "QMFF: QM_ClientMessage: GET", "QMFF: QM_GetResetDefragFlag: GET - 0"}),
              kvnt::TakeDbgLines());
}

// Each code gets a fresh stack, so the flag raised by the move is its own.
TEST(FsFilter, CycleEndingCodesFromAPrivilegedCallerClearTheFlag) {
    const ULONG codes[] = {ZQFLTR_IOCTL_VSSCANCEL, ZQFLTR_IOCTL_SNAPROLLBACK};
    for (ULONG code : codes) {
        FsFilterStack stack;
        ASSERT_EQ(STATUS_SUCCESS, stack.LoadFilter());
        stack.MoveFile();
        kvnt::TakeDbgLines();
        EXPECT_EQ(STATUS_SUCCESS, stack.FilterCode(code));
        Lines lines = kvnt::TakeDbgLines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(code == ZQFLTR_IOCTL_VSSCANCEL
                      ? "QMFF: QM_Operation_PRE: ZQFLTR_IOCTL_VSSCANCEL"
                      : "QMFF: QM_Operation_PRE: ZQFLTR_IOCTL_SNAPROLLBACK",
                  lines[0]);
        // Cleared once kvLower has served the code, not on its way down.
        EXPECT_EQ("QMFF: QM_GetResetDefragFlag: RESET - 1", lines.back());
        // The line before the reset starts with QMFL_, kvLower's prefix, which shows the flag was
        // cleared only after kvLower served the code.
        EXPECT_EQ(0, lines[lines.size() - 2].rfind("QMFL_", 0)) << lines[lines.size() - 2];
        EXPECT_EQ(0u, Exchange(KV_DEFRAG_CMD_GET));
    }
}

// A cycle-ending code that kvLower refuses ended no cycle: a move before it
// must still stop the next sync.
TEST(FsFilter, ACycleEndingCodeThatKvLowerRefusedLeavesTheFlag) {
    const ULONG codes[] = {ZQFLTR_IOCTL_VSSCANCEL, ZQFLTR_IOCTL_SNAPROLLBACK};
    for (ULONG code : codes) {
        FsFilterStack stack;
        ASSERT_EQ(STATUS_SUCCESS, stack.LoadFilter());
        stack.MoveFile();
        // An 8-byte input is below ZQFLTR_IO_BUFFER_SIZE, so kvLower fails the request with
        // STATUS_INVALID_PARAMETER and the post-operation callback keeps the flag.
        std::vector<UCHAR> shortIn(8), out(ZQFLTR_IO_BUFFER_SIZE);
        EXPECT_EQ(STATUS_INVALID_PARAMETER,
                  KvHostDeviceIoControl(stack.volume, code, shortIn.data(), 8, out.data(),
                                        ZQFLTR_IO_BUFFER_SIZE, nullptr));
        EXPECT_EQ(1u, Exchange(KV_DEFRAG_CMD_GET)) << code;
    }
}

TEST(FsFilter, AnUnprivilegedCancelCannotHideAMove) {
    FsFilterStack stack;
    ASSERT_EQ(STATUS_SUCCESS, stack.LoadFilter());
    stack.MoveFile();
    // With the user account the pre-operation callback still names the code but passes no context,
    // so nothing can clear the flag.
    KvHostSetThreadAccount(KvRequestorUser, 1000);
    kvnt::TakeDbgLines();
    EXPECT_EQ(STATUS_ACCESS_DENIED,
              stack.FilterCode(ZQFLTR_IOCTL_VSSCANCEL));  // kvLower refuses too
    EXPECT_EQ((Lines{"QMFF: QM_Operation_PRE: ZQFLTR_IOCTL_VSSCANCEL"}), kvnt::TakeDbgLines());
    HANDLE port = nullptr;
    // The port refuses the user account as well, so a user cannot reset the flag through the port
    // either.
    EXPECT_EQ(E_ACCESSDENIED,
              FilterConnectCommunicationPort(KV_DEFRAG_PORT_NAME, 0, nullptr, 0, nullptr, &port));
    KvHostSetThreadAccount(KvRequestorLocalSystem, 0);
    EXPECT_EQ(1u, Exchange(KV_DEFRAG_CMD_GET));
}

// VSSWATCH and MAPSAVE are watched but do not end a cycle. MAPQUERY_COW is not watched and prints
// no QMFF line. Only QMFF lines are kept, since kvLower prints its own QMFL lines.
TEST(FsFilter, OtherFilterCodesAreNamedAndLeaveTheFlag) {
    FsFilterStack stack;
    ASSERT_EQ(STATUS_SUCCESS, stack.LoadFilter());
    stack.MoveFile();
    kvnt::TakeDbgLines();
    stack.FilterCode(ZQFLTR_IOCTL_VSSWATCH);
    stack.FilterCode(ZQFLTR_IOCTL_MAPSAVE);
    stack.FilterCode(ZQFLTR_IOCTL_MAPQUERY_COW);  // not watched
    Lines named;
    for (const std::string& line : kvnt::TakeDbgLines())
        if (line.rfind("QMFF: ", 0) == 0)
            named.push_back(line);
    EXPECT_EQ((Lines{"QMFF: QM_Operation_PRE: ZQFLTR_IOCTL_VSSWATCH",
                     "QMFF: QM_Operation_PRE: ZQFLTR_IOCTL_MAPSAVE"}),
              named);
    EXPECT_EQ(1u, Exchange(KV_DEFRAG_CMD_GET));
}

TEST(FsFilter, BadMessagesAndUnknownCommands) {
    FsFilterStack stack;
    ASSERT_EQ(STATUS_SUCCESS, stack.LoadFilter());
    stack.MoveFile();
    HANDLE port = nullptr;
    ASSERT_EQ(S_OK,
              FilterConnectCommunicationPort(KV_DEFRAG_PORT_NAME, 0, nullptr, 0, nullptr, &port));
    kvnt::TakeDbgLines();
    // Command 102 is neither GET nor RESET, so the reply carries Error 1 and flag 0 even though a
    // move has raised the real flag.
    PortAnswer unknown = Send(port, 102);
    EXPECT_EQ(S_OK, unknown.result);
    EXPECT_EQ(0u, unknown.returned);
    EXPECT_EQ(1u, unknown.reply.Error);
    EXPECT_EQ(0u, unknown.reply.DefragFlag);
    EXPECT_EQ((Lines{"QMFF: QM_ClientMessage: UNKNOWN"}), kvnt::TakeDbgLines());
    // A message or reply shorter than 12 bytes fails before any debug line, giving E_INVALIDARG
    // from STATUS_INVALID_PARAMETER.
    EXPECT_EQ(E_INVALIDARG, Send(port, KV_DEFRAG_CMD_RESET, 8, 12).result);
    EXPECT_EQ(E_INVALIDARG, Send(port, KV_DEFRAG_CMD_RESET, 12, 8).result);
    EXPECT_TRUE(kvnt::TakeDbgLines().empty());
    EXPECT_EQ(S_OK, FilterClose(port));
    // After all this the flag is still 1, showing that neither the unknown command nor the refused
    // resets cleared it.
    EXPECT_EQ(1u, Exchange(KV_DEFRAG_CMD_GET));
}

TEST(FsFilter, ASecondClientWaitsUntilTheFirstLeaves) {
    FsFilterStack stack;
    ASSERT_EQ(STATUS_SUCCESS, stack.LoadFilter());
    HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(S_OK,
              FilterConnectCommunicationPort(KV_DEFRAG_PORT_NAME, 0, nullptr, 0, nullptr, &first));
    // The second connect fails while the first client holds the only connection, and succeeds once
    // the first closes.
    EXPECT_TRUE(FAILED(
        FilterConnectCommunicationPort(KV_DEFRAG_PORT_NAME, 0, nullptr, 0, nullptr, &second)));
    EXPECT_EQ(S_OK, FilterClose(first));
    ASSERT_EQ(S_OK,
              FilterConnectCommunicationPort(KV_DEFRAG_PORT_NAME, 0, nullptr, 0, nullptr, &second));
    EXPECT_EQ(S_OK, Send(second, KV_DEFRAG_CMD_GET).result);
    EXPECT_EQ(S_OK, FilterClose(second));
}

// Loads the built module rather than calling DriverEntry directly, and checks that it attaches and
// counts a move the same way.
TEST(FsFilter, TheModuleLoadsLikeTheLinkedDriver) {
    FsFilterStack stack;
    ASSERT_EQ(STATUS_SUCCESS,
              KvHostLoadDriverModule(KVFSFILTER_MODULE, u"kvFSFilter", &stack.filter));
    EXPECT_EQ(1u, KvFltInstanceCount(stack.fltVolume));
    stack.MoveFile();
    EXPECT_EQ(1u, Exchange(KV_DEFRAG_CMD_RESET));
}
