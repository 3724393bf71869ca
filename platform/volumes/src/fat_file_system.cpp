#include "file_system.h"
namespace kv::volumes {
DWORD MountFat(const KvBlockDevice*, std::unique_ptr<FileSystem>*) {
    return ERROR_UNRECOGNIZED_VOLUME;
}
}  // namespace kv::volumes
