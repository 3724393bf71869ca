// The read-only FAT reader and raw volumes. FAT images are made with
// mkfs.vfat; files are placed into the image by hand (both FATs, the free
// count) and the result is checked with fsck.fat before the layer reads it.
#include "test_images.h"
#include "text_search.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <ctime>

namespace kv::volumes::test {
namespace {

// Writes FAT32 structures straight into a partition of a disk image.
class Fat32Writer {
public:
    // Reads the boot sector and keeps the FAT32 fields: bytes per sector (11), sectors per cluster
    // (13), reserved sectors (14), FAT count (16), sectors per FAT (36), root cluster (44) and
    // FSInfo sector (48). The offsets kept below are counted from the partition's start.
    explicit Fat32Writer(const Partition& partition) : partition_(partition) {
        auto boot = ReadImage(partition.image, partition.offset, 512);
        bytesPerSector_ = boot[11] | (boot[12] << 8);
        sectorsPerCluster_ = boot[13];
        const uint32_t reserved = boot[14] | (boot[15] << 8);
        fats_ = boot[16];
        std::memcpy(&fatSectors_, &boot[36], 4);
        std::memcpy(&rootCluster_, &boot[44], 4);
        fsInfoSector_ = boot[48] | (boot[49] << 8);
        fatOffset_ = static_cast<uint64_t>(reserved) * bytesPerSector_;
        // The data area follows the reserved sectors and every FAT copy.
        dataOffset_ = fatOffset_ + static_cast<uint64_t>(fats_) * fatSectors_ * bytesPerSector_;
    }

    // 512 on the 40 MiB test disk, as the test asserts.
    uint32_t clusterBytes() const { return bytesPerSector_ * sectorsPerCluster_; }
    uint32_t rootCluster() const { return rootCluster_; }

    // Links the clusters in the given order in every FAT copy, four bytes per entry at cluster *
    // 4, and ends the chain with 0x0FFFFFFF. For {100, 101, 102, 103, 200, 201}, 103 points to 200
    // and 201 ends the chain.
    void Chain(const std::vector<uint32_t>& clusters) {
        for (size_t i = 0; i < clusters.size(); ++i) {
            const uint32_t next = i + 1 < clusters.size() ? clusters[i + 1] : 0x0FFFFFFFu;
            for (uint32_t f = 0; f < fats_; ++f) {
                Write(fatOffset_ + static_cast<uint64_t>(f) * fatSectors_ * bytesPerSector_ +
                          clusters[i] * 4ull,
                      &next, 4);
            }
        }
        // Keep the free-cluster summary right.
        const uint64_t info = partition_.offset + fsInfoSector_ * bytesPerSector_ + 488;
        uint32_t free = 0;
        // The partition offset is added for this read, while Write adds it itself.
        auto bytes = ReadImage(partition_.image, info, 4);
        std::memcpy(&free, bytes.data(), 4);
        // The FSInfo free count at byte 488 drops by the number of clusters, so each cluster
        // passed must have been free and none may be passed twice across calls.
        free -= static_cast<uint32_t>(clusters.size());
        Write(fsInfoSector_ * static_cast<uint64_t>(bytesPerSector_) + 488, &free, 4);
    }

    // Copies bytes cluster by cluster, the last one partly: 3000 bytes over 512-byte clusters fill
    // five and put 440 bytes in the sixth. clusters must cover the length; the rest of a last
    // cluster keeps what it held.
    void Data(const std::vector<uint32_t>& clusters, const std::vector<unsigned char>& bytes) {
        for (size_t i = 0; i * clusterBytes() < bytes.size(); ++i) {
            const size_t n = std::min<size_t>(clusterBytes(), bytes.size() - i * clusterBytes());
            Write(ClusterOffset(clusters[i]), bytes.data() + i * clusterBytes(), n);
        }
    }

    // A short entry (with long-name entries before it when `longName` is given)
    // in the folder whose first cluster is given, in its first free slot.
    void Entry(uint32_t folder, const char shortName[12], const std::u16string& longName,
               uint8_t attributes, uint32_t firstCluster, uint32_t size, uint16_t date,
               uint16_t time) {
        std::vector<std::vector<unsigned char>> entries;
        if (!longName.empty()) {
            // The long-name checksum over the 11 short-name bytes: rotate the sum right by one
            // bit, then add the next byte.
            unsigned char sum = 0;
            for (int i = 0; i < 11; ++i) {
                sum = static_cast<unsigned char>(((sum & 1) << 7) + (sum >> 1) + shortName[i]);
            }
            // Thirteen UTF-16 units per long-name entry, rounded up: "Long Name File.txt", with 18
            // units, takes two.
            const size_t pieces = (longName.size() + 12) / 13;
            // Goes from the last piece to the first because on disk they precede the short entry
            // in reverse order; the first one written carries the 0x40 last-piece flag.
            for (size_t p = pieces; p-- > 0;) {
                std::vector<unsigned char> e(32, 0);
                e[0] = static_cast<unsigned char>((p + 1) | (p + 1 == pieces ? 0x40 : 0));
                // 0x0F marks the entry as a long-name piece.
                e[11] = 0x0F;
                e[13] = sum;
                // Byte positions of the 13 units inside one entry.
                const int offsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
                for (int k = 0; k < 13; ++k) {
                    const size_t at = p * 13 + static_cast<size_t>(k);
                    // One 0 ends the name, then 0xFFFF pads; for 18 units, piece two holds units
                    // 13 to 17, a 0 and seven 0xFFFF.
                    const char16_t c = at < longName.size()    ? longName[at]
                                       : at == longName.size() ? u'\0'
                                                               : u'\xFFFF';
                    e[offsets[k]] = static_cast<unsigned char>(c & 0xFF);
                    e[offsets[k] + 1] = static_cast<unsigned char>(c >> 8);
                }
                entries.push_back(e);
            }
        }
        std::vector<unsigned char> e(32, 0);
        std::memcpy(e.data(), shortName, 11);
        e[11] = attributes;
        // The first cluster is split: high 16 bits at bytes 20 and 21, low 16 bits at 26 and 27.
        e[20] = static_cast<unsigned char>(firstCluster >> 16);
        e[21] = static_cast<unsigned char>(firstCluster >> 24);
        e[26] = static_cast<unsigned char>(firstCluster);
        e[27] = static_cast<unsigned char>(firstCluster >> 8);
        std::memcpy(&e[28], &size, 4);
        // The same time goes to creation (14) and last write (22).
        for (int at : {14, 22}) {
            std::memcpy(&e[at], &time, 2);
        }
        // The same date goes to creation (16), last access (18) and last write (24).
        for (int at : {16, 18, 24}) {
            std::memcpy(&e[at], &date, 2);
        }
        entries.push_back(e);

        // Only the folder's first cluster is read; the scan stops at the first slot whose first
        // byte is 0, so that cluster must still have a free slot, and the new entries go there one
        // after another.
        auto folderBytes =
            ReadImage(partition_.image, partition_.offset + ClusterOffset(folder), clusterBytes());
        size_t slot = 0;
        while (folderBytes[slot * 32] != 0) {
            ++slot;
        }
        for (const auto& entry : entries) {
            Write(ClusterOffset(folder) + slot++ * 32, entry.data(), 32);
        }
    }

private:
    uint64_t ClusterOffset(uint32_t cluster) const {
        // Data clusters are numbered from 2, so cluster 2 sits at dataOffset_.
        return dataOffset_ + static_cast<uint64_t>(cluster - 2) * clusterBytes();
    }
    // Reopens the image for each write at partition_.offset + offset; a short pwrite fails the
    // test.
    void Write(uint64_t offset, const void* bytes, size_t length) {
        int fd = open(partition_.image.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(length),
                  pwrite(fd, bytes, length, static_cast<off_t>(partition_.offset + offset)));
        close(fd);
    }

    Partition partition_;
    uint32_t bytesPerSector_ = 0;
    uint32_t sectorsPerCluster_ = 0;
    uint32_t fats_ = 0;
    uint32_t fatSectors_ = 0;
    uint32_t rootCluster_ = 0;
    uint32_t fsInfoSector_ = 0;
    uint64_t fatOffset_ = 0;
    uint64_t dataOffset_ = 0;
};

// fsck.fat's view: clean or not, and used/total clusters.
bool FsckCounts(const TempFolder& folder, const Partition& partition, uint64_t* used,
                uint64_t* total, std::string* listing) {
    // fsck.fat runs on a copy of the partition alone; -l lists every file, which lets the caller
    // search for names.
    const std::string part = ExtractPartition(folder, partition);
    std::string text;
    // A nonzero status gives false with the report in listing.
    if (RunCommand("fsck.fat -n -l '" + part + "'", &text) != 0) {
        *listing = text;
        return false;
    }
    *listing = text;
    // The summary "used/total clusters" gives both counts; without it the result is false.
    const auto counts = SearchText(text, "([0-9]+)/([0-9]+) clusters");
    if (!counts) {
        return false;
    }
    *used = std::stoull((*counts)[1]);
    *total = std::stoull((*counts)[2]);
    return true;
}

// Counts set bits among the first count, bit i being bit i % 8 of byte i / 8; bits must hold at
// least count bits.
uint64_t CountBits(const std::vector<uint8_t>& bits, uint64_t count) {
    uint64_t set = 0;
    for (uint64_t i = 0; i < count; ++i) {
        set += (bits[i / 8] >> (i % 8)) & 1;
    }
    return set;
}

TEST(FatVolumeTest, Fat32FilesBitmapAndExtentsAsFsckSeesThem) {
    TempFolder folder;
    Partition disk = MakeFatDisk(folder, 40, 32);
    const auto pagefile = Pattern(3000, 41);
    const auto inner = Pattern(10, 42);
    // FAT date: years since 1980 in bits 9 to 15, month in 5 to 8, day in 0 to 4; the time keeps
    // seconds in two-second steps, so 30 seconds store 15.
    const uint16_t date = ((2024 - 1980) << 9) | (5 << 5) | 17;
    const uint16_t time = (13 << 11) | (45 << 5) | (30 / 2);
    {
        Fat32Writer writer(disk);
        ASSERT_EQ(512u, writer.clusterBytes());
        // Two runs of clusters, so the layer must report two extents.
        const std::vector<uint32_t> pageClusters = {100, 101, 102, 103, 200, 201};
        writer.Chain(pageClusters);
        writer.Data(pageClusters, pagefile);
        // 0x06 is hidden plus system; this entry has no long name.
        writer.Entry(writer.rootCluster(), "PAGEFILESYS", u"", 0x06, 100, 3000, date, time);
        writer.Chain({300});
        writer.Data({300}, Pattern(500, 43));
        // 0x20 is archive; the long-name entries go before the short one.
        writer.Entry(writer.rootCluster(), "LONGNA~1TXT", u"Long Name File.txt", 0x20, 300, 500,
                     date, time);
        writer.Chain({400});
        writer.Data({400}, std::vector<unsigned char>(512, 0));
        // A folder's first two entries: "." points to itself, and ".." with cluster 0 stands for
        // the root.
        writer.Entry(400, ".          ", u"", 0x10, 400, 0, date, time);
        writer.Entry(400, "..         ", u"", 0x10, 0, 0, date, time);
        // 0x10 marks a folder.
        writer.Entry(writer.rootCluster(), "SUB        ", u"", 0x10, 400, 0, date, time);
        writer.Chain({401});
        writer.Data({401}, inner);
        writer.Entry(400, "INNER   BIN", u"", 0x20, 401, 10, date, time);
    }
    uint64_t used = 0;
    uint64_t total = 0;
    std::string listing;
    // fsck.fat must accept the hand-made image before the layer reads it, and its counts become
    // the expected ones.
    ASSERT_TRUE(FsckCounts(folder, disk, &used, &total, &listing)) << listing;
    ASSERT_NE(std::string::npos, listing.find("Long Name File.txt")) << listing;

    MountedVolume volume(disk);
    ASSERT_EQ(ERROR_SUCCESS, volume.mountResult());
    EXPECT_EQ(KvFileSystemFat32, KvVolumeFileSystem(volume.get()));
    KvVolumeInformation info{};
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeGetInformation(volume.get(), &info));
    EXPECT_EQ(std::u16string(u"FAT32"), info.fileSystemName);
    EXPECT_EQ(std::u16string(u"TESTFAT"), info.label);
    EXPECT_EQ(0x1234ABCDu, info.serialNumber);

    KvVolumeSpace space{};
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeGetSpace(volume.get(), &space));
    EXPECT_EQ(total, space.totalClusters);
    // Free is total less used, as fsck.fat counted them.
    EXPECT_EQ(total - used, space.freeClusters);
    EXPECT_EQ(512u, space.bytesPerSector);
    EXPECT_EQ(1u, space.sectorsPerCluster);

    std::vector<uint8_t> bits;
    uint64_t clusters = 0;
    int calls = 0;
    ASSERT_EQ(ERROR_SUCCESS, VolumeBitmap(volume.get(), 4096, &bits, &clusters, &calls));
    EXPECT_EQ(total, clusters);
    EXPECT_EQ(3, calls);  // 80,628 bits in chunks of 4,080 bytes
    EXPECT_EQ(used, CountBits(bits, clusters));
    // LCN 0 is data cluster 2: cluster 100 is bit 98.
    EXPECT_EQ(1, (bits[98 / 8] >> (98 % 8)) & 1);
    // Bit 150 is cluster 152, which nothing uses.
    EXPECT_EQ(0, (bits[150 / 8] >> (150 % 8)) & 1);

    KvFile* file = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), u"\\pagefile.sys", GENERIC_READ,
                                        FILE_SHARE_READ, OPEN_EXISTING, 0, &file, nullptr));
    std::vector<ExtentRun> runs;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), file, &runs));
    // Clusters 100 to 103 map to LCN 98 for VCN 0 to 3, and 200 to 201 to LCN 198 for VCN 4 and 5.
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ((ExtentRun{0, 4, 98}.lcn), runs[0].lcn);
    EXPECT_EQ(4, runs[0].nextVcn);
    EXPECT_EQ(198, runs[1].lcn);
    EXPECT_EQ(6, runs[1].nextVcn);
    // The buffer is larger than the file; the read stops at its 3000 bytes.
    std::vector<unsigned char> back(4000);
    DWORD read = 0;
    ASSERT_EQ(ERROR_SUCCESS, KvFileRead(file, back.data(), 4000, &read));
    back.resize(read);
    EXPECT_EQ(pagefile, back);
    BY_HANDLE_FILE_INFORMATION fileInfo{};
    ASSERT_EQ(ERROR_SUCCESS, KvFileGetInformation(file, &fileInfo));
    // The 0x06 from the entry reads back as hidden plus system.
    EXPECT_EQ(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, fileInfo.dwFileAttributes);
    std::tm when{};
    when.tm_year = 2024 - 1900;
    // tm_mon counts from 0, so 4 is the fifth month, as stored in date.
    when.tm_mon = 4;
    when.tm_mday = 17;
    when.tm_hour = 13;
    when.tm_min = 45;
    when.tm_sec = 30;
    // The fields go through timegm, so the layer is expected to read the FAT date and time as UTC;
    // the seconds are then turned into 100-nanosecond ticks from 1601.
    const uint64_t expected = (static_cast<uint64_t>(timegm(&when)) + 11644473600ull) * 10000000ull;
    EXPECT_EQ(expected, (static_cast<uint64_t>(fileInfo.ftLastWriteTime.dwHighDateTime) << 32) |
                            fileInfo.ftLastWriteTime.dwLowDateTime);

    DWORD returned = 0;
    MARK_HANDLE_INFO mark{};
    mark.HandleInfo = MARK_HANDLE_PROTECT_CLUSTERS;
    // Controls that need NTFS answer ERROR_INVALID_FUNCTION on FAT.
    EXPECT_EQ(ERROR_INVALID_FUNCTION, KvVolumeControl(volume.get(), file, FSCTL_MARK_HANDLE, &mark,
                                                      sizeof mark, nullptr, 0, &returned, nullptr));
    NTFS_VOLUME_DATA_BUFFER data{};
    EXPECT_EQ(ERROR_INVALID_FUNCTION,
              KvVolumeControl(volume.get(), nullptr, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data,
                              sizeof data, &returned, nullptr));
    KvFileClose(file);

    std::vector<unsigned char> innerBack;
    // Lookup ignores case: SUB and INNER.BIN are found as Sub and inner.BIN.
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(volume.get(), u"\\Sub\\inner.BIN", &innerBack));
    EXPECT_EQ(inner, innerBack);

    WIN32_FIND_DATAW found{};
    KvFind* find = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvFindFirst(volume.get(), u"\\*", &found, &find));
    std::vector<std::u16string> names{found.cFileName};
    while (KvFindNext(find, &found) == ERROR_SUCCESS) {
        names.emplace_back(found.cFileName);
    }
    KvFindClose(find);
    // Names come in slot order; a short-only entry shows its short name in upper case, and the
    // long name is shown where there is one.
    EXPECT_EQ((std::vector<std::u16string>{u"PAGEFILE.SYS", u"Long Name File.txt", u"SUB"}), names);
}

TEST(FatVolumeTest, SmallerFatsAnswerAsFat) {
    struct Case {
        int bits;
        uint64_t megabytes;
        KvFileSystemKind kind;
    };
    // FAT16 on 20 MiB and FAT12 on 4 MiB; both must name themselves FAT.
    for (const Case& c : {Case{16, 20, KvFileSystemFat16}, Case{12, 4, KvFileSystemFat12}}) {
        TempFolder folder;
        Partition disk = MakeFatDisk(folder, c.megabytes, c.bits);
        uint64_t used = 0;
        uint64_t total = 0;
        std::string listing;
        ASSERT_TRUE(FsckCounts(folder, disk, &used, &total, &listing)) << listing;
        MountedVolume volume(disk);
        ASSERT_EQ(c.kind, KvVolumeFileSystem(volume.get())) << c.bits;
        KvVolumeInformation info{};
        ASSERT_EQ(ERROR_SUCCESS, KvVolumeGetInformation(volume.get(), &info));
        EXPECT_EQ(std::u16string(u"FAT"), info.fileSystemName);
        EXPECT_EQ(std::u16string(u"TESTFAT"), info.label);
        std::vector<uint8_t> bits;
        uint64_t clusters = 0;
        int calls = 0;
        ASSERT_EQ(ERROR_SUCCESS, VolumeBitmap(volume.get(), 65552, &bits, &clusters, &calls));
        EXPECT_EQ(total, clusters);
        // Set bits must equal fsck.fat's used clusters.
        EXPECT_EQ(used, CountBits(bits, clusters));
        KvFile* root = nullptr;
        ASSERT_EQ(ERROR_SUCCESS,
                  KvFileOpen(volume.get(), u"\\", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, &root, nullptr));
        std::vector<ExtentRun> runs;
        EXPECT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), root, &runs));
        EXPECT_TRUE(runs.empty());  // the fixed root folder is outside the data area
        KvFileClose(root);
    }
}

TEST(RawVolumeTest, AVolumeWithoutAFileSystemIsRaw) {
    TempFolder folder;
    const std::string image = folder.path("raw.img");
    // truncate leaves the 8 MiB file all zeros, with no boot sector.
    ASSERT_EQ(0, RunCommand("truncate -s 8M '" + image + "'"));
    // The whole file is the partition, starting at offset 0.
    MountedVolume volume(Partition{image, 0, 8u << 20});
    // Mounting still succeeds; only the file system is left unrecognized.
    ASSERT_EQ(ERROR_SUCCESS, volume.mountResult());
    EXPECT_EQ(KvFileSystemRaw, KvVolumeFileSystem(volume.get()));
    KvVolumeInformation info{};
    EXPECT_EQ(ERROR_UNRECOGNIZED_VOLUME, KvVolumeGetInformation(volume.get(), &info));
    KvFile* file = nullptr;
    EXPECT_EQ(ERROR_UNRECOGNIZED_VOLUME,
              KvFileOpen(volume.get(), u"\\x", GENERIC_READ, 0, OPEN_EXISTING, 0, &file, nullptr));
    STARTING_LCN_INPUT_BUFFER input{};
    std::vector<uint8_t> output(64);
    DWORD returned = 0;
    EXPECT_EQ(ERROR_INVALID_FUNCTION,
              KvVolumeControl(volume.get(), nullptr, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input,
                              output.data(), 64, &returned, nullptr));
}

TEST(RawVolumeTest, ABootSectorThatDoesNotAddUpIsRaw) {
    TempFolder folder;
    Partition disk = MakeFatDisk(folder, 40, 32);
    struct Patch {
        const char* what;
        uint32_t offset;
        uint32_t value;
        int size;
    };
    // Each patch breaks one boot-sector field: sectors per FAT at 36, bytes per sector at 11, the
    // signature at 510.
    const Patch patches[] = {
        {"a FAT larger than the volume", 36, 0xFFFFFF00u, 4},
        {"a FAT too small for its clusters", 36, 1, 4},
        {"a sector size that is no power of two", 11, 600, 2},
        {"no boot signature", 510, 0, 2},
    };
    const auto original = ReadImage(disk.image, disk.offset, 512);
    for (const Patch& patch : patches) {
        int fd = open(disk.image.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // The original sector is written back first, so only one patch is in effect each round.
        ASSERT_EQ(512, pwrite(fd, original.data(), 512, static_cast<off_t>(disk.offset)));
        ASSERT_EQ(patch.size, pwrite(fd, &patch.value, static_cast<size_t>(patch.size),
                                     static_cast<off_t>(disk.offset + patch.offset)));
        close(fd);
        MountedVolume volume(disk);
        // A boot sector that does not add up still mounts, as raw.
        ASSERT_EQ(ERROR_SUCCESS, volume.mountResult()) << patch.what;
        EXPECT_EQ(KvFileSystemRaw, KvVolumeFileSystem(volume.get())) << patch.what;
    }
}

}  // namespace
}  // namespace kv::volumes::test
