// Image names, partition types, letters and labels of table volumes.
#include <string.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <win32/wtext.h>

#include "toc_build.h"

namespace kvprobe::test {
namespace {

// One table volume: kind, start sector and fs code go into the inventory, and the remaining fields
// are what the table must show for it.
struct Case {
    UINT32 kind;
    UINT64 start;
    UINT32 fsCode;
    const char16_t* name;
    UINT32 fsid;
    WCHAR letter;
    const char16_t* label;
};

TEST(TableNaming, EachVolumeKindGetsItsNameTypeLetterAndLabel) {
    // Expected naming: a boot record at sector 0 is "mbrec.img", and every other entry is "b" or
    // "p" followed by "000" and its decimal number, so 1 gives "0001" and 10 gives "00010". Only
    // the NTFS, FAT32 and FAT16 Windows kinds get an FSID and the letter. ExFAT, ReFS and MBR
    // kFsOther entries get fixed labels, and the rest keep the probed label.
    const Case cases[] = {
        {kVolumeBootRecord, 0, kFsNone, u"d0002-mbrec.img", 0, 0, u"probed"},
        {kVolumeMbrWindows, 1, kFsNtfs, u"d0002-p0001.bkp", 0x07, u'G', u"probed"},
        {kVolumeMbrWindows, 2, kFsFat32, u"d0002-p0002.bkp", 0x0C, u'G', u"probed"},
        {kVolumeGptWindows, 3, kFsFat16, u"d0002-p0003.bkp", 0x06, u'G', u"probed"},
        {kVolumeMbrExfatRefs, 4, kFsExfat, u"d0002-p0004.bkp", 0, 0, u"ExFAT Partition"},
        {kVolumeGptExfatRefs, 5, kFsRefs, u"d0002-p0005.bkp", 0, 0, u"ReFS Partition"},
        {kVolumeMbrOther, 6, kFsOther, u"d0002-p0006.bkp", 0x83, 0, u"Linux Partition"},
        {kVolumeGptOther, 7, kFsEfiSystem, u"d0002-p0007.bkp", 0, 0, u"probed"},
        {kVolumeMbrOther, 8, kFsHfs, u"d0002-p0008.bkp", 0, 0, u"probed"},
        {kVolumeBootRecord, 9, kFsNone, u"d0002-b0009.img", 0, 0, u"probed"},
        {kVolumeMbrOther, 10, kFsNone, u"d0002-p00010.bkp", 0, 0, u"probed"},
        {kVolumeBootRecord, 11, kFsNone, u"d0002-b00011.img", 0, 0, u"probed"},
        {kVolumeGptWindows, 12, kFsNtfs, u"d0002-p00012.bkp", 0x07, u'G', u"probed"},
    };
    // The inventory is heap-allocated and zeroed byte by byte, so every field the loops below do
    // not set starts at zero.
    std::unique_ptr<ProbeInventory> inventory(new ProbeInventory);
    memset(inventory.get(), 0, sizeof *inventory);
    // Table disk 2 (disks 0 and 1 come first), probed as disk number 5.
    for (UINT32 n : {0u, 1u, 5u}) {
        ProbedDisk& disk = inventory->disks[n];
        disk.probed = true;
        disk.diskNo = n;
        disk.kind = kDiskBasic;
        disk.sectorSize = 512;
        inventory->successCount++;
        inventory->highestDiskNo = n;
    }
    // Thirteen volumes, one for each case.
    inventory->disks[5].volumeCount = sizeof cases / sizeof cases[0];
    UINT32 k = 0;
    for (const Case& c : cases) {
        ProbedVolume& v = inventory->volumes[5][k];
        v.diskNo = 5;
        v.index = k++;
        v.kind = c.kind;
        // The inventory holds a start in bytes, while the table is expected to give it back in
        // sectors (c.start), since the sector size is 512.
        v.start = c.start * 512;
        v.length = 512;
        v.fsCode = c.fsCode;
        // Every volume gets the same "G:" and "probed", so any difference in the table comes only
        // from kind and fs code.
        KvWcsCopy(v.driveLetter, kProbeTextUnits, u"G:");
        KvWcsCopy(v.label, kProbeTextUnits, u"probed");
    }
    std::unique_ptr<TocDataStruct> toc(new TocDataStruct);
    ResetToc(*toc);
    FillTocFromInventory(*inventory, *toc, 0, false);
    // Disks 0, 1 and 5 are probed, which gives three table disks; disk 5 takes table index 2, and
    // the image names use d0002 rather than 5.
    ASSERT_EQ(toc->DiskCount, 3u);
    const TocDisk& disk = toc->Disks[2];
    EXPECT_EQ(disk.WinDiskNo, 5u);
    k = 0;
    for (const Case& c : cases) {
        const TocVolume& v = disk.Volumes[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(v.VolNo, k);
        EXPECT_EQ(std::u16string(v.Name), c.name);
        EXPECT_EQ(v.FSID, c.fsid);
        EXPECT_EQ(v.DriveLetter, c.letter);
        EXPECT_EQ(std::u16string(v.Label), c.label);
        EXPECT_EQ(v.Lba, c.start);
        ++k;
    }
}

TEST(TableNaming, LongTextsAreCutWithATerminator) {
    std::unique_ptr<ProbeInventory> inventory(new ProbeInventory);
    memset(inventory.get(), 0, sizeof *inventory);
    ProbedDisk& disk = inventory->disks[0];
    disk.probed = true;
    disk.kind = kDiskBasic;
    disk.sectorSize = 512;
    disk.volumeCount = 1;
    // 400 units are more than a field holds: both texts must come back cut to their first 127
    // units plus a terminator.
    std::u16string longText(400, u'L');
    KvWcsCopy(disk.signature, kProbeTextUnits, longText.c_str());
    KvWcsCopy(inventory->volumes[0][0].label, kProbeTextUnits, longText.c_str());
    inventory->volumes[0][0].kind = kVolumeMbrOther;
    inventory->volumes[0][0].start = 512;
    inventory->successCount = 1;
    std::unique_ptr<TocDataStruct> toc(new TocDataStruct);
    ResetToc(*toc);
    FillTocFromInventory(*inventory, *toc, 0, false);
    EXPECT_EQ(std::u16string(toc->Disks[0].Signature), longText.substr(0, 127));
    EXPECT_EQ(std::u16string(toc->Disks[0].Volumes[0].Label), longText.substr(0, 127));
}

}  // namespace
}  // namespace kvprobe::test
