// The table record: what goes into struct.toc, what a reader trusts of it,
// the selection, the comparison of two files and the build's disk list.
#include <string.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "disk_images.h"
#include "log_codes.h"
#include "toc_binary.h"
#include "toc_build.h"

namespace kvprobe::test {
namespace {

// Allocates a record on the heap and brings it to the ResetToc state, so every test starts from
// the same defaults before writing its own values.
std::unique_ptr<TocDataStruct> NewToc() {
    std::unique_ptr<TocDataStruct> toc(new TocDataStruct);
    ResetToc(*toc);
    return toc;
}

// Puts a non-default value into each field that ExpectRunTimeFieldsReset checks, so a reset shows
// up. The 96 bytes are the 47-unit snapshot path plus its terminating zero, at two bytes per
// UTF-16 unit.
void FillRunTimeFields(TocVolume& v) {
    memcpy(v.VssSnap, u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", 96);
    v.Reserved = 7;
    v.MapFileOffset = 0x12345000;
    v.ClusterBitmap = 0xDEADBEEF;
    v.ChangeMap = 0xFEEDF00D;
    v.UsedClusters = 4242;
}

// The reset state: every unit of VssSnap is zero, Reserved is back to KV_TOC_RESERVED_WORD rather
// than zero, and the offsets, maps and cluster count are zero.
void ExpectRunTimeFieldsReset(const TocVolume& v) {
    for (WCHAR unit : v.VssSnap) {
        EXPECT_EQ(unit, 0);
    }
    EXPECT_EQ(v.Reserved, KV_TOC_RESERVED_WORD);
    EXPECT_EQ(v.MapFileOffset, 0u);
    EXPECT_EQ(v.ClusterBitmap, 0u);
    EXPECT_EQ(v.ChangeMap, 0u);
    EXPECT_EQ(v.UsedClusters, 0u);
}

// Only disk 0 with two volumes is counted here, yet the slot at disk 9, volume 51 is checked too,
// so PrepareTocForFile must clear the run-time fields in every slot of the arrays, not just in the
// counted ones. Lba shows that other fields are copied over unchanged.
TEST(TocRecord, FileCopyHasNoRunTimeFieldsAndKeepsTheRest) {
    auto live = NewToc();
    live->DiskCount = 1;
    live->Disks[0].VolumeCount = 2;
    live->Disks[0].Volumes[1].Lba = 2048;
    FillRunTimeFields(live->Disks[0].Volumes[1]);
    FillRunTimeFields(live->Disks[9].Volumes[51]);
    auto file = NewToc();
    PrepareTocForFile(*live, *file);
    ExpectRunTimeFieldsReset(file->Disks[0].Volumes[1]);
    ExpectRunTimeFieldsReset(file->Disks[9].Volumes[51]);
    EXPECT_EQ(file->Disks[0].Volumes[1].Lba, 2048u);
    EXPECT_EQ(live->Disks[0].Volumes[1].UsedClusters, 4242u);  // the live record is untouched
}

// With every byte set to 0x41, both counts lie above their limits and no text field holds a zero.
// SanitizeTocFromFile must clamp DiskCount and each VolumeCount to their maximums, write a zero
// into the last unit of every text field and reset the run-time fields of every volume slot.
TEST(TocRecord, RecordReadFromAFileIsClampedAndTerminated) {
    auto toc = NewToc();
    memset(toc.get(), 0x41, sizeof *toc);  // a hostile file: no terminators, huge counts
    SanitizeTocFromFile(*toc);
    EXPECT_EQ(toc->DiskCount, KV_TOC_MAX_DISKS);
    for (const TocDisk& disk : toc->Disks) {
        EXPECT_EQ(disk.VolumeCount, KV_TOC_MAX_VOLUMES);
        EXPECT_EQ(disk.Signature[KV_TOC_TEXT_UNITS - 1], 0);
        EXPECT_EQ(disk.SerialNo[KV_TOC_TEXT_UNITS - 1], 0);
        for (const TocVolume& v : disk.Volumes) {
            EXPECT_EQ(v.Name[KV_TOC_TEXT_UNITS - 1], 0);
            EXPECT_EQ(v.Label[KV_TOC_TEXT_UNITS - 1], 0);
            ExpectRunTimeFieldsReset(v);
        }
    }
}

// The string is read one character per disk: '1' at index 0 selects disk 0, 'x' leaves disk 1
// unselected, '0' does not clear the selection already on disk 2, and the '1' at index 3 lies past
// DiskCount 3, so disk 3 stays unselected. The null string carries no expectation beyond
// returning.
TEST(TocRecord, SelectionMarksOnlyOnesAndNeverClears) {
    auto toc = NewToc();
    toc->DiskCount = 3;
    toc->Disks[2].Selected = 1;
    MarkSelected(*toc, u"1x01111");
    EXPECT_EQ(toc->Disks[0].Selected, 1u);
    EXPECT_EQ(toc->Disks[1].Selected, 0u);
    EXPECT_EQ(toc->Disks[2].Selected, 1u);
    EXPECT_EQ(toc->Disks[3].Selected, 0u);  // past DiskCount
    MarkSelected(*toc, nullptr);
}

// Serves a string through the ChunkSource interface, handing out bytes from the current position
// forward. A return of 0 is the only sign of the end.
class MemorySource : public ChunkSource {
public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    size_t Read(void* buffer, size_t length) override {
        // at_ never passes bytes_.size(), so the subtraction cannot wrap, and n shrinks to what is
        // left.
        size_t n = std::min(length, bytes_.size() - at_);
        memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    size_t at_ = 0;
};

// The cases cover equal inputs, two empty sources, trailing extra bytes, a one-byte length
// difference at 5000, one source a prefix of the other, and equal lengths that differ only in the
// final byte.
TEST(TocRecord, ChunkedComparison) {
    std::string table(12000, 'a');
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        {table, table, true},
        {"", "", true},
        {table, table + "lastlba:1\r\n", false},
        {table.substr(0, 5000), table.substr(0, 5000) + "x", false},
        {table.substr(0, 10000), table, false},
        {table, std::string(11999, 'a') + "b", false},
    };
    for (const Case& c : cases) {
        MemorySource a(c.a);
        MemorySource b(c.b);
        // The two sizes go into the failure message, so a failing case can be told apart from the
        // others.
        EXPECT_EQ(ChunkedSourcesEqual(a, b), c.equal) << c.a.size() << " " << c.b.size();
    }
}

// Inventories filled by hand: the table keeps its disks dense and bounded.
class TocBuildTest : public ::testing::Test {
protected:
    // Zeroing the inventory leaves every disk slot unprobed with zero counts. Only AddDisk then
    // turns slots on.
    void SetUp() override {
        inventory_.reset(new ProbeInventory);
        memset(inventory_.get(), 0, sizeof *inventory_);
        toc_ = NewToc();
    }
    // Marks the slot as probed with 512-byte sectors and bus type 7 for removable disks or 3
    // otherwise. It bumps successCount and sets highestDiskNo to this number, so disks must be
    // added in rising order for highestDiskNo to end at the largest.
    void AddDisk(UINT32 diskNo, UINT32 kind) {
        ProbedDisk& disk = inventory_->disks[diskNo];
        disk.probed = true;
        disk.diskNo = diskNo;
        disk.kind = kind;
        disk.sectorSize = 512;
        disk.busType = kind == kDiskRemovable ? 7 : 3;
        inventory_->successCount++;
        inventory_->highestDiskNo = diskNo;
    }
    std::unique_ptr<ProbeInventory> inventory_;
    std::unique_ptr<TocDataStruct> toc_;
    LogCapture log_;
};

// Disk 1 is never probed. The table still holds its two disks in slots 0 and 1, and WinDiskNo
// keeps each disk's own number.
TEST_F(TocBuildTest, FailedProbesLeaveNoGap) {
    AddDisk(0, kDiskBasic);
    AddDisk(2, kDiskBasic);
    FillTocFromInventory(*inventory_, *toc_, 0, false);
    ASSERT_EQ(toc_->DiskCount, 2u);
    EXPECT_EQ(toc_->Disks[0].WinDiskNo, 0u);
    EXPECT_EQ(toc_->Disks[1].WinDiskNo, 2u);
}

TEST_F(TocBuildTest, NoProbedDiskGivesAnEmptyTable) {
    FillTocFromInventory(*inventory_, *toc_, 0, false);
    EXPECT_EQ(toc_->DiskCount, 0u);
}

// Twelve disks are probed but the table keeps only the first ten, numbers 0 to 9. The overflow is
// logged as a failure under kLogTableLimit with the exact text shown.
TEST_F(TocBuildTest, EleventhDiskIsDropped) {
    for (UINT32 n = 0; n < 12; ++n) {
        AddDisk(n, kDiskBasic);
    }
    FillTocFromInventory(*inventory_, *toc_, 0, false);
    EXPECT_EQ(toc_->DiskCount, 10u);
    EXPECT_EQ(toc_->Disks[9].WinDiskNo, 9u);
    EXPECT_TRUE(
        log_.Has(kLogTableLimit, KVZ_FAILURE, u"Max Disks Exceeded! CurDiskNo 10, DiskCount 11"));
}

// Mode 0 takes every disk, mode 1 drops the removable one, and mode 2 keeps only the removable
// one. The unlisted mode 7 behaves like 0. The status follows the kind: removable and basic become
// BASIC, a disk without partitions EMPTY, and a dynamic disk DYNAMIC.
TEST_F(TocBuildTest, ModesChooseFixedOrRemovableDisks) {
    AddDisk(0, kDiskBasic);
    AddDisk(1, kDiskRemovable);
    AddDisk(2, kDiskNoPartition);
    AddDisk(3, kDiskDynamic);
    struct Case {
        UINT32 mode;
        std::vector<UINT32> disks;
    } cases[] = {{0, {0, 1, 2, 3}}, {1, {0, 2, 3}}, {2, {1}}, {7, {0, 1, 2, 3}}};
    for (const Case& c : cases) {
        auto toc = NewToc();
        FillTocFromInventory(*inventory_, *toc, c.mode, false);
        ASSERT_EQ(toc->DiskCount, c.disks.size()) << c.mode;
        for (size_t i = 0; i < c.disks.size(); ++i) {
            EXPECT_EQ(toc->Disks[i].WinDiskNo, c.disks[i]) << c.mode;
        }
    }
    auto toc = NewToc();
    FillTocFromInventory(*inventory_, *toc, 0, false);
    EXPECT_EQ(toc->Disks[0].DiskStatus, KV_DISK_STATUS_BASIC);
    EXPECT_EQ(toc->Disks[1].DiskStatus, KV_DISK_STATUS_BASIC);
    EXPECT_EQ(toc->Disks[2].DiskStatus, KV_DISK_STATUS_EMPTY);
    EXPECT_EQ(toc->Disks[3].DiskStatus, KV_DISK_STATUS_DYNAMIC);
}

// Disk 0 is probed but has no volume, and disk 25 was never probed; both calls return
// KVZ_DISK_INVALID_DISK. The log must name the letter as "Q:".
TEST_F(TocBuildTest, DriveLetterWithoutMatchingVolumeIsLogged) {
    AddDisk(0, kDiskBasic);
    DriveLetterFacts facts{u'Q', 0, 4096, 8192, 0, 10, 0, 1, u"X"};
    EXPECT_EQ(AssignDriveLetter(*inventory_, facts), KVZ_DISK_INVALID_DISK);
    facts.diskNo = 25;
    EXPECT_EQ(AssignDriveLetter(*inventory_, facts), KVZ_DISK_INVALID_DISK);
    EXPECT_TRUE(log_.Has(kLogDriveNoMatch, KVZ_DISK_INVALID_DISK, u"Q:"));
}

// The one volume's start and length match the facts (1 MiB and 16 MiB) while the cluster size is
// 0. The call still succeeds, keeps the facts' 10 clusters, and counts 16 MiB / 64 KiB = 256
// blocks.
TEST_F(TocBuildTest, DriveLetterWithZeroClusterSizeKeepsCounts) {
    AddDisk(0, kDiskBasic);
    inventory_->disks[0].volumeCount = 1;
    ProbedVolume& v = inventory_->volumes[0][0];
    v.kind = kVolumeMbrWindows;
    v.fsCode = kFsFat32;
    v.start = 1 << 20;
    v.length = 1 << 24;
    v.dataOffset = 8192;
    DriveLetterFacts facts{u'F', 0, 1 << 20, 1 << 24, 0, 10, 0, 1, u"FAT"};
    EXPECT_EQ(AssignDriveLetter(*inventory_, facts), 0u);
    EXPECT_EQ(v.totalClusters, 10u);
    EXPECT_EQ(v.blocks64K, (1u << 24) / 65536);
    EXPECT_EQ(std::u16string(v.driveLetter), u"F:");
}

}  // namespace
}  // namespace kvprobe::test
