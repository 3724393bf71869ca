// FSCTL_MOVE_FILE and FSCTL_MARK_HANDLE from a user process: the request
// passes kvFSFilter (which raises its defrag flag, read back through its
// communication port) and the handles inside the buffers are the caller's.
#include <gtest/gtest.h>
#include <kv/defrag_port.h>
#include <string.h>
#include <win32/fltuser.h>
#include <win32/windows.h>

#include <vector>

#include "child_helpers.h"
#include "storage_machine.h"

namespace kv::storage {
namespace {

using testing::FileExtents;
using testing::WriteWholeFile;

// Clears the reply first, so a failed send leaves zeros rather than a stale flag. The call
// succeeds only when FilterSendMessage returns 0 and fills the whole reply.
bool AskPort(HANDLE port, UINT32 command, DefragPortReply* reply) {
    DefragPortMessage message{command, 0, 0};
    DWORD returned = 0;
    *reply = DefragPortReply{};
    return FilterSendMessage(port, &message, sizeof message, reply, sizeof *reply, &returned) ==
               0 &&
           returned == sizeof *reply;
}

// The first run of `count` free clusters at or after `from`, or -1.
int64_t FreeRun(HANDLE volume, int64_t from, int64_t count) {
    STARTING_LCN_INPUT_BUFFER start{};
    // 16 header bytes (starting LCN and bitmap size), then 4096 bitmap bytes, which cover 32768
    // clusters from LCN 0.
    std::vector<uint8_t> out(16 + 4096);
    DWORD returned = 0;
    if (!DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, &start, sizeof start, out.data(),
                         static_cast<DWORD>(out.size()), &returned, nullptr)) {
        return -1;
    }
    auto* bitmap = reinterpret_cast<VOLUME_BITMAP_BUFFER*>(out.data());
    int64_t clusters = bitmap->BitmapSize.QuadPart;
    int64_t run = 0;
    // Indexes Buffer by absolute LCN, which works only because the bitmap starts at LCN 0. A used
    // cluster resets the run. Example: from 2500 with count 8, if 2500 to 2502 are used and 2503
    // to 2510 are free, run reaches 8 at LCN 2510 and the result is 2510 - 8 + 1 = 2503.
    for (int64_t lcn = from; lcn < clusters; ++lcn) {
        bool used = (bitmap->Buffer[lcn / 8] >> (lcn % 8)) & 1;
        run = used ? 0 : run + 1;
        if (run == count) {
            return lcn - count + 1;
        }
    }
    return -1;
}

KV_TEST_CHILD(move_and_flag) {
    HANDLE port = nullptr;
    CHILD_CHECK(
        FilterConnectCommunicationPort(KV_DEFRAG_PORT_NAME, 0, nullptr, 0, nullptr, &port) == 0);
    DefragPortReply reply{};
    // The defrag flag must still be clear before this process moves anything.
    CHILD_CHECK(AskPort(port, KV_DEFRAG_CMD_GET, &reply) && reply.DefragFlag == 0);

    // 32 KiB fills the 8 clusters the move names, so the whole file leaves its old place.
    std::vector<uint8_t> data(32 * 1024);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    }
    CHILD_CHECK(WriteWholeFile(u"C:\\move.bin", data.data(), static_cast<DWORD>(data.size())));
    HANDLE file = CreateFileW(u"C:\\move.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(file != INVALID_HANDLE_VALUE);
    HANDLE volume =
        CreateFileW(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(volume != INVALID_HANDLE_VALUE);

    int64_t target = FreeRun(volume, 2500, 8);
    // The check target > 0 also rejects FreeRun's -1.
    CHILD_CHECK(target > 0);
    MOVE_FILE_DATA move{};
    move.FileHandle = file;
    move.StartingVcn.QuadPart = 0;
    move.StartingLcn.QuadPart = target;
    move.ClusterCount = 8;
    DWORD returned = 0;
    CHILD_CHECK(DeviceIoControl(volume, FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0, &returned,
                                nullptr));
    std::vector<testing::Extent> extents = FileExtents(file);
    // The file is now one extent at the target. Its handle was just opened, so ReadFile starts at
    // offset 0 and must return the original bytes.
    CHILD_CHECK(extents.size() == 1 && extents[0].lcn == target && extents[0].clusters == 8);
    std::vector<uint8_t> back(data.size());
    DWORD read = 0;
    CHILD_CHECK(ReadFile(file, back.data(), static_cast<DWORD>(back.size()), &read, nullptr));
    CHILD_CHECK(read == data.size() && back == data);
    // The completed move raised kvFSFilter's flag.
    CHILD_CHECK(AskPort(port, KV_DEFRAG_CMD_GET, &reply) && reply.DefragFlag == 1);

    // A file pinned through its handle (the volume named by the caller's
    // handle) is not moved; nor is anything named by a handle that is no file.
    CHILD_CHECK(WriteWholeFile(u"C:\\pinned.bin", data.data(), 16 * 1024));
    HANDLE pinned = CreateFileW(u"C:\\pinned.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(pinned != INVALID_HANDLE_VALUE);
    MARK_HANDLE_INFO mark{};
    mark.HandleInfo = MARK_HANDLE_PROTECT_CLUSTERS;
    mark.VolumeHandle = volume;
    CHILD_CHECK(DeviceIoControl(pinned, FSCTL_MARK_HANDLE, &mark, sizeof mark, nullptr, 0,
                                &returned, nullptr));
    move.FileHandle = pinned;
    move.StartingLcn.QuadPart = FreeRun(volume, 3000, 4);
    move.ClusterCount = 4;
    CHILD_CHECK(!DeviceIoControl(volume, FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0, &returned,
                                 nullptr) &&
                GetLastError() == ERROR_ACCESS_DENIED);
    // A volume handle passed as the file to move is refused; the test checks only that the call
    // fails, not the error code.
    move.FileHandle = volume;
    CHILD_CHECK(!DeviceIoControl(volume, FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0, &returned,
                                 nullptr));
    CloseHandle(pinned);

    // RESET replies with the flag as it stood before clearing, so it still shows 1; the GET that
    // follows shows 0.
    CHILD_CHECK(AskPort(port, KV_DEFRAG_CMD_RESET, &reply) && reply.DefragFlag == 1);
    CHILD_CHECK(AskPort(port, KV_DEFRAG_CMD_GET, &reply) && reply.DefragFlag == 0);
    CloseHandle(port);
    CloseHandle(file);
    CloseHandle(volume);
    return 0;
}

// Runs as LocalSystem, because the volume handle is opened for read and write.
TEST(MoveFileTest, AMoveFromAProcessPassesTheMinifilterAndKeepsTheFile) {
    testing::StorageMachine machine;
    ASSERT_TRUE(machine.Start());
    EXPECT_EQ(machine.Run("LocalSystem", "move_and_flag"), 0);
}

}  // namespace
}  // namespace kv::storage
