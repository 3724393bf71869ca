// Files, folders and volumes. Local paths are native Linux paths, with "\" or
// "/" as separators; a path with a drive letter ("C:\...") or a device path
// ("\\.\C:", "\\.\PhysicalDrive0", "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1")
// is answered by the machine host.
#pragma once

#include "base.h"

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_ALL_ACCESS 0x001F01FFu

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

// File-system flags of GetVolumeInformationW.
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES 0x00000002u
#define FILE_UNICODE_ON_DISK 0x00000004u
#define FILE_PERSISTENT_ACLS 0x00000008u
#define FILE_FILE_COMPRESSION 0x00000010u
#define FILE_SUPPORTS_SPARSE_FILES 0x00000040u
#define FILE_SUPPORTS_REPARSE_POINTS 0x00000080u
#define FILE_READ_ONLY_VOLUME 0x00080000u

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;  // the reparse tag when FILE_ATTRIBUTE_REPARSE_POINT is set
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

KV_BEGIN_C

KV_EXPORT HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode,
                             LPSECURITY_ATTRIBUTES security, DWORD disposition,
                             DWORD flagsAndAttributes, HANDLE templateFile);
KV_EXPORT BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                        LPOVERLAPPED overlapped);
KV_EXPORT BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                         LPOVERLAPPED overlapped);
KV_EXPORT BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                                DWORD method);
KV_EXPORT DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD method);
KV_EXPORT BOOL SetEndOfFile(HANDLE file);
KV_EXPORT BOOL FlushFileBuffers(HANDLE file);
KV_EXPORT BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
KV_EXPORT DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
KV_EXPORT BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
KV_EXPORT BOOL DeleteFileW(LPCWSTR path);
KV_EXPORT BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
KV_EXPORT BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);
KV_EXPORT DWORD GetFileAttributesW(LPCWSTR path);
KV_EXPORT BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);
KV_EXPORT HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
KV_EXPORT BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
KV_EXPORT BOOL FindClose(HANDLE find);
KV_EXPORT BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
KV_EXPORT BOOL RemoveDirectoryW(LPCWSTR path);
KV_EXPORT DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
KV_EXPORT BOOL SetCurrentDirectoryW(LPCWSTR path);
KV_EXPORT DWORD GetTempPathW(DWORD size, LPWSTR buffer);

// Volumes and drive letters (answered by the machine host).
KV_EXPORT BOOL GetDiskFreeSpaceW(LPCWSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                                 LPDWORD freeClusters, LPDWORD totalClusters);
KV_EXPORT BOOL GetDiskFreeSpaceExW(LPCWSTR root, PULARGE_INTEGER freeToCaller,
                                   PULARGE_INTEGER totalBytes, PULARGE_INTEGER freeBytes);
KV_EXPORT BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR label, DWORD labelSize,
                                     LPDWORD serialNumber, LPDWORD maxComponentLength,
                                     LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                                     DWORD fileSystemNameSize);
KV_EXPORT DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer);
KV_EXPORT DWORD GetLogicalDrives(void);
KV_EXPORT UINT GetDriveTypeW(LPCWSTR root);
KV_EXPORT BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR volumeName, DWORD size);
KV_EXPORT BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR volumePath, DWORD size);
KV_EXPORT HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD size);
KV_EXPORT BOOL FindNextVolumeW(HANDLE find, LPWSTR volumeName, DWORD size);
KV_EXPORT BOOL FindVolumeClose(HANDLE find);
KV_EXPORT BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR names, DWORD size,
                                                LPDWORD needed);
#define DDD_RAW_TARGET_PATH 0x00000001u
#define DDD_REMOVE_DEFINITION 0x00000002u
#define DDD_EXACT_MATCH_ON_REMOVE 0x00000004u
#define DDD_NO_BROADCAST_SYSTEM 0x00000008u
KV_EXPORT BOOL DefineDosDeviceW(DWORD flags, LPCWSTR deviceName, LPCWSTR targetPath);
KV_EXPORT DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD size);

// Converts a local path written with "\" or "/" to the native form that a
// native library or program takes (SQLite's open, an SSH client's key
// argument, a script given to the shell). Returns 0, or ERROR_FILENAME_EXCED_RANGE
// when the result does not fit (never a cut path), or ERROR_INVALID_NAME for a
// path the machine host answers (drive letters, devices).
KV_EXPORT DWORD KvNativePath(LPCWSTR path, char* out, size_t outSize);

// Opens a local file of a folder that other accounts may write to (the shared
// data folder), where any name may be a link that another account planted.
// The final name is never followed, and only a regular file with exactly one
// link is opened; anything else is refused and left as it is, neither read nor
// changed: a symbolic link (ELOOP), a file with further hard links (EMLINK), a
// folder, pipe, socket or device (EINVAL). flags and mode are open(2)'s; with
// O_TRUNC the file is emptied only after these checks. Returns the descriptor
// (close-on-exec, blocking), or -1 with errno set.
KV_EXPORT int KvOpenPlainFile(const char* path, int flags, unsigned mode);

// Writes all size bytes of data to the descriptor, going on after a write cut
// short or interrupted by a signal. Returns 1 when every byte was written,
// else 0 with errno set (EIO where a write took no byte and set none).
KV_EXPORT int KvWriteAll(int fd, const void* data, size_t size);

KV_END_C
