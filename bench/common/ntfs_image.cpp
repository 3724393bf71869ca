/*
 * Builds and fills NTFS partition images for the benchmarks. MakeNtfsImage sizes a sparse file
 * with truncate and formats it with mkntfs. FillNtfsImage opens the file as an image device,
 * mounts it, hands the volume to a callback, then unmounts and closes in the reverse order.
 * WriteVolumeFile writes sample data through that volume, and MakeFilledNtfsImage combines all
 * three. Any failing step prints a message and ends the process.
 */
#include "ntfs_image.h"

#include <kv/block_device.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kv::bench {

namespace {

[[noreturn]] void Fail(const std::string& what, DWORD error) {
    std::fprintf(stderr, "NTFS image: %s failed (%u)\n", what.c_str(),
                 static_cast<unsigned>(error));
    std::exit(1);
}

// 1,048,576 bytes; the unit for file chunks and image sizes.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kFileMiB = 8;

std::u16string FileName(DataKind kind, uint64_t index) {
    // E.g. index 5 gives a backslash, the kind's name, "5.bin"; each char is widened on its own,
    // which holds only for ASCII names.
    const std::string name = "\\" + DataKindName(kind) + std::to_string(index) + ".bin";
    return std::u16string(name.begin(), name.end());
}

}  // namespace

NtfsImage MakeNtfsImage(const TempFolder& folder, const std::string& name, uint64_t bytes) {
    NtfsImage image{folder.Path(name), bytes};
    // The partition starts at sector 2048 of its disk (hidden sectors).
    if (RunShell("truncate -s " + std::to_string(image.bytes) + " '" + image.path + "'") != 0 ||
        RunShell("mkntfs -F -Q -q -s 512 -c 4096 -p 2048 -H 64 -S 32 -L Bench '" + image.path +
                 "' >/dev/null 2>&1") != 0)
        Fail("mkntfs", 0);
    return image;
}

void FillNtfsImage(const NtfsImage& image, const std::function<void(KvVolume*)>& fill) {
    KvImageDevice* device = nullptr;
    DWORD error = KvImageDeviceOpen(image.path.c_str(), 0, image.bytes, FALSE, &device);
    if (error != ERROR_SUCCESS)
        Fail("opening the image", error);
    KvVolume* volume = nullptr;
    error = KvVolumeMount(KvImageDeviceBlockDevice(device), 0, &volume);
    if (error != ERROR_SUCCESS)
        Fail("mounting the image", error);
    fill(volume);
    // The volume is unmounted before its device is closed, since it reads and writes through that
    // device.
    KvVolumeUnmount(volume);
    KvImageDeviceClose(device);
}

void WriteVolumeFile(KvVolume* volume, const std::u16string& name, DataKind kind, uint64_t bytes,
                     uint64_t seed) {
    KvFile* file = nullptr;
    DWORD error = KvFileOpen(volume, name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, &file, nullptr);
    if (error != ERROR_SUCCESS)
        Fail("creating a file", error);
    std::vector<unsigned char> chunk(kMiB);
    // The last chunk may be short: 2.5 MiB is written as 1, 1 and 0.5 MiB, with seeds seed, seed+1
    // and seed+2.
    for (uint64_t done = 0, part = 0; done < bytes; ++part) {
        const DWORD length = static_cast<DWORD>(std::min<uint64_t>(kMiB, bytes - done));
        FillSample(kind, seed + part, chunk.data(), length);
        DWORD written = 0;
        error = KvFileWrite(file, chunk.data(), length, &written);
        if (error != ERROR_SUCCESS || written != length)
            Fail("writing a file", error);
        done += length;
    }
    KvFileClose(file);
}

NtfsImage MakeFilledNtfsImage(const TempFolder& folder, uint64_t dataMiB, uint64_t volumeBytes) {
    // Default size, e.g. dataMiB 100: (100 + 25 + 64) MiB = 189 MiB.
    const uint64_t bytes = volumeBytes != 0 ? volumeBytes : (dataMiB + dataMiB / 4 + 64) * kMiB;
    const NtfsImage image = MakeNtfsImage(folder, "ntfs.img", bytes);
    // Files of the three kinds in turn, so that the kinds mix along the volume.
    FillNtfsImage(image, [dataMiB](KvVolume* volume) {
        // Rounds up to whole 8 MiB files: 20 MiB gives 3 files, so 24 MiB is written.
        const uint64_t files = (dataMiB + kFileMiB - 1) / kFileMiB;
        for (uint64_t i = 0; i < files; ++i)
            WriteVolumeFile(volume, FileName(kAllDataKinds[i % 3], i), kAllDataKinds[i % 3],
                            kFileMiB * kMiB, i * kFileMiB);
    });
    return image;
}

}  // namespace kv::bench
