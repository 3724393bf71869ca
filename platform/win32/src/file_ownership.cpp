// The owner of an open local file and whether others may write it: on Linux the
// descriptor's owner and mode stand for the security descriptor.
#include <sys/stat.h>
#include <unistd.h>
#include <win32/security.h>

#include "internal/file_object.h"
#include "internal/remote_file.h"

using namespace kvw;

extern "C" {

BOOL KvGetFileOwnership(HANDLE file, PKV_FILE_OWNERSHIP ownership) {
    if (ownership == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (LookupAs<RemoteFile>(file, Kind::RemoteFile)) {
        return Fail(ERROR_NOT_SUPPORTED, FALSE);
    }
    const int fd = DescriptorOf(file);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    // Root plays LocalSystem and the administrators; a group's write counts
    // as others' (a group may hold any account).
    ownership->Owner = st.st_uid == 0           ? KV_OWNER_ADMINISTRATORS
                       : st.st_uid == geteuid() ? KV_OWNER_CALLER
                                                : KV_OWNER_OTHER;
    ownership->OthersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? TRUE : FALSE;
    ownership->OthersMayRead = (st.st_mode & (S_IRGRP | S_IROTH)) != 0 ? TRUE : FALSE;
    return TRUE;
}

}  // extern "C"
