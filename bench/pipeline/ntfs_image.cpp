/*
 * Builds the pipeline's test volume: a file sized by truncate and formatted by mkntfs, then
 * mounted through the block device and volume layers and filled with 8 MiB files. The volume is
 * unmounted and the device closed before the path is returned, so the image on disk is complete.
 */
#include "ntfs_image.h"

#include "../common/sample_data.h"

#include <kv/block_device.h>
#include <kv/volumes.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kv::bench {

namespace {

[[noreturn]] void Fail(const std::string& what, DWORD error) {
    std::fprintf(stderr, "pipeline image: %s failed (%u)\n", what.c_str(),
                 static_cast<unsigned>(error));
    std::exit(1);
}

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kFileMiB = 8;

// Gives \<kind name><index>.bin at the volume root; each char is widened as it stands, which holds
// for ASCII names.
std::u16string FileName(DataKind kind, uint64_t index) {
    const std::string name = "\\" + DataKindName(kind) + std::to_string(index) + ".bin";
    return std::u16string(name.begin(), name.end());
}

void WriteFile(KvVolume* volume, DataKind kind, uint64_t index) {
    KvFile* file = nullptr;
    const std::u16string name = FileName(kind, index);
    DWORD error = KvFileOpen(volume, name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, &file, nullptr);
    if (error != ERROR_SUCCESS)
        Fail("creating a file", error);
    std::vector<unsigned char> chunk(kMiB);
    for (uint64_t part = 0; part < kFileMiB; ++part) {
        // Seed index * 8 + part gives each MiB of the whole volume its own sample: file 2's parts
        // use seeds 16 to 23.
        FillSample(kind, index * kFileMiB + part, chunk.data(), chunk.size());
        DWORD written = 0;
        error = KvFileWrite(file, chunk.data(), static_cast<DWORD>(chunk.size()), &written);
        if (error != ERROR_SUCCESS || written != chunk.size())
            Fail("writing a file", error);
    }
    KvFileClose(file);
}

}  // namespace

NtfsImage MakeFilledNtfsImage(const TempFolder& folder, uint64_t dataMiB) {
    // Room for the data, a quarter more, and 64 MiB: 192 MiB of data gives a 304 MiB image.
    NtfsImage image{folder.Path("ntfs.img"), (dataMiB + dataMiB / 4 + 64) * kMiB};
    if (RunShell("truncate -s " + std::to_string(image.bytes) + " '" + image.path + "'") != 0 ||
        RunShell("mkntfs -F -Q -q -s 512 -c 4096 -L Bench '" + image.path + "' >/dev/null 2>&1") !=
            0)
        Fail("mkntfs", 0);

    KvImageDevice* device = nullptr;
    DWORD error = KvImageDeviceOpen(image.path.c_str(), 0, image.bytes, FALSE, &device);
    if (error != ERROR_SUCCESS)
        Fail("opening the image", error);
    KvVolume* volume = nullptr;
    error = KvVolumeMount(KvImageDeviceBlockDevice(device), 0, &volume);
    if (error != ERROR_SUCCESS)
        Fail("mounting the image", error);
    // Files of the three kinds in turn, so that the kinds mix along the volume.
    const uint64_t files = (dataMiB + kFileMiB - 1) / kFileMiB;
    // Only whole files are written, so the data rounds up in 8 MiB steps: 20 MiB makes 3 files, 24
    // MiB in all.
    for (uint64_t i = 0; i < files; ++i)
        WriteFile(volume, kAllDataKinds[i % 3], i);
    KvVolumeUnmount(volume);
    KvImageDeviceClose(device);
    return image;
}

}  // namespace kv::bench
