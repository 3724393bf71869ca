// libntfs-3g's declarations, kept in a namespace of their own: they name types
// and constants (GUID, BOOL, DELETE, FILE_READ_DATA ...) that the Windows
// declarations of the platform also name. Include this before any other header.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

namespace ntfs3g {
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/volume.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/bitmap.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/lcnalloc.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/misc.h>
#include <ntfs-3g/reparse.h>
}
}  // namespace ntfs3g

#undef min
#undef max
