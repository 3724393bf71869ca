// Names of the probe's internal codes, as the disk log writes them.
#include "disk_log.h"

namespace kvprobe {

namespace {

struct InternalName {
    UINT32 code;
    const WCHAR* name;
};

// Pairs a code with its own spelling as a UTF-16 literal: #code turns the enumerator into a string
// and u## prefixes it, so KV_NAME(KVZ_FAILURE) gives {1, u"KVZ_FAILURE"}.
#define KV_NAME(code) \
    { code, u## #code }

// Follows the enum's order. A code added to InternalCode without an entry here gets null from
// InternalCodeName.
constexpr InternalName kNames[] = {
    KV_NAME(KVZ_SUCCESS),
    KV_NAME(KVZ_FAILURE),
    KV_NAME(KVZ_PARAM_INVALID),
    KV_NAME(KVZ_INFORMATION),
    KV_NAME(KVZ_FS_INVALID_PATH),
    KV_NAME(KVZ_FS_INVALID_HANDLE),
    KV_NAME(KVZ_FS_FILEOPEN),
    KV_NAME(KVZ_FS_FILECREATE),
    KV_NAME(KVZ_FS_FILEDELETE),
    KV_NAME(KVZ_FS_DIRCREATE),
    KV_NAME(KVZ_FS_FILESIZE),
    KV_NAME(KVZ_FS_FILESTATERR),
    KV_NAME(KVZ_FS_FILEACCESS),
    KV_NAME(KVZ_FS_PERMISSIONS),
    KV_NAME(KVZ_DISK_IOCTL_SKBOOTSECT),
    KV_NAME(KVZ_DISK_IOCTL_RDBOOTSECT),
    KV_NAME(KVZ_DISK_IOCTL_DRIVELAYOUT),
    KV_NAME(KVZ_DISK_IOCTL_SQPROPERTY),
    KV_NAME(KVZ_DISK_IOCTL_GEOMETRY),
    KV_NAME(KVZ_DISK_IOCTL_VOLEXTENTS),
    KV_NAME(KVZ_DISK_IOCTL_VOLSPACE),
    KV_NAME(KVZ_DISK_IOCTL_VOLINFO),
    KV_NAME(KVZ_DISK_INVALID_DISK),
    KV_NAME(KVZ_DISK_CHANGE_DETECTED),
    KV_NAME(KVZ_DISK_CHANGE_UNSELECTED),
    KV_NAME(KVZ_DISK_PROTCLUST_IOCTL),
    KV_NAME(KVZ_DISK_PROTCLUST_FUNC),
    KV_NAME(KVZ_DISK_DEFRAG_EXCEED_MAXFRAGS),
    KV_NAME(KVZ_DISK_READ_INVALIDADD),
    KV_NAME(KVZ_DISK_READ_INVALIDALIGN),
    KV_NAME(KVZ_DISK_READ_SEEK),
    KV_NAME(KVZ_DISK_ERR_NOMEM),
    KV_NAME(KVZ_DISK_BITMAP_INVALID),
};

#undef KV_NAME

}  // namespace

// Linear search in which the first matching entry wins. A code missing from the table, such as
// kNoPartitionTableCode (10021), returns null.
const WCHAR* InternalCodeName(UINT32 code) {
    for (const InternalName& entry : kNames) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return nullptr;
}

}  // namespace kvprobe
