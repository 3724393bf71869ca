// The table of contents, its files, the disk log and the event log through a
// machine of the platform: the fixture disks served by the machine host as
// physical disks with their volumes, probed through "\\.\PhysicalDriveN" and
// the drive letters.
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <kvDiskProbe.h>
#include <kvNetLink.h>
#include <machine_cli.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include "disk_images.h"
#include "text_pattern.h"
#include "golden_tocs.h"
#include "probe_machine.h"
#include "toc_binary.h"

namespace kvprobe::test {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unique_ptr<TocDataStruct> NewToc() {
    return std::unique_ptr<TocDataStruct>(new TocDataStruct);
}

// Disk 0 the MBR disk on ATA (C: and E:, the second logical drive without a
// letter), disk 1 the GPT disk on SATA (its data volume without a letter),
// disk 2 the dynamic disk on ATA, disk 3 the FAT16 superfloppy on removable USB.
MachineDisk MbrDisk() {
    return {"mbr.img", "ata", false, "", {"1=C", "2=E", "3=none"}};
}
MachineDisk GptDisk() {
    return {"gpt.img", "sata", false, "", {"3=none"}};
}
MachineDisk DynamicDisk() {
    return {"dynamic.img", "ata", false, "", {"1=none"}};
}
MachineDisk UsbFloppy() {
    return {"floppy.img", "usb", true, "", {"0=none"}};
}

class MachineTocTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = std::make_unique<ProbeMachine>();
        ASSERT_TRUE(MakeMbrDisk(machine_->DiskPath("mbr.img")));
        ASSERT_TRUE(MakeGptDisk(machine_->DiskPath("gpt.img")));
        ASSERT_TRUE(MakeDynamicDisk(machine_->DiskPath("dynamic.img")));
        ASSERT_TRUE(MakeFatSuperfloppy(machine_->DiskPath("floppy.img")));
        fs::create_directories(machine_->DataFolder());
    }
    std::string Data(const std::string& name) const { return machine_->DataFolder() + "/" + name; }
    static std::u16string Wide(const std::string& path) { return kv::ToUtf16(path); }

    std::unique_ptr<ProbeMachine> machine_;
};

// A removable USB disk: MBR with one FAT16 volume "STICK" at 2048; 16 MiB.
bool MakeUsbStick(const std::string& image) {
    return RunQuiet("truncate -s 16M '" + image + "'") &&
           RunQuiet(
               "printf 'label: dos\\nlabel-id: 0x5eed5eed\\nunit: sectors\\n\\n"
               "start=2048, size=30720, type=6\\n' | sfdisk -q '" +
               image + "'") &&
           RunQuiet("mkfs.vfat -F 16 -n STICK --offset=2048 '" + image + "' 15360");
}

// Here the superfloppy is a fixed disk and disk 4 the removable USB disk.
TEST_F(MachineTocTest, TableOfTheDevicesListsWhatTheTablesSay) {
    ASSERT_TRUE(MakeUsbStick(machine_->DiskPath("usb.img")));
    MachineDisk fixedFloppy = UsbFloppy();
    fixedFloppy.bus = "sata";
    fixedFloppy.removable = false;
    MachineDisk usb{"usb.img", "usb", true, "", {"1=U"}};
    ASSERT_TRUE(machine_->Boot({MbrDisk(), GptDisk(), DynamicDisk(), fixedFloppy, usb}));
    auto toc = NewToc();
    ASSERT_EQ(ZQPRB_GenerateTocDataStructure(toc.get(), 0), 0u);
    ASSERT_EQ(toc->DiskCount, 5u);

    const TocDisk& mbr = toc->Disks[0];
    EXPECT_EQ(mbr.BusType, 3u);
    EXPECT_EQ(mbr.DiskStatus, KV_DISK_STATUS_BASIC);
    EXPECT_EQ(mbr.Capacity, 128ull << 20);
    EXPECT_EQ(mbr.SectorSize, 512u);
    EXPECT_EQ(std::u16string(mbr.Signature), u"1A2B3C4D");
    ASSERT_EQ(mbr.VolumeCount, 6u);
    const TocVolume& c = mbr.Volumes[1];
    EXPECT_EQ(std::u16string(c.Name), u"d0000-p0001.bkp");
    EXPECT_EQ(std::u16string(c.Label), u"SYSTEM");
    EXPECT_EQ(c.DriveLetter, u'C');
    EXPECT_EQ(c.VolumeSerial, 0x1234ABCDu);
    EXPECT_EQ(c.FSID, 0x07u);
    EXPECT_EQ(c.ClusterSize, 4096u);
    EXPECT_GT(c.TotalClusters, 8000u);
    EXPECT_GT(c.FreeSpace, 0u);
    EXPECT_EQ(c.VolByteOffset, 0u);
    EXPECT_EQ(std::u16string(mbr.Volumes[2].Name), u"d0000-b0002.img");
    EXPECT_EQ(mbr.Volumes[2].Lba, 67584u);
    const TocVolume& e = mbr.Volumes[3];
    EXPECT_EQ(std::u16string(e.Label), u"DATA1");
    EXPECT_EQ(e.DriveLetter, u'E');
    EXPECT_EQ(e.VolumeSerial, 0x0A0B0C0Du);
    EXPECT_EQ(e.FSID, 0x0Cu);
    EXPECT_GT(e.VolByteOffset, 0u);
    EXPECT_EQ(mbr.Volumes[5].DriveLetter, 0);
    EXPECT_EQ(mbr.Volumes[5].Lba, 141312u);
    EXPECT_EQ(mbr.Volumes[5].NSect, 116736u);

    const TocDisk& gpt = toc->Disks[1];
    EXPECT_EQ(gpt.BusType, 11u);
    EXPECT_EQ(std::u16string(gpt.Signature), u"11223344-5566-7788-99AA-BBCCDDEEFF00");
    ASSERT_EQ(gpt.VolumeCount, 4u);
    EXPECT_EQ(std::u16string(gpt.Volumes[1].Label), u"EFI");
    EXPECT_EQ(std::u16string(gpt.Volumes[2].Label), u"MSR");
    EXPECT_EQ(gpt.Volumes[3].FSID, 0x07u);
    EXPECT_EQ(gpt.Volumes[3].Lba, 67584u);

    EXPECT_EQ(toc->Disks[2].DiskStatus, KV_DISK_STATUS_DYNAMIC);
    const TocDisk& floppy = toc->Disks[3];
    EXPECT_EQ(floppy.BusType, 11u);
    EXPECT_EQ(std::u16string(floppy.Volumes[0].Name), u"d0003-p0000.bkp");
    EXPECT_EQ(floppy.Volumes[0].NSect, 65536u);
    const TocDisk& stick = toc->Disks[4];
    EXPECT_EQ(stick.BusType, 7u);
    EXPECT_EQ(std::u16string(stick.Signature), u"5EED5EED");
    ASSERT_EQ(stick.VolumeCount, 2u);
    EXPECT_EQ(stick.Volumes[1].FSID, 0x06u);
    EXPECT_EQ(stick.Volumes[1].DriveLetter, u'U');
    EXPECT_EQ(std::u16string(stick.Volumes[1].Label), u"STICK");
    for (UINT32 k = 0; k < KV_TOC_MAX_VOLUMES; ++k) {
        EXPECT_EQ(mbr.Volumes[k].Reserved, KV_TOC_RESERVED_WORD);
    }

    // Mode 1 leaves the USB disk out, mode 2 keeps only it.
    auto fixed = NewToc();
    ASSERT_EQ(ZQPRB_GenerateTocDataStructure(fixed.get(), 1), 0u);
    ASSERT_EQ(fixed->DiskCount, 4u);
    EXPECT_EQ(fixed->Disks[3].WinDiskNo, 3u);
    auto removable = NewToc();
    ASSERT_EQ(ZQPRB_GenerateTocDataStructure(removable.get(), 2), 0u);
    ASSERT_EQ(removable->DiskCount, 1u);
    EXPECT_EQ(removable->Disks[0].WinDiskNo, 4u);
}

TEST_F(MachineTocTest, TextFilesMatchTheHandWrittenTablesAndCompare) {
    ASSERT_TRUE(machine_->Boot({MbrDisk(), GptDisk(), DynamicDisk(), UsbFloppy()}));
    auto toc = NewToc();
    ASSERT_EQ(ZQPRB_GenerateTocDataStructure(toc.get(), 1), 0u);
    const std::string dsk = Data("dsk.toc");
    ASSERT_EQ(ZQPRB_GenerateTocFile(Wide(dsk).c_str(), toc.get(), 1), 0u);
    EXPECT_EQ(ReadAll(dsk), WithCrLf(std::string("[Head]\nClient:windows\nPhyDisks:3\n"
                                                 "BkpDisks:QM\n[End]\n\n") +
                                     kMbrDiskBlocks + "[End]\n\n" + kGptDiskBlocks + "[End]\n\n"));
    ASSERT_EQ(ZQPRB_MarkTocSelected(toc.get(), u"100"), 0u);
    const std::string backup = Data("toc.toc");
    ASSERT_EQ(ZQPRB_GenerateTocFile(Wide(backup).c_str(), toc.get(), 0), 0u);
    EXPECT_EQ(ReadAll(backup),
              WithCrLf(std::string("[Head]\nClient:windows\nPhyDisks:3\nBkpDisks:1\n[End]\n\n") +
                       kMbrDiskBlocks + "[End]\n\n"));

    auto removable = NewToc();
    ASSERT_EQ(ZQPRB_GenerateTocDataStructure(removable.get(), 2), 0u);
    const std::string usb = Data("usb.toc");
    ASSERT_EQ(ZQPRB_GenerateTocFile(Wide(usb).c_str(), removable.get(), 2), 0u);
    EXPECT_EQ(ReadAll(usb), WithCrLf(kRemovableOnlyTable));

    // The same machine probed again gives the same table; without the GPT
    // disk it differs; a missing file cannot be compared.
    auto again = NewToc();
    ASSERT_EQ(ZQPRB_GenerateTocDataStructure(again.get(), 1), 0u);
    const std::string same = Data("new.toc");
    ASSERT_EQ(ZQPRB_GenerateTocFile(Wide(same).c_str(), again.get(), 1), 0u);
    EXPECT_EQ(ZQPRB_TocCompare(Wide(dsk).c_str(), Wide(same).c_str()), 0u);
    EXPECT_EQ(ZQPRB_TocCompare(Wide(dsk).c_str(), Wide(Data("absent.toc")).c_str()), 16006u);

    machine_->PowerOff();
    ASSERT_TRUE(machine_->Boot({MbrDisk(), DynamicDisk(), UsbFloppy()}));
    auto fewer = NewToc();
    ASSERT_EQ(ZQPRB_GenerateTocDataStructure(fewer.get(), 1), 0u);
    EXPECT_EQ(fewer->DiskCount, 2u);
    ASSERT_EQ(ZQPRB_GenerateTocFile(Wide(same).c_str(), fewer.get(), 1), 0u);
    EXPECT_EQ(ZQPRB_TocCompare(Wide(dsk).c_str(), Wide(same).c_str()), 16007u);
}

TEST_F(MachineTocTest, BinaryTableRoundTripsWithTheRunTimeFieldsReset) {
    ASSERT_TRUE(machine_->Boot({MbrDisk(), GptDisk(), DynamicDisk(), UsbFloppy()}));
    auto toc = NewToc();
    ASSERT_EQ(ZQPRB_GenerateTocDataStructure(toc.get(), 0), 0u);
    TocVolume& c = toc->Disks[0].Volumes[1];
    memcpy(c.VssSnap, u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", 96);
    c.MapFileOffset = 0x10000;
    c.ClusterBitmap = 7;
    c.ChangeMap = 8;
    c.UsedClusters = 9;
    const std::string path = Data("struct.toc");
    ASSERT_EQ(ZQPRB_WriteTocDataStruct(toc.get(), Wide(path).c_str()), 0u);
    EXPECT_EQ(fs::file_size(path), sizeof(TocDataStruct));
    auto read = NewToc();
    ASSERT_EQ(ZQPRB_ReadTocDataStruct(read.get(), Wide(path).c_str()), 0u);
    auto expected = NewToc();
    PrepareTocForFile(*toc, *expected);
    EXPECT_EQ(memcmp(read.get(), expected.get(), sizeof(TocDataStruct)), 0);
    EXPECT_EQ(read->Disks[0].Volumes[1].VssSnap[0], 0);
    EXPECT_EQ(read->Disks[0].Volumes[1].ClusterBitmap, 0u);
    EXPECT_EQ(read->Disks[0].Volumes[1].VolumeSerial, 0x1234ABCDu);
}

// Lines the probe logs land in diskio.log of the machine's data folder, in
// the log's format: day first, "[code][internal name]: text", CR LF. Disk 1
// refuses the storage query, so its probe logs and it is left out.
TEST_F(MachineTocTest, DiskLogLinesLandInTheMachinesDataFolder) {
    MachineDisk failing = GptDisk();
    failing.extra = "fail_storage_query = 1\n";
    ASSERT_TRUE(machine_->Boot({MbrDisk(), failing}));
    // The folder is the one the system's data-folder call makes.
    fs::remove_all(machine_->DataFolder());
    WCHAR folder[ZQNET_TEXT_CHARS] = {0};
    ASSERT_EQ(ZQNET_getappdata(nullptr, folder), 0u);
    ASSERT_TRUE(fs::is_directory(machine_->DataFolder()));
    auto toc = NewToc();
    ASSERT_EQ(ZQPRB_GenerateTocDataStructure(toc.get(), 0), 0u);
    EXPECT_EQ(toc->DiskCount, 1u);
    std::u16string logPath = std::u16string(folder) + u"\\diskio.log";
    EXPECT_NE(GetFileAttributesW(logPath.c_str()), INVALID_FILE_ATTRIBUTES);
    std::string log = ReadAll(Data("diskio.log"));
    const std::string lines =
        "[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "\\[160054\\]\\[KVZ_DISK_IOCTL_SQPROPERTY\\]:  - \r\n"
        "[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "\\[160202\\]\\[KVZ_DISK_IOCTL_SQPROPERTY\\]: Disk 1\r\n";
    EXPECT_TRUE(MatchesWhole(log, lines)) << log;

    // Without the data folder nothing is logged and no folder is made.
    machine_->PowerOff();
    fs::remove_all(machine_->DataFolder());
    ASSERT_TRUE(machine_->Boot({MbrDisk(), failing}));
    ASSERT_EQ(ZQPRB_GenerateTocDataStructure(toc.get(), 0), 0u);
    EXPECT_FALSE(fs::exists(machine_->DataFolder()));
}

void Patch(const std::string& image, uint64_t offset, const void* bytes, size_t length) {
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
}

// A GPT header whose entry count would walk four billion entries, and a disk
// of 4096-byte sectors whose table counts in them: both probed through the
// machine's devices without hanging, the first as a disk without a table.
TEST_F(MachineTocTest, MalformedGptHeaderAndLargeSectorsAreProbedSafely) {
    const uint32_t hugeCount = 0xFFFFFFFFu;
    Patch(machine_->DiskPath("gpt.img"), 512 + 80, &hugeCount, 4);
    const std::string large = machine_->DiskPath("large.img");
    { std::ofstream create(large, std::ios::binary); }
    fs::resize_file(large, 64ull << 20);
    const unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 0x00, 0x01, 0, 0, 0x00, 0x10, 0, 0};
    const unsigned char bootSignature[2] = {0x55, 0xAA};
    Patch(large, 446, entry, sizeof entry);
    Patch(large, 510, bootSignature, sizeof bootSignature);
    MachineDisk largeDisk{"large.img", "sata", false, "", {"1=none"}, "sector_size = 4096\n"};
    ASSERT_TRUE(machine_->Boot({GptDisk(), largeDisk}));

    auto toc = NewToc();
    ASSERT_EQ(ZQPRB_GenerateTocDataStructure(toc.get(), 0), 0u);
    ASSERT_EQ(toc->DiskCount, 2u);
    EXPECT_EQ(toc->Disks[0].VolumeCount, 0u);
    const TocDisk& disk = toc->Disks[1];
    EXPECT_EQ(disk.SectorSize, 4096u);
    EXPECT_EQ(disk.Capacity, 64ull << 20);
    ASSERT_EQ(disk.VolumeCount, 2u);
    EXPECT_EQ(disk.Volumes[1].FSID, 0x83u);
    EXPECT_EQ(disk.Volumes[1].Lba, 256u);
    EXPECT_EQ(disk.Volumes[1].NSect, 4096u);
    EXPECT_NE(ReadAll(Data("diskio.log")).find("Disk 0, GPT->INVALID\r\n"), std::string::npos)
        << ReadAll(Data("diskio.log"));
}

// The system's event source (registered and written by kvNetLink) shows in
// the machine's event log as the machine's reader lists it.
TEST(MachineEventLogTest, EventSourceLinesShowInTheMachinesEventLog) {
    auto machine = std::make_unique<ProbeMachine>();
    ASSERT_TRUE(machine->Boot({}));
    ASSERT_EQ(ZQNET_WinEvtAddSource(ZQNET_EVENT_SOURCE), 0u);
    HANDLE source = INVALID_HANDLE_VALUE;
    ASSERT_EQ(ZQNET_WinEvtOpen(ZQNET_EVENT_SOURCE, &source), 0u);
    EXPECT_EQ(ZQNET_WinEvtLogMsg(source, 0, u"INIT: disks probed"), 0u);
    EXPECT_EQ(ZQNET_WinEvtLogMsg(source, 1, u"agent: table written"), 0u);
    EXPECT_EQ(ZQNET_WinEvtClose(&source), 0u);
    machine->PowerOff();
    std::string text;
    std::string problem;
    ASSERT_EQ(kv::machine::cli::EventLogText(machine->Root(), &text, &problem), 0u) << problem;
    EXPECT_NE(text.find("Source: Korvane Category: kvWinServ Event ID: 256\n"
                        "Message: INIT: disks probed"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Source: Korvane Category: kvAgent Event ID: 256\n"
                        "Message: agent: table written"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace kvprobe::test
