// libntfs-3g's device operations over a KvBlockDevice, and the mount of an
// NTFS volume.
#include "ntfs_file_system.h"

#include <cstring>

namespace kv::volumes {

using namespace ntfs3g;

namespace {

// Each transfer is capped at 1 MiB, so its length fits the uint32_t of the KvBlockDevice
// callbacks.
constexpr uint32_t kChunk = 1u << 20;

DeviceBridge* BridgeOf(struct ntfs_device* dev) {
    return static_cast<DeviceBridge*>(dev->d_private);
}

// Only write protection and a full disk get their own errno; every other error becomes EIO.
int ErrnoFromError(DWORD error) {
    switch (error) {
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

// Moves `count` bytes at `offset` through the device's read or write, at most
// kChunk at a time. Returns count; on a failure, what was moved before it, or
// -1 when nothing was (errno tells why).
template <typename Transfer, typename Byte>
s64 TransferInChunks(const DeviceBridge& bridge, Transfer transfer, Byte* bytes, s64 count,
                     s64 offset) {
    for (s64 done = 0; done < count;) {
        // A count of 2.5 MiB moves as 1 MiB, 1 MiB and then 0.5 MiB.
        const uint32_t part = static_cast<uint32_t>(count - done < kChunk ? count - done : kChunk);
        DWORD error = transfer(bridge.device->context, static_cast<uint64_t>(offset + done),
                               bytes + done, part);
        if (error != ERROR_SUCCESS) {
            errno = ErrnoFromError(error);
            // A partial transfer shows up as a short count, as pread and pwrite report it.
            return done > 0 ? done : -1;
        }
        done += part;
    }
    return count;
}

int BridgeOpen(struct ntfs_device* dev, int flags) {
    DeviceBridge* bridge = BridgeOf(dev);
    // Opening for writing fails with EROFS on a read-only device. A read-only open also marks the
    // ntfs_device read-only, which BridgePwrite checks.
    if ((flags & O_ACCMODE) != O_RDONLY && bridge->device->readOnly) {
        errno = EROFS;
        return -1;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        NDevSetReadOnly(dev);
    }
    NDevSetOpen(dev);
    bridge->position = 0;
    return 0;
}

int BridgeClose(struct ntfs_device* dev) {
    NDevClearOpen(dev);
    return 0;
}

// The position may lie past the device length; a read from there returns 0.
s64 BridgeSeek(struct ntfs_device* dev, s64 offset, int whence) {
    DeviceBridge* bridge = BridgeOf(dev);
    s64 base = 0;
    if (whence == SEEK_CUR) {
        base = bridge->position;
    } else if (whence == SEEK_END) {
        base = static_cast<s64>(bridge->device->length);
    } else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    bridge->position = base + offset;
    return bridge->position;
}

s64 BridgePread(struct ntfs_device* dev, void* buf, s64 count, s64 offset) {
    DeviceBridge* bridge = BridgeOf(dev);
    const uint64_t length = bridge->device->length;
    if (offset < 0 || count < 0) {
        errno = EINVAL;
        return -1;
    }
    // A read at or past the end returns 0, and one that crosses the end is trimmed. With length
    // 1000, offset 900 and count 200, 100 bytes are read.
    if (static_cast<uint64_t>(offset) >= length) {
        return 0;
    }
    if (static_cast<uint64_t>(count) > length - static_cast<uint64_t>(offset)) {
        count = static_cast<s64>(length - static_cast<uint64_t>(offset));
    }
    return TransferInChunks(*bridge, bridge->device->read, static_cast<unsigned char*>(buf), count,
                            offset);
}

s64 BridgePwrite(struct ntfs_device* dev, const void* buf, s64 count, s64 offset) {
    DeviceBridge* bridge = BridgeOf(dev);
    const uint64_t length = bridge->device->length;
    if (NDevReadOnly(dev) || bridge->device->write == nullptr) {
        errno = EROFS;
        return -1;
    }
    // Unlike reads, writes are never trimmed: any byte past the end fails the whole write with
    // ENOSPC.
    if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) > length ||
        static_cast<uint64_t>(count) > length - static_cast<uint64_t>(offset)) {
        errno = ENOSPC;
        return -1;
    }
    // The device is marked dirty before the write; only a successful BridgeSync clears the mark.
    NDevSetDirty(dev);
    return TransferInChunks(*bridge, bridge->device->write, static_cast<const unsigned char*>(buf),
                            count, offset);
}

s64 BridgeRead(struct ntfs_device* dev, void* buf, s64 count) {
    DeviceBridge* bridge = BridgeOf(dev);
    s64 got = BridgePread(dev, buf, count, bridge->position);
    // The position advances only by the bytes moved; -1 leaves it where it was.
    if (got > 0) {
        bridge->position += got;
    }
    return got;
}

s64 BridgeWrite(struct ntfs_device* dev, const void* buf, s64 count) {
    DeviceBridge* bridge = BridgeOf(dev);
    s64 put = BridgePwrite(dev, buf, count, bridge->position);
    if (put > 0) {
        bridge->position += put;
    }
    return put;
}

int BridgeSync(struct ntfs_device* dev) {
    DeviceBridge* bridge = BridgeOf(dev);
    // A device without flush reports success but stays marked dirty.
    if (bridge->device->flush == nullptr) {
        return 0;
    }
    if (DWORD error = bridge->device->flush(bridge->device->context); error != ERROR_SUCCESS) {
        errno = ErrnoFromError(error);
        return -1;
    }
    NDevClearDirty(dev);
    return 0;
}

int BridgeStat(struct ntfs_device* dev, ntfs3g::stat* raw) {
    auto* buf = reinterpret_cast<struct ::stat*>(raw);
    std::memset(buf, 0, sizeof *buf);
    // The device appears to libntfs-3g as a regular file as long as the block device.
    buf->st_mode = S_IFREG | 0600;
    buf->st_size = static_cast<off_t>(BridgeOf(dev)->device->length);
    return 0;
}

int BridgeIoctl(struct ntfs_device*, unsigned long, void*) {
    // No ioctl is supported.
    errno = ENOTTY;
    return -1;
}

struct ntfs_device_operations gBridgeOperations = {
    BridgeOpen,  BridgeClose,  BridgeSeek, BridgeRead, BridgeWrite,
    BridgePread, BridgePwrite, BridgeSync, BridgeStat, BridgeIoctl,
};

constexpr char kNtfsOemId[] = "NTFS    ";

}  // namespace

DWORD MountNtfs(const KvBlockDevice* device, bool readOnly, std::unique_ptr<FileSystem>* fs) {
    unsigned char boot[512];
    // A device smaller than one boot sector cannot hold NTFS.
    if (device->length < sizeof boot) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    if (DWORD error = device->read(device->context, 0, boot, sizeof boot); error != ERROR_SUCCESS) {
        return error;
    }
    // The 8-byte OEM id sits at byte 3 of the boot sector.
    if (std::memcmp(boot + 3, kNtfsOemId, 8) != 0) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    uint64_t serial = 0;
    // The serial is the 8 bytes at 0x48 of the boot sector, copied in host byte order.
    std::memcpy(&serial, boot + 0x48, sizeof serial);

    auto bridge = std::make_unique<DeviceBridge>();
    bridge->device = device;
    // dev holds only a raw pointer to the bridge. On success the unique_ptr hands the bridge to
    // NtfsFileSystem; on failure it frees the bridge on return, after dev is freed.
    struct ntfs_device* dev = ntfs_device_alloc("kvvolume", 0, &gBridgeOperations, bridge.get());
    if (dev == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // A writable mount recovers a volume that was not shut down cleanly, as
    // Windows does when it mounts it after a power cut.
    const ntfs_mount_flags flags = readOnly ? NTFS_MNT_RDONLY : NTFS_MNT_RECOVER;
    ntfs_volume* vol = ntfs_device_mount(dev, flags);
    if (vol == nullptr) {
        // errno is saved before the cleanup calls, which may change it.
        const int error = errno;
        if (NDevOpen(dev)) {
            BridgeClose(dev);
        }
        ntfs_device_free(dev);
        return error == EROFS ? ERROR_WRITE_PROTECT : ERROR_UNRECOGNIZED_VOLUME;
    }
    // libntfs-3g counts the free clusters only when asked; the count is then kept.
    ntfs_volume_get_free_space(vol);
    *fs = std::make_unique<NtfsFileSystem>(vol, std::move(bridge), serial, readOnly);
    return ERROR_SUCCESS;
}

}  // namespace kv::volumes
