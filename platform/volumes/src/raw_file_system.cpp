// A volume without a recognised file system: only device reads and writes,
// which the machine host does itself; every file-system call is refused.
#include "file_system.h"

namespace kv::volumes {

namespace {

// Stands in for a device that no mounter recognised. Each path call and each volume question
// returns ERROR_UNRECOGNIZED_VOLUME, and KvVolumeGetInformation passes that result back to its
// caller.
class RawFileSystem final : public FileSystem {
public:
    KvFileSystemKind kind() const override { return KvFileSystemRaw; }
    DWORD information(KvVolumeInformation*) override { return ERROR_UNRECOGNIZED_VOLUME; }
    DWORD space(KvVolumeSpace*) override { return ERROR_UNRECOGNIZED_VOLUME; }
    // There is nothing buffered to write back, so this succeeds. KvVolumeFreeze calls flush, so a
    // raw volume can still be frozen.
    DWORD flush() override { return ERROR_SUCCESS; }
    DWORD lookup(const PathParts&, uint64_t*) override { return ERROR_UNRECOGNIZED_VOLUME; }
    DWORD open(const PathParts&, const OpenRequest&, std::unique_ptr<FileObject>*, bool*) override {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    DWORD remove(const PathParts&, bool) override { return ERROR_UNRECOGNIZED_VOLUME; }
    DWORD createDirectory(const PathParts&) override { return ERROR_UNRECOGNIZED_VOLUME; }
    DWORD rename(const PathParts&, const PathParts&, bool) override {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    DWORD getAttributes(const PathParts&, DWORD*) override { return ERROR_UNRECOGNIZED_VOLUME; }
    DWORD setAttributes(const PathParts&, DWORD) override { return ERROR_UNRECOGNIZED_VOLUME; }
    DWORD list(const PathParts&, std::vector<WIN32_FIND_DATAW>*) override {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    // A raw volume has no allocation map, so it reports no clusters, and asking for the bitmap
    // gives ERROR_INVALID_FUNCTION.
    uint64_t clusterCount() const override { return 0; }
    DWORD readBitmap(uint64_t, uint32_t, uint8_t*) override { return ERROR_INVALID_FUNCTION; }
};

}  // namespace

// KvVolumeMount uses this as its last fallback.
std::unique_ptr<FileSystem> MakeRawFileSystem() {
    return std::make_unique<RawFileSystem>();
}

}  // namespace kv::volumes
