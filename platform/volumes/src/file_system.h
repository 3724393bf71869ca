// The interface each file system implements behind the C entry points. The
// entry points take the volume's lock, so implementations are never entered
// twice at once for one volume.
#pragma once

#include <kv/volumes.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::volumes {

// The kind an exFAT volume answers. kv/volumes.h names no exFAT kind yet;
// callers that switch on the kind treat it as one they do not know.
constexpr KvFileSystemKind kKvFileSystemExfat = KvFileSystemExfat;

// One extent of a file's clusters: the virtual clusters up to nextVcn lie at lcn
// (kSparseLcn for clusters without a place on the volume).
struct Extent {
    uint64_t nextVcn = 0;
    int64_t lcn = 0;
};
constexpr int64_t kSparseLcn = -1;

// A path split into its components, without empty ones ("\a\b" -> {"a", "b"}).
using PathParts = std::vector<std::u16string>;

struct OpenRequest {
    DWORD access = 0;
    DWORD disposition = OPEN_EXISTING;
    DWORD flagsAndAttributes = 0;
};

class FileObject {
public:
    virtual ~FileObject() = default;
    virtual uint64_t fileId() const = 0;
    virtual bool isDirectory() const = 0;
    virtual DWORD read(uint64_t offset, void* buffer, DWORD length, DWORD* read) = 0;
    virtual DWORD write(uint64_t offset, const void* buffer, DWORD length, DWORD* written) = 0;
    virtual DWORD setSize(uint64_t size) = 0;
    virtual DWORD size(uint64_t* size) = 0;
    virtual DWORD flush() = 0;
    virtual DWORD information(BY_HANDLE_FILE_INFORMATION* information) = 0;
    // The extents of the file's data (a directory's index) from virtual cluster
    // 0; an empty list when nothing lies in clusters of its own.
    virtual DWORD extents(std::vector<Extent>* extents) = 0;
    // Called when the last handle of this object closes.
    virtual void close() {}
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual KvFileSystemKind kind() const = 0;
    virtual DWORD information(KvVolumeInformation* information) = 0;
    virtual DWORD space(KvVolumeSpace* space) = 0;
    virtual DWORD flush() = 0;

    // The file id of an existing path (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND).
    virtual DWORD lookup(const PathParts& path, uint64_t* fileId) = 0;
    virtual DWORD open(const PathParts& path, const OpenRequest& request,
                       std::unique_ptr<FileObject>* file, bool* existed) = 0;
    virtual DWORD remove(const PathParts& path, bool directory) = 0;
    virtual DWORD createDirectory(const PathParts& path) = 0;
    virtual DWORD rename(const PathParts& from, const PathParts& to, bool replace) = 0;
    virtual DWORD getAttributes(const PathParts& path, DWORD* attributes) = 0;
    virtual DWORD setAttributes(const PathParts& path, DWORD attributes) = 0;
    // Every entry of a directory (without "." and ".."), in the directory's order.
    virtual DWORD list(const PathParts& directory, std::vector<WIN32_FIND_DATAW>* entries) = 0;

    // The cluster bitmap: clusterCount() bits, bit i for cluster i (NTFS) or
    // data cluster i (FAT).
    virtual uint64_t clusterCount() const = 0;
    // Copies bytes [firstByte, firstByte + count) of the bitmap.
    virtual DWORD readBitmap(uint64_t firstByte, uint32_t count, uint8_t* out) = 0;
    virtual DWORD ntfsVolumeData(NTFS_VOLUME_DATA_BUFFER* /*data*/) {
        return ERROR_INVALID_FUNCTION;
    }
    virtual bool canPinClusters() const { return false; }
    virtual bool canCompress() const { return false; }
    // Whether FSCTL_MOVE_FILE can move this file system's clusters.
    virtual bool canMoveClusters() const { return false; }
    // Moves `count` clusters of the file from virtual cluster `vcn` to free
    // clusters starting at `lcn`.
    virtual DWORD moveClusters(FileObject* /*file*/, uint64_t /*vcn*/, uint64_t /*lcn*/,
                               uint32_t /*count*/) {
        return ERROR_INVALID_FUNCTION;
    }

protected:
    // A rename whose target names another existing entry: refused unless
    // `replace`; then the target goes first, and a folder or a removal that
    // is refused makes the rename "access denied".
    DWORD clearRenameTarget(const PathParts& to, bool replace) {
        if (!replace) {
            return ERROR_ALREADY_EXISTS;
        }
        const DWORD error = remove(to, false);
        if (error == ERROR_ACCESS_DENIED || error == ERROR_DIRECTORY) {
            return ERROR_ACCESS_DENIED;
        }
        return error;
    }
};

DWORD MountNtfs(const KvBlockDevice* device, bool readOnly, std::unique_ptr<FileSystem>* fs);
// ERROR_UNRECOGNIZED_VOLUME when the device holds no FAT file system.
DWORD MountFat(const KvBlockDevice* device, bool readOnly, std::unique_ptr<FileSystem>* fs);
// ERROR_UNRECOGNIZED_VOLUME when the device holds no exFAT file system whose
// boot sector, heap and allocation bitmap fit the device.
DWORD MountExfat(const KvBlockDevice* device, std::unique_ptr<FileSystem>* fs);
std::unique_ptr<FileSystem> MakeRawFileSystem();

}  // namespace kv::volumes
