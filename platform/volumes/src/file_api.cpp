// The file-handle entry points of kv/volumes.h: opening with dispositions and
// share modes, data, the file pointer, closing (with pending deletes).
#include "path_names.h"
#include "volume_state.h"

#include <algorithm>
#include <new>

using kv::volumes::OpenRequest;
using kv::volumes::PathParts;
using kv::volumes::SplitPath;

namespace {

using Guard = kv::volumes::VolumeGuard;

}  // namespace

KV_BEGIN_C

KV_EXPORT DWORD KvFileOpen(KvVolume* volume, const WCHAR* path, DWORD access, DWORD share,
                           DWORD disposition, DWORD flagsAndAttributes, KvFile** file,
                           BOOL* existed) {
    // Outputs are cleared first, so a caller sees a null handle and FALSE on every failure path.
    if (file != nullptr) {
        *file = nullptr;
    }
    if (existed != nullptr) {
        *existed = FALSE;
    }
    // The disposition test relies on CREATE_NEW through TRUNCATE_EXISTING being the consecutive
    // values 1 to 5.
    if (volume == nullptr || file == nullptr || disposition < CREATE_NEW ||
        disposition > TRUNCATE_EXISTING) {
        return ERROR_INVALID_PARAMETER;
    }
    PathParts parts;
    if (DWORD error = SplitPath(path, &parts); error != ERROR_SUCCESS) {
        return error;
    }
    // Holds the volume's lock for the rest of the call, so the lookup, the sharing check and the
    // open all see the same handle list.
    Guard guard(volume);
    // Creating or truncating on a read-only volume is refused by the file system.
    if (volume->readOnly && kv::volumes::WantsWrite(access)) {
        return ERROR_WRITE_PROTECT;
    }
    uint64_t fileId = 0;
    // Pending deletes and sharing are checked only for a path that already exists; a new file has
    // no other handles.
    if (volume->fs->lookup(parts, &fileId) == ERROR_SUCCESS) {
        if (volume->pendingDeletes.count(fileId) != 0) {
            return ERROR_ACCESS_DENIED;  // delete pending
        }
        if (!kv::volumes::SharingAllows(*volume, fileId, access, share)) {
            return ERROR_SHARING_VIOLATION;
        }
    }
    // Owned by unique_ptr until the open succeeds, so every early return frees it.
    auto opened = std::unique_ptr<KvFile>(new (std::nothrow) KvFile);
    if (!opened) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    OpenRequest request{access, disposition, flagsAndAttributes};
    bool wasThere = false;
    if (DWORD error = volume->fs->open(parts, request, &opened->object, &wasThere);
        error != ERROR_SUCCESS) {
        return error;
    }
    opened->volume = volume;
    // parts is moved only here, after open() has used it; the stored path is what a delete on
    // close removes.
    opened->path = std::move(parts);
    opened->access = access;
    opened->share = share;
    opened->flags = flagsAndAttributes;
    // Registered before release, so later opens of the same file check their sharing against this
    // handle.
    volume->openFiles.push_back(opened.get());
    if (existed != nullptr) {
        *existed = wasThere ? TRUE : FALSE;
    }
    *file = opened.release();
    return ERROR_SUCCESS;
}

KV_EXPORT void KvFileClose(KvFile* file) {
    if (file == nullptr) {
        return;
    }
    KvVolume* volume = file->volume;
    Guard guard(volume);
    auto& files = volume->openFiles;
    // Removed from the list first, so IsOpen() below counts only the other handles.
    files.erase(std::remove(files.begin(), files.end(), file), files.end());
    // The id and the kind are read now because DestroyFile() deletes the handle.
    const uint64_t fileId = file->object->fileId();
    const bool directory = file->object->isDirectory();
    if ((file->flags & FILE_FLAG_DELETE_ON_CLOSE) != 0) {
        volume->pendingDeletes.emplace(fileId, file->path);
    }
    kv::volumes::DestroyFile(file);
    auto pending = volume->pendingDeletes.find(fileId);
    // The delete waits until the last handle of the file closes; the path is moved out before
    // erase() destroys the entry.
    if (pending != volume->pendingDeletes.end() && !kv::volumes::IsOpen(*volume, fileId)) {
        PathParts path = std::move(pending->second);
        volume->pendingDeletes.erase(pending);
        volume->fs->remove(path, directory);
    }
}

KV_EXPORT KvVolume* KvFileVolume(const KvFile* file) {
    return file == nullptr ? nullptr : file->volume;
}

KV_EXPORT DWORD KvFileRead(KvFile* file, void* buffer, DWORD length, DWORD* read) {
    if (read != nullptr) {
        *read = 0;
    }
    if (file == nullptr || read == nullptr || (buffer == nullptr && length != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    Guard guard(file->volume);
    if (file->object->isDirectory()) {
        return ERROR_INVALID_FUNCTION;
    }
    if (!kv::volumes::WantsRead(file->access)) {
        return ERROR_ACCESS_DENIED;
    }
    DWORD error = file->object->read(file->position, buffer, length, read);
    // The position advances by the bytes actually read, also when the read ends in an error.
    file->position += *read;
    return error;
}

KV_EXPORT DWORD KvFileWrite(KvFile* file, const void* buffer, DWORD length, DWORD* written) {
    if (written != nullptr) {
        *written = 0;
    }
    if (file == nullptr || written == nullptr || (buffer == nullptr && length != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    Guard guard(file->volume);
    if (file->object->isDirectory()) {
        return ERROR_INVALID_FUNCTION;
    }
    if (!kv::volumes::WantsWrite(file->access)) {
        return ERROR_ACCESS_DENIED;
    }
    if (file->volume->readOnly) {
        return ERROR_WRITE_PROTECT;
    }
    DWORD error = file->object->write(file->position, buffer, length, written);
    // As with reads, only the bytes written move the position.
    file->position += *written;
    return error;
}

KV_EXPORT DWORD KvFileSeek(KvFile* file, int64_t distance, DWORD method, uint64_t* position) {
    if (file == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    Guard guard(file->volume);
    int64_t base = 0;
    if (method == FILE_CURRENT) {
        base = static_cast<int64_t>(file->position);
    } else if (method == FILE_END) {
        uint64_t size = 0;
        if (DWORD error = file->object->size(&size); error != ERROR_SUCCESS) {
            return error;
        }
        base = static_cast<int64_t>(size);
    } else if (method != FILE_BEGIN) {
        return ERROR_INVALID_PARAMETER;
    }
    // Example: FILE_END with size 100 and distance -150 gives -50 and ERROR_NEGATIVE_SEEK;
    // positions past the end are accepted.
    const int64_t target = base + distance;
    if (target < 0) {
        return ERROR_NEGATIVE_SEEK;
    }
    file->position = static_cast<uint64_t>(target);
    if (position != nullptr) {
        *position = file->position;
    }
    return ERROR_SUCCESS;
}

KV_EXPORT DWORD KvFileSetEnd(KvFile* file) {
    if (file == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    Guard guard(file->volume);
    if (!kv::volumes::WantsWrite(file->access)) {
        return ERROR_ACCESS_DENIED;
    }
    if (file->volume->readOnly) {
        return ERROR_WRITE_PROTECT;
    }
    // Truncates or extends the file to the current position.
    return file->object->setSize(file->position);
}

KV_EXPORT DWORD KvFileFlush(KvFile* file) {
    if (file == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    Guard guard(file->volume);
    return file->object->flush();
}

KV_EXPORT DWORD KvFileGetSize(KvFile* file, uint64_t* size) {
    if (file == nullptr || size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Guard guard(file->volume);
    return file->object->size(size);
}

KV_EXPORT DWORD KvFileGetInformation(KvFile* file, BY_HANDLE_FILE_INFORMATION* information) {
    if (file == nullptr || information == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Guard guard(file->volume);
    *information = BY_HANDLE_FILE_INFORMATION{};
    return file->object->information(information);
}

KV_END_C
