// NTFS through libntfs-3g over a block device.
#pragma once

#include "ntfs_headers.h"
#include "file_system.h"

#include <map>

namespace kv::volumes {

class NtfsFileSystem;

// What libntfs-3g's device operations work on: the block device and the
// position of its seek/read/write calls.
struct DeviceBridge {
    const KvBlockDevice* device = nullptr;
    int64_t position = 0;
};

// A reference to one open MFT record shared by every user inside the file
// system: libntfs-3g must never hold two copies of one record. References go
// by record number, so that a record libntfs-3g closed on its own (its delete
// closes the folder too) can be opened again under everyone holding it.
class InodeRef {
public:
    InodeRef() = default;
    InodeRef(NtfsFileSystem* fs, uint64_t mftNo) : fs_(fs), mftNo_(mftNo) {}
    InodeRef(const InodeRef&) = delete;
    InodeRef& operator=(const InodeRef&) = delete;
    InodeRef(InodeRef&& other) noexcept { *this = std::move(other); }
    InodeRef& operator=(InodeRef&& other) noexcept;
    ~InodeRef() { reset(); }
    void reset();
    ntfs3g::ntfs_inode* get() const;
    uint64_t mftNo() const { return mftNo_; }
    explicit operator bool() const { return fs_ != nullptr; }

private:
    NtfsFileSystem* fs_ = nullptr;
    uint64_t mftNo_ = 0;
};

class NtfsFileSystem final : public FileSystem {
public:
    NtfsFileSystem(ntfs3g::ntfs_volume* vol, std::unique_ptr<DeviceBridge> bridge, uint64_t serial,
                   bool readOnly);
    ~NtfsFileSystem() override;

    KvFileSystemKind kind() const override { return KvFileSystemNtfs; }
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
    uint64_t clusterCount() const override;
    DWORD readBitmap(uint64_t firstByte, uint32_t count, uint8_t* out) override;
    DWORD ntfsVolumeData(NTFS_VOLUME_DATA_BUFFER* data) override;
    bool canPinClusters() const override { return true; }
    bool canCompress() const override { return true; }
    DWORD moveClusters(FileObject* file, uint64_t vcn, uint64_t lcn, uint32_t count) override;

    ntfs3g::ntfs_volume* volume() const { return vol_; }
    const KvBlockDevice* device() const { return device_; }
    bool readOnly() const { return readOnly_; }

    // The shared record of an MFT number.
    DWORD acquire(uint64_t mftNo, InodeRef* ref);
    ntfs3g::ntfs_inode* inodeOf(uint64_t mftNo) const;
    void releaseInode(uint64_t mftNo);
    // After libntfs-3g closed a record we hold: open it again (a record that
    // still exists) or drop it (a deleted one).
    void closedByLibrary(uint64_t mftNo, bool reopen);

    // Walks a path to its record; with `parent`, the last component's folder.
    DWORD resolve(const PathParts& path, InodeRef* ref);
    DWORD resolveParent(const PathParts& path, InodeRef* parent);
    // The child of a folder by name, case ignored. ERROR_FILE_NOT_FOUND when absent.
    DWORD findChild(ntfs3g::ntfs_inode* dir, const std::u16string& name, uint64_t* mftNo,
                    std::u16string* storedName);
    // Windows attributes of a record (FILE_ATTRIBUTE_NORMAL when none is set).
    static DWORD AttributesOf(ntfs3g::ntfs_inode* ni);
    static bool IsDirectory(ntfs3g::ntfs_inode* ni);

private:
    struct Slot {
        ntfs3g::ntfs_inode* ni = nullptr;
        int references = 0;
    };
    DWORD createNode(const PathParts& path, bool directory, DWORD attributes, InodeRef* ref);

    ntfs3g::ntfs_volume* vol_;
    std::unique_ptr<DeviceBridge> bridge_;
    const KvBlockDevice* device_;
    uint64_t serial_;
    bool readOnly_;
    std::map<uint64_t, Slot> inodes_;
};

// Sets the attributes SetFileAttributesW may change, keeping the others.
void SetNtfsAttributes(ntfs3g::ntfs_inode* ni, DWORD attributes);

// Windows error number of a libntfs-3g errno.
DWORD ErrorFromNtfs(int error);

}  // namespace kv::volumes
