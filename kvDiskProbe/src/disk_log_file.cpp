// The diskio.log writer: the data folder's "diskio.log", opened, appended to
// and closed for every line; the folder is never created.
#include <win32/windows.h>

#include "disk_log.h"
#include "local_file.h"
#include "machine_facts.h"

namespace kvprobe {

namespace {

constexpr WCHAR kLogFileName[] = u"diskio.log";
constexpr size_t kLineBytes = 128 + kDiskLogTextUnits;

void AppendToDiskLog(UINT32 logCode, UINT32 internalCode, const WCHAR* text) {
    WCHAR path[kDiskLogPathUnits];
    if (!DataFolderFilePath(kLogFileName, path, kDiskLogPathUnits)) {
        return;
    }
    SYSTEMTIME now;
    GetLocalTime(&now);
    char line[kLineBytes];
    size_t length = FormatDiskLogLine(line, sizeof line, now, logCode, internalCode, text);
    if (length > 0) {
        AppendToFile(path, line, length);
    }
}

// Installed when the library is loaded.
[[maybe_unused]] const bool g_installed = (SetDiskLogSink(&AppendToDiskLog), true);

}  // namespace

}  // namespace kvprobe
