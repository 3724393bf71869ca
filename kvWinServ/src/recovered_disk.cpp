/*
 * Checks each fixed drive from C: to Z: for a diskmap.cib file whose first 512 bytes carry the
 * recovered marker. GetRecoveredDiskState stops at the first marked drive and reports it.
 * ResetRecoveredDisk visits every drive and zeroes the start of marked files only. It lifts the
 * file's attributes so it can be written, then sets the map-file attributes again.
 */
#include "recovered_disk.h"

#include "service_log.h"

#include <kv/service_codes.h>
#include <string.h>
#include <win32/windows.h>

namespace kvws {

namespace {

// The attributes each existing map file is left with after a reset.
constexpr DWORD kMapFileAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool IsFixedDrive(WCHAR letter) {
    // Builds the root path such as "C:\" with its terminator, the form GetDriveTypeW takes.
    WCHAR root[] = {letter, u':', u'\\', 0};
    return GetDriveTypeW(root) == DRIVE_FIXED;
}

void MapFilePath(WCHAR letter, WCHAR (&path)[16]) {
    // "C:\diskmap.cib" is 14 characters plus the terminator, within the 16 of path.
    KvFormatW(path, 16, u"%c:\\%s", letter, u"diskmap.cib");
}

// Reads the first 512 bytes of an open map file into a cleared buffer.
bool ReadStart(HANDLE file, BYTE (&start)[512]) {
    // The buffer is cleared so that a file shorter than 512 bytes is compared against zeros. Only
    // the call's success is checked, not the byte count.
    memset(start, 0, sizeof start);
    DWORD read = 0;
    return ReadFile(file, start, sizeof start, &read, nullptr) != FALSE;
}

}  // namespace

DWORD GetRecoveredDiskState() {
    // A: and B: are never looked at.
    for (WCHAR letter = u'C'; letter <= u'Z'; ++letter) {
        if (!IsFixedDrive(letter)) {
            continue;
        }
        WCHAR path[16];
        MapFilePath(letter, path);
        HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            continue;
        }
        BYTE start[512];
        // A failed read counts as unmarked, and the scan goes on to the next drive.
        bool marked = ReadStart(file, start) && HoldsRecoveredMarker(start, sizeof start);
        CloseHandle(file);
        if (marked) {
            LogLine(u"INIT: GetRecoveredDisk_Detected - %c:", letter);
            return KVWERR_INIT_CIB_RECDISK;
        }
    }
    return KVWERR_SUCCESS;
}

void ResetRecoveredDisk() {
    for (WCHAR letter = u'C'; letter <= u'Z'; ++letter) {
        if (!IsFixedDrive(letter)) {
            continue;
        }
        WCHAR path[16];
        MapFilePath(letter, path);
        // A drive without the file is skipped, and its attributes are not touched.
        if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        // The read-only attribute is lifted first, or the open for writing would fail.
        SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
        HANDLE file =
            CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            BYTE start[512];
            // Only a marked file is cleared: an unmarked one holds a live map.
            if (ReadStart(file, start) && HoldsRecoveredMarker(start, sizeof start)) {
                memset(start, 0, sizeof start);
                DWORD written = 0;
                LARGE_INTEGER origin{};
                // Rewinds to the start, because the read above moved the file pointer forward.
                if (!SetFilePointerEx(file, origin, nullptr, FILE_BEGIN) ||
                    !WriteFile(file, start, sizeof start, &written, nullptr) ||
                    written != sizeof start) {
                    LogLine(u"tBSI: ResetRecoveredDisk - %c:", letter);
                }
            }
            CloseHandle(file);
        }
        // Applied to every existing map file, whether it was marked, cleared or could not be
        // opened.
        SetFileAttributesW(path, kMapFileAttributes);
    }
}

}  // namespace kvws
