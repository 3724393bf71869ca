/*
 * Builds disk and partition images with system tools (truncate, mkntfs, mkfs.vfat, sfdisk, dd)
 * inside a private temporary folder, then mounts them through the image-device and volume layer to
 * read, write and query files. Every shell step goes through RunCommand, and MustRun turns any
 * nonzero exit into an exception. Each maker writes fixed file names into the folder, so calling
 * the same maker twice in one folder overwrites the earlier image. MountedVolume opens the device
 * before mounting, and unmount releases the volume before the device.
 */
#include "test_images.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kv::volumes::test {

TempFolder::TempFolder() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp needs a template ending in six X characters, which it replaces in place. TMPDIR is
    // used when set, and /tmp otherwise.
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kvvolumes.XXXXXX";
    // mkdtemp writes into its argument, so the pattern is copied into a mutable, null-terminated
    // buffer.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back(0);
    if (mkdtemp(text.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = text.data();
}

TempFolder::~TempFolder() {
    // The exit status is ignored, so the destructor never throws. The folder goes away with every
    // image made in it.
    RunCommand("rm -rf '" + root_ + "'");
}

int RunCommand(const std::string& command, std::string* output) {
    // Standard error is discarded, so only standard output reaches the caller.
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string text;
    char buffer[4096];
    size_t got;
    // Reading to end of file keeps the child from blocking on a full pipe before pclose waits for
    // it.
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, got);
    }
    int status = pclose(pipe);
    if (output != nullptr) {
        *output = std::move(text);
    }
    // A failed popen and a command that did not exit normally both give -1. Otherwise the result
    // is the exit code, 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

void MustRun(const std::string& command) {
    if (RunCommand(command) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

constexpr uint64_t kMiB = 1024 * 1024;

// Puts the formatted partition image `part` (of `megabytes`) on a new disk
// image `diskName` with a DOS partition table: one partition of the given
// sfdisk type at 1 MiB, and 1 MiB spare after it. `part` is removed.
Partition PlaceOnDosDisk(const TempFolder& folder, const std::string& part,
                         const std::string& diskName, uint64_t megabytes, const std::string& type) {
    Partition partition{folder.path(diskName), kMiB, megabytes * kMiB};
    // The disk gets 1 MiB before the partition for the table and 1 MiB after it. For example, 64
    // MiB gives a 66 MiB file.
    MustRun("truncate -s " + std::to_string((megabytes + 2) * kMiB) + " '" + partition.image + "'");
    // sfdisk counts in 512-byte sectors, so start=2048 is 1 MiB and megabytes*2048 sectors is
    // megabytes MiB. For example, 64 gives size=131072.
    MustRun("echo 'start=2048, size=" + std::to_string(megabytes * 2048) + ", type=" + type +
            "' | sfdisk -q '" + partition.image + "'");
    // seek=1 with bs=1M writes at the partition's 1 MiB offset. notrunc keeps the table and the
    // space after it, and sparse skips zero blocks.
    MustRun("dd if='" + part + "' of='" + partition.image +
            "' bs=1M seek=1 conv=notrunc,sparse status=none");
    MustRun("rm -f '" + part + "'");
    return partition;
}

}  // namespace

Partition MakeNtfsPartition(const TempFolder& folder, uint64_t bytes, uint32_t clusterSize) {
    // A bare image: the partition is the whole file, at offset 0.
    Partition partition{folder.path("ntfs.img"), 0, bytes};
    MustRun("truncate -s " + std::to_string(bytes) + " '" + partition.image + "'");
    MustRun("mkntfs -F -Q -q -s 512 -c " + std::to_string(clusterSize) + " -L TestVol '" +
            partition.image + "'");
    return partition;
}

Partition MakeNtfsDisk(const TempFolder& folder, uint64_t megabytes) {
    const std::string part = folder.path("part.img");
    MustRun("truncate -s " + std::to_string(megabytes * kMiB) + " '" + part + "'");
    // -p 2048 records the hidden sectors as 2048, matching the start sector that PlaceOnDosDisk
    // gives the partition.
    MustRun("mkntfs -F -Q -q -s 512 -c 4096 -p 2048 -H 255 -S 63 -L TestVol '" + part + "'");
    return PlaceOnDosDisk(folder, part, "disk.img", megabytes, "7");
}

Partition MakeFatDisk(const TempFolder& folder, uint64_t megabytes, int fatBits) {
    const std::string part = folder.path("fatpart.img");
    MustRun("truncate -s " + std::to_string(megabytes * kMiB) + " '" + part + "'");
    MustRun("mkfs.vfat -F " + std::to_string(fatBits) + " -n TESTFAT -i 1234ABCD '" + part +
            "' >/dev/null");
    // The MBR type is c whatever fatBits is.
    return PlaceOnDosDisk(folder, part, "fatdisk.img", megabytes, "c");
}

std::string ExtractPartition(const TempFolder& folder, const Partition& partition) {
    const std::string out = folder.path("extracted.img");
    // The old file is removed first, because conv=sparse skips zero blocks instead of writing
    // them, and stale data would survive there. For example, MakeNtfsDisk(64) gives skip=2048 and
    // count=131072.
    MustRun("rm -f '" + out + "' && dd if='" + partition.image + "' of='" + out +
            "' bs=512 skip=" + std::to_string(partition.offset / 512) +
            " count=" + std::to_string(partition.length / 512) + " conv=sparse status=none");
    return out;
}

std::vector<unsigned char> ReadImage(const std::string& image, uint64_t offset, size_t length) {
    std::vector<unsigned char> bytes(length);
    int fd = open(image.c_str(), O_RDONLY);
    // Failing to open the file or a short read both give an empty vector. Callers compare its size
    // with length.
    if (fd < 0 || pread(fd, bytes.data(), length, static_cast<off_t>(offset)) !=
                      static_cast<ssize_t>(length)) {
        bytes.clear();
    }
    if (fd >= 0) {
        close(fd);
    }
    return bytes;
}

std::vector<unsigned char> Pattern(size_t length, unsigned seed) {
    std::vector<unsigned char> bytes(length);
    // The multiply spreads nearby seeds apart. The same seed and length always give the same
    // bytes, and a shorter pattern is a prefix of a longer one.
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // Uses bits 16 to 23 of each state, which vary more than the low bits of this generator.
        byte = static_cast<unsigned char>(state >> 16);
    }
    return bytes;
}

MountedVolume::MountedVolume(const Partition& partition, DWORD flags) {
    // A read-only mount opens the image read-only as well.
    result_ = KvImageDeviceOpen(partition.image.c_str(), partition.offset, partition.length,
                                (flags & KV_MOUNT_READ_ONLY) != 0, &device_);
    if (result_ == ERROR_SUCCESS) {
        // Mounts only when the device opened. result_ keeps the first failure.
        result_ = KvVolumeMount(KvImageDeviceBlockDevice(device_), flags, &volume_);
    }
}

MountedVolume::~MountedVolume() {
    unmount();
}

void MountedVolume::unmount() {
    KvVolumeUnmount(volume_);
    // Nulling means that after an explicit unmount, the destructor passes null to both calls.
    volume_ = nullptr;
    KvImageDeviceClose(device_);
    device_ = nullptr;
}

DWORD WriteWholeFile(KvVolume* volume, const std::u16string& path,
                     const std::vector<unsigned char>& bytes) {
    KvFile* file = nullptr;
    DWORD error = KvFileOpen(volume, path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, &file, nullptr);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    DWORD written = 0;
    // Only the error is returned. The count in written is not compared with the size.
    error = KvFileWrite(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written);
    KvFileClose(file);
    return error;
}

DWORD ReadWholeFile(KvVolume* volume, const std::u16string& path,
                    std::vector<unsigned char>* bytes) {
    KvFile* file = nullptr;
    DWORD error = KvFileOpen(volume, path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0,
                             &file, nullptr);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    uint64_t size = 0;
    // The result is ignored. If the call fails, size stays 0 and the read asks for nothing.
    KvFileGetSize(file, &size);
    bytes->assign(size, 0);
    DWORD read = 0;
    error = KvFileRead(file, bytes->data(), static_cast<DWORD>(size), &read);
    // A short read becomes ERROR_READ_FAULT.
    if (error == ERROR_SUCCESS && read != size) {
        error = ERROR_READ_FAULT;
    }
    KvFileClose(file);
    return error;
}

DWORD RetrievalPointers(KvVolume* volume, KvFile* file, std::vector<ExtentRun>* runs) {
    runs->clear();
    int64_t vcn = 0;
    for (;;) {
        STARTING_VCN_INPUT_BUFFER input{};
        input.StartingVcn.QuadPart = vcn;
        // The buffer holds one extent, so ERROR_MORE_DATA means more follow. Each call starts at
        // the previous run's NextVcn.
        RETRIEVAL_POINTERS_BUFFER output{};
        DWORD returned = 0;
        DWORD error = KvVolumeControl(volume, file, FSCTL_GET_RETRIEVAL_POINTERS, &input,
                                      sizeof input, &output, sizeof output, &returned, nullptr);
        // A start past the end, as for a file with no clusters, ends the loop with the runs
        // gathered so far.
        if (error == ERROR_HANDLE_EOF) {
            return ERROR_SUCCESS;
        }
        if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) {
            return error;
        }
        if (output.ExtentCount != 1) {
            return ERROR_INVALID_DATA;
        }
        runs->push_back(ExtentRun{output.StartingVcn.QuadPart, output.Extents[0].NextVcn.QuadPart,
                                  output.Extents[0].Lcn.QuadPart});
        vcn = output.Extents[0].NextVcn.QuadPart;
        // ERROR_SUCCESS means the extent just added was the last one.
        if (error == ERROR_SUCCESS) {
            return ERROR_SUCCESS;
        }
    }
}

DWORD VolumeBitmap(KvVolume* volume, DWORD outputSize, std::vector<uint8_t>* bits,
                   uint64_t* clusterCount, int* calls) {
    bits->clear();
    *calls = 0;
    *clusterCount = 0;
    std::vector<uint8_t> output(outputSize);
    int64_t start = 0;
    for (;;) {
        STARTING_LCN_INPUT_BUFFER input{};
        input.StartingLcn.QuadPart = start;
        DWORD returned = 0;
        DWORD error = KvVolumeControl(volume, nullptr, FSCTL_GET_VOLUME_BITMAP, &input,
                                      sizeof input, output.data(), outputSize, &returned, nullptr);
        ++*calls;
        if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) {
            return error;
        }
        VOLUME_BITMAP_BUFFER head;
        // The 16-byte header holds two 64-bit fields, StartingLcn and BitmapSize, and the bitmap
        // bytes follow it. memcpy avoids an aligned read.
        std::memcpy(&head, output.data(), 16);
        if (start == 0) {
            *clusterCount = static_cast<uint64_t>(head.BitmapSize.QuadPart);
        }
        // Each byte covers 8 clusters. With outputSize 24, each call brings 8 bytes (64 clusters),
        // so 1000 clusters take 16 calls.
        const size_t bytes = returned - 16;
        bits->insert(bits->end(), output.begin() + 16, output.begin() + 16 + bytes);
        if (error == ERROR_SUCCESS) {
            return ERROR_SUCCESS;
        }
        start += static_cast<int64_t>(bytes) * 8;
    }
}

}  // namespace kv::volumes::test
