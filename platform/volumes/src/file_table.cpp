// Share modes and pins across the handles open on one volume.
#include "volume_state.h"

namespace kv::volumes {

bool WantsRead(DWORD access) {
    // MAXIMUM_ALLOWED counts as asking for every right, here and in the two checks below.
    return (access & (GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_READ_DATA)) != 0;
}

bool WantsWrite(DWORD access) {
    return (access & (GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_WRITE_DATA |
                      FILE_APPEND_DATA)) != 0;
}

bool WantsDelete(DWORD access) {
    return (access & (DELETE | GENERIC_ALL)) != 0;
}

bool SharingAllows(const KvVolume& volume, uint64_t fileId, DWORD access, DWORD share) {
    // Opens for attributes only take no part in sharing.
    auto usesData = [](DWORD rights) {
        return WantsRead(rights) || WantsWrite(rights) || WantsDelete(rights);
    };
    // An attribute-only open always passes, and attribute-only handles are skipped in the loop.
    if (!usesData(access)) {
        return true;
    }
    for (const KvFile* open : volume.openFiles) {
        if (open->object->fileId() != fileId || !usesData(open->access)) {
            continue;
        }
        // Checked both ways: the new access against each handle's share mode, then each handle's
        // access against the new share mode. A handle opened for reading with only FILE_SHARE_READ
        // refuses a new writer here.
        if ((WantsRead(access) && (open->share & FILE_SHARE_READ) == 0) ||
            (WantsWrite(access) && (open->share & FILE_SHARE_WRITE) == 0) ||
            (WantsDelete(access) && (open->share & FILE_SHARE_DELETE) == 0)) {
            return false;
        }
        if ((WantsRead(open->access) && (share & FILE_SHARE_READ) == 0) ||
            (WantsWrite(open->access) && (share & FILE_SHARE_WRITE) == 0) ||
            (WantsDelete(open->access) && (share & FILE_SHARE_DELETE) == 0)) {
            return false;
        }
    }
    return true;
}

bool IsOpen(const KvVolume& volume, uint64_t fileId) {
    for (const KvFile* open : volume.openFiles) {
        if (open->object->fileId() == fileId) {
            return true;
        }
    }
    return false;
}

bool AllowsDelete(const KvVolume& volume, uint64_t fileId) {
    // The delete is asked while sharing everything, so only the share modes and rights of handles
    // already open can refuse it.
    return SharingAllows(volume, fileId, DELETE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

bool IsPinned(const KvVolume& volume, uint64_t fileId) {
    for (const KvFile* open : volume.openFiles) {
        if (open->pinned && open->object->fileId() == fileId) {
            return true;
        }
    }
    return false;
}

void DestroyFile(KvFile* file) {
    // The object learns of the close before its handle is freed.
    file->object->close();
    delete file;
}

}  // namespace kv::volumes
