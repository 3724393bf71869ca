// The name entry points of kv/volumes.h: deleting, folders, renaming,
// attributes and searches.
#include "path_names.h"
#include "volume_state.h"

#include <new>

using kv::volumes::PathParts;
using kv::volumes::SplitPath;

namespace {

using Guard = kv::volumes::VolumeGuard;

// The start of every change by name: a volume, a well-formed path, the volume's
// lock and a volume that may be written. `change` runs under the lock.
template <typename Change>
DWORD ChangeByName(KvVolume* volume, const WCHAR* path, Change change) {
    // A null volume is refused first, and the path is split before the lock is taken, so a
    // malformed path fails without touching the volume.
    if (volume == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    PathParts parts;
    if (DWORD error = SplitPath(path, &parts); error != ERROR_SUCCESS) {
        return error;
    }
    Guard guard(volume);
    // The write check comes after parsing, so on a read-only volume a bad path still reports its
    // own error.
    if (volume->readOnly) {
        return ERROR_WRITE_PROTECT;
    }
    return change(parts);
}

// Whether an open file's name may go (by deletion or renaming): not once a
// deletion is pending, and only when every handle shares delete.
DWORD OpenFileNameMayGo(const KvVolume& volume, uint64_t fileId) {
    // A file already marked for deletion can be neither deleted again nor renamed while it is
    // open.
    if (volume.pendingDeletes.count(fileId) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    if (!kv::volumes::AllowsDelete(volume, fileId)) {
        return ERROR_SHARING_VIOLATION;
    }
    return ERROR_SUCCESS;
}

}  // namespace

KV_BEGIN_C

KV_EXPORT DWORD KvVolumeDeleteFile(KvVolume* volume, const WCHAR* path) {
    return ChangeByName(volume, path, [volume](const PathParts& parts) -> DWORD {
        uint64_t fileId = 0;
        // A failed lookup is not returned here; fs->remove below reports the missing name itself.
        if (volume->fs->lookup(parts, &fileId) == ERROR_SUCCESS &&
            kv::volumes::IsOpen(*volume, fileId)) {
            if (DWORD error = OpenFileNameMayGo(*volume, fileId); error != ERROR_SUCCESS) {
                return error;
            }
            DWORD attributes = 0;
            if (DWORD error = volume->fs->getAttributes(parts, &attributes);
                error != ERROR_SUCCESS) {
                return error;
            }
            // The read-only and folder checks apply only to open files; closed ones go straight to
            // fs->remove.
            if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
                return ERROR_ACCESS_DENIED;
            }
            // Every handle shares delete: the name goes with the last of them.
            volume->pendingDeletes.emplace(fileId, parts);
            return ERROR_SUCCESS;
        }
        return volume->fs->remove(parts, false);
    });
}

KV_EXPORT DWORD KvVolumeCreateDirectory(KvVolume* volume, const WCHAR* path) {
    return ChangeByName(volume, path, [volume](const PathParts& parts) {
        return volume->fs->createDirectory(parts);
    });
}

KV_EXPORT DWORD KvVolumeRemoveDirectory(KvVolume* volume, const WCHAR* path) {
    return ChangeByName(volume, path, [volume](const PathParts& parts) -> DWORD {
        uint64_t fileId = 0;
        // An open folder cannot be removed at all, whatever its handles share.
        if (volume->fs->lookup(parts, &fileId) == ERROR_SUCCESS &&
            kv::volumes::IsOpen(*volume, fileId)) {
            return ERROR_SHARING_VIOLATION;
        }
        return volume->fs->remove(parts, true);
    });
}

KV_EXPORT DWORD KvVolumeRename(KvVolume* volume, const WCHAR* from, const WCHAR* to, DWORD flags) {
    if (volume == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    PathParts source;
    PathParts target;
    // Both paths are checked before the lock is taken.
    if (DWORD error = SplitPath(from, &source); error != ERROR_SUCCESS) {
        return error;
    }
    if (DWORD error = SplitPath(to, &target); error != ERROR_SUCCESS) {
        return error;
    }
    Guard guard(volume);
    if (volume->readOnly) {
        return ERROR_WRITE_PROTECT;
    }
    uint64_t sourceId = 0;
    // sourceOpen is also false when the source is missing, so fs->rename reports that case.
    const bool sourceOpen = volume->fs->lookup(source, &sourceId) == ERROR_SUCCESS &&
                            kv::volumes::IsOpen(*volume, sourceId);
    if (sourceOpen) {
        if (DWORD error = OpenFileNameMayGo(*volume, sourceId); error != ERROR_SUCCESS) {
            return error;
        }
    }
    uint64_t targetId = 0;
    // Replacing an open file is refused. The id comparison lets through a target that resolves to
    // the source itself.
    if (volume->fs->lookup(target, &targetId) == ERROR_SUCCESS && targetId != sourceId &&
        kv::volumes::IsOpen(*volume, targetId)) {
        return ERROR_ACCESS_DENIED;
    }
    // Of the flags, only MOVEFILE_REPLACE_EXISTING is passed on.
    DWORD error = volume->fs->rename(source, target, (flags & MOVEFILE_REPLACE_EXISTING) != 0);
    if (error == ERROR_SUCCESS && sourceOpen) {
        // The handles keep working under the new name.
        for (KvFile* open : volume->openFiles) {
            // Every handle on the file gets the target path, whichever path it was opened by.
            if (open->object->fileId() == sourceId) {
                open->path = target;
            }
        }
    }
    return error;
}

KV_EXPORT DWORD KvVolumeGetAttributes(KvVolume* volume, const WCHAR* path, DWORD* attributes) {
    // The output is set to INVALID_FILE_ATTRIBUTES first, so every failure leaves that value.
    if (attributes != nullptr) {
        *attributes = INVALID_FILE_ATTRIBUTES;
    }
    if (volume == nullptr || attributes == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    PathParts parts;
    if (DWORD error = SplitPath(path, &parts); error != ERROR_SUCCESS) {
        return error;
    }
    Guard guard(volume);
    return volume->fs->getAttributes(parts, attributes);
}

KV_EXPORT DWORD KvVolumeSetAttributes(KvVolume* volume, const WCHAR* path, DWORD attributes) {
    return ChangeByName(volume, path, [volume, attributes](const PathParts& parts) {
        return volume->fs->setAttributes(parts, attributes);
    });
}

KV_EXPORT DWORD KvFindFirst(KvVolume* volume, const WCHAR* pattern, WIN32_FIND_DATAW* data,
                            KvFind** find) {
    if (find != nullptr) {
        *find = nullptr;
    }
    if (volume == nullptr || pattern == nullptr || data == nullptr || find == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The last component is the mask; it may hold "*" and "?", which SplitPath refuses.
    std::u16string text(pattern);
    // The pattern is split at its last slash or backslash. "docs\\*.txt" gives folder "docs" and
    // mask "*.txt", while "*.txt" gives an empty folder string.
    const size_t cut = text.find_last_of(u"\\/");
    std::u16string mask = cut == std::u16string::npos ? text : text.substr(cut + 1);
    std::u16string folder = cut == std::u16string::npos ? u"" : text.substr(0, cut);
    // A pattern ending in a separator has no mask, so nothing can match.
    if (mask.empty()) {
        return ERROR_FILE_NOT_FOUND;
    }
    PathParts directory;
    if (DWORD error = SplitPath(folder.c_str(), &directory); error != ERROR_SUCCESS) {
        return error;
    }
    std::vector<WIN32_FIND_DATAW> all;
    {
        Guard guard(volume);
        DWORD error = volume->fs->list(directory, &all);
        // The missing name is the folder being searched, so it is reported as a missing path.
        if (error == ERROR_FILE_NOT_FOUND) {
            error = ERROR_PATH_NOT_FOUND;
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    // Only the listing runs under the lock. The entries are a snapshot, so changes made later are
    // not seen by KvFindNext.
    auto search = std::unique_ptr<KvFind>(new (std::nothrow) KvFind);
    if (!search) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // "." and ".." are made up only outside the root. They carry the folder attribute but no times
    // or sizes.
    if (!directory.empty()) {
        for (const char16_t* dots : {u".", u".."}) {
            WIN32_FIND_DATAW entry{};
            entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
            kv::volumes::CopyName(dots, entry.cFileName, MAX_PATH);
            if (kv::volumes::MaskMatches(mask, dots)) {
                search->entries.push_back(entry);
            }
        }
    }
    for (const WIN32_FIND_DATAW& entry : all) {
        if (kv::volumes::MaskMatches(mask, entry.cFileName)) {
            search->entries.push_back(entry);
        }
    }
    // With no match, no handle is returned, and the unique_ptr frees the search.
    if (search->entries.empty()) {
        return ERROR_FILE_NOT_FOUND;
    }
    *data = search->entries[0];
    // The first entry is given now; next indexes the entry KvFindNext will give.
    search->next = 1;
    *find = search.release();
    return ERROR_SUCCESS;
}

KV_EXPORT DWORD KvFindNext(KvFind* find, WIN32_FIND_DATAW* data) {
    if (find == nullptr || data == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // Once exhausted, the search keeps answering ERROR_NO_MORE_FILES.
    if (find->next >= find->entries.size()) {
        return ERROR_NO_MORE_FILES;
    }
    *data = find->entries[find->next++];
    return ERROR_SUCCESS;
}

KV_EXPORT void KvFindClose(KvFind* find) {
    delete find;
}

KV_END_C
