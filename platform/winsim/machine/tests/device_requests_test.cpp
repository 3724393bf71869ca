/*
 * Exercises device requests against a disk image with two partitions built in a temporary folder.
 * Each test owns a DeviceRequests whose send callback appends every status and payload to
 * answers_. Call reads the last of these back after Handle, so each request must be answered. The
 * first test covers how device names and the caller's account decide an open, and what a
 * query-only handle may do. The second covers sector-sized transfers, positions, size and closing,
 * on the whole disk and on a partition.
 */
#include <gtest/gtest.h>
#include <kv/win_errors.h>
#include <kv/winsim_protocol.h>
#include <string.h>
#include <win32/file.h>
#include <win32/ioctl.h>
#include <winsim_machine/device_requests.h>

#include "device_open_request.h"
#include "machine_folder.h"

namespace kv::machine {
namespace {

constexpr uint64_t kAdmin = 1;
constexpr uint64_t kUser = 2;

class DeviceRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first partition starts at sector 2048 and holds 4096 sectors; the second starts at
        // 6144 and, having no size, runs to the image's end.
        ASSERT_EQ(testing::MakeDosDiskImage(
                      folder_, {"start=2048, size=4096, type=7", "start=6144, type=7"}),
                  0);
        ASSERT_EQ(testing::LoadDisks(folder_, disks_), ERROR_SUCCESS);
        // Client 1 runs as uid 0 with pid 100, and client 2 as uid 1000 with pid 101.
        requests_.Connect(kAdmin, 0, 100);
        requests_.Connect(kUser, 1000, 101);
    }
    uint32_t Call(uint64_t client, uint32_t kind, wire::WireWriter& w,
                  std::vector<uint8_t>* reply = nullptr) {
        // Every call uses request id 1, so replies are told apart only by their order.
        requests_.Handle(client, kind, 1, w.Bytes());
        EXPECT_FALSE(answers_.empty());
        if (reply != nullptr) {
            *reply = answers_.back().second;
        }
        return answers_.back().first;
    }
    uint32_t Open(uint64_t client, const std::u16string& path, uint32_t access, uint32_t* handle) {
        wire::WireWriter w = testing::DeviceOpenRequest(access, path);
        std::vector<uint8_t> reply;
        uint32_t status = Call(client, KV_WS_FILE_OPEN, w, &reply);
        *handle = status == 0 ? wire::WireReader(reply).U32() : 0;
        return status;
    }

    testing::TempFolder folder_;
    DiskSet disks_;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> answers_;
    DeviceRequests requests_{
        &disks_, AccountPolicy{},
        [this](uint64_t, uint32_t, uint32_t, uint32_t status, std::vector<uint8_t> payload) {
            answers_.emplace_back(status, std::move(payload));
        }};
};

TEST_F(DeviceRequestsTest, OpensFollowTheDeviceNamesAndTheCallersAccount) {
    struct Case {
        uint64_t client;
        std::u16string path;
        uint32_t access;
        uint32_t result;
    } cases[] = {
        {kAdmin, u"\\\\.\\PhysicalDrive0", GENERIC_READ, ERROR_SUCCESS},
        {kAdmin, u"\\\\.\\physicaldrive1", GENERIC_READ, ERROR_FILE_NOT_FOUND},
        {kAdmin, u"\\\\.\\Q:", GENERIC_READ, ERROR_FILE_NOT_FOUND},
        {kAdmin, u"C:\\KVAgent.db", GENERIC_READ, ERROR_PATH_NOT_FOUND},
        {kUser, u"\\\\.\\C:", GENERIC_READ, ERROR_ACCESS_DENIED},
        {kUser, u"\\\\.\\C:", 0, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        uint32_t handle = 0;
        EXPECT_EQ(Open(c.client, c.path, c.access, &handle), c.result);
    }
    // A query-only handle answers queries without read access, not those that need it.
    uint32_t handle = 0;
    ASSERT_EQ(Open(kUser, u"\\\\.\\C:", 0, &handle), ERROR_SUCCESS);
    wire::WireWriter extents;
    extents.U32(handle);
    extents.U32(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS);
    // The control request holds the handle, the code, the output size and an empty input; the
    // reply holds the returned count and then the output.
    extents.U32(sizeof(VOLUME_DISK_EXTENTS));
    extents.Blob(nullptr, 0);
    std::vector<uint8_t> reply;
    ASSERT_EQ(Call(kUser, KV_WS_FILE_IOCTL, extents, &reply), ERROR_SUCCESS);
    wire::WireReader r(reply);
    EXPECT_EQ(r.U32(), sizeof(VOLUME_DISK_EXTENTS));
    std::vector<uint8_t> out = r.Blob();
    VOLUME_DISK_EXTENTS e;
    memcpy(&e, out.data(), sizeof e);
    // C: is the first partition: 2048 sectors × 512 = 1,048,576 bytes into the disk.
    EXPECT_EQ(e.Extents[0].StartingOffset.QuadPart, 2048 * 512);
    wire::WireWriter length;
    length.U32(handle);
    length.U32(IOCTL_DISK_GET_LENGTH_INFO);
    length.U32(8);
    length.Blob(nullptr, 0);
    // The length query needs read access, which this handle lacks, and so does a plain read.
    EXPECT_EQ(Call(kUser, KV_WS_FILE_IOCTL, length), ERROR_ACCESS_DENIED);
    wire::WireWriter read;
    read.U32(handle);
    read.U32(512);
    EXPECT_EQ(Call(kUser, KV_WS_FILE_READ, read), ERROR_ACCESS_DENIED);
    // Handles are the caller's own.
    wire::WireWriter foreign;
    foreign.U32(handle);
    foreign.U32(512);
    // The same handle number used by another client is not found.
    EXPECT_EQ(Call(kAdmin, KV_WS_FILE_READ, foreign), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceRequestsTest, ReadsAndWritesAreWholeSectorsAtTheHandlesPosition) {
    uint32_t disk = 0;
    ASSERT_EQ(Open(kAdmin, u"\\\\.\\PhysicalDrive0", GENERIC_READ, &disk), ERROR_SUCCESS);
    wire::WireWriter first;
    first.U32(disk);
    first.U32(512);
    std::vector<uint8_t> reply;
    ASSERT_EQ(Call(kAdmin, KV_WS_FILE_READ, first, &reply), ERROR_SUCCESS);
    ASSERT_EQ(reply.size(), 512u);
    EXPECT_EQ(reply[510], 0x55);
    EXPECT_EQ(reply[511], 0xAA);
    wire::WireWriter odd;
    odd.U32(disk);
    odd.U32(100);
    // 100 bytes is not a whole sector.
    EXPECT_EQ(Call(kAdmin, KV_WS_FILE_READ, odd), ERROR_INVALID_PARAMETER);

    uint32_t volume = 0;
    // D: is the second partition, and 1,024 bytes of 0x3C go to its first two sectors.
    ASSERT_EQ(Open(kAdmin, u"\\\\.\\D:", GENERIC_READ | GENERIC_WRITE, &volume), ERROR_SUCCESS);
    wire::WireWriter write;
    write.U32(volume);
    std::vector<uint8_t> data(1024, 0x3C);
    write.Blob(data);
    ASSERT_EQ(Call(kAdmin, KV_WS_FILE_WRITE, write, &reply), ERROR_SUCCESS);
    EXPECT_EQ(wire::WireReader(reply).U32(), 1024u);
    // The disk sees the bytes at the partition's place.
    wire::WireWriter seek;
    seek.U32(disk);
    // 6144 × 512 = 3,145,728 is where D: begins on the disk, and the reply echoes the new
    // position.
    seek.I64(6144 * 512);
    seek.U32(FILE_BEGIN);
    ASSERT_EQ(Call(kAdmin, KV_WS_FILE_SEEK, seek, &reply), ERROR_SUCCESS);
    EXPECT_EQ(wire::WireReader(reply).I64(), 6144 * 512);
    wire::WireWriter back;
    back.U32(disk);
    back.U32(1024);
    ASSERT_EQ(Call(kAdmin, KV_WS_FILE_READ, back, &reply), ERROR_SUCCESS);
    EXPECT_EQ(reply, data);
    // A read at a place is the seek and the read in one; the position then
    // follows it, and a place before the start is refused.
    wire::WireWriter at;
    at.U32(disk);
    // 3,145,728 + 512 = 3,146,240 reads D:'s second written sector, after which the position is
    // 3,146,752.
    at.I64(6144 * 512 + 512);
    at.U32(512);
    ASSERT_EQ(Call(kAdmin, KV_WS_FILE_READ_AT, at, &reply), ERROR_SUCCESS);
    EXPECT_EQ(reply, std::vector<uint8_t>(512, 0x3C));
    wire::WireWriter next;
    next.U32(disk);
    next.U32(512);
    ASSERT_EQ(Call(kAdmin, KV_WS_FILE_READ, next, &reply), ERROR_SUCCESS);
    EXPECT_NE(reply, std::vector<uint8_t>(512, 0x3C));  // past the 1,024 bytes written
    wire::WireWriter negative;
    negative.U32(disk);
    negative.I64(-512);
    negative.U32(512);
    EXPECT_EQ(Call(kAdmin, KV_WS_FILE_READ_AT, negative), ERROR_NEGATIVE_SEEK);
    wire::WireWriter oddPlace;
    oddPlace.U32(disk);
    oddPlace.I64(100);
    oddPlace.U32(512);
    // Place 100 is not sector aligned.
    EXPECT_EQ(Call(kAdmin, KV_WS_FILE_READ_AT, oddPlace), ERROR_INVALID_PARAMETER);
    // At the end a read reads nothing; a seek before the start is refused.
    wire::WireWriter toEnd;
    toEnd.U32(volume);
    toEnd.I64(0);
    toEnd.U32(FILE_END);
    // A move of zero bytes from FILE_END puts the position at D:'s end.
    ASSERT_EQ(Call(kAdmin, KV_WS_FILE_SEEK, toEnd), ERROR_SUCCESS);
    wire::WireWriter atEnd;
    atEnd.U32(volume);
    atEnd.U32(512);
    ASSERT_EQ(Call(kAdmin, KV_WS_FILE_READ, atEnd, &reply), ERROR_SUCCESS);
    EXPECT_TRUE(reply.empty());
    wire::WireWriter before;
    before.U32(volume);
    before.I64(-1);
    before.U32(FILE_BEGIN);
    EXPECT_EQ(Call(kAdmin, KV_WS_FILE_SEEK, before), ERROR_NEGATIVE_SEEK);
    wire::WireWriter size;
    size.U32(volume);
    ASSERT_EQ(Call(kAdmin, KV_WS_FILE_GET_SIZE, size, &reply), ERROR_SUCCESS);
    // D: runs from 3,145,728 to the end of an 8 MiB image: 8,388,608 − 3,145,728 = 5,242,880
    // bytes.
    EXPECT_EQ(wire::WireReader(reply).I64(), static_cast<int64_t>(8 * 1024 * 1024 - 6144 * 512));
    wire::WireWriter close;
    close.U32(volume);
    EXPECT_EQ(Call(kAdmin, KV_WS_FILE_CLOSE, close), ERROR_SUCCESS);
    wire::WireWriter again;
    again.U32(volume);
    // A closed handle is gone, so closing it again fails.
    EXPECT_EQ(Call(kAdmin, KV_WS_FILE_CLOSE, again), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace kv::machine
