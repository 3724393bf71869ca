// KvVolumeControl: the file-system control codes on volume and file handles.
#include "fsctl_answers.h"
#include "volume_state.h"

#include <cstring>

namespace {

using Guard = kv::volumes::VolumeGuard;

// Needs a file system that can pin clusters and a file handle; the volume handle inside the input
// must resolve to this same volume, and without a resolver it never does.
DWORD ControlMarkHandle(KvVolume* volume, KvFile* file, const void* input, DWORD inputSize,
                        const KvHandleResolver* resolver) {
    if (!volume->fs->canPinClusters()) {
        return ERROR_INVALID_FUNCTION;
    }
    if (file == nullptr || input == nullptr || inputSize < sizeof(MARK_HANDLE_INFO)) {
        return ERROR_INVALID_PARAMETER;
    }
    MARK_HANDLE_INFO info;
    // Copying into a local reads the structure without relying on the alignment of input.
    std::memcpy(&info, input, sizeof info);
    KvVolume* named = (resolver != nullptr && resolver->volume != nullptr)
                          ? resolver->volume(resolver->context, info.VolumeHandle)
                          : nullptr;
    if (named != volume) {
        return ERROR_INVALID_PARAMETER;
    }
    // Only the protect-clusters bit acts; any other bits succeed with no effect, and pinned is
    // never cleared here.
    if ((info.HandleInfo & MARK_HANDLE_PROTECT_CLUSTERS) != 0) {
        file->pinned = true;
    }
    return ERROR_SUCCESS;
}

// The request comes on a volume handle, so file must be null; the file to move is named by the
// handle inside the input and found through the resolver.
DWORD ControlMoveFile(KvVolume* volume, KvFile* file, const void* input, DWORD inputSize,
                      const KvHandleResolver* resolver) {
    if (file != nullptr || input == nullptr || inputSize < sizeof(MOVE_FILE_DATA)) {
        return ERROR_INVALID_PARAMETER;
    }
    // NTFS passes even when canMoveClusters is false; any other kind needs it. Bad parameters are
    // reported before this.
    if (volume->fs->kind() != KvFileSystemNtfs && !volume->fs->canMoveClusters()) {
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
    // Checked before the casts to unsigned, where -1 would turn into the largest 64-bit value.
    if (move.StartingVcn.QuadPart < 0 || move.StartingLcn.QuadPart < 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // A file that IsPinned reports for its id cannot be moved.
    if (kv::volumes::IsPinned(*volume, target->object->fileId())) {
        return ERROR_ACCESS_DENIED;
    }
    // A zero count succeeds once every check has passed, without calling moveClusters.
    if (move.ClusterCount == 0) {
        return ERROR_SUCCESS;
    }
    return volume->fs->moveClusters(
        target->object.get(), static_cast<uint64_t>(move.StartingVcn.QuadPart),
        static_cast<uint64_t>(move.StartingLcn.QuadPart), move.ClusterCount);
}

// Only COMPRESSION_FORMAT_NONE is accepted, as a request that changes nothing; any other format
// gives ERROR_NOT_SUPPORTED.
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

}  // namespace

KV_BEGIN_C

KV_EXPORT DWORD KvVolumeControl(KvVolume* volume, KvFile* file, DWORD code, const void* input,
                                DWORD inputSize, void* output, DWORD outputSize, DWORD* returned,
                                const KvHandleResolver* resolver) {
    // A null returned is redirected to a local, so the answer helpers can always write the count;
    // it is zero on every early error.
    DWORD ignored = 0;
    if (returned == nullptr) {
        returned = &ignored;
    }
    *returned = 0;
    // A file handle given with a volume must belong to that volume.
    if (volume == nullptr || (file != nullptr && file->volume != volume)) {
        return ERROR_INVALID_PARAMETER;
    }
    // The guard lives until the switch returns, covering every file-system call below, the helpers
    // included.
    Guard guard(volume);
    kv::volumes::FileSystem& fs = *volume->fs;
    switch (code) {
        case FSCTL_IS_VOLUME_MOUNTED:
            return ERROR_SUCCESS;
        case FSCTL_GET_VOLUME_BITMAP:
            // A raw volume has no cluster bitmap to answer with.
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
            // Any error from gathering the file's extents is returned as is, before anything is
            // written to output.
            if (DWORD error = file->object->extents(&extents); error != ERROR_SUCCESS) {
                return error;
            }
            return kv::volumes::AnswerRetrievalPointers(extents, input, inputSize, output,
                                                        outputSize, returned);
        }
        // No kind check here; AnswerNtfsVolumeData answers for whatever file system is mounted.
        case FSCTL_GET_NTFS_VOLUME_DATA:
            return kv::volumes::AnswerNtfsVolumeData(fs, output, outputSize, returned);
        case FSCTL_SET_COMPRESSION:
            return ControlSetCompression(volume, file, input, inputSize);
        case FSCTL_MARK_HANDLE:
            return ControlMarkHandle(volume, file, input, inputSize, resolver);
        case FSCTL_MOVE_FILE:
            return ControlMoveFile(volume, file, input, inputSize, resolver);
        // Unknown codes, and codes a file system does not support, all come back as
        // ERROR_INVALID_FUNCTION.
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

KV_END_C
