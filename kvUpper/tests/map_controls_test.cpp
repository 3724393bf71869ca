// Query, placing, arming, releasing, saving and reading the map, the disk
// transfers and the copy-on-write controls, against kvLower on a volume stack.
#include <kv/filter_ioctl.h>
#include <kvUpper.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter_stack.h"

namespace {

// Drives kvUpper's map, disk-transfer and copy-on-write controls against a FilterStack, a fake
// volume with kvLower beneath it. Each test checks the result codes and also what reached the
// driver: stack.requests lists the codes sent, volumeOpens and volumeCloses count the library's
// own opens, and VolumeData() exposes the raw volume bytes. Each test builds its own stack, so no
// state carries over between tests. The map tests depend on call order: mapset places the map file
// before mapsave or mapread use it, and snapforward splits the live map off into the map that
// mapget copies.
constexpr WCHAR kLetter = FilterStack::kLetter;
// Passing INVALID_HANDLE_VALUE makes the library open the volume itself for one call and close it
// afterwards, as VersionAndSizesOfTheVolume counts. A caller's handle is used and left open.
HANDLE const kOpenForMe = INVALID_HANDLE_VALUE;

MapQueryInfo Query() {
    MapQueryInfo info;
    // Filling with 0xEE first means a field the library never writes shows up as 0xEE instead of
    // passing as zero. A failed query is marked by the EXPECT, but the record is still returned.
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(ZQFLTR_SUCCESS, ZQFLTR_mapquery(kLetter, kOpenForMe, &info));
    return info;
}

bool IsZeroed(const void* bytes, size_t size) {
    const auto* p = static_cast<const UCHAR*>(bytes);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

}  // namespace

TEST(MapQuery, VersionAndSizesOfTheVolume) {
    FilterStack stack;
    const MapQueryInfo info = Query();
    EXPECT_EQ(std::u16string(u"4.2.9.0"), info.Version);
    // No mapset has run on this fresh stack, so no volume number is set yet.
    EXPECT_EQ(ZQFLTR_NO_VOLUME_NUMBER, info.VolumeNumber);
    EXPECT_EQ(FilterStack::kVolumeBytes, info.VolLen);
    // 128 blocks at one bit each make the 16-byte map, which is 4 ULONGs.
    EXPECT_EQ(128u, info.BlockCount);
    EXPECT_EQ(4u, info.MapUlongCnt);
    EXPECT_EQ(16u, info.MapByteCnt);
    EXPECT_EQ(0u, info.MapFileOffset);
    EXPECT_EQ(ZQFLTR_MAP_OK, info.MapStatus);
    // The library opened the volume for the call and closed it again.
    EXPECT_EQ(1, stack.volumeOpens);
    EXPECT_EQ(1, stack.volumeCloses);
    EXPECT_EQ(std::vector<DWORD>{ZQFLTR_IOCTL_MAPQUERY}, stack.requests);
}

TEST(MapQuery, CallersHandleIsUsedAndKeptOpen) {
    FilterStack stack;
    MapQueryInfo info;
    EXPECT_EQ(ZQFLTR_SUCCESS, ZQFLTR_mapquery(kLetter, FilterStack::VolumeHandle(), &info));
    EXPECT_EQ(1u, stack.Requests(ZQFLTR_IOCTL_MAPQUERY));
    EXPECT_EQ(0, stack.volumeOpens);
    EXPECT_EQ(0, stack.volumeCloses);
}

TEST(MapQuery, FailuresLeaveAZeroedRecord) {
    FilterStack::Options noFilter;
    noFilter.withLower = false;
    // Without kvLower the query fails with IOCTL_FAIL, and the record must still come back all
    // zero.
    FilterStack stack(noFilter);
    MapQueryInfo info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_FAIL, ZQFLTR_mapquery(kLetter, kOpenForMe, &info));
    EXPECT_TRUE(IsZeroed(&info, sizeof info));
    std::memset(&info, 0xEE, sizeof info);
    // u'Q' is not the stack's letter, so the library's own open fails and the result is
    // INVALID_HANDLE.
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_HANDLE, ZQFLTR_mapquery(u'Q', kOpenForMe, &info));
    EXPECT_TRUE(IsZeroed(&info, sizeof info));
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_BUFFER, ZQFLTR_mapquery(kLetter, kOpenForMe, nullptr));
}

TEST(MapSet, RefusedInputNeverReachesTheDriver) {
    FilterStack stack;
    // Volume number 26 is refused here with a zero offset but accepted with a non-zero one in the
    // next test; 27 and 0xFFFFFFFF are refused even with an offset.
    const struct {
        UINT32 volumeNumber;
        UINT64 offset;
    } refused[] = {{27, 1 << 20}, {26, 0}, {0xFFFFFFFFu, 1 << 20}};
    for (const auto& c : refused)
        EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_INPUT,
                  ZQFLTR_mapset(kLetter, kOpenForMe, c.volumeNumber, c.offset));
    // The checks run in the library before the volume is opened: no open, no request, and the
    // volume number stays unset.
    EXPECT_EQ(0, stack.volumeOpens);
    EXPECT_TRUE(stack.requests.empty());
    EXPECT_EQ(ZQFLTR_NO_VOLUME_NUMBER, Query().VolumeNumber);
}

TEST(MapSet, NumberAndOffsetReachTheDriver) {
    FilterStack stack;
    EXPECT_EQ(ZQFLTR_SUCCESS, ZQFLTR_mapset(kLetter, kOpenForMe, 26, 0x123456789ull));
    const MapQueryInfo info = Query();
    EXPECT_EQ(26u, info.VolumeNumber);
    EXPECT_EQ(0x123456789ull, info.MapFileOffset);
    EXPECT_EQ(1u, stack.Requests(ZQFLTR_IOCTL_MAPSET));
}

TEST(MapFile, SaveThenReadMergesTheSavedBlocks) {
    FilterStack stack;
    constexpr UINT64 kFileOffset = 1 << 20;
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_mapset(kLetter, kOpenForMe, 3, kFileOffset));
    // Blocks are 64 KiB, so these two writes dirty block 3 and block 70.
    stack.WriteThrough(3 * 65536ull, 512);
    stack.WriteThrough(70 * 65536ull, 512);
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_mapsave(kLetter, kOpenForMe));
    const UCHAR* file = stack.VolumeData() + kFileOffset;
    // Block n is bit n % 8 of byte n / 8. Block 3 gives 0x08 in byte 0, and block 70 gives 0x40 in
    // byte 8.
    EXPECT_EQ(0x08, file[0]);       // block 3
    EXPECT_EQ(0x40, file[70 / 8]);  // block 70
    // The trailer starts right after the 16-byte map, at file + 16, and its signature lies 496
    // bytes into it.
    EXPECT_EQ(0, std::memcmp(file + 16 + 496, MAP_FILE_SIGNATURE, MAP_SIGNATURE_LENGTH));
    EXPECT_EQ(0, file[16]);  // saved outside a shutdown: not clean

    // Move the live blocks away, then read the file back into the live map: the
    // file was not saved at shutdown, so the read is reported as failed and
    // the status tells why.
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_snapforward(kLetter, kOpenForMe));
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_vsscancel(kLetter, kOpenForMe));
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_FAIL, ZQFLTR_mapread(kLetter, kOpenForMe));
    EXPECT_EQ(ZQFLTR_MAP_ERR_INIT, Query().MapStatus);
    // A second split carries what the failed read left in the live map over to the map mapget
    // copies. Blocks 3 and 70 appearing there show the file was merged despite the failure code.
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_snapforward(kLetter, kOpenForMe));
    BYTE map[16];
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_mapget(kLetter, kOpenForMe, sizeof map, map));
    EXPECT_EQ(0x08, map[0]);
    EXPECT_EQ(0x40, map[70 / 8]);
}

TEST(MapSplit, ArmCancelAndRollback) {
    FilterStack stack;
    EXPECT_EQ(ZQFLTR_SUCCESS, ZQFLTR_vsswatch(kLetter, kOpenForMe));
    EXPECT_EQ(1u, Query().Watch);
    EXPECT_EQ(ZQFLTR_SUCCESS, ZQFLTR_vsscancel(kLetter, kOpenForMe));
    EXPECT_EQ(0u, Query().Watch);

    stack.WriteThrough(5 * 65536ull, 512);
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_snapforward(kLetter, kOpenForMe));
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_snaprollback(kLetter, kOpenForMe));
    // Rolled back: the block is live again and goes to the next split.
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_snapforward(kLetter, kOpenForMe));
    BYTE map[16];
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_mapget(kLetter, kOpenForMe, sizeof map, map));
    // Block 5 is bit 5 of byte 0, so 0x20.
    EXPECT_EQ(0x20, map[0]);
}

TEST(DiskTransfer, WriteThenReadBelowTheFileSystem) {
    FilterStack stack;
    std::vector<BYTE> data(4096);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(i * 7 + 1);
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_diskwrite(kLetter, kOpenForMe, 3 * 4096ull, data.data()));
    EXPECT_EQ(0, std::memcmp(stack.VolumeData() + 3 * 4096, data.data(), data.size()));
    std::vector<BYTE> back(4096, 0xEE);
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_diskread(kLetter, kOpenForMe, 3 * 4096ull, back.data()));
    EXPECT_EQ(data, back);
    // Past the end of the volume: a failure and a zeroed buffer.
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_FAIL,
              ZQFLTR_diskread(kLetter, kOpenForMe, FilterStack::kVolumeBytes, back.data()));
    // back held the data just read, so all zeros proves the failed read cleared it.
    EXPECT_TRUE(IsZeroed(back.data(), back.size()));
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_BUFFER, ZQFLTR_diskread(kLetter, kOpenForMe, 0, nullptr));
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_BUFFER, ZQFLTR_diskwrite(kLetter, kOpenForMe, 0, nullptr));
}

TEST(CopyOnWrite, EverySuchControlFailsOnAFilteredVolume) {
    FilterStack stack;
    std::vector<BYTE> buffer(ZQFLTR_COW_BUFFER_BYTES, 0xEE);
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_FAIL, ZQFLTR_mapquery_cow(kLetter, kOpenForMe, buffer.data()));
    EXPECT_TRUE(IsZeroed(buffer.data(), buffer.size()));
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_FAIL, ZQFLTR_mapset_cow(kLetter, kOpenForMe, buffer.data()));
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_FAIL, ZQFLTR_mapreset_cow(kLetter, kOpenForMe));
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_FAIL, ZQFLTR_snapshot_cow(kLetter, kOpenForMe));
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_FAIL, ZQFLTR_snapint_cow(kLetter, kOpenForMe));
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_FAIL, ZQFLTR_stopthreads_cow(kLetter, kOpenForMe));
    // The six controls reached the driver and failed there, making six requests in all; the
    // query's buffer was zeroed on failure.
    EXPECT_EQ(6u, stack.requests.size());
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_BUFFER, ZQFLTR_mapquery_cow(kLetter, kOpenForMe, nullptr));
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_BUFFER, ZQFLTR_mapset_cow(kLetter, kOpenForMe, nullptr));
}
