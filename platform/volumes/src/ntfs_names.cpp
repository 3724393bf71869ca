// Names on NTFS: creating, deleting and renaming entries, and attributes.
#include "ntfs_file_system.h"
#include "path_names.h"

#include <win32/wtext.h>

namespace kv::volumes {

using namespace ntfs3g;

namespace {

// The attributes SetFileAttributesW may change.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY | 0x00001000u /* offline */ |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Passes the UTF-16 code units as ntfschar. Callers give the length as name.size(), so no
// terminator is needed.
const ntfschar* NtfsName(const std::u16string& name) {
    return reinterpret_cast<const ntfschar*>(name.data());
}

// Example: {"a","b"} becomes "/a/b", and an empty path becomes "/". The text is passed to
// ntfs_delete.
std::string PosixPath(const PathParts& path) {
    std::string text;
    for (const std::u16string& part : path) {
        text += '/';
        text += kv::ToUtf8(part);
    }
    return text.empty() ? "/" : text;
}

// True only for a strict descendant, with case ignored. For example, inner {"a","B"} is inside
// outer {"A"}, but a path is not inside itself.
bool IsInside(const PathParts& inner, const PathParts& outer) {
    if (inner.size() <= outer.size()) {
        return false;
    }
    for (size_t i = 0; i < outer.size(); ++i) {
        if (!NamesEqualIgnoringCase(inner[i], outer[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Replaces the settable bits and keeps the others. For example, flags 0x820 (archive, compressed)
// with attributes 0x1 become 0x801. Marking the file name dirty lets the copies of the flags in
// the folder index be updated when the record is synced.
void SetNtfsAttributes(ntfs_inode* ni, DWORD attributes) {
    DWORD flags = le32_to_cpu(ni->flags);
    flags = (flags & ~kSettableAttributes) | (attributes & kSettableAttributes);
    ni->flags = static_cast<FILE_ATTR_FLAGS>(cpu_to_le32(flags));
    ntfs_inode_mark_dirty(ni);
    NInoFileNameSetDirty(ni);
}

DWORD NtfsFileSystem::createNode(const PathParts& path, bool directory, DWORD attributes,
                                 InodeRef* ref) {
    InodeRef parent;
    if (DWORD error = resolveParent(path, &parent); error != ERROR_SUCCESS) {
        return error;
    }
    const std::u16string& name = path.back();
    uint64_t existing = 0;
    // A name already present in any case is refused: ERROR_ALREADY_EXISTS for a folder,
    // ERROR_FILE_EXISTS for a file.
    if (findChild(parent.get(), name, &existing, nullptr) == ERROR_SUCCESS) {
        return directory ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    }
    // The record returned is open outside the shared table, so it is closed below and opened again
    // through acquire.
    ntfs_inode* ni = ntfs_create(parent.get(), 0, NtfsName(name), static_cast<u8>(name.size()),
                                 directory ? S_IFDIR : S_IFREG);
    if (ni == nullptr) {
        return ErrorFromNtfs(errno);
    }
    // Windows marks every new file for archiving.
    SetNtfsAttributes(
        ni, (attributes & kSettableAttributes) | (directory ? 0 : FILE_ATTRIBUTE_ARCHIVE));
    // The new record is written with the folder we hold; when it is used later
    // libntfs-3g reads the folder afresh, so our copy must be on the device and
    // let go of now.
    const uint64_t mftNo = ni->mft_no;
    if (ntfs_inode_close_in_dir(ni, parent.get()) != 0 || ntfs_inode_sync(parent.get()) != 0) {
        return ErrorFromNtfs(errno);
    }
    // The folder is let go before acquire, so that the new record is read afresh from the device.
    parent.reset();
    return acquire(mftNo, ref);
}

DWORD NtfsFileSystem::createDirectory(const PathParts& path) {
    // An empty path names the root, which always exists.
    if (path.empty()) {
        return ERROR_ALREADY_EXISTS;
    }
    InodeRef ref;
    return createNode(path, true, 0, &ref);
}

DWORD NtfsFileSystem::remove(const PathParts& path, bool directory) {
    InodeRef parent;
    if (DWORD error = resolveParent(path, &parent); error != ERROR_SUCCESS) {
        return error;
    }
    uint64_t mftNo = 0;
    std::u16string stored;
    if (DWORD error = findChild(parent.get(), path.back(), &mftNo, &stored);
        error != ERROR_SUCCESS) {
        return error;
    }
    // Metadata records cannot be removed.
    if (mftNo < FILE_first_user) {
        return ERROR_ACCESS_DENIED;
    }
    InodeRef ni;
    if (DWORD error = acquire(mftNo, &ni); error != ERROR_SUCCESS) {
        return error;
    }
    // Asking to remove a file as a folder gives ERROR_DIRECTORY; asking to remove a folder as a
    // file gives ERROR_ACCESS_DENIED.
    if (IsDirectory(ni.get()) != directory) {
        return directory ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED;
    }
    if ((AttributesOf(ni.get()) & FILE_ATTRIBUTE_READONLY) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    // Only an empty folder may be removed; otherwise the libntfs-3g errno is mapped.
    if (directory && ntfs_check_empty_dir(ni.get()) != 0) {
        return ErrorFromNtfs(errno);
    }
    const std::string posix = PosixPath(path);
    // libntfs-3g closes both records, whatever the outcome.
    const int result = ntfs_delete(vol_, posix.c_str(), ni.get(), parent.get(), NtfsName(stored),
                                   static_cast<u8>(stored.size()));
    // errno is saved here because closedByLibrary opens records again and may change it.
    const int error = errno;
    // The record is reopened only if the delete failed; after a successful delete it no longer
    // exists. The folder always survives and is reopened.
    closedByLibrary(ni.mftNo(), result != 0);
    closedByLibrary(parent.mftNo(), true);
    return result == 0 ? ERROR_SUCCESS : ErrorFromNtfs(error);
}

// Adds the new name with ntfs_link, then deletes the old one, so at every step the record keeps at
// least one name.
DWORD NtfsFileSystem::rename(const PathParts& from, const PathParts& to, bool replace) {
    if (from.empty() || to.empty()) {
        return ERROR_ACCESS_DENIED;
    }
    // Moving a folder into its own subtree is refused.
    if (IsInside(to, from)) {
        return ERROR_ACCESS_DENIED;
    }
    InodeRef sourceParent;
    if (DWORD error = resolveParent(from, &sourceParent); error != ERROR_SUCCESS) {
        return error;
    }
    uint64_t sourceNo = 0;
    std::u16string sourceName;
    if (DWORD error = findChild(sourceParent.get(), from.back(), &sourceNo, &sourceName);
        error != ERROR_SUCCESS) {
        return error;
    }
    if (sourceNo < FILE_first_user) {
        return ERROR_ACCESS_DENIED;
    }
    InodeRef targetParent;
    if (DWORD error = resolveParent(to, &targetParent); error != ERROR_SUCCESS) {
        return error;
    }
    uint64_t targetNo = 0;
    // If the target name already belongs to the source record, it is not cleared.
    if (findChild(targetParent.get(), to.back(), &targetNo, nullptr) == ERROR_SUCCESS &&
        targetNo != sourceNo) {
        if (DWORD error = clearRenameTarget(to, replace); error != ERROR_SUCCESS) {
            return error;
        }
    }
    InodeRef ni;
    if (DWORD error = acquire(sourceNo, &ni); error != ERROR_SUCCESS) {
        return error;
    }
    const std::u16string& newName = to.back();
    if (ntfs_link(ni.get(), targetParent.get(), NtfsName(newName),
                  static_cast<u8>(newName.size())) != 0) {
        return ErrorFromNtfs(errno);
    }
    const std::string posix = PosixPath(from);
    // The new name must be on the device before libntfs-3g reads the record again.
    if (ntfs_inode_sync(ni.get()) != 0 || ntfs_inode_sync(targetParent.get()) != 0) {
        return ErrorFromNtfs(errno);
    }
    const int result = ntfs_delete(vol_, posix.c_str(), ni.get(), sourceParent.get(),
                                   NtfsName(sourceName), static_cast<u8>(sourceName.size()));
    const int error = errno;
    // The record survives under its new name, so it is reopened along with the source folder.
    closedByLibrary(ni.mftNo(), true);
    closedByLibrary(sourceParent.mftNo(), true);
    // If both folders are the same record, closedByLibrary has already reopened it. Otherwise the
    // target folder, which is still held, is synced here.
    if (targetParent.mftNo() != sourceParent.mftNo() && ntfs_inode_sync(targetParent.get()) != 0) {
        return ErrorFromNtfs(errno);
    }
    return result == 0 ? ERROR_SUCCESS : ErrorFromNtfs(error);
}

DWORD NtfsFileSystem::getAttributes(const PathParts& path, DWORD* attributes) {
    InodeRef ni;
    if (DWORD error = resolve(path, &ni); error != ERROR_SUCCESS) {
        return error;
    }
    *attributes = AttributesOf(ni.get());
    return ERROR_SUCCESS;
}

// Only the settable bits change; the rest are kept by SetNtfsAttributes. The record is synced at
// once.
DWORD NtfsFileSystem::setAttributes(const PathParts& path, DWORD attributes) {
    InodeRef ni;
    if (DWORD error = resolve(path, &ni); error != ERROR_SUCCESS) {
        return error;
    }
    SetNtfsAttributes(ni.get(), attributes);
    return ntfs_inode_sync(ni.get()) == 0 ? ERROR_SUCCESS : ErrorFromNtfs(errno);
}

}  // namespace kv::volumes
