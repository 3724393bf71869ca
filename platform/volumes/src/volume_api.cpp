// The C entry points of kv/volumes.h: handles, locking, share modes, file
// pointers; the file systems behind them do the rest.
#include "volume_state.h"
#include "fsctl_answers.h"
#include "path_names.h"

#include <algorithm>
#include <cstring>
#include <new>

using kv::volumes::FileObject;
using kv::volumes::OpenRequest;
using kv::volumes::PathParts;
using kv::volumes::SplitPath;

namespace {

using Guard = kv::volumes::VolumeGuard;

DWORD ControlMarkHandle(KvVolume* volume, KvFile* file, const void* input, DWORD inputSize,
                        const KvHandleResolver* resolver) {
    if (!volume->fs->canPinClusters()) {
        return ERROR_INVALID_FUNCTION;
    }
    if (file == nullptr || input == nullptr || inputSize < sizeof(MARK_HANDLE_INFO)) {
        return ERROR_INVALID_PARAMETER;
    }
    MARK_HANDLE_INFO info;
    std::memcpy(&info, input, sizeof info);
    KvVolume* named = (resolver != nullptr && resolver->volume != nullptr)
                          ? resolver->volume(resolver->context, info.VolumeHandle)
                          : nullptr;
    if (named != volume) {
        return ERROR_INVALID_PARAMETER;
    }
    if ((info.HandleInfo & MARK_HANDLE_PROTECT_CLUSTERS) != 0) {
        file->pinned = true;
    }
    return ERROR_SUCCESS;
}

DWORD ControlMoveFile(KvVolume* volume, KvFile* file, const void* input, DWORD inputSize,
                      const KvHandleResolver* resolver) {
    if (file != nullptr || input == nullptr || inputSize < sizeof(MOVE_FILE_DATA)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (volume->fs->kind() != KvFileSystemNtfs) {
        return ERROR_INVALID_FUNCTION;
    }
    if (volume->readOnly) {
        return ERROR_WRITE_PROTECT;
    }
    MOVE_FILE_DATA move;
    std::memcpy(&move, input, sizeof move);
    KvFile* target = (resolver != nullptr && resolver->file != nullptr)
                         ? resolver->file(resolver->context, move.FileHandle)
                         : nullptr;
    if (target == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (target->volume != volume) {
        return ERROR_INVALID_PARAMETER;
    }
    if (move.StartingVcn.QuadPart < 0 || move.StartingLcn.QuadPart < 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (kv::volumes::IsPinned(*volume, target->object->fileId())) {
        return ERROR_ACCESS_DENIED;
    }
    if (move.ClusterCount == 0) {
        return ERROR_SUCCESS;
    }
    return volume->fs->moveClusters(
        target->object.get(), static_cast<uint64_t>(move.StartingVcn.QuadPart),
        static_cast<uint64_t>(move.StartingLcn.QuadPart), move.ClusterCount);
}

DWORD ControlSetCompression(KvVolume* volume, KvFile* file, const void* input, DWORD inputSize) {
    if (!volume->fs->canCompress()) {
        return ERROR_INVALID_FUNCTION;
    }
    if (file == nullptr || input == nullptr || inputSize < sizeof(USHORT)) {
        return ERROR_INVALID_PARAMETER;
    }
    USHORT format;
    std::memcpy(&format, input, sizeof format);
    return format == COMPRESSION_FORMAT_NONE ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

void DestroyFile(KvFile* file) {
    file->object->close();
    delete file;
}

}  // namespace

KV_BEGIN_C

KV_EXPORT DWORD KvVolumeMount(const KvBlockDevice* device, DWORD flags, KvVolume** volume) {
    if (volume == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *volume = nullptr;
    if (device == nullptr || device->read == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    auto mounted = std::unique_ptr<KvVolume>(new (std::nothrow) KvVolume);
    if (!mounted) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    mounted->device = device;
    mounted->readOnly = (flags & KV_MOUNT_READ_ONLY) != 0 || device->readOnly;
    DWORD error = kv::volumes::MountNtfs(device, mounted->readOnly, &mounted->fs);
    if (error == ERROR_UNRECOGNIZED_VOLUME) {
        error = kv::volumes::MountFat(device, &mounted->fs);
    }
    if (error == ERROR_UNRECOGNIZED_VOLUME) {
        mounted->fs = kv::volumes::MakeRawFileSystem();
        error = ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *volume = mounted.release();
    return ERROR_SUCCESS;
}

KV_EXPORT void KvVolumeUnmount(KvVolume* volume) {
    if (volume == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(volume->lock);
        for (KvFile* file : volume->openFiles) {
            DestroyFile(file);
        }
        volume->openFiles.clear();
        volume->fs.reset();
    }
    delete volume;
}

KV_EXPORT KvFileSystemKind KvVolumeFileSystem(const KvVolume* volume) {
    return volume == nullptr ? KvFileSystemRaw : volume->fs->kind();
}

KV_EXPORT DWORD KvVolumeFlush(KvVolume* volume) {
    if (volume == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    Guard guard(volume);
    return volume->fs->flush();
}

KV_EXPORT DWORD KvVolumeFreeze(KvVolume* volume) {
    if (volume == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    Guard guard(volume);
    // Holding the lock means no operation is in flight; flush what they left.
    if (DWORD error = volume->fs->flush(); error != ERROR_SUCCESS) {
        return error;
    }
    volume->frozen = true;
    return ERROR_SUCCESS;
}

KV_EXPORT void KvVolumeThaw(KvVolume* volume) {
    if (volume == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(volume->lock);
        volume->frozen = false;
    }
    volume->thawed.notify_all();
}

KV_EXPORT DWORD KvVolumeGetInformation(KvVolume* volume, KvVolumeInformation* information) {
    if (volume == nullptr || information == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Guard guard(volume);
    *information = KvVolumeInformation{};
    DWORD error = volume->fs->information(information);
    if (error == ERROR_SUCCESS && volume->readOnly) {
        information->fileSystemFlags |= FILE_READ_ONLY_VOLUME;
    }
    return error;
}

KV_EXPORT DWORD KvVolumeGetSpace(KvVolume* volume, KvVolumeSpace* space) {
    if (volume == nullptr || space == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Guard guard(volume);
    *space = KvVolumeSpace{};
    return volume->fs->space(space);
}

KV_EXPORT DWORD KvFileOpen(KvVolume* volume, const WCHAR* path, DWORD access, DWORD share,
                           DWORD disposition, DWORD flagsAndAttributes, KvFile** file,
                           BOOL* existed) {
    if (file != nullptr) {
        *file = nullptr;
    }
    if (existed != nullptr) {
        *existed = FALSE;
    }
    if (volume == nullptr || file == nullptr || disposition < CREATE_NEW ||
        disposition > TRUNCATE_EXISTING) {
        return ERROR_INVALID_PARAMETER;
    }
    PathParts parts;
    if (DWORD error = SplitPath(path, &parts); error != ERROR_SUCCESS) {
        return error;
    }
    Guard guard(volume);
    // Creating or truncating on a read-only volume is refused by the file system.
    if (volume->readOnly && kv::volumes::WantsWrite(access)) {
        return ERROR_WRITE_PROTECT;
    }
    uint64_t fileId = 0;
    if (volume->fs->lookup(parts, &fileId) == ERROR_SUCCESS) {
        if (volume->pendingDeletes.count(fileId) != 0) {
            return ERROR_ACCESS_DENIED;  // delete pending
        }
        if (!kv::volumes::SharingAllows(*volume, fileId, access, share)) {
            return ERROR_SHARING_VIOLATION;
        }
    }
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
    opened->path = std::move(parts);
    opened->access = access;
    opened->share = share;
    opened->flags = flagsAndAttributes;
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
    files.erase(std::remove(files.begin(), files.end(), file), files.end());
    const uint64_t fileId = file->object->fileId();
    const bool directory = file->object->isDirectory();
    if ((file->flags & FILE_FLAG_DELETE_ON_CLOSE) != 0) {
        volume->pendingDeletes.emplace(fileId, file->path);
    }
    DestroyFile(file);
    auto pending = volume->pendingDeletes.find(fileId);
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

KV_EXPORT DWORD KvVolumeDeleteFile(KvVolume* volume, const WCHAR* path) {
    if (volume == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    PathParts parts;
    if (DWORD error = SplitPath(path, &parts); error != ERROR_SUCCESS) {
        return error;
    }
    Guard guard(volume);
    if (volume->readOnly) {
        return ERROR_WRITE_PROTECT;
    }
    uint64_t fileId = 0;
    if (volume->fs->lookup(parts, &fileId) == ERROR_SUCCESS &&
        kv::volumes::IsOpen(*volume, fileId)) {
        if (volume->pendingDeletes.count(fileId) != 0) {
            return ERROR_ACCESS_DENIED;
        }
        if (!kv::volumes::AllowsDelete(*volume, fileId)) {
            return ERROR_SHARING_VIOLATION;
        }
        DWORD attributes = 0;
        if (DWORD error = volume->fs->getAttributes(parts, &attributes); error != ERROR_SUCCESS) {
            return error;
        }
        if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
            return ERROR_ACCESS_DENIED;
        }
        // Every handle shares delete: the name goes with the last of them.
        volume->pendingDeletes.emplace(fileId, parts);
        return ERROR_SUCCESS;
    }
    return volume->fs->remove(parts, false);
}

KV_EXPORT DWORD KvVolumeCreateDirectory(KvVolume* volume, const WCHAR* path) {
    if (volume == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    PathParts parts;
    if (DWORD error = SplitPath(path, &parts); error != ERROR_SUCCESS) {
        return error;
    }
    Guard guard(volume);
    if (volume->readOnly) {
        return ERROR_WRITE_PROTECT;
    }
    return volume->fs->createDirectory(parts);
}

KV_EXPORT DWORD KvVolumeRemoveDirectory(KvVolume* volume, const WCHAR* path) {
    if (volume == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    PathParts parts;
    if (DWORD error = SplitPath(path, &parts); error != ERROR_SUCCESS) {
        return error;
    }
    Guard guard(volume);
    if (volume->readOnly) {
        return ERROR_WRITE_PROTECT;
    }
    uint64_t fileId = 0;
    if (volume->fs->lookup(parts, &fileId) == ERROR_SUCCESS &&
        kv::volumes::IsOpen(*volume, fileId)) {
        return ERROR_SHARING_VIOLATION;
    }
    return volume->fs->remove(parts, true);
}

KV_EXPORT DWORD KvVolumeRename(KvVolume* volume, const WCHAR* from, const WCHAR* to, DWORD flags) {
    if (volume == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    PathParts source;
    PathParts target;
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
    const bool sourceOpen = volume->fs->lookup(source, &sourceId) == ERROR_SUCCESS &&
                            kv::volumes::IsOpen(*volume, sourceId);
    if (sourceOpen) {
        if (volume->pendingDeletes.count(sourceId) != 0) {
            return ERROR_ACCESS_DENIED;
        }
        if (!kv::volumes::AllowsDelete(*volume, sourceId)) {
            return ERROR_SHARING_VIOLATION;
        }
    }
    uint64_t targetId = 0;
    if (volume->fs->lookup(target, &targetId) == ERROR_SUCCESS && targetId != sourceId &&
        kv::volumes::IsOpen(*volume, targetId)) {
        return ERROR_ACCESS_DENIED;
    }
    DWORD error = volume->fs->rename(source, target, (flags & MOVEFILE_REPLACE_EXISTING) != 0);
    if (error == ERROR_SUCCESS && sourceOpen) {
        // The handles keep working under the new name.
        for (KvFile* open : volume->openFiles) {
            if (open->object->fileId() == sourceId) {
                open->path = target;
            }
        }
    }
    return error;
}

KV_EXPORT DWORD KvVolumeGetAttributes(KvVolume* volume, const WCHAR* path, DWORD* attributes) {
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
    if (volume == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    PathParts parts;
    if (DWORD error = SplitPath(path, &parts); error != ERROR_SUCCESS) {
        return error;
    }
    Guard guard(volume);
    if (volume->readOnly) {
        return ERROR_WRITE_PROTECT;
    }
    return volume->fs->setAttributes(parts, attributes);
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
    const size_t cut = text.find_last_of(u"\\/");
    std::u16string mask = cut == std::u16string::npos ? text : text.substr(cut + 1);
    std::u16string folder = cut == std::u16string::npos ? u"" : text.substr(0, cut);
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
        if (error == ERROR_FILE_NOT_FOUND) {
            error = ERROR_PATH_NOT_FOUND;
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    auto search = std::unique_ptr<KvFind>(new (std::nothrow) KvFind);
    if (!search) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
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
    if (search->entries.empty()) {
        return ERROR_FILE_NOT_FOUND;
    }
    *data = search->entries[0];
    search->next = 1;
    *find = search.release();
    return ERROR_SUCCESS;
}

KV_EXPORT DWORD KvFindNext(KvFind* find, WIN32_FIND_DATAW* data) {
    if (find == nullptr || data == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (find->next >= find->entries.size()) {
        return ERROR_NO_MORE_FILES;
    }
    *data = find->entries[find->next++];
    return ERROR_SUCCESS;
}

KV_EXPORT void KvFindClose(KvFind* find) {
    delete find;
}

KV_EXPORT DWORD KvVolumeControl(KvVolume* volume, KvFile* file, DWORD code, const void* input,
                                DWORD inputSize, void* output, DWORD outputSize, DWORD* returned,
                                const KvHandleResolver* resolver) {
    DWORD ignored = 0;
    if (returned == nullptr) {
        returned = &ignored;
    }
    *returned = 0;
    if (volume == nullptr || (file != nullptr && file->volume != volume)) {
        return ERROR_INVALID_PARAMETER;
    }
    Guard guard(volume);
    kv::volumes::FileSystem& fs = *volume->fs;
    switch (code) {
        case FSCTL_IS_VOLUME_MOUNTED:
            return ERROR_SUCCESS;
        case FSCTL_GET_VOLUME_BITMAP:
            if (fs.kind() == KvFileSystemRaw) {
                return ERROR_INVALID_FUNCTION;
            }
            return kv::volumes::AnswerVolumeBitmap(fs, input, inputSize, output, outputSize,
                                                   returned);
        case FSCTL_GET_RETRIEVAL_POINTERS: {
            if (fs.kind() == KvFileSystemRaw) {
                return ERROR_INVALID_FUNCTION;
            }
            if (file == nullptr) {
                return ERROR_INVALID_PARAMETER;
            }
            std::vector<kv::volumes::Extent> extents;
            if (DWORD error = file->object->extents(&extents); error != ERROR_SUCCESS) {
                return error;
            }
            return kv::volumes::AnswerRetrievalPointers(extents, input, inputSize, output,
                                                        outputSize, returned);
        }
        case FSCTL_GET_NTFS_VOLUME_DATA:
            return kv::volumes::AnswerNtfsVolumeData(fs, output, outputSize, returned);
        case FSCTL_SET_COMPRESSION:
            return ControlSetCompression(volume, file, input, inputSize);
        case FSCTL_MARK_HANDLE:
            return ControlMarkHandle(volume, file, input, inputSize, resolver);
        case FSCTL_MOVE_FILE:
            return ControlMoveFile(volume, file, input, inputSize, resolver);
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

KV_END_C
