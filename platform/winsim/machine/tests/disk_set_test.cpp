/*
 * Exercises DiskSet against real disk images built with shell partitioning tools in a temporary
 * machine folder. Each test makes images under disks/, calls Load (sometimes with INI disk
 * settings), then checks the disks, lettered volumes and names DiskSet reports, and the block
 * devices OpenDevice returns, through their Read, Write and Control calls. The helpers must run in
 * that order: images must exist before Load, and Open and Query see only what the last Load found.
 * Offsets are counted in 512-byte sectors unless a disk's settings give another sector size.
 */
#include <gtest/gtest.h>
#include <kv/win_errors.h>
#include <string.h>
#include <win32/file.h>
#include <win32/ioctl.h>
#include <win32/wtext.h>
#include <winsim_machine/disk_set.h>

#include <fstream>

#include "machine_folder.h"

namespace kv::machine {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

class DiskSetTest : public ::testing::Test {
protected:
    // Makes disks/<name> of `mib` MiB and runs the shell command on it ("IMG").
    void MakeImage(const std::string& name, uint64_t mib, const std::string& command) {
        // The image is a sparse file of mib MiB, so every byte reads as zero until the command
        // writes it; the unwritable-sector check later relies on those zeros.
        std::string path = folder_.Join("disks/" + name);
        ASSERT_EQ(testing::RunShell("mkdir -p '" + folder_.Join("disks") + "' && truncate -s " +
                                    std::to_string(mib) + "M '" + path + "'"),
                  0);
        // An empty command leaves a blank image with no partition table at all.
        if (!command.empty()) {
            std::string line = command;
            // Every IMG is replaced, searching again from the start each time, so one command may
            // name the image several times, as the hybrid case's two sgdisk runs do.
            for (size_t at = line.find("IMG"); at != std::string::npos; at = line.find("IMG")) {
                line.replace(at, 3, "'" + path + "'");
            }
            // Tool output is discarded; only the exit status counts, and the failing command line
            // is printed with the assertion.
            ASSERT_EQ(testing::RunShell(line + " >/dev/null 2>&1"), 0) << line;
        }
    }
    // Parses ini as the machine's settings; an empty string leaves every disk to be found from the
    // images alone. problems_ is cleared first so each Load's warnings are counted on their own.
    void Load(const std::string& ini = "") {
        IniFile settings;
        settings.Parse(ini);
        problems_.clear();
        ASSERT_EQ(disks_.Load(folder_.Path(), settings, &problems_), ERROR_SUCCESS);
    }
    // Returns nullptr when the open fails, after recording the failure together with the path.
    BlockDevice* Open(std::u16string_view path) {
        BlockDevice* device = nullptr;
        EXPECT_EQ(disks_.OpenDevice(path, &device), ERROR_SUCCESS) << ToUtf8(path);
        return device;
    }
    template <typename Record>
    Record Query(BlockDevice* device, uint32_t code, uint32_t expect = ERROR_SUCCESS) {
        Record record;
        // Filling with 0xCC shows which bytes a call left alone: a refused query hands back a
        // record still full of 0xCC, which the whole-disk extents check below relies on.
        memset(&record, 0xCC, sizeof record);
        uint32_t returned = 0;
        EXPECT_EQ(device->Control(code, nullptr, 0, &record, sizeof record, &returned), expect)
            << std::hex << code;
        return record;
    }

    testing::TempFolder folder_;
    DiskSet disks_;
    std::vector<std::string> problems_;
};

// Partition 1 spans sectors 2048 to 6143, bootable, type 7; partition 2 starts at 6144 and, having
// no size, runs to the end of the disk.
const char kTwoPartitions[] =
    "printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=4096, type=7, bootable\\n"
    "start=6144, type=c\\n' | sfdisk IMG";

TEST_F(DiskSetTest, AnMbrDiskWithTwoPartitionsGivesTwoLetteredVolumes) {
    // The checks on physicaldrive0 below find this image's label id, so this image is disk 0.
    MakeImage("a-system.img", 8, kTwoPartitions);
    MakeImage("b-data.img", 8,
              "sgdisk -n 1:2048:+1M -t 1:ef00 -c 1:EFI -n 2:0:+2M -t 2:0700 -c 2:Data IMG");
    Load();
    // Four volumes: both MBR partitions and both GPT partitions, though only three of them get
    // letters because the EFI partition has none.
    ASSERT_EQ(disks_.Disks().size(), 2u);
    ASSERT_EQ(disks_.Volumes().size(), 4u);
    // Each root is three characters and a null, and the list ends with one more null: 3 × 4 + 1 =
    // 13.
    EXPECT_EQ(disks_.LogicalDriveStrings(), std::u16string(u"C:\\\0D:\\\0E:\\\0\0", 13));

    // The whole disk reads the image's own first sector.
    BlockDevice* disk = Open(u"\\\\.\\physicaldrive0");
    uint8_t sector[512];
    ASSERT_EQ(disk->Read(0, sector, 512), ERROR_SUCCESS);
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    // The label id 0x1234abcd is kept little-endian at byte 440 of the MBR, so its first byte is
    // 0xCD.
    EXPECT_EQ(sector[440], 0xCD);
    EXPECT_EQ(Query<GET_LENGTH_INFORMATION>(disk, IOCTL_DISK_GET_LENGTH_INFO).Length.QuadPart,
              static_cast<LONGLONG>(8 * kMiB));

    // C is partition 1: 4096 sectors of 512 bytes, 2 MiB.
    BlockDevice* c = Open(u"\\\\.\\C:");
    EXPECT_EQ(Query<GET_LENGTH_INFORMATION>(c, IOCTL_DISK_GET_LENGTH_INFO).Length.QuadPart,
              4096 * 512);
    auto info = Query<PARTITION_INFORMATION>(c, IOCTL_DISK_GET_PARTITION_INFO);
    EXPECT_EQ(info.StartingOffset.QuadPart, 2048 * 512);
    EXPECT_EQ(info.PartitionNumber, 1u);
    EXPECT_EQ(info.PartitionType, 7);
    EXPECT_EQ(info.BootIndicator, 1);
    // HiddenSectors is the partition's starting sector, 2048.
    EXPECT_EQ(info.HiddenSectors, 2048u);
    // A lower-case drive letter opens the same volume as the upper-case one.
    auto d = Query<PARTITION_INFORMATION_EX>(Open(u"\\\\.\\d:"), IOCTL_DISK_GET_PARTITION_INFO_EX);
    EXPECT_EQ(d.PartitionStyle, PARTITION_STYLE_MBR);
    EXPECT_EQ(d.StartingOffset.QuadPart, 6144 * 512);
    // Partition 2 runs to the end of the disk: 8 MiB − 6144 × 512 = 5,242,880 bytes.
    EXPECT_EQ(d.PartitionLength.QuadPart, static_cast<LONGLONG>(8 * kMiB - 6144 * 512));
    EXPECT_EQ(d.Mbr.PartitionType, 0x0C);
    auto extents =
        Query<VOLUME_DISK_EXTENTS>(Open(u"\\\\.\\D:"), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS);
    EXPECT_EQ(extents.NumberOfDiskExtents, 1u);
    EXPECT_EQ(extents.Extents[0].DiskNumber, 0u);
    EXPECT_EQ(extents.Extents[0].StartingOffset.QuadPart, 6144 * 512);

    // A volume's bytes are its window of the image.
    uint8_t pattern[512];
    memset(pattern, 0x5A, sizeof pattern);
    ASSERT_EQ(c->Write(512, pattern, 512), ERROR_SUCCESS);
    // Sector 1 of C is sector 2049 of the disk, since C starts at sector 2048.
    ASSERT_EQ(disk->Read((2048 + 1) * 512, sector, 512), ERROR_SUCCESS);
    EXPECT_EQ(memcmp(sector, pattern, 512), 0);
    // Starting at C's last sector, a 1024-byte read runs one sector past the volume and is
    // refused.
    EXPECT_EQ(c->Read(4096 * 512 - 512, sector, 1024), ERROR_SECTOR_NOT_FOUND);
    // A whole disk has no volume extents; the record comes back still all 0xCC, so the refused
    // call wrote nothing into it.
    EXPECT_EQ(Query<VOLUME_DISK_EXTENTS>(disk, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS,
                                         ERROR_INVALID_FUNCTION)
                  .NumberOfDiskExtents,
              0xCCCCCCCCu);
}

TEST_F(DiskSetTest, GptDisksNameTheirPartitionsAndSystemPartitionsGetNoLetter) {
    MakeImage("gpt.img", 8,
              "sgdisk -n 1:2048:+1M -t 1:ef00 -c 1:EFI -n 2:0:+2M -t 2:0700 -c 2:Data IMG");
    Load();
    // The EFI partition (type ef00) is volume 0 and gets no letter; the basic data partition
    // (0700) takes C.
    ASSERT_EQ(disks_.Volumes().size(), 2u);
    EXPECT_EQ(disks_.Volumes()[0]->Letter(), 0);
    EXPECT_EQ(disks_.Volumes()[1]->Letter(), u'C');
    auto info =
        Query<PARTITION_INFORMATION_EX>(Open(u"\\\\.\\C:"), IOCTL_DISK_GET_PARTITION_INFO_EX);
    EXPECT_EQ(info.PartitionStyle, PARTITION_STYLE_GPT);
    EXPECT_EQ(info.PartitionNumber, 2u);
    // Partition 1 holds sectors 2048 to 4095 (+1M), so partition 2, placed at the next free
    // sector, starts at 4096.
    EXPECT_EQ(info.StartingOffset.QuadPart, 4096 * 512);
    EXPECT_EQ(std::u16string(info.Gpt.Name), u"Data");
    EXPECT_EQ(GuidText(info.Gpt.PartitionType), u"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    // The volume's name is made from the partition's own id.
    EXPECT_EQ(disks_.Volumes()[1]->GuidPath(),
              u"\\\\?\\Volume{" + GuidText(info.Gpt.PartitionId) + u"}\\");
    // The older partition query knows only MBR disks.
    Query<PARTITION_INFORMATION>(Open(u"\\\\.\\C:"), IOCTL_DISK_GET_PARTITION_INFO,
                                 ERROR_INVALID_FUNCTION);
}

TEST_F(DiskSetTest, PartitionTablesOfEveryKindGiveTheirVolumes) {
    // Each case is one 8 MiB image of 16384 sectors. In the EBR chain the extended partition at
    // 4096 gives no volume of its own; its two logical partitions follow the primary, the last
    // running 16384 − 10240 = 6144 sectors. The hybrid disk keeps GPT style and GPT's volumes, the
    // FAT superfloppy has no table yet one volume over the whole disk, and the blank image is Raw
    // with none.
    struct Case {
        const char* name;
        const char* command;
        DiskStyle style;
        std::vector<std::pair<uint64_t, uint64_t>> volumes;  // offset, length in sectors
    } cases[] = {
        {"ebr chain",
         "printf 'label: dos\\nstart=2048, size=2048, type=7\\nstart=4096, type=5\\n"
         "start=6144, size=2048, type=83\\nstart=10240, type=7\\n' | sfdisk IMG",
         DiskStyle::Mbr,
         {{2048, 2048}, {6144, 2048}, {10240, 6144}}},
        {"hybrid",
         "sgdisk -n 1:2048:+1M -t 1:0700 -n 2:0:+2M -t 2:0700 IMG && sgdisk -h 2 IMG",
         DiskStyle::Gpt,
         {{2048, 2048}, {4096, 4096}}},
        {"superfloppy", "mkfs.vfat -I IMG", DiskStyle::Mbr, {{0, 16384}}},
        {"blank", "", DiskStyle::Raw, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the previous case's image leaves only this case's disk for Load to find.
        testing::RunShell("rm -rf '" + folder_.Join("disks") + "'");
        MakeImage("disk.img", 8, c.command);
        // The same DiskSet is loaded again for each case, and the single-disk check below shows a
        // reload replaces the earlier disks.
        Load();
        ASSERT_EQ(disks_.Disks().size(), 1u);
        EXPECT_EQ(disks_.Disks()[0]->Layout().style, c.style);
        ASSERT_EQ(disks_.Volumes().size(), c.volumes.size());
        for (size_t i = 0; i < c.volumes.size(); ++i) {
            const PartitionInfo& p = disks_.Volumes()[i]->Partition();
            // Volumes are numbered from 1 in order, and letters follow from C in that same order.
            EXPECT_EQ(p.number, i + 1);
            EXPECT_EQ(p.offset, c.volumes[i].first * 512);
            EXPECT_EQ(p.length, c.volumes[i].second * 512);
            EXPECT_EQ(disks_.Volumes()[i]->Letter(), u'C' + i);
        }
    }
}

TEST_F(DiskSetTest, DiskSettingsShapeTheAnswers) {
    MakeImage("usb.img", 8, kTwoPartitions);
    // Blank image; the dd writes below give it a partition table by hand.
    MakeImage("big.img", 8, "");
    // A 4096-byte-sector MBR: one partition at sector 256 of 512 sectors.
    ASSERT_EQ(testing::RunShell(
                  "printf '\\0\\0\\0\\0\\7\\0\\0\\0\\0\\1\\0\\0\\0\\2\\0\\0' | dd of='" +
                  folder_.Join("disks/big.img") +
                  "' bs=1 seek=446 conv=notrunc 2>/dev/null && printf '\\125\\252' | dd of='" +
                  folder_.Join("disks/big.img") + "' bs=1 seek=510 conv=notrunc 2>/dev/null"),
              0);
    // disk0 marks sectors 2050 to 2051 and 3000 unreadable and 2060 to 2061 unwritable, gives
    // partition 1 no letter and partition 2 the letter G; disk1 uses 4096-byte sectors and refuses
    // its storage and geometry queries; disk2 names an image that does not exist.
    Load(
        "[disk0]\nimage = disks/usb.img\nbus = usb\nremovable = 1\nbad_sectors = 2050-2051, "
        "3000\nunwritable_sectors = 2060-2061\npartition1 = none\npartition2 = G:\n"
        "[disk1]\nimage = disks/big.img\nsector_size = 4096\nfail_storage_query = yes\n"
        "fail_geometry_query = 1\n"
        "[disk2]\nimage = disks/absent.img\n");
    // The missing image is reported as a problem rather than failing Load, and the other disks
    // still load.
    ASSERT_EQ(problems_.size(), 1u);
    EXPECT_NE(problems_[0].find("absent.img is missing"), std::string::npos);
    // disk0 offers only G, so the first free letter, C, goes to disk1's partition: two roots of 4
    // characters plus the final null make 9.
    EXPECT_EQ(disks_.LogicalDriveStrings(), std::u16string(u"C:\\\0G:\\\0\0", 9));

    BlockDevice* usb = Open(u"\\\\.\\PhysicalDrive0");
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    alignas(8) uint8_t reply[512];
    uint32_t returned = 0;
    ASSERT_EQ(usb->Control(IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, reply, sizeof reply,
                           &returned),
              ERROR_SUCCESS);
    const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(reply);
    EXPECT_EQ(descriptor->BusType, BusTypeUsb);
    EXPECT_EQ(descriptor->RemovableMedia, 1);
    // Size equals the byte count the call reports as returned.
    EXPECT_EQ(descriptor->Size, returned);
    // The product id is a null-terminated string at ProductIdOffset inside the same reply buffer.
    EXPECT_STREQ(reinterpret_cast<const char*>(reply + descriptor->ProductIdOffset), "Disk 0");
    EXPECT_EQ(Query<DISK_GEOMETRY>(usb, IOCTL_DISK_GET_DRIVE_GEOMETRY).MediaType, RemovableMedia);
    EXPECT_EQ(disks_.DriveType(u"G:\\"), DRIVE_REMOVABLE);
    // Roots match their letters without regard to case.
    EXPECT_EQ(disks_.DriveType(u"c:\\"), DRIVE_FIXED);
    EXPECT_EQ(disks_.DriveType(u"Q:\\"), DRIVE_NO_ROOT_DIR);

    // Bad sectors fail the reads that touch them; the good sectors around them read.
    uint8_t buffer[4096];
    // Offsets are bytes on the whole disk, sector × 512. A read fails if any sector it covers is
    // bad, so 8 sectors from 2048 (2048 to 2055) fail, and 2 sectors from 2999 reach 3000.
    struct SectorCase {
        uint64_t sector;
        uint32_t count;
        uint32_t result;
    } reads[] = {{2049, 1, ERROR_SUCCESS}, {2050, 1, ERROR_CRC}, {2051, 1, ERROR_CRC},
                 {2052, 1, ERROR_SUCCESS}, {2048, 8, ERROR_CRC}, {2999, 1, ERROR_SUCCESS},
                 {2999, 2, ERROR_CRC}};
    for (const SectorCase& r : reads) {
        EXPECT_EQ(usb->Read(r.sector * 512, buffer, r.count * 512), r.result) << r.sector;
    }
    // Unwritable sectors fail the writes that touch them, and still read.
    memset(buffer, 0x5A, sizeof buffer);
    // Eight sectors from 2056 cover 2060 to 2061 and fail; sector 2050 is bad only for reading, so
    // writing it succeeds.
    const SectorCase writes[] = {{2059, 1, ERROR_SUCCESS},   {2060, 1, ERROR_IO_DEVICE},
                                 {2061, 1, ERROR_IO_DEVICE}, {2062, 1, ERROR_SUCCESS},
                                 {2056, 8, ERROR_IO_DEVICE}, {2050, 1, ERROR_SUCCESS}};
    for (const SectorCase& w : writes) {
        EXPECT_EQ(usb->Write(w.sector * 512, buffer, w.count * 512), w.result) << w.sector;
    }
    uint8_t kept[1024];
    // The unwritable sectors still read, and still hold the image's zeros after every failed write
    // above, including the eight-sector one that covered them.
    EXPECT_EQ(usb->Read(2060 * 512, kept, sizeof kept), ERROR_SUCCESS);
    EXPECT_EQ(kept[0], 0) << "a failed write changed the sector";
    EXPECT_EQ(kept[1023], 0) << "a failed write changed the sector";
    // Offset 512 and length 1024 are both multiples of the 512-byte sector; offset 100 is not.
    EXPECT_EQ(CheckSectorAligned(*usb, 512, 1024), ERROR_SUCCESS);
    EXPECT_EQ(CheckSectorAligned(*usb, 100, 512), ERROR_INVALID_PARAMETER);

    BlockDevice* big = Open(u"\\\\.\\PHYSICALDRIVE1");
    EXPECT_EQ(big->SectorSize(), 4096u);
    // The usb disk still answers the storage query, so fail_storage_query applies only to the disk
    // whose section sets it.
    EXPECT_EQ(usb->Control(IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, reply, sizeof reply,
                           &returned),
              ERROR_SUCCESS);
    EXPECT_EQ(big->Control(IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, reply, sizeof reply,
                           &returned),
              ERROR_INVALID_FUNCTION);
    Query<DISK_GEOMETRY>(big, IOCTL_DISK_GET_DRIVE_GEOMETRY, ERROR_INVALID_FUNCTION);
    Query<DISK_GEOMETRY_EX>(big, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, ERROR_INVALID_FUNCTION);
    // disk1's partition is C; its MBR offset and length are sector counts scaled by 4096: 256 ×
    // 4096 = 1 MiB and 512 × 4096 = 2 MiB.
    VolumeDevice* c = disks_.VolumeByLetter(u'C');
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Disk()->Number(), 1u);
    EXPECT_EQ(c->Partition().offset, 256u * 4096);
    EXPECT_EQ(c->Partition().length, 512u * 4096);
    // A volume keeps its disk's sector size, so 512 bytes is not aligned on a disk with 4096-byte
    // sectors.
    EXPECT_EQ(CheckSectorAligned(*c, 512, 512), ERROR_INVALID_PARAMETER);
}

TEST_F(DiskSetTest, NamesOfVolumesAndDosDevicesResolveAsOnTheSystem) {
    MakeImage("disk.img", 8, kTwoPartitions);
    Load();
    BlockDevice* device = nullptr;
    struct OpenCase {
        std::u16string path;
        uint32_t result;
    } opens[] = {
        {u"\\\\.\\PhysicalDrive1", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\E:", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\C:\\", ERROR_FILE_NOT_FOUND},
        {u"C:", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\PhysicalDrive", ERROR_FILE_NOT_FOUND},
        {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2", ERROR_SUCCESS},
        {u"\\\\.\\c:", ERROR_SUCCESS},
    };
    for (const OpenCase& o : opens) {
        EXPECT_EQ(disks_.OpenDevice(o.path, &device), o.result) << ToUtf8(o.path);
    }

    std::u16string name;
    ASSERT_EQ(disks_.VolumeNameForMountPoint(u"c:\\", &name), ERROR_SUCCESS);
    EXPECT_EQ(name.substr(0, 11), u"\\\\?\\Volume{");
    // A mount point must end in a backslash; without one the name is invalid rather than not
    // found.
    EXPECT_EQ(disks_.VolumeNameForMountPoint(u"C:", &name), ERROR_INVALID_NAME);
    EXPECT_EQ(disks_.VolumeNameForMountPoint(u"E:\\", &name), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(disks_.VolumeNameForMountPoint(u"D:\\", &name), ERROR_SUCCESS);
    // The volume's GUID name, with its trailing backslash dropped, opens the same device object as
    // D.
    EXPECT_EQ(disks_.OpenDevice(name.substr(0, name.size() - 1), &device), ERROR_SUCCESS);
    EXPECT_EQ(device, disks_.VolumeByLetter(u'D'));
    std::vector<std::u16string> roots;
    ASSERT_EQ(disks_.VolumePathNames(name, &roots), ERROR_SUCCESS);
    EXPECT_EQ(roots, std::vector<std::u16string>{u"D:\\"});
    EXPECT_EQ(disks_.VolumeNames().size(), 2u);

    std::u16string root;
    // The root comes back upper-case whatever case the path used.
    ASSERT_EQ(disks_.VolumePathName(u"d:\\Korvane\\KVAgent.db", &root), ERROR_SUCCESS);
    EXPECT_EQ(root, u"D:\\");
    EXPECT_EQ(disks_.VolumePathName(u"E:\\x", &root), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(disks_.VolumePathName(u"relative\\x", &root), ERROR_INVALID_NAME);

    // DOS names: machine-wide, so only an administrator defines them; the newest wins.
    EXPECT_EQ(
        disks_.DefineDosDevice(1000, DDD_RAW_TARGET_PATH, u"X:", u"\\Device\\HarddiskVolume1"),
        ERROR_ACCESS_DENIED);
    // Account 1000 was refused just above; uid 0 may define. Definitions stack per name, and the
    // second one, made under lower-case x:, covers the first for X:.
    ASSERT_EQ(disks_.DefineDosDevice(0, DDD_RAW_TARGET_PATH, u"X:", u"\\Device\\HarddiskVolume1"),
              ERROR_SUCCESS);
    ASSERT_EQ(disks_.DefineDosDevice(0, DDD_RAW_TARGET_PATH, u"x:", u"\\Device\\HarddiskVolume2"),
              ERROR_SUCCESS);
    // HarddiskVolume2 is D (C is HarddiskVolume1, as a query below shows), so X: opens D.
    EXPECT_EQ(disks_.OpenDevice(u"\\\\.\\X:", &device), ERROR_SUCCESS);
    EXPECT_EQ(device, disks_.VolumeByLetter(u'D'));
    // X is listed among the logical drives while it is defined.
    EXPECT_EQ(disks_.LogicalDriveStrings(), std::u16string(u"C:\\\0D:\\\0X:\\\0\0", 13));
    std::u16string target;
    ASSERT_EQ(disks_.QueryDosDevice(u"X:", &target), ERROR_SUCCESS);
    EXPECT_EQ(target, u"\\Device\\HarddiskVolume2");
    ASSERT_EQ(disks_.QueryDosDevice(u"C:", &target), ERROR_SUCCESS);
    EXPECT_EQ(target, u"\\Device\\HarddiskVolume1");
    ASSERT_EQ(disks_.QueryDosDevice(u"PhysicalDrive0", &target), ERROR_SUCCESS);
    EXPECT_EQ(target, u"\\Device\\Harddisk0\\DR0");
    // An exact-match removal needs the target to match one of the definitions; HarddiskVolume9
    // matches none.
    EXPECT_EQ(disks_.DefineDosDevice(0, DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, u"X:",
                                     u"\\Device\\HarddiskVolume9"),
              ERROR_FILE_NOT_FOUND);
    // Removing the older HarddiskVolume1 definition leaves the newest one, HarddiskVolume2, in
    // force.
    ASSERT_EQ(disks_.DefineDosDevice(0, DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, u"X:",
                                     u"\\Device\\HarddiskVolume1"),
              ERROR_SUCCESS);
    ASSERT_EQ(disks_.QueryDosDevice(u"X:", &target), ERROR_SUCCESS);
    EXPECT_EQ(target, u"\\Device\\HarddiskVolume2");
    // Without exact match the remaining definition is removed, and X: no longer resolves or counts
    // as a drive.
    ASSERT_EQ(disks_.DefineDosDevice(0, DDD_REMOVE_DEFINITION, u"X:", u""), ERROR_SUCCESS);
    EXPECT_EQ(disks_.QueryDosDevice(u"X:", &target), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(disks_.DriveType(u"X:\\"), DRIVE_NO_ROOT_DIR);
}

}  // namespace
}  // namespace kv::machine
