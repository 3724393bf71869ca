// The objects behind the C handles of kv/volumes.h.
#pragma once

#include "file_system.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

struct KvVolume {
    std::mutex lock;  // the file systems are not thread-safe: one caller at a time
    // A frozen volume takes no new file-system operation until it is thawed.
    bool frozen = false;
    std::condition_variable thawed;
    const KvBlockDevice* device = nullptr;
    bool readOnly = false;
    std::unique_ptr<kv::volumes::FileSystem> fs;
    std::vector<KvFile*> openFiles;
    // Files deleted while open: the name goes when the last handle closes.
    std::map<uint64_t, kv::volumes::PathParts> pendingDeletes;
};

struct KvFile {
    KvVolume* volume = nullptr;
    std::unique_ptr<kv::volumes::FileObject> object;
    kv::volumes::PathParts path;
    DWORD access = 0;
    DWORD share = 0;
    DWORD flags = 0;
    uint64_t position = 0;
    bool pinned = false;  // FSCTL_MARK_HANDLE with MARK_HANDLE_PROTECT_CLUSTERS
};

struct KvFind {
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

namespace kv::volumes {

// Holds a volume's lock for one operation, first waiting while it is frozen.
class VolumeGuard {
public:
    explicit VolumeGuard(KvVolume* volume) : lock_(volume->lock) {
        volume->thawed.wait(lock_, [volume] { return !volume->frozen; });
    }

private:
    std::unique_lock<std::mutex> lock_;
};

bool WantsRead(DWORD access);
bool WantsWrite(DWORD access);
bool WantsDelete(DWORD access);

// Whether a new open with this access and share mode may join the handles
// already open on the same file.
bool SharingAllows(const KvVolume& volume, uint64_t fileId, DWORD access, DWORD share);
bool IsOpen(const KvVolume& volume, uint64_t fileId);
// Whether every handle open on the file lets it be deleted or renamed.
bool AllowsDelete(const KvVolume& volume, uint64_t fileId);
bool IsPinned(const KvVolume& volume, uint64_t fileId);

// Closes a handle's file object and frees the handle (at its close, or with
// the volume at unmount).
void DestroyFile(KvFile* file);

}  // namespace kv::volumes
