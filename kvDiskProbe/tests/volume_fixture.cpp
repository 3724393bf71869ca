/*
 * Shared helpers for the volume tests. They read a file's extents one reply at a time, count its
 * runs on disk, find free cluster runs in a volume bitmap, and move clusters with FSCTL_MOVE_FILE.
 * MakeTwoRunFile chains these: it writes a file, reads its extents, finds free space past its end
 * and moves the second half there. PlaceFat32File writes a file straight into a FAT32 image's
 * first FAT copies and root directory. SetUpMachine builds the NTFS volume C and, optionally, the
 * FAT32 volume F.
 */
#include "volume_fixture.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <kvDiskProbe.h>

#include "bitmap_bits.h"
#include "cluster_maps.h"

namespace kvprobe::test {

// The reply buffer holds one extent, so each call yields one extent, and the next call asks from
// its NextVcn. ERROR_MORE_DATA means extents remain and ERROR_SUCCESS marks the last one. Any
// other error, or a failed open, ends the list with what was gathered so far.
std::vector<FileExtent> ExtentsOf(VolumeIo& io, const std::u16string& path) {
    std::vector<FileExtent> extents;
    HANDLE file = io.Open(path.c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    if (file == INVALID_HANDLE_VALUE) {
        return extents;
    }
    UINT64 vcn = 0;
    for (;;) {
        STARTING_VCN_INPUT_BUFFER input;
        input.StartingVcn.QuadPart = static_cast<LONGLONG>(vcn);
        RETRIEVAL_POINTERS_BUFFER reply{};
        DWORD returned = 0;
        DWORD error = io.Control(file, FSCTL_GET_RETRIEVAL_POINTERS, &input, sizeof input, &reply,
                                 sizeof reply, &returned);
        if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) {
            break;
        }
        UINT64 next = static_cast<UINT64>(reply.Extents[0].NextVcn.QuadPart);
        extents.push_back({vcn, next, reply.Extents[0].Lcn.QuadPart});
        vcn = next;
        if (error == ERROR_SUCCESS) {
            break;
        }
    }
    io.Close(file);
    return extents;
}

// Counts runs of contiguous clusters on disk. Extents with a negative LCN hold no clusters and are
// skipped without resetting `expected`. The -2 start can never match, so the first allocated
// extent always opens a run. Example: LCN 100 for 4 clusters, then LCN 104, gives 1 run.
size_t DiskRunsOf(VolumeIo& io, const std::u16string& path) {
    size_t runs = 0;
    INT64 expected = -2;
    for (const FileExtent& extent : ExtentsOf(io, path)) {
        if (extent.lcn < 0) {
            continue;
        }
        if (extent.lcn != expected) {
            ++runs;
        }
        expected = extent.lcn + static_cast<INT64>(extent.nextVcn - extent.vcn);
    }
    return runs;
}

// Returns the first cluster at or after `from` that starts `clusters` free clusters in a row, or
// -1 if there is none or the bitmap can't be read. Example: from 10 with 12 used and 13–15 free, a
// request for 3 clusters returns 13.
INT64 FreeRunAt(VolumeIo& io, char16_t letter, UINT64 from, UINT64 clusters) {
    WCHAR device[8] = {u'\\', u'\\', u'.', u'\\', letter, u':', 0};
    BYTE* bitmap = nullptr;
    UINT32 bits = 0;
    UINT32 bytes = 0;
    UINT32 err = ReadVolumeBitmap(io, device, 0, 4096, &bitmap, &bits, &bytes);
    INT64 found = -1;
    if (err == ZQPRB_SUCCESS) {
        UINT64 runStart = from;
        for (UINT64 c = from; c < bits; ++c) {
            if (BitIsSet(bitmap, c)) {
                runStart = c + 1;
            } else if (c + 1 - runStart >= clusters) {
                found = static_cast<INT64>(runStart);
                break;
            }
        }
    }
    FreeBitmap(&bitmap);
    return found;
}

// The volume device is derived from the path's drive letter. The result is whatever
// FSCTL_MOVE_FILE returned on that volume.
DWORD MoveClusters(VolumeIo& io, const std::u16string& path, UINT64 vcn, UINT64 lcn, UINT32 count) {
    WCHAR device[8] = {u'\\', u'\\', u'.', u'\\', path[0], u':', 0};
    HANDLE volume =
        io.Open(device, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    HANDLE file = io.Open(path.c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    MOVE_FILE_DATA move{};
    move.FileHandle = file;
    move.StartingVcn.QuadPart = static_cast<LONGLONG>(vcn);
    move.StartingLcn.QuadPart = static_cast<LONGLONG>(lcn);
    move.ClusterCount = count;
    DWORD returned = 0;
    DWORD error = io.Control(volume, FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0, &returned);
    io.Close(file);
    io.Close(volume);
    return error;
}

// The file is written whole; its last extent's end is then taken as the point from which
// `distance` is measured. The upper clusters - half clusters are moved (3 of 5) so the file ends
// in two runs. Any failure returns an empty vector instead of the written bytes.
std::vector<unsigned char> MakeTwoRunFile(ImageMachine& machine, const std::u16string& path,
                                          UINT32 clusters, UINT32 clusterSize, UINT64 distance,
                                          unsigned seed) {
    std::vector<unsigned char> bytes = PatternBytes(size_t{clusters} * clusterSize, seed);
    if (!WriteVolumeFile(machine.Volume(path[0]), path.substr(2), bytes)) {
        return {};
    }
    std::vector<FileExtent> extents = ExtentsOf(machine, path);
    if (extents.empty() || extents.back().lcn < 0) {
        return {};
    }
    UINT64 end =
        static_cast<UINT64>(extents.back().lcn) + extents.back().nextVcn - extents.back().vcn;
    UINT32 half = clusters / 2;
    INT64 target = FreeRunAt(machine, path[0], end + distance, clusters - half);
    if (target < 0 || MoveClusters(machine, path, half, static_cast<UINT64>(target),
                                   clusters - half) != ERROR_SUCCESS) {
        return {};
    }
    return bytes;
}

namespace {

UINT32 Le32(const BYTE* at) {
    // The top byte is widened before its shift so that bit 31 is never shifted into a signed int.
    return static_cast<UINT32>(at[0] | at[1] << 8 | at[2] << 16) | static_cast<UINT32>(at[3]) << 24;
}

}  // namespace

// Returns the file's first cluster, or 0 on any failure. Data clusters are numbered from 2 at
// dataStart, and FAT32 keeps no fixed root directory region.
UINT32 PlaceFat32File(const std::string& image, const char (&name83)[12],
                      const std::vector<unsigned char>& bytes) {
    int fd = open(image.c_str(), O_RDWR);
    if (fd < 0) {
        return 0;
    }
    const off_t base = static_cast<off_t>(kPartitionOffset);
    BYTE boot[512];
    UINT32 first = 0;
    if (pread(fd, boot, 512, base) == 512) {
        const UINT32 sectorSize = static_cast<UINT32>(boot[11] | boot[12] << 8);
        const UINT32 clusterSize = sectorSize * boot[13];
        const UINT32 reserved = static_cast<UINT32>(boot[14] | boot[15] << 8);
        const UINT32 fats = boot[16];
        const UINT32 fatSectors = Le32(boot + 36);
        const UINT32 rootCluster = Le32(boot + 44);
        const off_t fatStart = base + static_cast<off_t>(reserved) * sectorSize;
        const off_t dataStart =
            fatStart + static_cast<off_t>(fats) * fatSectors * static_cast<off_t>(sectorSize);
        auto clusterAt = [&](UINT32 cluster) {
            return dataStart + static_cast<off_t>(cluster - 2) * clusterSize;
        };
        const UINT32 count = static_cast<UINT32>((bytes.size() + clusterSize - 1) / clusterSize);
        // Free FAT entries from cluster 3 on, taken in order.
        std::vector<UINT32> chain;
        // Free entries are found in the first FAT copy only, and only their low 28 bits are
        // checked. The scan stops after 65536 entries even if too few are found, and `ok` then
        // fails on the count.
        for (UINT32 cluster = 3; chain.size() < count && cluster < 3 + 65536; ++cluster) {
            UINT32 entry = 0;
            if (pread(fd, &entry, 4, fatStart + cluster * 4) == 4 && (entry & 0x0FFFFFFF) == 0) {
                chain.push_back(cluster);
            }
        }
        std::vector<BYTE> root(clusterSize);
        bool ok =
            chain.size() == count && pread(fd, root.data(), clusterSize, clusterAt(rootCluster)) ==
                                         static_cast<ssize_t>(clusterSize);
        size_t slot = 0;
        // The first entry whose first byte is 0 marks the end of the directory. Only the root's
        // first cluster is searched.
        while (ok && slot < clusterSize && root[slot] != 0) {
            slot += 32;
        }
        ok = ok && slot < clusterSize;
        for (UINT32 i = 0; ok && i < count; ++i) {
            // Each cluster's entry points to the next one, and the last gets 0x0FFFFFFF. The entry
            // is written into every FAT copy.
            UINT32 next = i + 1 < count ? chain[i + 1] : 0x0FFFFFFF;
            for (UINT32 copy = 0; copy < fats; ++copy) {
                off_t at =
                    fatStart + static_cast<off_t>(copy) * fatSectors * sectorSize + chain[i] * 4;
                ok = ok && pwrite(fd, &next, 4, at) == 4;
            }
            std::vector<BYTE> data(clusterSize, 0);
            size_t from = size_t{i} * clusterSize;
            memcpy(data.data(), bytes.data() + from,
                   bytes.size() - from < clusterSize ? bytes.size() - from : clusterSize);
            ok = ok && pwrite(fd, data.data(), clusterSize, clusterAt(chain[i])) ==
                           static_cast<ssize_t>(clusterSize);
        }
        if (ok) {
            BYTE* entry = root.data() + slot;
            memcpy(entry, name83, 11);
            entry[11] = 0x20;  // archive
            // The start cluster is stored as a high word at 20–21 and a low word at 26–27.
            entry[20] = static_cast<BYTE>(chain[0] >> 16);
            entry[21] = static_cast<BYTE>(chain[0] >> 24);
            entry[26] = static_cast<BYTE>(chain[0]);
            entry[27] = static_cast<BYTE>(chain[0] >> 8);
            UINT32 size = static_cast<UINT32>(bytes.size());
            memcpy(entry + 28, &size, 4);
            ok = pwrite(fd, root.data(), clusterSize, clusterAt(rootCluster)) ==
                 static_cast<ssize_t>(clusterSize);
        }
        // Clusters are taken from 3 up, so 0 can only mean failure.
        first = ok ? chain[0] : 0;
    }
    close(fd);
    return first;
}

void VolumeTest::SetUpMachine(uint64_t ntfsMegabytes, bool withFat) {
    machine_ = std::make_unique<ImageMachine>();
    ASSERT_TRUE(MakeNtfsDiskImage(ntfsImage(), ntfsMegabytes, 4096));
    ASSERT_TRUE(
        machine_->AddVolume(u'C', ntfsImage(), kPartitionOffset, ntfsMegabytes * 1024 * 1024));
    if (withFat) {
        ASSERT_TRUE(MakeFat32DiskImage(fatImage(), 48));
        ASSERT_TRUE(machine_->AddVolume(u'F', fatImage(), kPartitionOffset, 48ull * 1024 * 1024));
    }
}

}  // namespace kvprobe::test
