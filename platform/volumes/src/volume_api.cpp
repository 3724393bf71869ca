// The volume entry points of kv/volumes.h: mounting, freezing, volume questions.
#include "volume_state.h"

#include <new>

namespace {

using Guard = kv::volumes::VolumeGuard;

}  // namespace

KV_BEGIN_C

KV_EXPORT DWORD KvVolumeMount(const KvBlockDevice* device, DWORD flags, KvVolume** volume) {
    if (volume == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *volume = nullptr;
    // *volume is already null here, so this failure and every later one leave the caller with no
    // handle.
    if (device == nullptr || device->read == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The nothrow form of new turns an allocation failure into ERROR_NOT_ENOUGH_MEMORY. The
    // unique_ptr frees the volume on each early return until release.
    auto mounted = std::unique_ptr<KvVolume>(new (std::nothrow) KvVolume);
    if (!mounted) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    mounted->device = device;
    mounted->readOnly = (flags & KV_MOUNT_READ_ONLY) != 0 || device->readOnly;
    // Mounters are tried in order: NTFS, then FAT, then exFAT. Only ERROR_UNRECOGNIZED_VOLUME
    // moves on to the next; any other error ends the mount. MountExfat is not given the read-only
    // flag.
    DWORD error = kv::volumes::MountNtfs(device, mounted->readOnly, &mounted->fs);
    if (error == ERROR_UNRECOGNIZED_VOLUME) {
        error = kv::volumes::MountFat(device, mounted->readOnly, &mounted->fs);
    }
    if (error == ERROR_UNRECOGNIZED_VOLUME) {
        error = kv::volumes::MountExfat(device, &mounted->fs);
    }
    if (error == ERROR_UNRECOGNIZED_VOLUME) {
        // An unrecognised device still mounts, as raw.
        mounted->fs = kv::volumes::MakeRawFileSystem();
        error = ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *volume = mounted.release();
    return ERROR_SUCCESS;
}

KV_EXPORT void KvVolumeUnmount(KvVolume* volume) {
    if (volume == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(volume->lock);
        // Open files are destroyed under the lock, before the file system is reset.
        for (KvFile* file : volume->openFiles) {
            // A file still open at unmount is closed with the volume.
            kv::volumes::DestroyFile(file);
        }
        volume->openFiles.clear();
        volume->fs.reset();
    }
    // The lock is released before the delete, because the mutex is a member of the volume.
    delete volume;
}

KV_EXPORT KvFileSystemKind KvVolumeFileSystem(const KvVolume* volume) {
    // A null volume reads as raw instead of failing.
    return volume == nullptr ? KvFileSystemRaw : volume->fs->kind();
}

KV_EXPORT DWORD KvVolumeFlush(KvVolume* volume) {
    if (volume == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    Guard guard(volume);
    return volume->fs->flush();
}

KV_EXPORT DWORD KvVolumeFreeze(KvVolume* volume) {
    if (volume == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    Guard guard(volume);
    // Holding the lock means no operation is in flight; flush what they left.
    if (DWORD error = volume->fs->flush(); error != ERROR_SUCCESS) {
        return error;
    }
    // Set while the lock is still held, so each later VolumeGuard waits until KvVolumeThaw.
    volume->frozen = true;
    return ERROR_SUCCESS;
}

KV_EXPORT void KvVolumeThaw(KvVolume* volume) {
    if (volume == nullptr) {
        return;
    }
    {
        // A plain lock_guard is used here, because a VolumeGuard would wait on the very frozen
        // flag this call clears.
        std::lock_guard<std::mutex> guard(volume->lock);
        volume->frozen = false;
    }
    volume->thawed.notify_all();
}

KV_EXPORT DWORD KvVolumeGetInformation(KvVolume* volume, KvVolumeInformation* information) {
    if (volume == nullptr || information == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Guard guard(volume);
    *information = KvVolumeInformation{};
    // The output was zeroed just above, so fields the file system leaves unset read as zero. A
    // read-only mount adds FILE_READ_ONLY_VOLUME.
    DWORD error = volume->fs->information(information);
    if (error == ERROR_SUCCESS && volume->readOnly) {
        information->fileSystemFlags |= FILE_READ_ONLY_VOLUME;
    }
    return error;
}

KV_EXPORT DWORD KvVolumeGetSpace(KvVolume* volume, KvVolumeSpace* space) {
    if (volume == nullptr || space == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Guard guard(volume);
    *space = KvVolumeSpace{};
    return volume->fs->space(space);
}

KV_END_C
