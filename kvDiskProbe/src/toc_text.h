// The text table of contents (toc.toc, dsk.toc, new.toc).
#pragma once

#include <string>

#include <kvDiskProbe.h>

namespace kvprobe {

// The partition types that Windows mounts.
bool IsWindowsFsid(UINT32 fsid);

// The whole text of the table in a mode, with CR LF line ends.
std::string TocText(const TocDataStruct& toc, UINT32 mode);

}  // namespace kvprobe
