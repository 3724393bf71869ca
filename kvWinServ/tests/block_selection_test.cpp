// Which blocks a sync sends, and the units a backup counts in.
#include "backup_progress.h"
#include "change_map_bits.h"
#include "map_file_extent.h"
#include "sector_units.h"
#include "snapshot_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kvws {
namespace {

// Collects each block NextMarkedBlock reports, restarting one past the last hit. NextMarkedBlock
// returns blockCount itself when nothing is left, which ends the loop; with bits 0, 31 and 40 set
// over 64 blocks the result is {0, 31, 40}.
std::vector<UINT64> MarkedBlocks(const ChangeMapView& map, UINT64 blockCount) {
    std::vector<UINT64> blocks;
    for (UINT64 b = NextMarkedBlock(map, 0, blockCount); b < blockCount;
         b = NextMarkedBlock(map, b + 1, blockCount)) {
        blocks.push_back(b);
    }
    return blocks;
}

TEST(ChangeMap, MarkedBlocksFollowTheBitsOfLittleEndianWords) {
    // Word 0 = 0x80000001 (blocks 0 and 31), word 1 = 0x00000100 (block 40).
    const BYTE bits[8] = {0x01, 0x00, 0x00, 0x80, 0x00, 0x01, 0x00, 0x00};
    const ChangeMapView map{bits, sizeof bits};
    // The bytes are read as little-endian 32-bit words. Byte 3's 0x80 is bit 31 of word 0, giving
    // block 31. Byte 5's 0x01 is bit 8 of word 1, giving block 32 + 8 = 40.
    EXPECT_EQ(MarkedBlocks(map, 64), (std::vector<UINT64>{0, 31, 40}));
    // Starts true so the check below shows BlockMarked clears the flag for a block inside the map
    // rather than leaving it untouched.
    bool pastEnd = true;
    EXPECT_FALSE(BlockMarked(map, 1, &pastEnd));
    EXPECT_FALSE(pastEnd);
}

TEST(ChangeMap, BlocksPastTheMapCountAsChanged) {
    // A volume of 70 blocks whose map was made when it had 64 (8 bytes).
    const BYTE bits[8] = {0x04, 0, 0, 0, 0, 0, 0, 0};
    const ChangeMapView map{bits, sizeof bits};
    // Eight bytes cover blocks 0 to 63, and byte 0's 0x04 marks block 2. Blocks 64 to 69 lie past
    // the map and come back as changed.
    EXPECT_EQ(MarkedBlocks(map, 70), (std::vector<UINT64>{2, 64, 65, 66, 67, 68, 69}));
    // Starts false so the true seen afterwards was set by BlockMarked.
    bool pastEnd = false;
    EXPECT_TRUE(BlockMarked(map, 64, &pastEnd));
    EXPECT_TRUE(pastEnd);
    // 8 bytes times 8 bits gives 64, the first block the map has no bit for.
    EXPECT_EQ(FirstBlockPastMap(map), 64u);
}

TEST(ChangeMap, AMissingMapMarksEveryBlock) {
    // With a null pointer and zero length every block lies past the map, so all three are
    // reported.
    const ChangeMapView map{nullptr, 0};
    EXPECT_EQ(MarkedBlocks(map, 3), (std::vector<UINT64>{0, 1, 2}));
}

TEST(ChangeMap, AnEmptyMapOfTheVolumesSizeMarksNothing) {
    std::vector<BYTE> bits(4096, 0);
    const ChangeMapView map{bits.data(), static_cast<UINT32>(bits.size())};
    // 4096 bytes hold 32768 bits; an all-zero map yields that block count, the value for none
    // found.
    EXPECT_EQ(NextMarkedBlock(map, 0, 4096 * 8), 4096u * 8);
    // 0x80 in the last byte is the top bit of the map, block 32767, which the scan from block 5
    // must reach.
    bits[4095] = 0x80;
    EXPECT_EQ(NextMarkedBlock(map, 5, 4096 * 8), 4096u * 8 - 1);
}

TEST(SectorUnits, DiskSectorsBecome512ByteUnits) {
    struct Case {
        UINT64 sectors;
        UINT32 sectorSize;
        UINT64 units;
    } cases[] = {{2048, 512, 2048}, {2048, 4096, 16384}, {7, 0, 7}, {1, 2048, 4}};
    for (const Case& c : cases) {
        EXPECT_EQ(ToUnits512(c.sectors, c.sectorSize), c.units) << c.sectorSize;
        EXPECT_EQ(SectorByteOffset(c.sectors, c.sectorSize), c.units * 512) << c.sectorSize;
    }
}

TEST(SectorUnits, AReadOfTheDriveIsRoundedUpToWholeSectors) {
    struct Case {
        UINT64 bytes;
        UINT32 sectorSize;
        UINT64 whole;
    } cases[] = {{32256, 512, 32256}, {32256, 4096, 32768}, {32256, 2048, 32768},
                 {4096, 4096, 4096},  {4096, 512, 4096},    {32256, 0, 32256}};
    for (const Case& c : cases) {
        EXPECT_EQ(WholeSectorBytes(c.bytes, c.sectorSize), c.whole) << c.sectorSize;
    }
}

TEST(MapFileExtent, TheRunMustHoldTheMapAndItsTrailerInWhole64KUnits) {
    // The map plus its trailer rounds up to 64 KiB units. 65024 bytes still fit one 65536-byte
    // unit while 65025 need two, and even an empty map takes one unit.
    EXPECT_EQ(MapSaveLength(0), 65536u);
    EXPECT_EQ(MapSaveLength(65024), 65536u);
    EXPECT_EQ(MapSaveLength(65025), 131072u);
    EXPECT_TRUE(MapRunHoldsSave(1 << 20, (1 << 20) + 65536, 65024));
    EXPECT_FALSE(MapRunHoldsSave(1 << 20, (1 << 20) + 65536, 65025));  // the volume grew
    // A run whose end equals its start holds nothing, not even an empty map's one-unit save.
    EXPECT_FALSE(MapRunHoldsSave(4096, 4096, 0));
}

TEST(BackupProgress, ARowEvery1001BlocksAcrossVolumes) {
    // Due only at nonzero multiples of 1001, so 0 and the blocks between multiples are not.
    EXPECT_FALSE(ProgressDue(0));
    EXPECT_FALSE(ProgressDue(1000));
    EXPECT_TRUE(ProgressDue(1001));
    EXPECT_FALSE(ProgressDue(1002));
    EXPECT_TRUE(ProgressDue(2002));
}

// A zeroed entry with the name copied with its terminator. `snapshot` only sets a one-character
// VssSnap, enough to make the path non-empty.
TocVolume Entry(const char16_t* name, UINT64 nsect, UINT32 clusterSize, bool snapshot) {
    TocVolume v;
    std::memset(&v, 0, sizeof v);
    std::u16string n(name);
    std::memcpy(v.Name, n.c_str(), (n.size() + 1) * sizeof(char16_t));
    v.NSect = nsect;
    v.ClusterSize = clusterSize;
    if (snapshot) {
        v.VssSnap[0] = u'\\';
    }
    return v;
}

TEST(BackupProgress, SectorsOfEachKindOfEntry) {
    // Static storage zeroes every field but SectorSize. Worked numbers: raw, 100 sectors times
    // 4096 / 512 gives 800. Snapshot, 10 used clusters times 4096 / 512 gives 80, and NSect plays
    // no part.
    static TocDisk disk;
    disk.SectorSize = 4096;
    // A raw volume counts whole, in 512-byte units of its 4 KiB sectors.
    EXPECT_EQ(EntrySectors(disk, Entry(u"c0p1.raw", 100, 4096, false), 0), 800u);
    // A snapshot volume counts its used clusters.
    EXPECT_EQ(EntrySectors(disk, Entry(u"c0p1.vol", 100, 4096, true), 10), 80u);
    // Boot records count nothing.
    EXPECT_EQ(EntrySectors(disk, Entry(u"c0mbrec.img", 63, 0, false), 0), 0u);
    // The two entries differ only in name, so the name alone decides.
    EXPECT_TRUE(IsBootRecordEntry(Entry(u"c0p2br.img", 8, 0, false)));
    EXPECT_FALSE(IsBootRecordEntry(Entry(u"c0p1.vol", 8, 0, false)));
}

TEST(SnapshotPath, APathThatDoesNotFitTheTableIsRefused) {
    TocVolume v;
    std::memset(&v, 0, sizeof v);
    std::u16string fits = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
    EXPECT_TRUE(StoreSnapshotPath(v, fits.c_str(), 261));
    EXPECT_EQ(std::u16string(v.VssSnap), fits);
    std::u16string longest(KV_TOC_TEXT_UNITS - 1, u'x');
    EXPECT_TRUE(StoreSnapshotPath(v, longest.c_str(), 261));
    std::u16string tooLong(KV_TOC_TEXT_UNITS, u'x');
    // A path of KV_TOC_TEXT_UNITS - 1 characters fits with its terminator. One character more is
    // refused.
    EXPECT_FALSE(StoreSnapshotPath(v, tooLong.c_str(), 261));
    // The refused store leaves VssSnap empty even though the store before it had filled it.
    EXPECT_EQ(v.VssSnap[0], 0);
    EXPECT_FALSE(StoreSnapshotPath(v, u"", 261));
}

}  // namespace
}  // namespace kvws
