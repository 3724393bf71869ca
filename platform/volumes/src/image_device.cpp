// A window of a raw disk image file as a block device.
#include <kv/block_device.h>
#include <kv/image_file_io.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <new>

// Exposes a byte range of a raw disk image file as a KvBlockDevice. KvImageDeviceOpen opens the
// file and fills the embedded device with read, write and flush callbacks whose context is the
// KvImageDevice itself. KvImageDeviceBlockDevice hands out a pointer into that same struct. Reads
// and writes are checked against the window length and shifted by the window's start offset in the
// file. The block device pointer is usable only until KvImageDeviceClose closes the descriptor and
// frees the struct.
struct KvImageDevice {
    int fd = -1;
    uint64_t offset = 0;
    KvBlockDevice device{};
};

namespace {

// Subtracting instead of adding avoids overflow of offset + length. With a window length of 1024,
// offset 1000 and length 100, the test is 100 <= 24, so the request is refused. A zero-length
// request exactly at the end passes.
bool InsideDevice(const KvImageDevice* image, uint64_t offset, uint32_t length) {
    return offset <= image->device.length && length <= image->device.length - offset;
}

DWORD ImageRead(void* context, uint64_t offset, void* buffer, uint32_t length) {
    auto* image = static_cast<KvImageDevice*>(context);
    if (!InsideDevice(image, offset, length)) {
        return ERROR_SECTOR_NOT_FOUND;
    }
    // A sparse image shorter than its window reads as zeros.
    return kv::ReadImageAt(image->fd, image->offset + offset, buffer, length);
}

DWORD ImageWrite(void* context, uint64_t offset, const void* buffer, uint32_t length) {
    auto* image = static_cast<KvImageDevice*>(context);
    if (image->device.readOnly) {
        return ERROR_WRITE_PROTECT;
    }
    if (!InsideDevice(image, offset, length)) {
        return ERROR_SECTOR_NOT_FOUND;
    }
    return kv::WriteImageAt(image->fd, image->offset + offset, buffer, length);
}

DWORD ImageFlush(void* context) {
    auto* image = static_cast<KvImageDevice*>(context);
    // fdatasync syncs the data of the whole image file, not only this window; its errno is mapped
    // to a Windows error.
    return fdatasync(image->fd) == 0 ? ERROR_SUCCESS : kv::ImageErrorFromErrno(errno);
}

}  // namespace

KV_BEGIN_C

KV_EXPORT DWORD KvImageDeviceOpen(const char* imagePath, uint64_t offset, uint64_t length,
                                  BOOL readOnly, KvImageDevice** device) {
    if (device == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *device = nullptr;
    if (imagePath == nullptr || length == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    int fd = open(imagePath, (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        // Any open failure other than a missing file is reported as access denied.
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    }
    auto* image = new (std::nothrow) KvImageDevice;
    if (image == nullptr) {
        close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    image->fd = fd;
    image->offset = offset;
    image->device.context = image;
    image->device.read = ImageRead;
    image->device.write = ImageWrite;
    image->device.flush = ImageFlush;
    image->device.length = length;
    // The sector size is fixed at 512 whatever the image holds.
    image->device.sectorSize = 512;
    image->device.readOnly = readOnly ? TRUE : FALSE;
    *device = image;
    return ERROR_SUCCESS;
}

KV_EXPORT const KvBlockDevice* KvImageDeviceBlockDevice(const KvImageDevice* device) {
    return device == nullptr ? nullptr : &device->device;
}

KV_EXPORT void KvImageDeviceClose(KvImageDevice* device) {
    if (device == nullptr) {
        return;
    }
    close(device->fd);
    delete device;
}

KV_END_C
