// kvLower's map across the machine's life, read back through kvUpper after
// each boot: a shutdown save reads back clean, a periodic save before a power
// cut reads back with its bits but as no shutdown save, a trailer with another
// signature is refused with nothing merged, and a map that cannot be read is
// refused as unreadable.
#include <gtest/gtest.h>
#include <kvtest/test_machine.h>

#include <fstream>
#include <string>

#include "machine_children.h"

namespace kvupper_machine {
namespace {

constexpr UINT32 kVolumeNumber = 2;

KV_TEST_CHILD(place_and_write_first) {
    UINT64 offset = 0;
    CHILD_CHECK(PlaceMapFile(kVolumeNumber, &offset) == 0);
    CHILD_CHECK(WriteAndFlush(u"C:\\first.bin", 256 * 1024));
    std::vector<uint32_t> blocks = InnerBlocks(ExtentsOf(u"C:\\first.bin"));
    CHILD_CHECK(!blocks.empty());
    SaveBlocks("first.blocks", blocks);
    return 0;
}

KV_TEST_CHILD(write_second_and_save) {
    CHILD_CHECK(WriteAndFlush(u"C:\\second.bin", 256 * 1024));
    std::vector<uint32_t> blocks = InnerBlocks(ExtentsOf(u"C:\\second.bin"));
    CHILD_CHECK(!blocks.empty());
    SaveBlocks("second.blocks", blocks);
    CHILD_CHECK(ZQFLTR_mapsave(u'C', INVALID_HANDLE_VALUE) == 0);
    return 0;
}

// argv: the map status the read must leave, then the block lists that must
// be in the live map ("+name") or not in it ("-name"). The map file is placed
// again at its offset, as after every boot.
KV_TEST_CHILD(read_map_back) {
    const UINT32 status = static_cast<UINT32>(atoi(argv[0]));
    CHILD_CHECK(ZQFLTR_mapset(u'C', INVALID_HANDLE_VALUE, kVolumeNumber, SavedMapOffset()) == 0);
    CHILD_CHECK(ZQFLTR_mapread(u'C', INVALID_HANDLE_VALUE) ==
                (status == 0 ? 0u : ZQFLTR_ERR_IOCTL_FAIL));
    MapQueryInfo info;
    CHILD_CHECK(ZQFLTR_mapquery(u'C', INVALID_HANDLE_VALUE, &info) == 0);
    CHILD_CHECK(info.MapStatus == status);
    std::vector<uint8_t> live;
    CHILD_CHECK(LiveMap(&live));
    for (int i = 1; i < argc; ++i) {
        const bool merged = argv[i][0] == '+';
        std::vector<uint32_t> blocks = LoadBlocks(argv[i] + 1);
        CHILD_CHECK(!blocks.empty());
        for (uint32_t block : blocks) {
            CHILD_CHECK(BitSet(live, block) == merged);
        }
    }
    return 0;
}

// The map placed so that its trailer would lie past the volume's end.
KV_TEST_CHILD(read_unreadable_map) {
    const UINT64 offset = kv::storage::testing::kVolumeBytes - 512;
    CHILD_CHECK(ZQFLTR_mapset(u'C', INVALID_HANDLE_VALUE, kVolumeNumber, offset) == 0);
    // Nor can it be saved there: the trailer would be lost.
    CHILD_CHECK(ZQFLTR_mapsave(u'C', INVALID_HANDLE_VALUE) == ZQFLTR_ERR_IOCTL_FAIL);
    CHILD_CHECK(ZQFLTR_mapread(u'C', INVALID_HANDLE_VALUE) == ZQFLTR_ERR_IOCTL_FAIL);
    MapQueryInfo info;
    CHILD_CHECK(ZQFLTR_mapquery(u'C', INVALID_HANDLE_VALUE, &info) == 0 && info.MapStatus == 3);
    std::vector<uint8_t> live;
    CHILD_CHECK(LiveMap(&live));
    for (uint32_t block : LoadBlocks("first.blocks")) {
        CHILD_CHECK(!BitSet(live, block));
    }
    return 0;
}

// Changes one letter of the saved trailer's signature in the disk image.
void SpoilSignature(kv::storage::testing::StorageMachine& machine) {
    UINT64 offset = 0;
    std::ifstream(machine.ProgramData() + "/mapoffset") >> offset;
    std::fstream image(machine.Image(), std::ios::binary | std::ios::in | std::ios::out);
    const auto at = static_cast<std::streamoff>(kv::storage::testing::kVolumeOffset + offset +
                                                kMapBytes + offsetof(MapTrailer, Signature));
    char first = 0;
    image.seekg(at);
    image.read(&first, 1);
    ASSERT_EQ(first, MAP_FILE_SIGNATURE[0]);
    image.seekp(at);
    image.put(static_cast<char>(first ^ 0x20));
}

TEST(MapLifeTest, TheMapReadAfterEachBootTellsHowItWasSaved) {
    kv::storage::testing::StorageMachine machine;
    ASSERT_TRUE(machine.Start());
    ASSERT_EQ(machine.Run("LocalSystem", "place_and_write_first"), 0);
    ASSERT_EQ(machine.Stop(), 0);

    // Saved at shutdown: clean, and the first boot's writes are merged.
    ASSERT_TRUE(machine.Start());
    EXPECT_EQ(machine.Run("LocalSystem", "read_map_back", {"0", "+first.blocks"}), 0);
    ASSERT_EQ(machine.Run("LocalSystem", "write_second_and_save"), 0);
    machine.Crash();

    // Saved only periodically before a power cut: status 1, bits merged.
    ASSERT_TRUE(machine.Start());
    EXPECT_EQ(machine.Run("LocalSystem", "read_map_back", {"1", "+first.blocks", "+second.blocks"}),
              0);
    ASSERT_EQ(machine.Stop(), 0);

    // Another signature: status 2 and nothing merged.
    SpoilSignature(machine);
    ASSERT_TRUE(machine.Start());
    EXPECT_EQ(machine.Run("LocalSystem", "read_map_back", {"2", "-first.blocks", "-second.blocks"}),
              0);
    // A map that cannot be read whole: status 3 and nothing merged.
    EXPECT_EQ(machine.Run("LocalSystem", "read_unreadable_map"), 0);
    machine.Crash();
}

}  // namespace
}  // namespace kvupper_machine
