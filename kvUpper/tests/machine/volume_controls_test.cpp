// kvUpper in a process of a machine whose volume carries kvLower and
// kvFSFilter: the map file made, placed, queried, saved and read; the defrag
// flag raised by a cluster move, cleared by a cancel and kept for one port
// client at a time; and a user refused the raw writes and the cancel.
#include <gtest/gtest.h>
#include <kv/defrag_port.h>
#include <kvtest/test_machine.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win32/fltuser.h>

#include <string>

#include "machine_children.h"

namespace kvupper_machine {
namespace {

constexpr UINT32 kVolumeNumber = 3;

// The first run of `count` free clusters at or after `from`, or -1.
int64_t FreeRun(HANDLE volume, int64_t from, int64_t count) {
    STARTING_LCN_INPUT_BUFFER start{};
    std::vector<uint8_t> out(16 + 4096);
    DWORD returned = 0;
    if (!DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, &start, sizeof start, out.data(),
                         static_cast<DWORD>(out.size()), &returned, nullptr)) {
        return -1;
    }
    auto* bitmap = reinterpret_cast<VOLUME_BITMAP_BUFFER*>(out.data());
    int64_t run = 0;
    for (int64_t lcn = from; lcn < bitmap->BitmapSize.QuadPart; ++lcn) {
        run = ((bitmap->Buffer[lcn / 8] >> (lcn % 8)) & 1) != 0 ? 0 : run + 1;
        if (run == count) {
            return lcn - count + 1;
        }
    }
    return -1;
}

// Moves the first clusters of C:\<name> to free clusters at or after `from`.
bool MoveClusters(LPCWSTR path, int64_t from) {
    HANDLE file =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE volume =
        CreateFileW(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    bool moved = false;
    if (file != INVALID_HANDLE_VALUE && volume != INVALID_HANDLE_VALUE) {
        MOVE_FILE_DATA move{};
        move.FileHandle = file;
        move.StartingLcn.QuadPart = FreeRun(volume, from, 4);
        move.ClusterCount = 4;
        DWORD returned = 0;
        moved = move.StartingLcn.QuadPart > 0 &&
                DeviceIoControl(volume, FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0, &returned,
                                nullptr) &&
                FileExtents(file).at(0).lcn == move.StartingLcn.QuadPart;
    }
    CloseHandle(file);
    CloseHandle(volume);
    return moved;
}

KV_TEST_CHILD(create_place_query_save_read) {
    MapQueryInfo info;
    CHILD_CHECK(ZQFLTR_mapquery(u'C', INVALID_HANDLE_VALUE, &info) == 0);
    CHILD_CHECK(std::u16string(info.Version) == u"4.2.9.0");
    CHILD_CHECK(info.VolumeNumber == 27 && info.MapFileOffset == 0);
    CHILD_CHECK(info.VolLen == kv::storage::testing::kVolumeBytes && info.BlockCount == kBlocks);
    CHILD_CHECK(info.MapByteCnt == kMapBytes && info.MapUlongCnt == kMapBytes / 4);

    // The map and its trailer take one 64 KB block; the file keeps its attributes.
    UINT64 offset = 0;
    CHILD_CHECK(PlaceMapFile(kVolumeNumber, &offset) == 0);
    CHILD_CHECK(GetFileAttributesW(u"C:\\diskmap.cib") == ZQFLTR_MAP_FILE_ATTRIBUTES);
    HANDLE mapFile = CreateFileW(u"C:\\diskmap.cib", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(mapFile != INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{};
    CHILD_CHECK(GetFileSizeEx(mapFile, &size) && size.QuadPart == ZQFLTR_BLOCK_SIZE);
    CloseHandle(mapFile);
    // A second creation reuses the placed file where it is.
    CHILD_CHECK(ZQFLTR_createmapfile(u'C', INVALID_HANDLE_VALUE) == 0);
    std::vector<Extent> again = ExtentsOf(u"C:\\diskmap.cib");
    CHILD_CHECK(again.size() == 1 && static_cast<UINT64>(again[0].lcn) * kClusterBytes == offset);
    CHILD_CHECK(ZQFLTR_mapquery(u'C', INVALID_HANDLE_VALUE, &info) == 0);
    CHILD_CHECK(info.VolumeNumber == kVolumeNumber && info.MapFileOffset == offset);

    // A periodic save writes the map of the file's writes below the file
    // system, at the placed offset, with a trailer not marked clean.
    CHILD_CHECK(WriteAndFlush(u"C:\\data.bin", 512 * 1024));
    std::vector<uint32_t> written = InnerBlocks(ExtentsOf(u"C:\\data.bin"));
    CHILD_CHECK(!written.empty());
    CHILD_CHECK(ZQFLTR_mapsave(u'C', INVALID_HANDLE_VALUE) == 0);
    std::vector<uint8_t> saved(ZQFLTR_DISK_BUFFER_BYTES);
    CHILD_CHECK(ZQFLTR_diskread(u'C', INVALID_HANDLE_VALUE, offset, saved.data()) == 0);
    MapTrailer trailer;
    memcpy(&trailer, saved.data() + kMapBytes, sizeof trailer);
    CHILD_CHECK(trailer.CleanFlag == 0 && trailer.Terminator == 0);
    CHILD_CHECK(memcmp(trailer.Signature, MAP_FILE_SIGNATURE, MAP_SIGNATURE_LENGTH) == 0);
    saved.resize(kMapBytes);
    for (uint32_t block : written) {
        CHILD_CHECK(BitSet(saved, block));
    }
    // Reading it back merges it but says it was no shutdown save.
    CHILD_CHECK(ZQFLTR_mapread(u'C', INVALID_HANDLE_VALUE) == ZQFLTR_ERR_IOCTL_FAIL);
    CHILD_CHECK(ZQFLTR_mapquery(u'C', INVALID_HANDLE_VALUE, &info) == 0 && info.MapStatus == 1);
    std::vector<uint8_t> live;
    CHILD_CHECK(LiveMap(&live));
    for (uint32_t block : written) {
        CHILD_CHECK(BitSet(live, block));
    }
    return 0;
}

KV_TEST_CHILD(defrag_flag_and_cancel) {
    UINT32 flag = 9;
    CHILD_CHECK(ZQFLTR_FSF_defragflag(0, &flag) == 0 && flag == 0);
    CHILD_CHECK(WriteAndFlush(u"C:\\move.bin", 64 * 1024));
    CHILD_CHECK(MoveClusters(u"C:\\move.bin", 2500));
    CHILD_CHECK(ZQFLTR_FSF_defragflag(0, &flag) == 0 && flag == 1);
    CHILD_CHECK(ZQFLTR_FSF_defragflag(0, &flag) == 0 && flag == 1);  // read only
    // A cancel of the split from an administrator clears the flag.
    CHILD_CHECK(ZQFLTR_vsscancel(u'C', INVALID_HANDLE_VALUE) == 0);
    CHILD_CHECK(ZQFLTR_FSF_defragflag(0, &flag) == 0 && flag == 0);
    // Any non-zero reset answers the flag, then clears it.
    CHILD_CHECK(MoveClusters(u"C:\\move.bin", 3000));
    CHILD_CHECK(ZQFLTR_FSF_defragflag(5, &flag) == 0 && flag == 1);
    CHILD_CHECK(ZQFLTR_FSF_defragflag(0, &flag) == 0 && flag == 0);
    return 0;
}

// Holds the minifilter's port until ProgramData/release appears.
KV_TEST_CHILD(hold_port) {
    HANDLE port = nullptr;
    CHILD_CHECK(
        FilterConnectCommunicationPort(KV_DEFRAG_PORT_NAME, 0, nullptr, 0, nullptr, &port) == 0);
    std::ofstream(DataPath("held")) << "held";
    while (access(DataPath("release").c_str(), F_OK) != 0) {
        usleep(2000);
    }
    CloseHandle(port);
    return 0;
}

// argv[0]: the result ZQFLTR_FSF_defragflag must give.
KV_TEST_CHILD(ask_flag) {
    UINT32 flag = 0;
    CHILD_CHECK(ZQFLTR_FSF_defragflag(0, &flag) == static_cast<UINT32>(atoi(argv[0])));
    return 0;
}

KV_TEST_CHILD(move_a_file) {
    CHILD_CHECK(WriteAndFlush(u"C:\\move.bin", 64 * 1024));
    CHILD_CHECK(MoveClusters(u"C:\\move.bin", 2500));
    return 0;
}

// argv[0]: the defrag flag the minifilter must answer (not reset).
KV_TEST_CHILD(flag_is) {
    UINT32 flag = 9;
    CHILD_CHECK(ZQFLTR_FSF_defragflag(0, &flag) == 0 && flag == static_cast<UINT32>(atoi(argv[0])));
    return 0;
}

KV_TEST_CHILD(user_cannot_write_the_disk) {
    std::vector<uint8_t> zeros(ZQFLTR_DISK_BUFFER_BYTES);
    // The library's own open of the volume for data is refused ...
    CHILD_CHECK(ZQFLTR_diskwrite(u'C', INVALID_HANDLE_VALUE, 0, zeros.data()) ==
                ZQFLTR_ERR_IOCTL_INVALID_HANDLE);
    // ... and through a handle without data access the driver refuses the write.
    HANDLE volume = CreateFileW(u"\\\\.\\C:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(volume != INVALID_HANDLE_VALUE);
    CHILD_CHECK(ZQFLTR_diskwrite(u'C', volume, 0, zeros.data()) == ZQFLTR_ERR_IOCTL_FAIL);
    CHILD_CHECK(GetLastError() == ERROR_ACCESS_DENIED);
    CHILD_CHECK(ZQFLTR_mapsave(u'C', volume) == ZQFLTR_ERR_IOCTL_FAIL);
    // A user's cancel is refused and does not clear the defrag flag.
    CHILD_CHECK(ZQFLTR_vsscancel(u'C', volume) == ZQFLTR_ERR_IOCTL_FAIL);
    UINT32 flag = 0;
    CHILD_CHECK(ZQFLTR_FSF_defragflag(0, &flag) == ZQFLTR_ERR_FSF_INVALID_PORT);
    MapQueryInfo info;
    CHILD_CHECK(ZQFLTR_mapquery(u'C', volume, &info) == 0 && info.MapByteCnt == kMapBytes);
    CloseHandle(volume);
    return 0;
}

KV_TEST_CHILD(boot_sector_intact) {
    std::vector<uint8_t> sector(ZQFLTR_DISK_BUFFER_BYTES);
    CHILD_CHECK(ZQFLTR_diskread(u'C', INVALID_HANDLE_VALUE, 0, sector.data()) == 0);
    CHILD_CHECK(memcmp(sector.data() + 3, "NTFS    ", 8) == 0);
    return 0;
}

TEST(VolumeControlsTest, CreatesPlacesQueriesSavesAndReadsTheMapOfARealVolume) {
    kv::storage::testing::StorageMachine machine;
    ASSERT_TRUE(machine.Start());
    EXPECT_EQ(machine.Run("LocalSystem", "create_place_query_save_read"), 0);
}

TEST(VolumeControlsTest, AClusterMoveRaisesTheDefragFlagAndACancelClearsIt) {
    kv::storage::testing::StorageMachine machine;
    ASSERT_TRUE(machine.Start());
    EXPECT_EQ(machine.Run("LocalSystem", "defrag_flag_and_cancel"), 0);
}

TEST(VolumeControlsTest, TheDefragPortServesOneClientAtATime) {
    kv::storage::testing::StorageMachine machine;
    ASSERT_TRUE(machine.Start());
    pid_t holder = machine.Machine().SpawnAs("LocalSystem", kv::testing::ChildArgv("hold_port"));
    ASSERT_GT(holder, 0);
    while (access((machine.ProgramData() + "/held").c_str(), F_OK) != 0) {
        ASSERT_NE(waitpid(holder, nullptr, WNOHANG), holder) << "the holder ended early";
        usleep(2000);
    }
    EXPECT_EQ(machine.Run("LocalSystem", "ask_flag", {std::to_string(ZQFLTR_ERR_FSF_INVALID_PORT)}),
              0);
    std::ofstream(machine.ProgramData() + "/release") << "release";
    EXPECT_EQ(kv::testing::WaitChild(holder), 0);
    EXPECT_EQ(machine.Run("LocalSystem", "ask_flag", {"0"}), 0);
}

TEST(VolumeControlsTest, AUserCannotWriteTheDiskNorHideAClusterMove) {
    if (!kv::testing::EnsureTestUser()) {
        GTEST_SKIP() << "no Linux user for the machine's user account";
    }
    kv::storage::testing::StorageMachine machine;
    ASSERT_TRUE(machine.Start());
    ASSERT_EQ(machine.Run("LocalSystem", "move_a_file"), 0);
    EXPECT_EQ(machine.Run("User", "user_cannot_write_the_disk"), 0);
    EXPECT_EQ(machine.Run("LocalSystem", "boot_sector_intact"), 0);
    EXPECT_EQ(machine.Run("LocalSystem", "flag_is", {"1"}), 0);
}

}  // namespace
}  // namespace kvupper_machine
