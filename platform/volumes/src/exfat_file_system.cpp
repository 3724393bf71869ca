// exFAT recognised read only: volume information (name "exFAT", the label of
// the root folder's label entry, the serial of the boot sector), free space
// and the cluster bitmap (bit 0 is the first cluster of the heap, number 2),
// all from the boot sector, the FAT and the allocation bitmap. Files and
// folders on the volume are not read: every file call answers
// ERROR_NOT_SUPPORTED. The label and the allocation bitmap are read afresh for
// every question, since raw writes may change them.
#include "fat_entries.h"
#include "file_system.h"
#include "path_names.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace kv::volumes {

namespace {

constexpr uint32_t kFirstCluster = 2;
constexpr uint32_t kEndOfChain = 0xFFFFFFFFu;
constexpr uint32_t kMaxClusterCount = 0xFFFFFFF5u;
constexpr uint8_t kEntryEndOfDirectory = 0x00;
constexpr uint8_t kEntryAllocationBitmap = 0x81;
constexpr uint8_t kEntryVolumeLabel = 0x83;
constexpr uint32_t kEntryBytes = 32;
constexpr uint32_t kMaxLabelChars = 11;

// Where the boot sector keeps its fields.
constexpr size_t kBootName = 3;
constexpr size_t kBootVolumeLength = 72;
constexpr size_t kBootFatOffset = 80;
constexpr size_t kBootFatLength = 84;
constexpr size_t kBootHeapOffset = 88;
constexpr size_t kBootClusterCount = 92;
constexpr size_t kBootRootCluster = 96;
constexpr size_t kBootSerial = 100;
constexpr size_t kBootSectorShift = 108;
constexpr size_t kBootClusterShift = 109;
constexpr size_t kBootNumberOfFats = 110;

uint64_t ReadU64(const unsigned char* p) {
    return uint64_t{ReadU32(p)} | (uint64_t{ReadU32(p + 4)} << 32);
}

struct Geometry {
    uint32_t sectorShift = 0;
    uint32_t clusterShift = 0;  // sectors per cluster, as a power of two
    uint64_t fatOffset = 0;     // bytes
    uint64_t heapOffset = 0;    // bytes to cluster 2
    uint32_t clusterCount = 0;
    uint32_t rootCluster = 0;
    uint32_t serial = 0;

    uint32_t clusterBytes() const { return 1u << (sectorShift + clusterShift); }
    uint64_t clusterOffset(uint32_t cluster) const {
        return heapOffset + (uint64_t{cluster - kFirstCluster} << (sectorShift + clusterShift));
    }
    bool inHeap(uint32_t cluster) const {
        return cluster >= kFirstCluster && cluster - kFirstCluster < clusterCount;
    }
};

// What the root folder says about the volume.
struct RootFacts {
    std::u16string label;
    std::optional<uint32_t> bitmapCluster;
    uint64_t bitmapLength = 0;
};

class ExfatFileSystem final : public FileSystem {
public:
    ExfatFileSystem(const KvBlockDevice* device, Geometry geometry,
                    std::vector<uint32_t> bitmapClusters)
        : device_(device), g_(geometry), bitmapClusters_(std::move(bitmapClusters)) {}

    KvFileSystemKind kind() const override { return kKvFileSystemExfat; }

    DWORD information(KvVolumeInformation* information) override {
        RootFacts facts;
        if (DWORD error = ReadRoot(device_, g_, &facts); error != ERROR_SUCCESS) {
            return error;
        }
        CopyName(facts.label, information->label, sizeof information->label / sizeof(WCHAR));
        information->serialNumber = g_.serial;
        information->maxComponentLength = 255;
        information->fileSystemFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
        CopyName(u"exFAT", information->fileSystemName, 16);
        return ERROR_SUCCESS;
    }

    DWORD space(KvVolumeSpace* space) override {
        std::vector<uint8_t> bitmap((g_.clusterCount + 7) / 8);
        if (DWORD error = readBitmap(0, static_cast<uint32_t>(bitmap.size()), bitmap.data());
            error != ERROR_SUCCESS) {
            return error;
        }
        uint64_t used = 0;
        for (uint8_t byte : bitmap) {
            used += static_cast<uint64_t>(std::popcount(byte));
        }
        space->bytesPerSector = 1u << g_.sectorShift;
        space->sectorsPerCluster = 1u << g_.clusterShift;
        space->totalClusters = g_.clusterCount;
        space->freeClusters = g_.clusterCount - used;
        return ERROR_SUCCESS;
    }

    DWORD flush() override { return ERROR_SUCCESS; }

    // The volume is recognised, not read: its files and folders stay closed.
    DWORD lookup(const PathParts&, uint64_t*) override { return ERROR_NOT_SUPPORTED; }
    DWORD open(const PathParts&, const OpenRequest&, std::unique_ptr<FileObject>*, bool*) override {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD remove(const PathParts&, bool) override { return ERROR_NOT_SUPPORTED; }
    DWORD createDirectory(const PathParts&) override { return ERROR_NOT_SUPPORTED; }
    DWORD rename(const PathParts&, const PathParts&, bool) override { return ERROR_NOT_SUPPORTED; }
    DWORD getAttributes(const PathParts&, DWORD*) override { return ERROR_NOT_SUPPORTED; }
    DWORD setAttributes(const PathParts&, DWORD) override { return ERROR_NOT_SUPPORTED; }
    DWORD list(const PathParts&, std::vector<WIN32_FIND_DATAW>*) override {
        return ERROR_NOT_SUPPORTED;
    }

    uint64_t clusterCount() const override { return g_.clusterCount; }

    // Bit i of the allocation bitmap is cluster i + 2, as in the answer; bits
    // past the last cluster read as zero.
    DWORD readBitmap(uint64_t firstByte, uint32_t count, uint8_t* out) override {
        std::memset(out, 0, count);
        const uint64_t bitmapBytes = (uint64_t{g_.clusterCount} + 7) / 8;
        if (firstByte >= bitmapBytes) {
            return ERROR_SUCCESS;
        }
        const uint32_t wanted =
            static_cast<uint32_t>(std::min<uint64_t>(count, bitmapBytes - firstByte));
        const uint32_t unit = g_.clusterBytes();
        uint32_t done = 0;
        while (done < wanted) {
            const uint64_t at = firstByte + done;
            const size_t index = static_cast<size_t>(at / unit);
            const uint32_t inCluster = static_cast<uint32_t>(at % unit);
            const uint32_t part = std::min(wanted - done, unit - inCluster);
            if (DWORD error = device_->read(device_->context,
                                            g_.clusterOffset(bitmapClusters_[index]) + inCluster,
                                            out + done, part);
                error != ERROR_SUCCESS) {
                return error;
            }
            done += part;
        }
        if (firstByte + wanted == bitmapBytes && g_.clusterCount % 8 != 0) {
            out[wanted - 1] =
                static_cast<uint8_t>(out[wanted - 1] & ((1u << (g_.clusterCount % 8)) - 1));
        }
        return ERROR_SUCCESS;
    }

    // The clusters of the chain from `first`, `needed` of them at most; a
    // chain without FAT entries (a free entry where the next should be) is
    // taken as contiguous. Anything leaving the heap is ERROR_FILE_CORRUPT.
    static DWORD Chain(const KvBlockDevice* device, const Geometry& g, uint32_t first,
                       uint64_t needed, std::vector<uint32_t>* clusters) {
        clusters->clear();
        uint32_t cluster = first;
        bool contiguous = false;
        while (clusters->size() < needed) {
            if (!g.inHeap(cluster)) {
                return ERROR_FILE_CORRUPT;
            }
            clusters->push_back(cluster);
            if (clusters->size() == needed) {
                break;
            }
            if (contiguous) {
                ++cluster;
                continue;
            }
            unsigned char entry[4];
            if (DWORD error = device->read(device->context, g.fatOffset + uint64_t{cluster} * 4,
                                           entry, sizeof entry);
                error != ERROR_SUCCESS) {
                return error;
            }
            const uint32_t next = ReadU32(entry);
            if (next == 0) {
                contiguous = true;
                ++cluster;
            } else if (next == kEndOfChain) {
                return ERROR_FILE_CORRUPT;  // shorter than its length
            } else {
                cluster = next;
            }
        }
        return ERROR_SUCCESS;
    }

    // Walks the root folder up to its end entry for the label and the first
    // allocation bitmap.
    static DWORD ReadRoot(const KvBlockDevice* device, const Geometry& g, RootFacts* facts) {
        std::vector<unsigned char> cluster(g.clusterBytes());
        uint32_t current = g.rootCluster;
        bool labelSeen = false;
        // A chain longer than the heap has a loop.
        for (uint32_t walked = 0; walked < g.clusterCount; ++walked) {
            if (!g.inHeap(current)) {
                return ERROR_FILE_CORRUPT;
            }
            if (DWORD error = device->read(device->context, g.clusterOffset(current),
                                           cluster.data(), g.clusterBytes());
                error != ERROR_SUCCESS) {
                return error;
            }
            for (uint32_t at = 0; at < g.clusterBytes(); at += kEntryBytes) {
                const unsigned char* entry = cluster.data() + at;
                if (entry[0] == kEntryEndOfDirectory) {
                    return ERROR_SUCCESS;
                }
                if (entry[0] == kEntryVolumeLabel && !labelSeen) {
                    labelSeen = true;
                    const uint32_t chars = std::min<uint32_t>(entry[1], kMaxLabelChars);
                    facts->label.clear();
                    for (uint32_t i = 0; i < chars; ++i) {
                        facts->label.push_back(static_cast<char16_t>(ReadU16(entry + 2 + 2 * i)));
                    }
                } else if (entry[0] == kEntryAllocationBitmap && (entry[1] & 1) == 0 &&
                           !facts->bitmapCluster) {
                    facts->bitmapCluster = ReadU32(entry + 20);
                    facts->bitmapLength = ReadU64(entry + 24);
                }
            }
            unsigned char next[4];
            if (DWORD error = device->read(device->context, g.fatOffset + uint64_t{current} * 4,
                                           next, sizeof next);
                error != ERROR_SUCCESS) {
                return error;
            }
            current = ReadU32(next);
            if (current == kEndOfChain) {
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_CORRUPT;
    }

private:
    const KvBlockDevice* device_;
    Geometry g_;
    std::vector<uint32_t> bitmapClusters_;
};

// The geometry of an exFAT boot sector that fits the device, or nothing.
std::optional<Geometry> ReadGeometry(const unsigned char* boot, uint64_t deviceLength) {
    if (std::memcmp(boot + kBootName, "EXFAT   ", 8) != 0 || boot[510] != 0x55 ||
        boot[511] != 0xAA) {
        return std::nullopt;
    }
    // The BIOS parameter block of older FATs must be zero here.
    if (std::any_of(boot + 11, boot + 64, [](unsigned char b) { return b != 0; })) {
        return std::nullopt;
    }
    Geometry g;
    g.sectorShift = boot[kBootSectorShift];
    g.clusterShift = boot[kBootClusterShift];
    if (g.sectorShift < 9 || g.sectorShift > 12 || g.clusterShift > 25 - g.sectorShift ||
        boot[kBootNumberOfFats] == 0 || boot[kBootNumberOfFats] > 2) {
        return std::nullopt;
    }
    const uint64_t sectors = ReadU64(boot + kBootVolumeLength);
    const uint64_t fatSector = ReadU32(boot + kBootFatOffset);
    const uint64_t fatSectors = ReadU32(boot + kBootFatLength);
    const uint64_t heapSector = ReadU32(boot + kBootHeapOffset);
    g.clusterCount = ReadU32(boot + kBootClusterCount);
    g.rootCluster = ReadU32(boot + kBootRootCluster);
    g.serial = ReadU32(boot + kBootSerial);
    const uint64_t deviceSectors = deviceLength >> g.sectorShift;
    const uint64_t heapEnd = heapSector + (uint64_t{g.clusterCount} << g.clusterShift);
    if (g.clusterCount == 0 || g.clusterCount > kMaxClusterCount || fatSector == 0 ||
        sectors > (uint64_t{1} << 52) || heapEnd > sectors || heapEnd > deviceSectors ||
        fatSector + fatSectors > heapSector ||
        (fatSectors << g.sectorShift) < (uint64_t{g.clusterCount} + kFirstCluster) * 4 ||
        !g.inHeap(g.rootCluster)) {
        return std::nullopt;
    }
    g.fatOffset = fatSector << g.sectorShift;
    g.heapOffset = heapSector << g.sectorShift;
    return g;
}

}  // namespace

DWORD MountExfat(const KvBlockDevice* device, std::unique_ptr<FileSystem>* fs) {
    unsigned char boot[512];
    if (device->length < sizeof boot) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    if (DWORD error = device->read(device->context, 0, boot, sizeof boot); error != ERROR_SUCCESS) {
        return error;
    }
    const std::optional<Geometry> g = ReadGeometry(boot, device->length);
    if (!g) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    // The allocation bitmap must cover every cluster and lie inside the heap.
    RootFacts facts;
    if (ExfatFileSystem::ReadRoot(device, *g, &facts) != ERROR_SUCCESS || !facts.bitmapCluster ||
        facts.bitmapLength < (uint64_t{g->clusterCount} + 7) / 8) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    const uint64_t needed =
        ((uint64_t{g->clusterCount} + 7) / 8 + g->clusterBytes() - 1) / g->clusterBytes();
    std::vector<uint32_t> bitmapClusters;
    if (ExfatFileSystem::Chain(device, *g, *facts.bitmapCluster, needed, &bitmapClusters) !=
        ERROR_SUCCESS) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    *fs = std::make_unique<ExfatFileSystem>(device, *g, std::move(bitmapClusters));
    return ERROR_SUCCESS;
}

}  // namespace kv::volumes
