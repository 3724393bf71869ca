// kvLower, loaded by the host as a lower filter of the machine's volume: the
// mount's disk queries size its map, every write through the stack reaches
// it, the flush-and-hold splits its map, the shutdown request saves the map
// (and a power cut saves nothing), and its control codes check the account of
// the calling process.
#include <gtest/gtest.h>
#include <kv/defrag_port.h>
#include <kv/filter_ioctl.h>
#include <kv/winsim_snapshot_client.h>
#include <kvtest/test_machine.h>
#include <stdlib.h>
#include <string.h>
#include <win32/fltuser.h>
#include <win32/windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_helpers.h"
#include "storage_machine.h"

namespace kv::storage {
namespace {

using testing::FileExtents;
using testing::WriteWholeFile;

constexpr uint32_t kClusterBytes = 4096;
constexpr uint32_t kMapVolumeNumber = 2;

struct FilterBuffers {
    std::vector<uint8_t> in = std::vector<uint8_t>(ZQFLTR_IO_BUFFER_SIZE);
    std::vector<uint8_t> out = std::vector<uint8_t>(ZQFLTR_IO_BUFFER_SIZE);
};

bool FilterCode(HANDLE volume, DWORD code, FilterBuffers& buffers) {
    DWORD returned = 0;
    return DeviceIoControl(volume, code, buffers.in.data(), ZQFLTR_IO_BUFFER_SIZE,
                           buffers.out.data(), ZQFLTR_IO_BUFFER_SIZE, &returned, nullptr) != 0;
}

bool MapQuery(HANDLE volume, MapQueryBlock* block) {
    FilterBuffers buffers;
    if (!FilterCode(volume, ZQFLTR_IOCTL_MAPQUERY, buffers)) {
        return false;
    }
    memcpy(block, buffers.out.data(), sizeof *block);
    return true;
}

bool BitSet(const std::vector<uint8_t>& map, uint64_t block) {
    return (map[block / 8] >> (block % 8)) & 1;
}

// Points kvLower's map file at C:\diskmap.cib (made here, all zeros) and
// writes its volume offset to ProgramData/mapoffset for the test.
int SetUpMapFile(HANDLE volume) {
    std::vector<uint8_t> zeros(65536);
    CHILD_CHECK(WriteWholeFile(u"C:\\diskmap.cib", zeros.data(), 65536));
    HANDLE map = CreateFileW(u"C:\\diskmap.cib", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(map != INVALID_HANDLE_VALUE);
    std::vector<testing::Extent> extents = FileExtents(map);
    CloseHandle(map);
    CHILD_CHECK(extents.size() == 1 && extents[0].clusters == 16);
    MapQueryBlock set{};
    set.VolumeNumber = kMapVolumeNumber;
    set.MapFileOffset = static_cast<uint64_t>(extents[0].lcn) * kClusterBytes;
    FilterBuffers buffers;
    memcpy(buffers.in.data(), &set, sizeof set);
    CHILD_CHECK(FilterCode(volume, ZQFLTR_IOCTL_MAPSET, buffers));
    std::ofstream(std::string(getenv("KV_MACHINE_ROOT")) + "/ProgramData/mapoffset")
        << set.MapFileOffset;
    return 0;
}

KV_TEST_CHILD(writes_reach_the_filter) {
    HANDLE volume =
        CreateFileW(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(volume != INVALID_HANDLE_VALUE);
    // The mount's disk queries made the map: one bit per 64 KiB of the volume.
    MapQueryBlock before{};
    CHILD_CHECK(MapQuery(volume, &before));
    CHILD_CHECK(before.VolLen == testing::kVolumeBytes);
    CHILD_CHECK(before.BlockCount == testing::kVolumeBytes / ZQFLTR_BLOCK_SIZE);
    CHILD_CHECK(SetUpMapFile(volume) == 0);
    FilterBuffers watch;
    CHILD_CHECK(FilterCode(volume, ZQFLTR_IOCTL_VSSWATCH, watch));

    // File data written by the file system passes the filter ...
    std::vector<uint8_t> data(256 * 1024);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    CHILD_CHECK(WriteWholeFile(u"C:\\data.bin", data.data(), static_cast<DWORD>(data.size())));
    HANDLE file = CreateFileW(u"C:\\data.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(file != INVALID_HANDLE_VALUE);
    std::vector<testing::Extent> extents = FileExtents(file);
    CloseHandle(file);
    CHILD_CHECK(!extents.empty());
    // ... and so do raw writes of the volume handle: the last sector, rewritten.
    std::vector<uint8_t> sector(512);
    LARGE_INTEGER last;
    last.QuadPart = static_cast<LONGLONG>(testing::kVolumeBytes - 512);
    DWORD done = 0;
    CHILD_CHECK(SetFilePointerEx(volume, last, nullptr, FILE_BEGIN));
    CHILD_CHECK(ReadFile(volume, sector.data(), 512, &done, nullptr) && done == 512);
    CHILD_CHECK(SetFilePointerEx(volume, last, nullptr, FILE_BEGIN));
    CHILD_CHECK(WriteFile(volume, sector.data(), 512, &done, nullptr) && done == 512);
    // A raw write must be whole sectors.
    CHILD_CHECK(!WriteFile(volume, sector.data(), 100, &done, nullptr) &&
                GetLastError() == ERROR_INVALID_PARAMETER);

    // The shadow-copy driver's flush-and-hold splits the map.
    kv::wire::SnapshotConnection host;
    CHILD_CHECK(host.Connect(getenv("KV_MACHINE_ROOT")));
    CHILD_CHECK(host.FlushAndHold(u"C:") == 0);
    MapQueryBlock after{};
    CHILD_CHECK(MapQuery(volume, &after));
    CHILD_CHECK(after.Generation == before.Generation + 1 && after.Watch == 0);

    FilterBuffers get;
    CHILD_CHECK(FilterCode(volume, ZQFLTR_IOCTL_MAPGET, get));
    std::vector<uint8_t> map(get.out.begin() + MAP_CHUNK_DATA_OFFSET,
                             get.out.begin() + MAP_CHUNK_DATA_OFFSET + after.MapByteCnt);
    for (const testing::Extent& extent : extents) {
        uint64_t first = static_cast<uint64_t>(extent.lcn) * kClusterBytes / ZQFLTR_BLOCK_SIZE;
        uint64_t end = (static_cast<uint64_t>(extent.lcn + extent.clusters) * kClusterBytes +
                        ZQFLTR_BLOCK_SIZE - 1) /
                       ZQFLTR_BLOCK_SIZE;
        for (uint64_t block = first; block < end; ++block) {
            CHILD_CHECK(BitSet(map, block));
        }
    }
    CHILD_CHECK(BitSet(map, after.BlockCount - 1));
    CloseHandle(volume);
    return 0;
}

// Clears the map file's contents and points kvLower at it again (after a boot).
KV_TEST_CHILD(clear_map_file) {
    HANDLE volume =
        CreateFileW(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(volume != INVALID_HANDLE_VALUE);
    CHILD_CHECK(SetUpMapFile(volume) == 0);
    CloseHandle(volume);
    return 0;
}

KV_TEST_CHILD(user_is_refused) {
    // Raw data of the volume is not for a user ...
    CHILD_CHECK(CreateFileW(u"\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr) == INVALID_HANDLE_VALUE &&
                GetLastError() == ERROR_ACCESS_DENIED);
    // ... nor are the filter's disk writes, though the handle reaches it.
    HANDLE volume = CreateFileW(u"\\\\.\\C:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(volume != INVALID_HANDLE_VALUE);
    FilterBuffers buffers;
    uint64_t offset = 0;
    memcpy(buffers.in.data(), &offset, sizeof offset);
    CHILD_CHECK(!FilterCode(volume, ZQFLTR_IOCTL_DISKWRITE, buffers) &&
                GetLastError() == ERROR_ACCESS_DENIED);
    CHILD_CHECK(!FilterCode(volume, ZQFLTR_IOCTL_DISKREAD, buffers) &&
                GetLastError() == ERROR_ACCESS_DENIED);
    MapQueryBlock block{};
    CHILD_CHECK(MapQuery(volume, &block));  // the one code open to everyone
    // A code that needs read access needs it on the handle; moving clusters
    // is for administrators.
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    CHILD_CHECK(!DeviceIoControl(volume, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                 sizeof length, &returned, nullptr) &&
                GetLastError() == ERROR_ACCESS_DENIED);
    MOVE_FILE_DATA move{};
    move.ClusterCount = 1;
    CHILD_CHECK(!DeviceIoControl(volume, FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0, &returned,
                                 nullptr) &&
                GetLastError() == ERROR_ACCESS_DENIED);
    CloseHandle(volume);
    HANDLE port = nullptr;
    CHILD_CHECK(FilterConnectCommunicationPort(KV_DEFRAG_PORT_NAME, 0, nullptr, 0, nullptr,
                                               &port) == static_cast<HRESULT>(0x80070005u));
    kv::wire::SnapshotConnection host;
    CHILD_CHECK(host.Connect(getenv("KV_MACHINE_ROOT")));
    CHILD_CHECK(host.FlushAndHold(u"C:") == ERROR_ACCESS_DENIED);
    return 0;
}

KV_TEST_CHILD(system_reads_through_the_filter) {
    HANDLE volume = CreateFileW(u"\\\\.\\C:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(volume != INVALID_HANDLE_VALUE);
    FilterBuffers buffers;
    uint64_t offset = 0;
    memcpy(buffers.in.data(), &offset, sizeof offset);
    CHILD_CHECK(FilterCode(volume, ZQFLTR_IOCTL_DISKREAD, buffers));
    CHILD_CHECK(memcmp(buffers.out.data() + ZQFLTR_DISK_IO_DATA_OFFSET + 3, "NTFS    ", 8) == 0);
    CloseHandle(volume);
    return 0;
}

MapTrailer TrailerInImage(testing::StorageMachine& machine, uint32_t mapBytes) {
    uint64_t offset = 0;
    std::ifstream(machine.ProgramData() + "/mapoffset") >> offset;
    MapTrailer trailer{};
    std::ifstream image(machine.Image(), std::ios::binary);
    image.seekg(static_cast<std::streamoff>(testing::kVolumeOffset + offset + mapBytes));
    image.read(reinterpret_cast<char*>(&trailer), sizeof trailer);
    return trailer;
}

TEST(LowerFilterTest, SeesEveryWriteAndTheFlushAndHoldAndSavesItsMapOnlyAtShutdown) {
    testing::StorageMachine machine;
    ASSERT_TRUE(machine.Start());
    ASSERT_EQ(machine.Run("LocalSystem", "writes_reach_the_filter"), 0);
    ASSERT_EQ(machine.Stop(), 0);
    // 256 blocks: a 32-byte map, then the trailer of a shutdown save.
    MapTrailer saved = TrailerInImage(machine, 32);
    EXPECT_EQ(saved.CleanFlag, 1);
    EXPECT_EQ(std::string(saved.Signature, MAP_SIGNATURE_LENGTH), MAP_FILE_SIGNATURE);

    ASSERT_TRUE(machine.Start());
    ASSERT_EQ(machine.Run("LocalSystem", "clear_map_file"), 0);
    machine.Crash();
    MapTrailer none = TrailerInImage(machine, 32);
    EXPECT_EQ(none.CleanFlag, 0);
    EXPECT_EQ(std::string(none.Signature, MAP_SIGNATURE_LENGTH),
              std::string(MAP_SIGNATURE_LENGTH, '\0'));
}

TEST(LowerFilterTest, AUserCannotWriteThroughTheFilterButLocalSystemReads) {
    if (!kv::testing::EnsureTestUser()) {
        GTEST_SKIP() << "no Linux user for the machine's user account";
    }
    testing::StorageMachine machine;
    ASSERT_TRUE(machine.Start());
    EXPECT_EQ(machine.Run("User", "user_is_refused"), 0);
    EXPECT_EQ(machine.Run("LocalSystem", "system_reads_through_the_filter"), 0);
}

}  // namespace
}  // namespace kv::storage
