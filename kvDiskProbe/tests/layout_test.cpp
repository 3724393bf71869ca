// The probe of one disk's tables, run on images made with the real tools.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "disk_images.h"
#include "disk_layout.h"
#include "log_codes.h"

namespace kvprobe::test {
namespace {

// Builds a u16string from the zero-terminated WCHAR text so the probe's fixed string fields can be
// compared with u"" literals. It compiles only where WCHAR is char16_t.
std::u16string Text(const WCHAR* text) {
    return std::u16string(text);
}

// Each test gets its own temporary directory for images, a freshly zeroed inventory, and a capture
// of the probe's log lines that the tests query with Has.
class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        inventory_.reset(new ProbeInventory);
        // Zeroing the whole inventory means every disk starts with probed false and volumeCount
        // zero. The refusal tests read those fields after a probe that stored nothing.
        memset(inventory_.get(), 0, sizeof *inventory_);
    }

    // Opens the image, describes it as disk diskNo with its byte size, and returns
    // ProbeDiskLayout's result code. The defaults are bus type 3, 512-byte sectors and fixed
    // media. EXPECT rather than ASSERT is used because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    UINT32 Probe(const std::string& image, UINT32 diskNo, UINT32 busType = 3,
                 UINT32 sectorSize = 512, bool removable = false) {
        ImageReader reader(image);
        EXPECT_TRUE(reader.ok());
        DiskFacts facts{diskNo, busType, removable, reader.size(), sectorSize};
        return ProbeDiskLayout(*inventory_, facts, reader);
    }

    // Neither accessor checks bounds; callers pass disk and volume numbers the probe has filled.
    const ProbedDisk& Disk(UINT32 n) const { return inventory_->disks[n]; }
    const ProbedVolume& Volume(UINT32 n, UINT32 k) const { return inventory_->volumes[n][k]; }

    // Writes bytes into an image at an offset.
    void Patch(const std::string& image, uint64_t offset, const void* bytes, size_t length) {
        // Overwrites bytes in place. The pwrite must transfer the full length or the calling test
        // fails.
        int fd = open(image.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes, length, static_cast<off_t>(offset)),
                  static_cast<ssize_t>(length));
        close(fd);
    }

    TempDir dir_;
    std::unique_ptr<ProbeInventory> inventory_;
    LogCapture log_;
};

// Start and size are given in 512-byte sectors and scaled to bytes when compared.
struct ExpectedVolume {
    UINT32 kind;
    UINT32 fsCode;
    UINT64 startSector;
    UINT64 sectors;
};

void ExpectVolumes(const ProbeInventory& inventory, UINT32 diskNo,
                   std::initializer_list<ExpectedVolume> expected) {
    // The count is asserted first so the loop below never reads past the volumes stored for the
    // disk.
    ASSERT_EQ(inventory.disks[diskNo].volumeCount, expected.size());
    UINT32 k = 0;
    for (const ExpectedVolume& e : expected) {
        const ProbedVolume& v = inventory.volumes[diskNo][k];
        SCOPED_TRACE("volume " + std::to_string(k));
        // Volumes must be stored in list order with index equal to position. Each must carry its
        // disk's number.
        EXPECT_EQ(v.index, k);
        EXPECT_EQ(v.diskNo, diskNo);
        EXPECT_EQ(v.kind, e.kind);
        EXPECT_EQ(v.fsCode, e.fsCode);
        EXPECT_EQ(v.start, e.startSector * 512);
        EXPECT_EQ(v.length, e.sectors * 512);
        ++k;
    }
}

// Each logical drive is preceded by a one-sector boot record volume. Example: the record at sector
// 67584 has its logical FAT32 drive at 67584 + 2048 = 69632. The extended chain's records at 67584
// and 139264 are listed this way, after the 63-sector header volume and the NTFS primary at 2048.
TEST_F(LayoutTest, MbrDiskWithExtendedPartitionListsBootRecordBeforeEachLogicalDrive) {
    std::string image = dir_.File("mbr.img");
    ASSERT_TRUE(MakeMbrDisk(image));
    ASSERT_EQ(Probe(image, 0), 0u);
    const ProbedDisk& disk = Disk(0);
    EXPECT_TRUE(disk.probed);
    EXPECT_EQ(disk.style, kStyleMbr);
    EXPECT_EQ(disk.kind, kDiskBasic);
    EXPECT_EQ(Text(disk.signature), u"1A2B3C4D");
    ExpectVolumes(*inventory_, 0,
                  {{kVolumeBootRecord, kFsNone, 0, 63},
                   {kVolumeMbrWindows, kFsNtfs, 2048, 65536},
                   {kVolumeBootRecord, kFsNone, 67584, 1},
                   {kVolumeMbrWindows, kFsFat32, 69632, 69632},
                   {kVolumeBootRecord, kFsNone, 139264, 1},
                   {kVolumeMbrWindows, kFsFat32, 141312, 116736}});
    // FAT32 data area: reserved sectors, two FATs, no root folder region.
    const ProbedVolume& fat = Volume(0, 3);
    EXPECT_GT(fat.dataOffset, 0u);
    EXPECT_EQ(fat.dataOffset % 512, 0u);
    // NTFS reports no data offset. Its 65536 sectors of 512 bytes give 33554432 / 65536 = 512
    // blocks of 64 KiB.
    EXPECT_EQ(Volume(0, 1).dataOffset, 0u);
    EXPECT_EQ(Volume(0, 1).blocks64K, 65536ull * 512 / 65536);
    EXPECT_TRUE(log_.Has(kLogEmptyDisk, kNoPartitionTableCode, u"Disk 0") == false);
}

// Probed as disk 1 on bus type 11. The header volume covers sectors 0 to 33: the protective MBR,
// the header, and 32 sectors of entries. Each used entry follows with its name as the label.
TEST_F(LayoutTest, GptDiskListsHeaderThenEveryUsedEntryWithItsName) {
    std::string image = dir_.File("gpt.img");
    ASSERT_TRUE(MakeGptDisk(image));
    ASSERT_EQ(Probe(image, 1, 11), 0u);
    const ProbedDisk& disk = Disk(1);
    EXPECT_EQ(disk.style, kStyleGpt);
    EXPECT_EQ(disk.kind, kDiskBasic);
    EXPECT_EQ(Text(disk.signature), u"11223344-5566-7788-99AA-BBCCDDEEFF00");
    ExpectVolumes(*inventory_, 1,
                  {{kVolumeBootRecord, kFsNone, 0, 34},
                   {kVolumeGptOther, kFsEfiSystem, 2048, 32768},
                   {kVolumeGptOther, kFsEfiSystem, 34816, 32768},
                   {kVolumeGptWindows, kFsNtfs, 67584, 63455}});
    EXPECT_EQ(Text(Volume(1, 1).label), u"EFI");
    EXPECT_EQ(Text(Volume(1, 2).label), u"MSR");
    EXPECT_EQ(Text(Volume(1, 3).label), u"Data");
    EXPECT_TRUE(log_.Has(kLogMbrGpt, KVZ_INFORMATION, u"Disk 1, MBR->GPT"));
}

TEST_F(LayoutTest, HybridDiskListsGptPartitionsThenTheHybridEntriesAgain) {
    std::string image = dir_.File("hybrid.img");
    ASSERT_TRUE(MakeGptDisk(image));
    // sgdisk -h 3 adds partition 3 to the MBR as a hybrid entry, so the disk carries both tables.
    ASSERT_TRUE(RunQuiet("sgdisk -h 3 '" + image + "'"));
    ASSERT_EQ(Probe(image, 0), 0u);
    EXPECT_EQ(Disk(0).style, kStyleHybrid);
    // The GPT partitions come first. The hybrid MBR entry is then listed again as an MBR volume
    // over the same sectors. The header volume keeps the MBR style's 63 sectors.
    ExpectVolumes(*inventory_, 0,
                  {{kVolumeBootRecord, kFsNone, 0, 63},
                   {kVolumeGptOther, kFsEfiSystem, 2048, 32768},
                   {kVolumeGptOther, kFsEfiSystem, 34816, 32768},
                   {kVolumeGptWindows, kFsNtfs, 67584, 63455},
                   {kVolumeMbrWindows, kFsNtfs, 67584, 63455}});
    EXPECT_TRUE(log_.Has(kLogMbrHybrid, KVZ_INFORMATION, u"Disk 0, MBR->HYBRID"));
}

TEST_F(LayoutTest, DynamicPartitionMakesTheDiskDynamic) {
    std::string image = dir_.File("dynamic.img");
    ASSERT_TRUE(MakeDynamicDisk(image));
    ASSERT_EQ(Probe(image, 2), 0u);
    EXPECT_EQ(Disk(2).kind, kDiskDynamic);
    ExpectVolumes(*inventory_, 2,
                  {{kVolumeBootRecord, kFsNone, 0, 63}, {kVolumeDynamic, kFsNone, 2048, 30720}});
}

// Neither image has a partition table: each disk's single volume starts at sector 0 and spans the
// whole image. Bus type 7 makes the floppy removable, as in the bus table below.
TEST_F(LayoutTest, FileSystemInSectorZeroIsOneVolumeOverTheWholeDisk) {
    std::string fat = dir_.File("floppy.img");
    ASSERT_TRUE(MakeFatSuperfloppy(fat));
    std::string ntfs = dir_.File("ntfs.img");
    // mkntfs -F formats a plain file rather than a device, -Q skips zeroing and -q silences
    // output. 16 MiB is 32768 sectors.
    ASSERT_TRUE(RunQuiet("truncate -s 16M '" + ntfs + "' && mkntfs -F -Q -q '" + ntfs + "'"));
    ASSERT_EQ(Probe(fat, 4, 7), 0u);
    ASSERT_EQ(Probe(ntfs, 5), 0u);

    EXPECT_EQ(Disk(4).kind, kDiskRemovable);
    EXPECT_EQ(Disk(4).style, kStyleHybrid);
    EXPECT_EQ(Text(Disk(4).signature), u"");
    ExpectVolumes(*inventory_, 4, {{kVolumeMbrOther, kFsFat16, 0, 65536}});
    EXPECT_GT(Volume(4, 0).dataOffset, 0u);
    // 65536 sectors of 512 bytes is 32 MiB, or 512 blocks of 64 KiB.
    EXPECT_EQ(Volume(4, 0).blocks64K, 512u);

    EXPECT_EQ(Disk(5).kind, kDiskBasic);
    ExpectVolumes(*inventory_, 5, {{kVolumeMbrOther, kFsNtfs, 0, 32768}});
    EXPECT_TRUE(log_.Has(kLogSector0FileSystem, KVZ_INFORMATION, u"Disk 5, MBR->HYBRID_SEC0"));
}

TEST_F(LayoutTest, ExfatVolumesAreTheirOwnKind) {
    std::string mbr = dir_.File("mbr.img");
    std::string gpt = dir_.File("gpt.img");
    ASSERT_TRUE(MakeMbrDisk(mbr));
    ASSERT_TRUE(MakeGptDisk(gpt));
    // Byte 3 of a boot sector holds the OEM name, where an exFAT boot sector carries "EXFAT   ".
    // Patching it at the NTFS volumes' starts, 2048 on MBR and 67584 on GPT, is enough to change
    // their kind.
    Patch(mbr, 2048ull * 512 + 3, "EXFAT   ", 8);
    Patch(gpt, 67584ull * 512 + 3, "EXFAT   ", 8);
    ASSERT_EQ(Probe(mbr, 0), 0u);
    ASSERT_EQ(Probe(gpt, 1), 0u);
    EXPECT_EQ(Volume(0, 1).kind, kVolumeMbrExfatRefs);
    EXPECT_EQ(Volume(0, 1).fsCode, kFsExfat);
    EXPECT_EQ(Volume(1, 3).kind, kVolumeGptExfatRefs);
    EXPECT_EQ(Volume(1, 3).fsCode, kFsExfat);
}

// One MiB of zeros has no 0x55AA boot signature. The disk counts as probed but stores no volumes
// and logs both the empty style and the empty-disk code.
TEST_F(LayoutTest, DiskWithoutBootSignatureIsStoredEmpty) {
    std::string image = dir_.File("blank.img");
    ASSERT_TRUE(RunQuiet("truncate -s 1M '" + image + "'"));
    ASSERT_EQ(Probe(image, 3), 0u);
    EXPECT_TRUE(Disk(3).probed);
    EXPECT_EQ(Disk(3).style, kStyleNone);
    EXPECT_EQ(Disk(3).kind, kDiskNoPartition);
    EXPECT_EQ(Disk(3).volumeCount, 0u);
    EXPECT_TRUE(log_.Has(kLogMbrEmpty, KVZ_INFORMATION, u"Disk 3, MBR->EMPTY"));
    EXPECT_TRUE(log_.Has(kLogEmptyDisk, kNoPartitionTableCode, u"Disk 3"));
}

TEST_F(LayoutTest, ValidMbrWithoutEntriesKeepsOnlyTheHeaderVolume) {
    std::string image = dir_.File("nopart.img");
    // sfdisk with label dos writes a valid MBR that has no partition entries.
    ASSERT_TRUE(RunQuiet("truncate -s 1M '" + image + "' && echo 'label: dos' | sfdisk -q '" +
                         image + "'"));
    ASSERT_EQ(Probe(image, 0), 0u);
    EXPECT_EQ(Disk(0).kind, kDiskNoPartition);
    // The header volume is kept even though the disk is classed as having no partition.
    EXPECT_EQ(Disk(0).volumeCount, 1u);
}

// Bus types 0, 16 and 17 are refused, and kind is set to 0 even then. Bus types 4, 7 and 12 to 15
// are removable whatever the media flag says. Bus types 3 and 9 are removable only when the media
// is.
TEST_F(LayoutTest, BusTypeDecidesRemovableAndRefusal) {
    struct Case {
        UINT32 busType;
        bool removableMedia;
        UINT32 result;
        UINT32 kind;
    } cases[] = {
        {0, false, KVZ_DISK_INVALID_DISK, 0},  {16, false, KVZ_DISK_INVALID_DISK, 0},
        {17, false, KVZ_DISK_INVALID_DISK, 0}, {3, false, 0, kDiskNoPartition},
        {3, true, 0, kDiskRemovable},          {7, false, 0, kDiskRemovable},
        {4, false, 0, kDiskRemovable},         {12, false, 0, kDiskRemovable},
        {13, false, 0, kDiskRemovable},        {14, false, 0, kDiskRemovable},
        {15, false, 0, kDiskRemovable},        {9, false, 0, kDiskNoPartition},
    };
    for (const Case& c : cases) {
        DiskFacts facts{6, c.busType, c.removableMedia, 1 << 20, 512};
        // The sentinel 99 shows whether DiskKindFromBus wrote kind on every path.
        UINT32 kind = 99;
        EXPECT_EQ(DiskKindFromBus(facts, &kind), c.result) << c.busType;
        EXPECT_EQ(kind, c.kind) << c.busType;
    }
    EXPECT_TRUE(log_.Has(kLogDiskBusType, KVZ_DISK_INVALID_DISK, u"Disk 6"));
}

TEST_F(LayoutTest, FourKilobyteSectorsAreCountedInDiskSectors) {
    std::string image = dir_.File("4k.img");
    // The partitioning tools only write tables for the device's own sector size,
    // so this table is written directly: one Linux partition at sector 256.
    ASSERT_TRUE(RunQuiet("truncate -s 64M '" + image + "'"));
    // The entry's byte 4 is the type, bytes 8 to 11 the start LBA, and bytes 12 to 15 the sector
    // count, all little-endian. That gives start 256 and count 0x1000 = 4096.
    BYTE entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 0x00, 0x01, 0, 0, 0x00, 0x10, 0, 0};
    BYTE bootSignature[2] = {0x55, 0xAA};
    // Offset 446 is the first of the four MBR entries. The boot signature sits at 510.
    Patch(image, 446, entry, sizeof entry);
    Patch(image, 510, bootSignature, sizeof bootSignature);
    ASSERT_EQ(Probe(image, 0, 3, 4096), 0u);
    EXPECT_EQ(Disk(0).sectorSize, 4096u);
    const ProbedVolume& linux = Volume(0, 1);
    EXPECT_EQ(linux.kind, kVolumeMbrOther);
    EXPECT_EQ(linux.fsCode, kFsOther);
    // Both values count 4096-byte sectors: 256 × 4096 = 1 MiB in, 4096 × 4096 = 16 MiB long. The
    // header volume's 63 sectors scale the same way.
    EXPECT_EQ(linux.start, 256ull * 4096);
    EXPECT_EQ(linux.length, 4096ull * 4096);
    EXPECT_EQ(Volume(0, 0).length, 63ull * 4096);
}

TEST_F(LayoutTest, UnsupportedSectorSizesRefuseTheDisk) {
    std::string image = dir_.File("mbr.img");
    ASSERT_TRUE(MakeDynamicDisk(image));
    // Any size outside 512, 1024, 2048 and 4096 is refused before anything is stored, so the disk
    // stays unprobed.
    for (UINT32 size : {0u, 256u, 520u, 4095u, 8192u, 65536u}) {
        EXPECT_EQ(Probe(image, 7, 3, size), KVZ_PARAM_INVALID) << size;
        EXPECT_FALSE(Disk(7).probed);
    }
    EXPECT_TRUE(log_.Has(kLogDiskGeometry, KVZ_PARAM_INVALID, u"Disk 7"));
    // The same disk number still probes after a refusal, even at sector sizes the image was not
    // built with.
    for (UINT32 size : {512u, 1024u, 2048u, 4096u}) {
        EXPECT_EQ(Probe(image, 7, 3, size), 0u) << size;
    }
}

// Each case damages one field of a sound GPT header (LBA 1).
TEST_F(LayoutTest, MalformedGptHeadersAreRefusedAndNeverWalked) {
    std::string sound = dir_.File("gpt.img");
    ASSERT_TRUE(MakeGptDisk(sound));
    struct Case {
        const char* what;
        // Offsets 40, 72, 80 and 84 hold the first usable LBA, the entry array LBA, the entry
        // count and the entry size.
        uint32_t offset;  // within LBA 1
        uint64_t value;
        size_t width;
    } cases[] = {
        {"entry size below 128", 84, 64, 4},
        {"entry size above 512", 84, 1024, 4},
        {"entry size not a multiple of 8", 84, 132, 4},
        {"entry size zero", 84, 0, 4},
        {"entry count huge", 80, 0xFFFFFFFFu, 4},
        {"entries run past first usable", 80, 200, 4},
        {"entry array at LBA 0", 72, 0, 8},
        {"entry array past the disk", 72, 1ull << 40, 8},
        {"first usable past the disk", 40, 1ull << 40, 8},
    };
    UINT32 diskNo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages its own sparse copy and is probed as its own disk number, so earlier
        // cases' results and log lines stay apart.
        std::string image = dir_.File("bad" + std::to_string(diskNo) + ".img");
        ASSERT_TRUE(RunQuiet("cp --sparse=always '" + sound + "' '" + image + "'"));
        // Writes the low width bytes of value on a little-endian host.
        Patch(image, 512 + c.offset, &c.value, c.width);
        ASSERT_EQ(Probe(image, diskNo), 0u);
        EXPECT_EQ(Disk(diskNo).style, kStyleNone);
        EXPECT_EQ(Disk(diskNo).kind, kDiskNoPartition);
        EXPECT_EQ(Disk(diskNo).volumeCount, 0u);
        std::u16string line = u"Disk " + std::u16string(1, u'0' + diskNo % 10);
        // The expected line carries only one digit of the disk number, so the log is checked for
        // the first ten disks.
        if (diskNo < 10) {
            EXPECT_TRUE(log_.Has(kLogGptEmpty, KVZ_INFORMATION, line + u", GPT->INVALID"));
        }
        ++diskNo;
    }
}

TEST_F(LayoutTest, ProtectiveMbrWithoutGptHeaderIsEmpty) {
    std::string image = dir_.File("gpt.img");
    ASSERT_TRUE(MakeGptDisk(image));
    // Overwrites the "EFI PART" header signature at LBA 1. The protective MBR then points at no
    // header and nothing is stored.
    Patch(image, 512, "NOT PART", 8);
    ASSERT_EQ(Probe(image, 0), 0u);
    EXPECT_EQ(Disk(0).style, kStyleNone);
    EXPECT_EQ(Disk(0).volumeCount, 0u);
    EXPECT_TRUE(log_.Has(kLogGptEmpty, KVZ_INFORMATION, u"Disk 0, GPT->EMPTY"));
}

TEST_F(LayoutTest, ExtendedChainThatLoopsStopsAtTheVolumeLimit) {
    std::string image = dir_.File("loop.img");
    ASSERT_TRUE(MakeMbrDisk(image));
    // The second record's link points back at the first record.
    BYTE link[16] = {0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    // This is the second entry of the boot record at sector 139264, the chain's last record.
    Patch(image, 139264ull * 512 + 446 + 16, link, sizeof link);
    ASSERT_EQ(Probe(image, 0), 0u);
    // The walk never ends by itself; it stops when the store fills. The log names Vol 52 as the
    // first volume refused.
    EXPECT_EQ(Disk(0).volumeCount, kMaxProbedVolumes);
    EXPECT_TRUE(
        log_.Has(kLogStoreVolumeRange, KVZ_FAILURE, u"Max Volumes Exceeded, Disk 0, Vol 52"));
}

TEST_F(LayoutTest, TruncatedImageFailsItsReadsWithoutOverrun) {
    std::string image = dir_.File("short.img");
    ASSERT_TRUE(MakeMbrDisk(image));
    // 300 bytes is less than one 512-byte sector, so the read of sector 0 comes back short.
    ASSERT_TRUE(RunQuiet("truncate -s 300 '" + image + "'"));
    EXPECT_EQ(Probe(image, 0), KVZ_DISK_IOCTL_RDBOOTSECT);
    EXPECT_FALSE(Disk(0).probed);
    EXPECT_TRUE(log_.Has(kLogSectorShort, KVZ_DISK_IOCTL_RDBOOTSECT, u""));
    EXPECT_TRUE(log_.Has(kLogDiskSector0, KVZ_DISK_IOCTL_RDBOOTSECT, u"Disk 0"));
}

TEST_F(LayoutTest, DiskNumbersFromTwentyAreNotStored) {
    std::string image = dir_.File("dynamic.img");
    ASSERT_TRUE(MakeDynamicDisk(image));
    // Disk number 20 is refused when its header volume is stored, and the probe returns failure.
    EXPECT_EQ(Probe(image, 20), KVZ_FAILURE);
    EXPECT_TRUE(log_.Has(kLogStoreHeaderVolume, KVZ_FAILURE, u"Disk 20"));
}

}  // namespace
}  // namespace kvprobe::test
