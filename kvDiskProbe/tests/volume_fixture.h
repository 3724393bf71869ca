// A machine with an NTFS volume C: and a FAT32 volume F:, each on a disk image
// of its own, and the helpers the cluster, block and defragmenter tests share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "disk_images.h"
#include "image_machine.h"

namespace kvprobe::test {

struct FileExtent {
    UINT64 vcn;
    UINT64 nextVcn;
    INT64 lcn;
};

// The extents of a file on the machine, read one per call; empty on failure.
std::vector<FileExtent> ExtentsOf(VolumeIo& io, const std::u16string& path);
// Runs of clusters on disk (adjacent extents joined).
size_t DiskRunsOf(VolumeIo& io, const std::u16string& path);
// The first free run of at least `clusters` clusters at or after `from`; -1 if none.
INT64 FreeRunAt(VolumeIo& io, char16_t letter, UINT64 from, UINT64 clusters);
// Moves clusters [vcn, vcn + count) of a file to lcn with the file system's move.
DWORD MoveClusters(VolumeIo& io, const std::u16string& path, UINT64 vcn, UINT64 lcn, UINT32 count);
// Writes a file of `clusters` clusters of pattern bytes and splits it in two
// runs, its second half placed `distance` clusters behind its end. The bytes
// written are returned; empty when any step failed.
std::vector<unsigned char> MakeTwoRunFile(ImageMachine& machine, const std::u16string& path,
                                          UINT32 clusters, UINT32 clusterSize, UINT64 distance,
                                          unsigned seed);

// Writes a file into the root folder of an unmounted FAT32 partition image (at
// kPartitionOffset): one directory entry with an 8.3 name ("NAME    EXT"), a
// cluster chain in every FAT copy, the data. Returns the first cluster's
// number in the FAT, 0 on failure.
UINT32 PlaceFat32File(const std::string& image, const char (&name83)[12],
                      const std::vector<unsigned char>& bytes);

class VolumeTest : public ::testing::Test {
protected:
    // An NTFS volume C: of `ntfsMegabytes` MiB with 4 KiB clusters and, when
    // asked, a FAT32 volume F:.
    void SetUpMachine(uint64_t ntfsMegabytes, bool withFat);
    std::string ntfsImage() const { return dir_.File("ntfs.img"); }
    std::string fatImage() const { return dir_.File("fat.img"); }

    TempDir dir_;
    std::unique_ptr<ImageMachine> machine_;
};

}  // namespace kvprobe::test
