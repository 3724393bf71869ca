// diskmap.cib: saves, reads after a clean shutdown or a power cut, signature and
// read failures, and the chunking of the file.
#include "lower_fixture.h"

#include <cstring>

using Blocks = std::set<ULONGLONG>;
using Lines = std::vector<std::string>;

namespace {

// This byte offset is sent with MapSet and is also used to read the raw file bytes on the fake
// volume.
constexpr ULONGLONG kMapFile = 4 << 20;  // where the file lies on the 8 MiB volume

// The disk query must come first so the maps exist. MapSet then gives volume number 1 and the
// file's place, which is why later debug lines carry the QMFL_1 prefix.
void PlaceMap(LowerFixture& f) {
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    ASSERT_EQ(STATUS_SUCCESS, f.MapSet(1, kMapFile));
}

const UCHAR* MapFile(LowerFixture& f) {
    // This reads the volume's stored bytes directly, below the filter.
    return KvFakeVolumeData(f.volume) + kMapFile;
}

}  // namespace

// The bool switches KvFakeVolumeSetAsync, so each test runs once with the volume completing at
// once and once with it pending.
class LowerMapFile : public ::testing::TestWithParam<bool> {};

TEST_P(LowerMapFile, ShutdownSaveThenReadIsClean) {
    LowerFixture f;
    KvFakeVolumeSetAsync(f.volume, GetParam());
    PlaceMap(f);
    f.Write(0, 512);
    ASSERT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_SNAPFORWARD));
    f.Write(65536 * 100, 512);
    kvnt::TakeDbgLines();
    // Shutdown saves with the clean flag set, and the first log line shows the file offset
    // 4194304.
    EXPECT_EQ(STATUS_SUCCESS, KvHostSendSimpleRequest(f.volume, IRP_MJ_SHUTDOWN, 0));
    EXPECT_EQ((Lines{"QMFL_1: SystemShutdown: OFF: 4194304", "QMFL_1: SaveMap: OK"}),
              kvnt::TakeDbgLines());
    // Both maps are in the file, then the trailer, then zeros to 65,536 bytes.
    const UCHAR* file = MapFile(f);
    // The 8 MiB volume has 128 blocks, so the map area is 16 bytes. Block 0, written before the
    // split, is bit 0 of byte 0; block 100, written after it, is 100 = 12*8+4. The trailer starts
    // right after, at byte 16.
    EXPECT_EQ(0x01, file[0]);
    EXPECT_EQ(0x10, file[12]);  // block 100: byte 12, bit 4
    EXPECT_EQ(1, file[16]);     // clean flag
    // The signature fills trailer bytes 496 to 510, and trailer byte 511 must be zero.
    EXPECT_EQ(0, std::memcmp(file + 16 + 496, MAP_FILE_SIGNATURE, 15));
    EXPECT_EQ(0, file[16 + 511]);
    for (ULONG i = 16 + 512; i < 65536; ++i)
        ASSERT_EQ(0, file[i]) << i;
    // Restart: a new filter reads the map back.
    f.Reattach();
    PlaceMap(f);
    kvnt::TakeDbgLines();
    EXPECT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_MAPREAD));
    EXPECT_EQ((Lines{"QMFL_1: ReadMap: OK", "QMFL_1: IOCTL_MAPREAD: OK"}), kvnt::TakeDbgLines());
    // MapStatus 0 means the file was read as a clean save, and both blocks are back in the new
    // live map.
    EXPECT_EQ(0u, f.MapQuery().MapStatus);
    EXPECT_EQ((Blocks{0, 100}), f.LiveBlocks());
}

TEST_P(LowerMapFile, PeriodicSaveThenPowerCutReadsWithStatusOne) {
    LowerFixture f;
    KvFakeVolumeSetAsync(f.volume, GetParam());
    PlaceMap(f);
    f.Write(65536 * 5, 512);
    kvnt::TakeDbgLines();
    // A periodic save writes the file with the clean flag 0, which file[16] checks below.
    EXPECT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_MAPSAVE));
    EXPECT_EQ((Lines{"QMFL_1: SaveMap: OK", "QMFL_1: IOCTL_MAPSAVE: OK"}), kvnt::TakeDbgLines());
    EXPECT_EQ(0, MapFile(f)[16]);
    f.Write(65536 * 6, 512);  // after the last save: lost with the power
    f.Reattach();             // no shutdown request reached the stack
    PlaceMap(f);
    f.Write(65536 * 9, 512);
    kvnt::TakeDbgLines();
    // A read of a file without the clean flag fails with ERR_INIT and sets MapStatus 1, yet block
    // 5 from the file is still merged with block 9, which was written after the restart.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, f.Control(ZQFLTR_IOCTL_MAPREAD));
    EXPECT_EQ((Lines{"QMFL_1: ReadMap: ERR_INIT"}), kvnt::TakeDbgLines());
    EXPECT_EQ(1u, f.MapQuery().MapStatus);
    EXPECT_EQ((Blocks{5, 9}), f.LiveBlocks());
    // A good save clears the status.
    EXPECT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_MAPSAVE));
    EXPECT_EQ(0u, f.MapQuery().MapStatus);
}

// Flipping bit 0x20 at the first signature byte, the last signature byte, or the zero byte after
// the signature each gives ERR_SIG. The fourth case fails a sector instead, and the log shows the
// device error and map byte 0.
TEST_P(LowerMapFile, ChangedSignatureOrUnreadableFileMergesNothing) {
    struct Case {
        ULONG corruptAt;  // byte of the file to change; 0 = make the file unreadable
        ULONG status;
        std::string line;
    } cases[] = {
        {16 + 496, ZQFLTR_MAP_ERR_SIG, "QMFL_1: ReadMap: ERR_SIG"},
        {16 + 510, ZQFLTR_MAP_ERR_SIG, "QMFL_1: ReadMap: ERR_SIG"},
        {16 + 511, ZQFLTR_MAP_ERR_SIG, "QMFL_1: ReadMap: ERR_SIG"},
        {0, ZQFLTR_MAP_ERR_READ, "QMFL_1: ReadMap: ERR_READ: ERR: 0xC000009C, MapByteAdd: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LowerFixture f;
        KvFakeVolumeSetAsync(f.volume, GetParam());
        PlaceMap(f);
        f.Write(0, 512);
        // A shutdown first leaves a good, clean file holding block 0.
        ASSERT_EQ(STATUS_SUCCESS, KvHostSendSimpleRequest(f.volume, IRP_MJ_SHUTDOWN, 0));
        f.Reattach();
        PlaceMap(f);
        if (c.corruptAt != 0)
            KvFakeVolumeData(f.volume)[kMapFile + c.corruptAt] ^= 0x20;
        else  // one bad sector inside the file fails the whole read
            KvFakeVolumeFailRange(f.volume, IRP_MJ_READ, kMapFile + 4096, 512,
                                  STATUS_DEVICE_DATA_ERROR);
        kvnt::TakeDbgLines();
        // A bad signature returns STATUS_UNSUCCESSFUL, while a failed read returns the device's
        // own status. In every case block 0 is not merged, so the live map stays empty.
        EXPECT_EQ(c.corruptAt ? STATUS_UNSUCCESSFUL : STATUS_DEVICE_DATA_ERROR, ReadMap(f.ext));
        EXPECT_EQ(Lines{c.line}, kvnt::TakeDbgLines());
        EXPECT_EQ(c.status, f.MapQuery().MapStatus);
        EXPECT_EQ(Blocks{}, f.LiveBlocks());
    }
}
INSTANTIATE_TEST_SUITE_P(SyncAndPending, LowerMapFile, ::testing::Bool());

TEST(LowerMapFileEdges, SaveWithoutAPlaceOrAMapIsRefused) {
    {
        // The disk query made the maps, but no MapSet gave the file a place. Both calls refuse
        // with ERR_DEST, and the write count below shows nothing reached the volume.
        LowerFixture f;
        ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
        const ULONG writes = KvFakeVolumeRequestCount(f.volume, IRP_MJ_WRITE);
        kvnt::TakeDbgLines();
        EXPECT_EQ(STATUS_UNSUCCESSFUL, SaveMap(f.ext, 0));
        EXPECT_EQ(STATUS_UNSUCCESSFUL, ReadMap(f.ext));
        EXPECT_EQ((Lines{"QMFL_27: SaveMap: ERR_DEST", "QMFL_27: ReadMap: ERR_DEST"}),
                  kvnt::TakeDbgLines());
        EXPECT_EQ(writes, KvFakeVolumeRequestCount(f.volume, IRP_MJ_WRITE));
    }
    // Here the place is set by hand but no disk query ran, so there is no map, and both calls
    // fail.
    LowerFixture noMap;
    noMap.ext->MapFileOffset = kMapFile;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, SaveMap(noMap.ext, 0));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, ReadMap(noMap.ext));
}

// The reported length is mapBytes × 8 × 65536, so MapByteCnt equals mapBytes. 65024 map bytes plus
// the 512-byte trailer is exactly 65,536 bytes, one write. 65028 plus 512 is 65,540 bytes, which
// needs a second write.
TEST(LowerMapFileEdges, MapsOfUpTo65024BytesSaveInOneChunk) {
    struct Case {
        ULONG mapBytes;
        ULONG chunks;
    } cases[] = {{65024, 1}, {65028, 2}};
    for (const Case& c : cases) {
        LowerFixture f(1 << 20);
        KvFakeVolumeSetReportedLength(f.volume, c.mapBytes * 8ull * 65536);
        ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
        ASSERT_EQ(c.mapBytes, f.ext->MapByteCnt);
        ASSERT_EQ(STATUS_SUCCESS, f.MapSet(0, 512 * 1024));
        f.Write(0, 512);
        const ULONG writes = KvFakeVolumeRequestCount(f.volume, IRP_MJ_WRITE);
        // With 1 as the second argument, the trailer's first byte becomes 1, which the check below
        // confirms.
        EXPECT_EQ(STATUS_SUCCESS, SaveMap(f.ext, 1));
        EXPECT_EQ(c.chunks, KvFakeVolumeRequestCount(f.volume, IRP_MJ_WRITE) - writes);
        const UCHAR* trailer = KvFakeVolumeData(f.volume) + 512 * 1024 + c.mapBytes;
        EXPECT_EQ(1, trailer[0]);
        EXPECT_EQ(0, std::memcmp(trailer + 496, MAP_FILE_SIGNATURE, 15));
        // Block 0 is cleared in memory, and the read must restore it from the file.
        f.ext->LiveMap[0] = 0;
        EXPECT_EQ(STATUS_SUCCESS, ReadMap(f.ext));
        EXPECT_EQ(1u, f.ext->LiveMap[0]);
    }
}

TEST(LowerMapFileEdges, FailedChunkWriteIsReported) {
    LowerFixture f;
    PlaceMap(f);
    // Failing the first sector of the file makes the whole first 65,536-byte chunk write fail. The
    // log shows chunk offset 4194304 and MapByteAdd 0.
    KvFakeVolumeFailRange(f.volume, IRP_MJ_WRITE, kMapFile, 512, STATUS_IO_DEVICE_ERROR);
    f.ext->MapStatus = 3;
    kvnt::TakeDbgLines();
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, SaveMap(f.ext, 0));
    EXPECT_EQ((Lines{"QMFL_1: WriteDev: ERR: 0xC0000185, Offset: 4194304, Len: 65536",
                     "QMFL_1: SaveMap: ERR_WRITE: ERR: 0xC0000185, MapByteAdd: 0"}),
              kvnt::TakeDbgLines());
    // A failed save leaves the preset MapStatus of 3 as it was.
    EXPECT_EQ(3u, f.ext->MapStatus);
}

namespace {

// A device between kvLower and the volume that notes, for every read and write
// kvLower sends down, whether the save mutex was held at that moment.
struct ProbeExtension {
    PDEVICE_OBJECT lower;
    // When this is null, requests pass without being counted.
    FilterDeviceExtension* watched;
    int transfers;
    int transfersUnderMutex;
};

NTSTATUS ProbeDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* probe = static_cast<ProbeExtension*>(device->DeviceExtension);
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (probe->watched != nullptr && (major == IRP_MJ_READ || major == IRP_MJ_WRITE)) {
        ++probe->transfers;
        // KeReadStateMutex returns 1 for a free mutex and 0 or less while it is owned.
        if (KeReadStateMutex(&probe->watched->SaveMutex) <= 0)
            ++probe->transfersUnderMutex;
    }
    // The IRP goes on to the volume unchanged, so kvLower sees the volume's normal results.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(probe->lower, irp);
}

}  // namespace

// The probe is attached to the volume before kvLower, so it sits between them and every transfer
// kvLower sends down passes through it.
TEST(LowerMapFileEdges, SavesAndReadsHoldTheSaveMutexForEveryTransfer) {
    PDEVICE_OBJECT volume = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, KvFakeVolumeCreate(8 << 20, &volume));
    PDRIVER_OBJECT probeDriver = nullptr;
    KvHostCreateDriverObject(u"\\Driver\\Probe", &probeDriver);
    for (PDRIVER_DISPATCH& dispatch : probeDriver->MajorFunction)
        dispatch = ProbeDispatch;
    PDEVICE_OBJECT probeDevice = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(probeDriver, sizeof(ProbeExtension), nullptr,
                                             FILE_DEVICE_DISK, 0, FALSE, &probeDevice));
    auto* probe = static_cast<ProbeExtension*>(probeDevice->DeviceExtension);
    probe->lower = IoAttachDeviceToDeviceStack(probeDevice, volume);
    // Direct I/O is set and the initializing flag is cleared so the probe behaves like the disk
    // device below it.
    probeDevice->Flags |= DO_DIRECT_IO;
    probeDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, KvHostStartDriver(DriverEntry, u"kvLower", &driver));
    ASSERT_EQ(STATUS_SUCCESS, KvHostAddDevice(driver, volume));
    auto* ext = static_cast<FilterDeviceExtension*>(IoGetAttachedDevice(volume)->DeviceExtension);
    std::vector<UCHAR> out(8);
    ASSERT_EQ(STATUS_SUCCESS, KvHostDeviceIoControl(volume, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0,
                                                    out.data(), 8, nullptr));
    ext->MapFileOffset = kMapFile;
    // Counting starts only now, after setup, so only the save and the read are seen.
    probe->watched = ext;
    EXPECT_EQ(STATUS_SUCCESS, SaveMap(ext, 1));
    EXPECT_EQ(STATUS_SUCCESS, ReadMap(ext));
    // The 8 MiB map fits one chunk, so there is exactly one write and one read, and both run while
    // the mutex is held.
    EXPECT_EQ(2, probe->transfers);
    EXPECT_EQ(2, probe->transfersUnderMutex);
    EXPECT_EQ(1, KeReadStateMutex(&ext->SaveMutex));  // released again
    probe->watched = nullptr;
    KvHostSendSimpleRequest(volume, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    KvHostUnloadDriver(driver);
    KvHostUnloadDriver(probeDriver);
    KvFakeVolumeDelete(volume);
    KvHostDbgClear();
}

// A shutdown arriving at APC_LEVEL skips the save: there are no log lines and no new writes. The
// request itself still reaches the volume once.
TEST(LowerMapFileEdges, ShutdownAbovePassiveSavesNothingButPassesDown) {
    LowerFixture f;
    PlaceMap(f);
    f.Write(0, 512);
    const ULONG writes = KvFakeVolumeRequestCount(f.volume, IRP_MJ_WRITE);
    kvnt::TakeDbgLines();
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(STATUS_SUCCESS, KvHostSendSimpleRequest(f.volume, IRP_MJ_SHUTDOWN, 0));
    KeLowerIrql(old);
    EXPECT_TRUE(kvnt::TakeDbgLines().empty());
    EXPECT_EQ(writes, KvFakeVolumeRequestCount(f.volume, IRP_MJ_WRITE));
    EXPECT_EQ(1u, KvFakeVolumeRequestCount(f.volume, IRP_MJ_SHUTDOWN));
}
