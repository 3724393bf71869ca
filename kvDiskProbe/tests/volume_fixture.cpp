#include "volume_fixture.h"

#include <kvDiskProbe.h>

#include "bitmap_bits.h"
#include "cluster_maps.h"

namespace kvprobe::test {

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
