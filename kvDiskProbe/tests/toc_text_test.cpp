// The table of contents built from fixture disks and written as text, checked
// against tables written by hand from the text format.
#include <string.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "disk_images.h"
#include "disk_layout.h"
#include "golden_tocs.h"
#include "log_codes.h"
#include "toc_binary.h"
#include "toc_build.h"
#include "toc_text.h"

namespace kvprobe::test {
namespace {

// Disks 0 to 3 of a machine: the MBR disk (ATA), the GPT disk (SATA), a dynamic
// disk (ATA) and a FAT16 superfloppy on USB; C: and E: are mounted.
class TocTextTest : public ::testing::Test {
protected:
    // Builds the four images and probes them once for the whole suite, as disks 0 to 3 in array
    // order. Any failing step turns ready_ false, and the && chains then skip the later make,
    // probe and letter calls. Each test's SetUp asserts ready_, so a broken fixture fails every
    // test instead of feeding them a half-built inventory.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        inventory_ = new ProbeInventory;
        memset(inventory_, 0, sizeof *inventory_);
        struct Disk {
            const char* file;
            bool (*make)(const std::string&);
            UINT32 busType;
        } disks[] = {{"mbr.img", MakeMbrDisk, 3},
                     {"gpt.img", MakeGptDisk, 11},
                     {"dynamic.img", MakeDynamicDisk, 3},
                     {"floppy.img", MakeFatSuperfloppy, 7}};
        UINT32 diskNo = 0;
        for (const Disk& d : disks) {
            std::string image = dir_->File(d.file);
            ready_ = ready_ && d.make(image);
            ImageReader reader(image);
            DiskFacts facts{diskNo, d.busType, false, reader.size(), 512};
            ready_ = ready_ && ProbeDiskLayout(*inventory_, facts, reader) == 0;
            inventory_->successCount++;
            inventory_->highestDiskNo = diskNo++;
        }
        // C: starts at sector 2048 (1 MiB) and spans 65536 sectors (32 MiB) with 4096-byte
        // clusters, 8191 of them. E: starts at sector 69632 with 512-byte clusters, 68000 of them.
        DriveLetterFacts c{u'C', 0,       2048ull * 512, 65536ull * 512, 4096,
                           8191, 1 << 20, 0x1234ABCD,    u"SYSTEM"};
        DriveLetterFacts e{u'E',  0,       69632ull * 512, 69632ull * 512, 512,
                           68000, 1 << 20, 0x0A0B0C0D,     u"DATA1"};
        ready_ = ready_ && AssignDriveLetter(*inventory_, c) == 0 &&
                 AssignDriveLetter(*inventory_, e) == 0;
    }

    static void TearDownTestSuite() {
        delete inventory_;
        delete dir_;
    }

    // The inventory is shared by all tests and only read; each test gets its own freshly reset
    // record.
    void SetUp() override {
        ASSERT_TRUE(ready_);
        toc_.reset(new TocDataStruct);
        ResetToc(*toc_);
    }

    static TempDir* dir_;
    static ProbeInventory* inventory_;
    static bool ready_;
    std::unique_ptr<TocDataStruct> toc_;
};

// ready_ starts true, so the && chains in SetUpTestSuite can only clear it.
TempDir* TocTextTest::dir_ = nullptr;
ProbeInventory* TocTextTest::inventory_ = nullptr;
bool TocTextTest::ready_ = true;

// Mode 1 leaves out the superfloppy, so PhyDisks is 3. Text mode 1 writes BkpDisks:QM and a block
// only for each basic disk, MBR and GPT, none for the dynamic one. WithCrLf makes the expected
// line ends CRLF.
TEST_F(TocTextTest, DiskChangeTableListsBasicDisksOnly) {
    FillTocFromInventory(*inventory_, *toc_, 1, false);
    std::string expected = std::string("[Head]\nClient:windows\nPhyDisks:3\nBkpDisks:QM\n") +
                           "[End]\n\n" + kMbrDiskBlocks + "[End]\n\n" + kGptDiskBlocks +
                           "[End]\n\n";
    EXPECT_EQ(TocText(*toc_, 1), WithCrLf(expected));
}

// Only disk 0 is selected. Text mode 0 writes the count of selected disks, 1, and only that disk's
// block, while PhyDisks still counts all three.
TEST_F(TocTextTest, BackupTableListsSelectedDisksAndCountsAll) {
    FillTocFromInventory(*inventory_, *toc_, 1, false);
    MarkSelected(*toc_, u"100");
    std::string expected = std::string("[Head]\nClient:windows\nPhyDisks:3\nBkpDisks:1\n") +
                           "[End]\n\n" + kMbrDiskBlocks + "[End]\n\n";
    EXPECT_EQ(TocText(*toc_, 0), WithCrLf(expected));
}

TEST_F(TocTextTest, RemovableOnlyTableHoldsTheSuperfloppy) {
    FillTocFromInventory(*inventory_, *toc_, 2, false);
    ASSERT_EQ(toc_->DiskCount, 1u);
    EXPECT_EQ(TocText(*toc_, 2), WithCrLf(kRemovableOnlyTable));
}

// The C: block count rounds up: 8191 × 4096 = 33550336 bytes, which is just under 512 × 65536, so
// it needs 512 blocks.
TEST_F(TocTextTest, TableRecordsFollowTheProbe) {
    FillTocFromInventory(*inventory_, *toc_, 0, false);
    ASSERT_EQ(toc_->DiskCount, 4u);
    const TocDisk& mbr = toc_->Disks[0];
    EXPECT_EQ(mbr.DiskStatus, KV_DISK_STATUS_BASIC);
    EXPECT_EQ(mbr.VolumeCount, 6u);
    EXPECT_EQ(mbr.Capacity, 128ull << 20);
    EXPECT_EQ(std::u16string(mbr.Volumes[1].Label), u"SYSTEM");
    EXPECT_EQ(mbr.Volumes[1].DriveLetter, u'C');
    EXPECT_EQ(mbr.Volumes[1].ClusterSize, 4096u);
    EXPECT_EQ(mbr.Volumes[1].TotalClusters, 8191u);
    EXPECT_EQ(mbr.Volumes[1].Blocks64K, (8191ull * 4096 + 65535) / 65536);
    // E: is FAT32: its total clusters include the data-area prefix.
    const TocVolume& e = mbr.Volumes[3];
    EXPECT_GT(e.VolByteOffset, 0u);
    // With 512-byte clusters, the data-area offset divided by 512 adds the prefix to the cluster
    // count.
    EXPECT_EQ(e.TotalClusters, 68000u + e.VolByteOffset / 512);
    // Every one of the KV_TOC_MAX_VOLUMES slots carries the reserved word, including the unused
    // ones.
    for (UINT32 k = 0; k < KV_TOC_MAX_VOLUMES; ++k) {
        EXPECT_EQ(mbr.Volumes[k].Reserved, KV_TOC_RESERVED_WORD);
    }
    const TocDisk& gpt = toc_->Disks[1];
    EXPECT_EQ(std::u16string(gpt.Volumes[1].Label), u"EFI");
    EXPECT_EQ(gpt.Volumes[1].FSID, 0u);
    EXPECT_EQ(gpt.Volumes[3].FSID, 0x07u);
    EXPECT_EQ(gpt.Volumes[0].NSect, 34u);
    const TocDisk& dynamic = toc_->Disks[2];
    EXPECT_EQ(dynamic.DiskStatus, KV_DISK_STATUS_DYNAMIC);
    EXPECT_EQ(dynamic.VolumeCount, 2u);
    EXPECT_EQ(dynamic.Volumes[1].Name[0], 0);  // status 2 copies no volume
    const TocDisk& floppy = toc_->Disks[3];
    EXPECT_EQ(floppy.BusType, 7u);
    EXPECT_EQ(floppy.Volumes[0].FSID, 0u);
    EXPECT_EQ(std::u16string(floppy.Volumes[0].Name), u"d0003-p0000.bkp");
}

// When no disk is basic, both modes write only the head and the closing [End]. Mode 1 writes QM,
// and mode 0 writes 0 selected disks.
TEST(TocTextFormat, TableWithoutBasicDisksIsHeadAndTail) {
    std::unique_ptr<TocDataStruct> toc(new TocDataStruct);
    ResetToc(*toc);
    toc->DiskCount = 2;
    toc->Disks[0].DiskStatus = KV_DISK_STATUS_EMPTY;
    toc->Disks[1].DiskStatus = KV_DISK_STATUS_DYNAMIC;
    EXPECT_EQ(TocText(*toc, 1),
              WithCrLf("[Head]\nClient:windows\nPhyDisks:2\nBkpDisks:QM\n[End]\n\n"));
    EXPECT_EQ(TocText(*toc, 0),
              WithCrLf("[Head]\nClient:windows\nPhyDisks:2\nBkpDisks:0\n[End]\n\n"));
}

// One volume block per kind of volume; the record is filled by hand.
TEST(TocTextFormat, VolumeBlockFollowsTypeLetterAndName) {
    // The lgc line holds the letter only when the type is a Windows type and a letter is set;
    // otherwise it says nonwindows. Type 0 writes NIL for both lgc and fs. sig is the volume
    // serial split as XXXX-XXXX, except for the mbrec.img block, which takes the disk Signature
    // and has nsect 1.
    struct Case {
        const char16_t* name;
        UINT32 fsid;
        WCHAR letter;
        const char* block;
    } cases[] = {
        {u"d0000-p0001.bkp", 0x07, u'D',
         "name:d0000-p0001.bkp\nsig:CAFE-0042\nlba:100\nnsect:200\nlgc:D\nfs:0x07\n\n"},
        {u"d0000-p0001.bkp", 0x07, 0,
         "name:d0000-p0001.bkp\nsig:CAFE-0042\nlba:100\nnsect:200\nlgc:nonwindows\nfs:0x07\n\n"},
        {u"d0000-p0001.bkp", 0x83, u'D',
         "name:d0000-p0001.bkp\nsig:CAFE-0042\nlba:100\nnsect:200\nlgc:nonwindows\nfs:0x83\n\n"},
        {u"d0000-p0001.bkp", 0, u'D',
         "name:d0000-p0001.bkp\nsig:CAFE-0042\nlba:100\nnsect:200\nlgc:NIL\nfs:NIL\n\n"},
        {u"d0000-mbrec.img", 0, 0,
         "name:d0000-mbrec.img\nsig:00C0FFEE\nlba:100\nnsect:1\nlgc:NIL\nfs:NIL\n\n"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TocDataStruct> toc(new TocDataStruct);
        ResetToc(*toc);
        toc->DiskCount = 1;
        TocDisk& disk = toc->Disks[0];
        disk.DiskStatus = KV_DISK_STATUS_BASIC;
        disk.WinDiskNo = 5;
        disk.VolumeCount = 1;
        // The 18 bytes are the eight-unit signature plus its terminating zero.
        memcpy(disk.Signature, u"00C0FFEE", 18);
        TocVolume& v = disk.Volumes[0];
        // Copies the name together with its terminating zero: length + 1 units at two bytes each.
        memcpy(v.Name, c.name, (std::char_traits<char16_t>::length(c.name) + 1) * 2);
        v.FSID = c.fsid;
        v.DriveLetter = c.letter;
        v.VolumeSerial = 0xCAFE0042;
        v.Lba = 100;
        v.NSect = 200;
        // The header comes from WinDiskNo 5, and lastlba is Lba 100 + NSect 200 = 300.
        std::string expected = std::string("[Head]\nClient:windows\nPhyDisks:1\nBkpDisks:QM\n") +
                               "[End]\n\n[Disk5]\n" + c.block + "lastlba:300\n[End]\n\n";
        EXPECT_EQ(TocText(*toc, 1), WithCrLf(expected)) << c.block;
    }
}

// Scans types 0 to 511 and requires exactly 64 of them to count as Windows types. The lists then
// pin down some members and some non-members by value.
TEST(TocTextFormat, WindowsTypeSetHasSixtyFourMembers) {
    int members = 0;
    for (UINT32 fsid = 0; fsid < 512; ++fsid) {
        members += IsWindowsFsid(fsid) ? 1 : 0;
    }
    EXPECT_EQ(members, 64);
    for (UINT32 fsid : {0x01u, 0x07u, 0x0Cu, 0xC6u, 0xD1u, 0xFEu}) {
        EXPECT_TRUE(IsWindowsFsid(fsid)) << fsid;
    }
    for (UINT32 fsid : {0x00u, 0x83u, 0xC5u, 0xD2u, 0xEEu, 0xFFu}) {
        EXPECT_FALSE(IsWindowsFsid(fsid)) << fsid;
    }
}

}  // namespace
}  // namespace kvprobe::test
