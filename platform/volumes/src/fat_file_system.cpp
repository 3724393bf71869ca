// FAT12, FAT16 and FAT32 read only: volume information, free space, the
// cluster bitmap (bit 0 is the first data cluster, number 2), directories,
// file data and a file's extents. Writing files on FAT is not offered; the
// volume's device can still be read and written raw. The FAT is read afresh
// for every question, since raw writes may change it.
#include "fat_entries.h"
#include "file_system.h"
#include "path_names.h"
#include "volume_state.h"

#include <win32/wtext.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace kv::volumes {

namespace {

struct Geometry {
    KvFileSystemKind kind = KvFileSystemRaw;
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t clusterBytes = 0;
    uint64_t fatOffset = 0;  // bytes
    uint32_t fatBytes = 0;
    uint64_t rootOffset = 0;  // FAT12/16: the fixed root folder
    uint32_t rootBytes = 0;
    uint32_t rootCluster = 0;  // FAT32
    uint64_t dataOffset = 0;   // bytes to cluster 2
    uint32_t clusterCount = 0;
    uint32_t serial = 0;
    std::u16string bootLabel;
};

bool IsPowerOfTwo(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

FILETIME ToFiletime(uint64_t ticks) {
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

class FatFileSystem;

class FatFile final : public FileObject {
public:
    FatFile(FatFileSystem* fs, FatEntry entry, bool isRoot)
        : fs_(fs), entry_(std::move(entry)), root_(isRoot) {}
    uint64_t fileId() const override { return entry_.location; }
    bool isDirectory() const override { return (entry_.attributes & kFatAttrDirectory) != 0; }
    DWORD read(uint64_t offset, void* buffer, DWORD length, DWORD* read) override;
    DWORD write(uint64_t, const void*, DWORD, DWORD*) override { return ERROR_WRITE_PROTECT; }
    DWORD setSize(uint64_t) override { return ERROR_WRITE_PROTECT; }
    DWORD size(uint64_t* size) override {
        *size = isDirectory() ? 0 : entry_.size;
        return ERROR_SUCCESS;
    }
    DWORD flush() override { return ERROR_SUCCESS; }
    DWORD information(BY_HANDLE_FILE_INFORMATION* information) override;
    DWORD extents(std::vector<Extent>* extents) override;

private:
    // The file's cluster chain, walked once per open (the FAT is read whole for it).
    DWORD clusters(const std::vector<uint32_t>** chain);
    std::optional<std::vector<uint32_t>> chain_;
    FatFileSystem* fs_;
    FatEntry entry_;
    bool root_;
};

class FatFileSystem final : public FileSystem {
public:
    FatFileSystem(const KvBlockDevice* device, Geometry geometry)
        : device_(device), g_(std::move(geometry)) {}

    KvFileSystemKind kind() const override { return g_.kind; }

    DWORD information(KvVolumeInformation* information) override {
        std::u16string label = g_.bootLabel;
        std::vector<FatEntry> root;
        std::optional<std::u16string> found;
        if (readFolder(nullptr, &root, &found) == ERROR_SUCCESS && found) {
            label = *found;
        }
        if (label == u"NO NAME") {
            label.clear();
        }
        CopyName(label, information->label, sizeof information->label / sizeof(WCHAR));
        information->serialNumber = g_.serial;
        information->maxComponentLength = 255;
        information->fileSystemFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
        CopyName(g_.kind == KvFileSystemFat32 ? u"FAT32" : u"FAT", information->fileSystemName, 16);
        return ERROR_SUCCESS;
    }

    DWORD space(KvVolumeSpace* space) override {
        std::vector<unsigned char> fat;
        if (DWORD error = readFat(&fat); error != ERROR_SUCCESS) {
            return error;
        }
        uint64_t free = 0;
        for (uint32_t c = 2; c < g_.clusterCount + 2; ++c) {
            free += entryOf(fat, c) == 0;
        }
        space->bytesPerSector = g_.bytesPerSector;
        space->sectorsPerCluster = g_.sectorsPerCluster;
        space->totalClusters = g_.clusterCount;
        space->freeClusters = free;
        return ERROR_SUCCESS;
    }

    DWORD flush() override { return ERROR_SUCCESS; }

    DWORD lookup(const PathParts& path, uint64_t* fileId) override {
        FatEntry entry;
        bool isRoot = false;
        if (DWORD error = resolve(path, &entry, &isRoot); error != ERROR_SUCCESS) {
            return error;
        }
        *fileId = entry.location;
        return ERROR_SUCCESS;
    }

    DWORD open(const PathParts& path, const OpenRequest& request, std::unique_ptr<FileObject>* file,
               bool* existed) override {
        FatEntry entry;
        bool isRoot = false;
        DWORD error = resolve(path, &entry, &isRoot);
        if (error == ERROR_FILE_NOT_FOUND && request.disposition != OPEN_EXISTING &&
            request.disposition != TRUNCATE_EXISTING) {
            return ERROR_WRITE_PROTECT;
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (request.disposition == CREATE_NEW) {
            return ERROR_FILE_EXISTS;
        }
        if (request.disposition == CREATE_ALWAYS || request.disposition == TRUNCATE_EXISTING ||
            WantsWrite(request.access)) {
            return ERROR_WRITE_PROTECT;
        }
        if ((entry.attributes & kFatAttrDirectory) != 0 &&
            (request.flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
            return ERROR_ACCESS_DENIED;
        }
        *existed = true;
        *file = std::make_unique<FatFile>(this, std::move(entry), isRoot);
        return ERROR_SUCCESS;
    }

    DWORD remove(const PathParts&, bool) override { return ERROR_WRITE_PROTECT; }
    DWORD createDirectory(const PathParts&) override { return ERROR_WRITE_PROTECT; }
    DWORD rename(const PathParts&, const PathParts&, bool) override { return ERROR_WRITE_PROTECT; }
    DWORD setAttributes(const PathParts&, DWORD) override { return ERROR_WRITE_PROTECT; }

    DWORD getAttributes(const PathParts& path, DWORD* attributes) override {
        FatEntry entry;
        bool isRoot = false;
        if (DWORD error = resolve(path, &entry, &isRoot); error != ERROR_SUCCESS) {
            return error;
        }
        *attributes = WindowsAttributes(entry.attributes);
        return ERROR_SUCCESS;
    }

    DWORD list(const PathParts& directory, std::vector<WIN32_FIND_DATAW>* entries) override {
        FatEntry folder;
        bool isRoot = false;
        if (DWORD error = resolve(directory, &folder, &isRoot); error != ERROR_SUCCESS) {
            return error;
        }
        if ((folder.attributes & kFatAttrDirectory) == 0) {
            return ERROR_DIRECTORY;
        }
        std::vector<FatEntry> children;
        if (DWORD error = readFolder(isRoot ? nullptr : &folder, &children, nullptr);
            error != ERROR_SUCCESS) {
            return error;
        }
        for (const FatEntry& child : children) {
            WIN32_FIND_DATAW data{};
            data.dwFileAttributes = WindowsAttributes(child.attributes);
            data.ftCreationTime = ToFiletime(FatTime(child.createDate, child.createTime));
            data.ftLastAccessTime = ToFiletime(FatTime(child.accessDate, 0));
            data.ftLastWriteTime = ToFiletime(FatTime(child.writeDate, child.writeTime));
            if ((child.attributes & kFatAttrDirectory) == 0) {
                data.nFileSizeLow = child.size;
            }
            CopyName(child.name, data.cFileName, MAX_PATH);
            entries->push_back(data);
        }
        return ERROR_SUCCESS;
    }

    uint64_t clusterCount() const override { return g_.clusterCount; }

    DWORD readBitmap(uint64_t firstByte, uint32_t count, uint8_t* out) override {
        std::memset(out, 0, count);
        const uint64_t firstBit = firstByte * 8;
        if (firstBit >= g_.clusterCount) {
            return ERROR_SUCCESS;
        }
        const uint64_t bits = std::min<uint64_t>(uint64_t{count} * 8, g_.clusterCount - firstBit);
        // Only the part of the FAT that holds these clusters is read (a FAT12
        // is small and read whole).
        std::vector<unsigned char> fat;
        uint32_t base = 0;
        if (g_.kind == KvFileSystemFat12) {
            if (DWORD error = readFat(&fat); error != ERROR_SUCCESS) {
                return error;
            }
        } else {
            const uint32_t width = g_.kind == KvFileSystemFat16 ? 2 : 4;
            base = static_cast<uint32_t>(firstBit) + 2;
            fat.resize(static_cast<size_t>(bits) * width);
            if (DWORD error = device_->read(device_->context, g_.fatOffset + uint64_t{base} * width,
                                            fat.data(), static_cast<uint32_t>(fat.size()));
                error != ERROR_SUCCESS) {
                return error;
            }
        }
        for (uint64_t i = 0; i < bits; ++i) {
            const uint32_t cluster = static_cast<uint32_t>(firstBit + i) + 2;
            if (entryOf(fat, cluster - base) != 0) {
                out[i / 8] = static_cast<uint8_t>(out[i / 8] | (1u << (i % 8)));
            }
        }
        return ERROR_SUCCESS;
    }

    // The clusters of a chain in order (cluster numbers, 2 and up).
    DWORD chain(uint32_t first, std::vector<uint32_t>* clusters) {
        clusters->clear();
        if (first < 2) {
            return ERROR_SUCCESS;
        }
        std::vector<unsigned char> fat;
        if (DWORD error = readFat(&fat); error != ERROR_SUCCESS) {
            return error;
        }
        uint32_t c = first;
        while (c >= 2 && c < g_.clusterCount + 2) {
            if (clusters->size() > g_.clusterCount) {
                return ERROR_FILE_CORRUPT;  // a loop in the FAT
            }
            clusters->push_back(c);
            c = entryOf(fat, c);
        }
        return ERROR_SUCCESS;
    }

    DWORD readClusters(const std::vector<uint32_t>& clusters, uint64_t offset, void* buffer,
                       uint32_t length) {
        auto* bytes = static_cast<unsigned char*>(buffer);
        uint32_t done = 0;
        while (done < length) {
            const uint64_t at = offset + done;
            const size_t index = static_cast<size_t>(at / g_.clusterBytes);
            if (index >= clusters.size()) {
                return ERROR_FILE_CORRUPT;
            }
            const uint32_t inCluster = static_cast<uint32_t>(at % g_.clusterBytes);
            const uint32_t part = std::min(length - done, g_.clusterBytes - inCluster);
            const uint64_t device = clusterOffset(clusters[index]) + inCluster;
            if (DWORD error = device_->read(device_->context, device, bytes + done, part);
                error != ERROR_SUCCESS) {
                return error;
            }
            done += part;
        }
        return ERROR_SUCCESS;
    }

    uint32_t serial() const { return g_.serial; }

private:
    uint64_t clusterOffset(uint32_t cluster) const {
        return g_.dataOffset + static_cast<uint64_t>(cluster - 2) * g_.clusterBytes;
    }

    DWORD readFat(std::vector<unsigned char>* fat) {
        fat->resize(g_.fatBytes);
        return device_->read(device_->context, g_.fatOffset, fat->data(), g_.fatBytes);
    }

    // The FAT entry of a cluster; end-of-chain marks read as 0xFFFFFFFF.
    uint32_t entryOf(const std::vector<unsigned char>& fat, uint32_t cluster) const {
        uint32_t value = 0;
        uint32_t endMark = 0;
        if (g_.kind == KvFileSystemFat12) {
            const size_t at = cluster + cluster / 2;
            if (at + 1 >= fat.size()) {
                return 0xFFFFFFFFu;
            }
            const uint16_t pair = ReadU16(&fat[at]);
            value = (cluster & 1) ? pair >> 4 : pair & 0x0FFFu;
            endMark = 0x0FF8;
        } else if (g_.kind == KvFileSystemFat16) {
            if (cluster * 2u + 1 >= fat.size()) {
                return 0xFFFFFFFFu;
            }
            value = ReadU16(&fat[cluster * 2u]);
            endMark = 0xFFF8;
        } else {
            if (cluster * 4u + 3 >= fat.size()) {
                return 0xFFFFFFFFu;
            }
            value = ReadU32(&fat[cluster * 4u]) & 0x0FFFFFFFu;
            endMark = 0x0FFFFFF8;
        }
        return value >= endMark ? 0xFFFFFFFFu : value;
    }

    // The entries of a folder (the root when `folder` is null); the volume
    // label, when asked, is the root's label entry.
    DWORD readFolder(const FatEntry* folder, std::vector<FatEntry>* entries,
                     std::optional<std::u16string>* label) {
        std::vector<unsigned char> bytes;
        std::vector<uint64_t> clusterOffsets;  // device offset of each cluster read
        if (folder == nullptr && g_.kind != KvFileSystemFat32) {
            bytes.resize(g_.rootBytes);
            if (DWORD error =
                    device_->read(device_->context, g_.rootOffset, bytes.data(), g_.rootBytes);
                error != ERROR_SUCCESS) {
                return error;
            }
            clusterOffsets.push_back(g_.rootOffset);
        } else {
            std::vector<uint32_t> clusters;
            const uint32_t first = folder == nullptr ? g_.rootCluster : folder->firstCluster;
            if (DWORD error = chain(first, &clusters); error != ERROR_SUCCESS) {
                return error;
            }
            bytes.resize(clusters.size() * g_.clusterBytes);
            if (!bytes.empty()) {
                if (DWORD error = readClusters(clusters, 0, bytes.data(),
                                               static_cast<uint32_t>(bytes.size()));
                    error != ERROR_SUCCESS) {
                    return error;
                }
            }
            for (uint32_t c : clusters) {
                clusterOffsets.push_back(clusterOffset(c));
            }
        }
        const uint32_t unit =
            clusterOffsets.size() == 1 ? static_cast<uint32_t>(bytes.size()) : g_.clusterBytes;
        DecodeFolder(bytes, clusterOffsets, unit, g_.kind == KvFileSystemFat32, entries,
                     folder == nullptr ? label : nullptr);
        return ERROR_SUCCESS;
    }

    DWORD resolve(const PathParts& path, FatEntry* entry, bool* isRoot) {
        FatEntry current;
        current.attributes = kFatAttrDirectory;
        current.firstCluster = g_.kind == KvFileSystemFat32 ? g_.rootCluster : 0;
        current.location = 0;
        *isRoot = true;
        for (size_t i = 0; i < path.size(); ++i) {
            if ((current.attributes & kFatAttrDirectory) == 0) {
                return ERROR_PATH_NOT_FOUND;
            }
            std::vector<FatEntry> children;
            if (DWORD error = readFolder(*isRoot ? nullptr : &current, &children, nullptr);
                error != ERROR_SUCCESS) {
                return error;
            }
            auto found = std::find_if(children.begin(), children.end(), [&](const FatEntry& e) {
                return NamesEqualIgnoringCase(e.name, path[i]);
            });
            if (found == children.end()) {
                return i + 1 == path.size() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
            }
            current = *found;
            *isRoot = false;
        }
        *entry = std::move(current);
        return ERROR_SUCCESS;
    }

    const KvBlockDevice* device_;
    Geometry g_;
};

DWORD FatFile::clusters(const std::vector<uint32_t>** chain) {
    if (!chain_) {
        std::vector<uint32_t> walked;
        if (DWORD error = fs_->chain(entry_.firstCluster, &walked); error != ERROR_SUCCESS) {
            return error;
        }
        chain_ = std::move(walked);
    }
    *chain = &*chain_;
    return ERROR_SUCCESS;
}

DWORD FatFile::read(uint64_t offset, void* buffer, DWORD length, DWORD* read) {
    *read = 0;
    if (offset >= entry_.size || length == 0) {
        return ERROR_SUCCESS;
    }
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(length, entry_.size - offset));
    const std::vector<uint32_t>* chain = nullptr;
    if (DWORD error = clusters(&chain); error != ERROR_SUCCESS) {
        return error;
    }
    const std::vector<uint32_t>& clusters = *chain;
    if (DWORD error = fs_->readClusters(clusters, offset, buffer, count); error != ERROR_SUCCESS) {
        return error;
    }
    *read = count;
    return ERROR_SUCCESS;
}

DWORD FatFile::information(BY_HANDLE_FILE_INFORMATION* information) {
    information->dwFileAttributes = WindowsAttributes(entry_.attributes);
    information->ftCreationTime = ToFiletime(FatTime(entry_.createDate, entry_.createTime));
    information->ftLastAccessTime = ToFiletime(FatTime(entry_.accessDate, 0));
    information->ftLastWriteTime = ToFiletime(FatTime(entry_.writeDate, entry_.writeTime));
    information->dwVolumeSerialNumber = fs_->serial();
    information->nFileSizeLow = isDirectory() ? 0 : entry_.size;
    information->nNumberOfLinks = 1;
    information->nFileIndexHigh = static_cast<DWORD>(entry_.location >> 32);
    information->nFileIndexLow = static_cast<DWORD>(entry_.location);
    return ERROR_SUCCESS;
}

DWORD FatFile::extents(std::vector<Extent>* extents) {
    extents->clear();
    if (root_ && fs_->kind() != KvFileSystemFat32) {
        return ERROR_SUCCESS;  // the fixed root folder lies outside the data area
    }
    const std::vector<uint32_t>* chain = nullptr;
    if (DWORD error = clusters(&chain); error != ERROR_SUCCESS) {
        return error;
    }
    const std::vector<uint32_t>& clusters = *chain;
    // LCN 0 is the first data cluster, number 2; clusters in a row make one extent.
    uint64_t vcn = 0;
    int64_t runStartVcn = 0;
    for (uint32_t c : clusters) {
        const int64_t lcn = static_cast<int64_t>(c) - 2;
        if (!extents->empty() &&
            extents->back().lcn + (static_cast<int64_t>(vcn) - runStartVcn) == lcn) {
            extents->back().nextVcn = ++vcn;
            continue;
        }
        runStartVcn = static_cast<int64_t>(vcn);
        extents->push_back(Extent{++vcn, lcn});
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD MountFat(const KvBlockDevice* device, std::unique_ptr<FileSystem>* fs) {
    unsigned char boot[512];
    if (device->length < sizeof boot) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    if (DWORD error = device->read(device->context, 0, boot, sizeof boot); error != ERROR_SUCCESS) {
        return error;
    }
    Geometry g;
    g.bytesPerSector = ReadU16(boot + 11);
    g.sectorsPerCluster = boot[13];
    const uint32_t reserved = ReadU16(boot + 14);
    const uint32_t fats = boot[16];
    const uint32_t rootEntries = ReadU16(boot + 17);
    const uint32_t total = ReadU16(boot + 19) != 0 ? ReadU16(boot + 19) : ReadU32(boot + 32);
    const uint32_t fatSectors = ReadU16(boot + 22) != 0 ? ReadU16(boot + 22) : ReadU32(boot + 36);
    if (boot[510] != 0x55 || boot[511] != 0xAA || !IsPowerOfTwo(g.bytesPerSector) ||
        g.bytesPerSector < 512 || g.bytesPerSector > 4096 || !IsPowerOfTwo(g.sectorsPerCluster) ||
        reserved == 0 || fats == 0 || fatSectors == 0 || total == 0) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    const uint32_t rootSectors = (rootEntries * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
    const uint64_t firstData =
        static_cast<uint64_t>(reserved) + static_cast<uint64_t>(fats) * fatSectors + rootSectors;
    if (firstData >= total ||
        static_cast<uint64_t>(total) * g.bytesPerSector > device->length + g.bytesPerSector) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    g.clusterCount = static_cast<uint32_t>((total - firstData) / g.sectorsPerCluster);
    g.kind = g.clusterCount < 4085    ? KvFileSystemFat12
             : g.clusterCount < 65525 ? KvFileSystemFat16
                                      : KvFileSystemFat32;
    if ((g.kind == KvFileSystemFat32) != (rootEntries == 0)) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    // The FAT must hold an entry for every cluster; a FAT is never above 1 GiB.
    const uint64_t fatBytes = uint64_t{fatSectors} * g.bytesPerSector;
    const uint64_t entryBits = g.kind == KvFileSystemFat12   ? 12
                               : g.kind == KvFileSystemFat16 ? 16
                                                             : 32;
    if (fatBytes > (1ull << 30) || fatBytes * 8 < (uint64_t{g.clusterCount} + 2) * entryBits) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    g.clusterBytes = g.bytesPerSector * g.sectorsPerCluster;
    g.fatOffset = static_cast<uint64_t>(reserved) * g.bytesPerSector;
    g.fatBytes = fatSectors * g.bytesPerSector;
    g.rootOffset = g.fatOffset + static_cast<uint64_t>(fats) * g.fatBytes;
    g.rootBytes = rootSectors * g.bytesPerSector;
    g.dataOffset = firstData * g.bytesPerSector;
    if (g.kind == KvFileSystemFat32) {
        g.rootCluster = ReadU32(boot + 44);
        g.serial = ReadU32(boot + 67);
        g.bootLabel = TrimmedLatin(boot + 71, 11);
    } else {
        g.serial = ReadU32(boot + 39);
        g.bootLabel = TrimmedLatin(boot + 43, 11);
    }
    *fs = std::make_unique<FatFileSystem>(device, std::move(g));
    return ERROR_SUCCESS;
}

}  // namespace kv::volumes
