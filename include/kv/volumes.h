// File systems on the machine's volumes: NTFS (read and write), FAT12/16/32
// (read only) and raw volumes, each over a block device (kv/block_device.h).
// The machine host mounts one KvVolume per volume device and answers the
// Windows file calls on "X:\..." paths and the file-system control codes with
// these functions. Paths are given relative to the volume root ("\dir\file" or
// "dir\file"); names are compared without case.
//
// Every call returns ERROR_SUCCESS or a Windows error number. Calls on one
// volume are serialised by the volume's own lock; different volumes run in
// parallel.
#pragma once

#include <kv/block_device.h>
#include <win32/file.h>
#include <win32/ioctl.h>

KV_BEGIN_C

typedef struct KvVolume KvVolume;
typedef struct KvFile KvFile;
typedef struct KvFind KvFind;

typedef enum KvFileSystemKind {
    KvFileSystemRaw = 0,
    KvFileSystemNtfs = 1,
    KvFileSystemFat12 = 2,
    KvFileSystemFat16 = 3,
    KvFileSystemFat32 = 4,
    KvFileSystemExfat = 5
} KvFileSystemKind;

// Mount flags.
#define KV_MOUNT_READ_ONLY 0x00000001u

// Mounts the file system found on the device (a volume without a recognised
// file system mounts as raw). The device must outlive the volume. An NTFS
// volume that was not shut down cleanly is recovered when mounted writable.
KV_EXPORT DWORD KvVolumeMount(const KvBlockDevice* device, DWORD flags, KvVolume** volume);
// Writes back what the file system holds and lets go of the device. Files and
// searches still open are closed.
KV_EXPORT void KvVolumeUnmount(KvVolume* volume);
KV_EXPORT KvFileSystemKind KvVolumeFileSystem(const KvVolume* volume);
// Writes every change the file system holds in memory to the device.
KV_EXPORT DWORD KvVolumeFlush(KvVolume* volume);
// The file-system part of a snapshot commit: waits for the operations in
// flight to finish, flushes, and then keeps every new operation on the volume
// (from any thread) waiting until KvVolumeThaw. Between the two the volume's
// device sees no write from the file system. When the flush fails the volume is
// not frozen and the error is returned. Any thread may thaw.
KV_EXPORT DWORD KvVolumeFreeze(KvVolume* volume);
KV_EXPORT void KvVolumeThaw(KvVolume* volume);

typedef struct KvVolumeInformation {
    WCHAR label[33];
    DWORD serialNumber;
    DWORD maxComponentLength;
    DWORD fileSystemFlags;  // FILE_CASE_PRESERVED_NAMES ...; FILE_READ_ONLY_VOLUME when read only
    WCHAR fileSystemName[16];  // "NTFS", "FAT32", "FAT", "exFAT"
} KvVolumeInformation;

// GetVolumeInformationW. ERROR_UNRECOGNIZED_VOLUME on a raw volume.
KV_EXPORT DWORD KvVolumeGetInformation(KvVolume* volume, KvVolumeInformation* information);

typedef struct KvVolumeSpace {
    DWORD bytesPerSector;
    DWORD sectorsPerCluster;
    uint64_t totalClusters;
    uint64_t freeClusters;
} KvVolumeSpace;

// GetDiskFreeSpaceW / GetDiskFreeSpaceExW. ERROR_UNRECOGNIZED_VOLUME on a raw volume.
KV_EXPORT DWORD KvVolumeGetSpace(KvVolume* volume, KvVolumeSpace* space);

// --- Files ---------------------------------------------------------------

// CreateFileW on a path of the volume. `access` holds GENERIC_* or FILE_* rights,
// `share` FILE_SHARE_*, `disposition` CREATE_NEW ... TRUNCATE_EXISTING,
// `flagsAndAttributes` FILE_ATTRIBUTE_* (given to a new file) and FILE_FLAG_*
// (FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory,
// FILE_FLAG_OPEN_REPARSE_POINT opens a reparse point itself, FILE_FLAG_DELETE_ON_CLOSE).
// `existed` (may be null) receives TRUE when the file was there before (the
// ERROR_ALREADY_EXISTS of OPEN_ALWAYS and CREATE_ALWAYS).
KV_EXPORT DWORD KvFileOpen(KvVolume* volume, const WCHAR* path, DWORD access, DWORD share,
                           DWORD disposition, DWORD flagsAndAttributes, KvFile** file,
                           BOOL* existed);
// Closes the file; a pin of its clusters ends here.
KV_EXPORT void KvFileClose(KvFile* file);
KV_EXPORT KvVolume* KvFileVolume(const KvFile* file);

// ReadFile / WriteFile at the file pointer, which then moves on. A read at or
// past the end reads 0 bytes with success. Written data reaches the device
// before the call returns.
KV_EXPORT DWORD KvFileRead(KvFile* file, void* buffer, DWORD length, DWORD* read);
KV_EXPORT DWORD KvFileWrite(KvFile* file, const void* buffer, DWORD length, DWORD* written);
// SetFilePointerEx: method FILE_BEGIN, FILE_CURRENT or FILE_END.
KV_EXPORT DWORD KvFileSeek(KvFile* file, int64_t distance, DWORD method, uint64_t* position);
// SetEndOfFile at the file pointer.
KV_EXPORT DWORD KvFileSetEnd(KvFile* file);
KV_EXPORT DWORD KvFileFlush(KvFile* file);
KV_EXPORT DWORD KvFileGetSize(KvFile* file, uint64_t* size);
// GetFileInformationByHandle: attributes, times, size, link count, file index.
KV_EXPORT DWORD KvFileGetInformation(KvFile* file, BY_HANDLE_FILE_INFORMATION* information);

// --- Names ---------------------------------------------------------------

KV_EXPORT DWORD KvVolumeDeleteFile(KvVolume* volume, const WCHAR* path);
KV_EXPORT DWORD KvVolumeCreateDirectory(KvVolume* volume, const WCHAR* path);
KV_EXPORT DWORD KvVolumeRemoveDirectory(KvVolume* volume, const WCHAR* path);
// MoveFileExW within the volume; MOVEFILE_REPLACE_EXISTING replaces a file (never a
// directory) at the target.
KV_EXPORT DWORD KvVolumeRename(KvVolume* volume, const WCHAR* from, const WCHAR* to, DWORD flags);
KV_EXPORT DWORD KvVolumeGetAttributes(KvVolume* volume, const WCHAR* path, DWORD* attributes);
// SetFileAttributesW: READONLY, HIDDEN, SYSTEM, ARCHIVE, NOT_CONTENT_INDEXED,
// TEMPORARY are kept; NORMAL alone clears them.
KV_EXPORT DWORD KvVolumeSetAttributes(KvVolume* volume, const WCHAR* path, DWORD attributes);

// FindFirstFileW on a pattern "dir\mask" ("*" and "?" in the last component).
// "." and ".." are reported for directories other than the root, as Windows does.
// ERROR_FILE_NOT_FOUND when nothing matches, ERROR_PATH_NOT_FOUND for a missing folder.
KV_EXPORT DWORD KvFindFirst(KvVolume* volume, const WCHAR* pattern, WIN32_FIND_DATAW* data,
                            KvFind** find);
// ERROR_NO_MORE_FILES after the last entry.
KV_EXPORT DWORD KvFindNext(KvFind* find, WIN32_FIND_DATAW* data);
KV_EXPORT void KvFindClose(KvFind* find);

// --- File-system control codes -------------------------------------------

// Resolves the handle values that callers put inside control buffers
// (MOVE_FILE_DATA.FileHandle, MARK_HANDLE_INFO.VolumeHandle) to the host's objects.
typedef struct KvHandleResolver {
    void* context;
    KvFile* (*file)(void* context, HANDLE handle);      // null when not a file of a volume
    KvVolume* (*volume)(void* context, HANDLE handle);  // null when not a volume handle
} KvHandleResolver;

// DeviceIoControl with an FSCTL_* code: on the volume handle (`file` null) or a
// file handle. Answers FSCTL_GET_VOLUME_BITMAP, FSCTL_GET_RETRIEVAL_POINTERS,
// FSCTL_GET_NTFS_VOLUME_DATA, FSCTL_IS_VOLUME_MOUNTED, FSCTL_SET_COMPRESSION,
// FSCTL_MARK_HANDLE and FSCTL_MOVE_FILE in the Windows buffer layouts;
// ERROR_MORE_DATA means the output holds a partial answer (returned bytes set).
// Other codes give ERROR_INVALID_FUNCTION.
KV_EXPORT DWORD KvVolumeControl(KvVolume* volume, KvFile* file, DWORD code, const void* input,
                                DWORD inputSize, void* output, DWORD outputSize, DWORD* returned,
                                const KvHandleResolver* resolver);

KV_END_C
