// FAT12, FAT16 and FAT32: volume information, free space, the cluster bitmap
// (bit 0 is the first data cluster, number 2), folders, and files read and
// written through the volume's device. The FAT and the folders are read afresh
// for every operation, since raw writes of the volume device may change them;
// what the handles of one file share (its entry and cluster chain) lives in
// one node per file.
#pragma once

#include "fat_entries.h"
#include "fat_layout.h"
#include "fat_table.h"
#include "file_system.h"

#include <map>
#include <memory>
#include <optional>

namespace kv::volumes {

// One file or folder as every handle on it sees it.
struct FatNode {
    FatEntry entry;  // entry.location is 0 for the root
    bool root = false;
    std::optional<std::vector<uint32_t>> chain;  // walked once, then kept up to date
};

// A folder's slots as read from the volume, with where each lies.
struct FatFolder {
    bool fixedRoot = false;     // FAT12/16 root: a fixed area outside the data clusters
    uint32_t firstCluster = 0;  // 0 for the fixed root
    std::vector<uint32_t> clusters;
    std::vector<unsigned char> bytes;
    std::vector<FatEntry> entries;  // without "." and ".."
};

class FatFileSystem;

class FatFile final : public FileObject {
public:
    FatFile(FatFileSystem* fs, std::shared_ptr<FatNode> node) : fs_(fs), node_(std::move(node)) {}
    uint64_t fileId() const override { return node_->entry.location; }
    bool isDirectory() const override { return (node_->entry.attributes & kFatAttrDirectory) != 0; }
    DWORD read(uint64_t offset, void* buffer, DWORD length, DWORD* read) override;
    DWORD write(uint64_t offset, const void* buffer, DWORD length, DWORD* written) override;
    DWORD setSize(uint64_t size) override;
    DWORD size(uint64_t* size) override {
        *size = isDirectory() ? 0 : node_->entry.size;
        return ERROR_SUCCESS;
    }
    DWORD flush() override;
    DWORD information(BY_HANDLE_FILE_INFORMATION* information) override;
    DWORD extents(std::vector<Extent>* extents) override;
    FatNode& node() { return *node_; }

private:
    FatFileSystem* fs_;
    std::shared_ptr<FatNode> node_;
};

class FatFileSystem final : public FileSystem {
public:
    FatFileSystem(const KvBlockDevice* device, FatLayout layout, bool readOnly)
        : device_(device), g_(std::move(layout)), readOnly_(readOnly) {}

    KvFileSystemKind kind() const override { return g_.kind; }
    DWORD information(KvVolumeInformation* information) override;
    DWORD space(KvVolumeSpace* space) override;
    DWORD flush() override;
    DWORD lookup(const PathParts& path, uint64_t* fileId) override;
    DWORD open(const PathParts& path, const OpenRequest& request, std::unique_ptr<FileObject>* file,
               bool* existed) override;
    DWORD remove(const PathParts& path, bool directory) override;
    DWORD createDirectory(const PathParts& path) override;
    DWORD rename(const PathParts& from, const PathParts& to, bool replace) override;
    DWORD getAttributes(const PathParts& path, DWORD* attributes) override;
    DWORD setAttributes(const PathParts& path, DWORD attributes) override;
    DWORD list(const PathParts& directory, std::vector<WIN32_FIND_DATAW>* entries) override;
    uint64_t clusterCount() const override { return g_.clusterCount; }
    DWORD readBitmap(uint64_t firstByte, uint32_t count, uint8_t* out) override;
    bool canMoveClusters() const override { return true; }
    DWORD moveClusters(FileObject* file, uint64_t vcn, uint64_t lcn, uint32_t count) override;

    // Used by the file objects.
    const FatLayout& layout() const { return g_; }
    const KvBlockDevice* device() const { return device_; }
    uint32_t serial() const { return g_.serial; }
    DWORD nodeChain(FatNode& node, const std::vector<uint32_t>** chain);
    DWORD readClusters(const std::vector<uint32_t>& clusters, uint64_t offset, void* buffer,
                       uint32_t length);
    DWORD writeClusters(const std::vector<uint32_t>& clusters, uint64_t offset, const void* buffer,
                        uint32_t length);
    DWORD zeroClusters(const std::vector<uint32_t>& clusters, uint64_t offset, uint64_t length);
    // Writes a node's short entry back to its folder.
    DWORD writeEntry(const FatEntry& entry);
    // Gives a node `clusters` clusters in all: more are taken (ERROR_DISK_FULL
    // with nothing changed when they are not free), or those past it freed.
    DWORD resizeChain(FatNode& node, uint32_t clusters);

private:
    DWORD resolve(const PathParts& path, FatEntry* entry, bool* isRoot);
    DWORD resolveParent(const PathParts& path, FatEntry* parent, bool* parentIsRoot);
    DWORD loadFolder(const FatEntry& folder, bool isRoot, FatFolder* out,
                     std::optional<std::u16string>* label = nullptr);
    // Writes slots [first, first + count) of a folder to the volume.
    DWORD writeSlots(const FatFolder& folder, uint32_t first, uint32_t count);
    // Adds an entry named `name` (its short name, long-name slots and place
    // are found here) to a folder; `entry` comes back with them. The table is
    // committed when the folder had to grow.
    DWORD addEntry(FatFolder& folder, const std::u16string& name, FatTable& table, FatEntry* entry);
    // Marks an entry's slots deleted (its clusters stay as they are).
    DWORD dropEntry(FatFolder& folder, const FatEntry& entry);
    DWORD createFile(const PathParts& path, DWORD attributes, FatEntry* entry);
    DWORD truncate(FatNode& node, DWORD newAttributes, bool setAttributes);
    std::shared_ptr<FatNode> nodeFor(const FatEntry& entry, bool isRoot);
    std::shared_ptr<FatNode> openNode(uint64_t location);

    const KvBlockDevice* device_;
    FatLayout g_;
    bool readOnly_;
    std::map<uint64_t, std::weak_ptr<FatNode>> nodes_;
};

}  // namespace kv::volumes
