/*
 * Emulates a Windows machine's volume, file and handle calls over disk image files so the probe
 * can run against them in tests. Each drive is a Drive that stacks an image device, a wrapper that
 * fails reads touching injected bad ranges, a copy-on-write layer and a mounted volume. Snapshot
 * drives mount a read-only snapshot of a live drive's copy-on-write layer and are reached by
 * shadow-copy paths. Open turns paths into integer handles kept in handles_ under a recursive
 * lock; Seek, Read, Control, FindNext and Close look those entries up and act on their kind.
 * Path-based queries go through DriveOfPath.
 */
#include "image_machine.h"

#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <kv/snapshots.h>
#include <kvDiskProbe.h>

#include "boot_sector.h"
#include "data_area_units.h"
#include "disk_images.h"

namespace kvprobe::test {

// device copies the lower block device's fields but points its callbacks at the Drive. Every read
// is therefore checked against badRanges before being passed down to lower.
struct ImageMachine::Drive {
    char16_t letter = 0;
    std::string image;
    bool removable = false;
    KvImageDevice* imageDevice = nullptr;
    const KvBlockDevice* lower = nullptr;
    KvBlockDevice device{};          // the lower device with the bad ranges
    KvCowVolume* cow = nullptr;      // the snapshot layer above it
    KvSnapshot* snapshot = nullptr;  // a snapshot drive's own
    int snapshotNumber = 0;
    // For a live drive this is device, below the copy-on-write layer. For a snapshot drive it is
    // the snapshot's own block device.
    const KvBlockDevice* rawDevice = nullptr;  // what raw reads of the volume read
    KvVolume* volume = nullptr;
    std::vector<std::pair<uint64_t, uint64_t>> badRanges;
    std::mutex badLock;

    // Half-open overlap test. A range of (4096, 512) hits a 100-byte read at 4000, because 4000 <
    // 4608 and 4096 < 4100, but misses a read at 4608.
    bool IsBad(uint64_t offset, uint64_t length) {
        std::lock_guard<std::mutex> hold(badLock);
        for (const auto& [start, size] : badRanges) {
            if (offset < start + size && start < offset + length) {
                return true;
            }
        }
        return false;
    }
    // Returns ERROR_CRC without reading when any byte of the request lies in a bad range. Writes
    // and flushes pass straight through to lower.
    static DWORD ReadDevice(void* context, uint64_t offset, void* buffer, uint32_t length) {
        auto* drive = static_cast<Drive*>(context);
        if (drive->IsBad(offset, length)) {
            return ERROR_CRC;
        }
        return drive->lower->read(drive->lower->context, offset, buffer, length);
    }
    static DWORD WriteDevice(void* context, uint64_t offset, const void* buffer, uint32_t length) {
        auto* drive = static_cast<Drive*>(context);
        return drive->lower->write(drive->lower->context, offset, buffer, length);
    }
    static DWORD FlushDevice(void* context) {
        auto* drive = static_cast<Drive*>(context);
        return drive->lower->flush(drive->lower->context);
    }
};

ImageMachine::ImageMachine() = default;

// Handles are closed before drives are torn down, so no KvFile or KvFind is left open on an
// unmounted volume. Volume entries own nothing and need no step.
ImageMachine::~ImageMachine() {
    for (auto& [value, entry] : handles_) {
        if (entry.kind == Entry::kFile) {
            KvFileClose(entry.file);
        } else if (entry.kind == Entry::kFind) {
            KvFindClose(entry.find);
        } else if (entry.kind == Entry::kDisk) {
            close(entry.diskFd);
        }
    }
    // Snapshots were added after their volumes: release them first.
    for (auto it = drives_.rbegin(); it != drives_.rend(); ++it) {
        Drive* drive = *it;
        KvVolumeUnmount(drive->volume);
        if (drive->snapshot != nullptr) {
            KvSnapshotRelease(drive->snapshot);
        }
        if (drive->cow != nullptr) {
            KvCowDestroy(drive->cow);
        }
        if (drive->imageDevice != nullptr) {
            KvImageDeviceClose(drive->imageDevice);
        }
        delete drive;
    }
}

// A read-only drive mounts directly on device; a writable one mounts on the copy-on-write layer,
// which is created in both cases. On any failure, everything opened so far is released and no
// drive is added.
bool ImageMachine::AddVolume(char16_t letter, const std::string& image, uint64_t offset,
                             uint64_t length, bool removable, bool readOnly) {
    auto* drive = new Drive;
    drive->letter = letter;
    drive->image = image;
    drive->removable = removable;
    if (KvImageDeviceOpen(image.c_str(), offset, length, readOnly, &drive->imageDevice) !=
        ERROR_SUCCESS) {
        delete drive;
        return false;
    }
    drive->lower = KvImageDeviceBlockDevice(drive->imageDevice);
    drive->device = *drive->lower;
    drive->device.context = drive;
    drive->device.read = &Drive::ReadDevice;
    drive->device.write = &Drive::WriteDevice;
    drive->device.flush = &Drive::FlushDevice;
    drive->rawDevice = &drive->device;
    if (KvCowCreate(&drive->device, nullptr, &drive->cow) != ERROR_SUCCESS ||
        KvVolumeMount(readOnly ? &drive->device : KvCowBlockDevice(drive->cow),
                      readOnly ? KV_MOUNT_READ_ONLY : 0, &drive->volume) != ERROR_SUCCESS) {
        if (drive->cow != nullptr) {
            KvCowDestroy(drive->cow);
        }
        KvImageDeviceClose(drive->imageDevice);
        delete drive;
        return false;
    }
    // Only the push is locked, and the drive is fully built before other threads can see it.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    drives_.push_back(drive);
    return true;
}

// Flushes the live drive first so the snapshot holds its latest writes. If several live drives
// share the letter, the last one found is used. Snapshot drives keep letter 0 and get numbers
// counting from 1, which DriveOfPath matches against the digits after the shadow-copy prefix. A
// return of 0 means failure.
int ImageMachine::AddSnapshot(char16_t letter) {
    Drive* live = nullptr;
    for (Drive* drive : drives_) {
        if (drive->letter == letter && drive->snapshot == nullptr) {
            live = drive;
        }
    }
    if (live == nullptr || KvVolumeFlush(live->volume) != ERROR_SUCCESS) {
        return 0;
    }
    auto* drive = new Drive;
    drive->image = live->image;
    if (KvCowCreateSnapshot(live->cow, &drive->snapshot) != ERROR_SUCCESS) {
        delete drive;
        return 0;
    }
    drive->rawDevice = KvSnapshotBlockDevice(drive->snapshot);
    if (KvVolumeMount(drive->rawDevice, KV_MOUNT_READ_ONLY, &drive->volume) != ERROR_SUCCESS) {
        KvSnapshotRelease(drive->snapshot);
        delete drive;
        return 0;
    }
    std::lock_guard<std::recursive_mutex> hold(lock_);
    drive->snapshotNumber = ++snapshots_;
    drives_.push_back(drive);
    return drive->snapshotNumber;
}

// Ranges are offsets within the volume as device sees them. They affect later reads that reach
// device, both from the mounted volume and from raw volume handles.
void ImageMachine::AddBadRange(char16_t letter, uint64_t offset, uint64_t length) {
    for (Drive* drive : drives_) {
        if (drive->letter == letter) {
            std::lock_guard<std::mutex> hold(drive->badLock);
            drive->badRanges.emplace_back(offset, length);
        }
    }
}

// Returns the first drive with this letter. That is the live drive, because snapshots are added
// later and keep letter 0.
KvVolume* ImageMachine::Volume(char16_t letter) {
    for (Drive* drive : drives_) {
        if (drive->letter == letter) {
            return drive->volume;
        }
    }
    return nullptr;
}

void ImageMachine::FlushAll() {
    for (Drive* drive : drives_) {
        KvVolumeFlush(drive->volume);
    }
}

// Lets tests check that every handle a probe call opened was closed again.
size_t ImageMachine::OpenHandleCount() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return handles_.size();
}

namespace {

// Upper-cases ASCII letters only, which is enough for drive letters and fixed path prefixes.
char16_t Upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

// A text shorter than the prefix fails at its own NUL, which differs from the prefix's non-NUL
// unit, so the loop never reads past the text's end.
bool StartsWith(const WCHAR* text, const char16_t* prefix) {
    for (; *prefix != 0; ++text, ++prefix) {
        if (Upper(*text) != Upper(*prefix)) {
            return false;
        }
    }
    return true;
}

// "\\?\Volume{X}": the volume name this machine gives drive X.
constexpr char16_t kVolumeNamePrefix[] = u"\\\\?\\Volume{";
constexpr char16_t kSnapshotPrefix[] = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";

}  // namespace

// Sets *rest to whatever follows the drive part. C:\five.bin gives drive C with rest \five.bin,
// while \\.\C: gives an empty rest, which Open treats as the volume itself. Letter matching
// ignores case and skips snapshot drives. For a shadow-copy path, rest starts after the number's
// digits.
ImageMachine::Drive* ImageMachine::DriveOfPath(const WCHAR* path, const WCHAR** rest) {
    char16_t letter = 0;
    const WCHAR* after = nullptr;
    if (StartsWith(path, kSnapshotPrefix)) {
        const WCHAR* digits = path + std::char_traits<char16_t>::length(kSnapshotPrefix);
        int number = 0;
        while (*digits >= u'0' && *digits <= u'9') {
            number = number * 10 + (*digits++ - u'0');
        }
        for (Drive* drive : drives_) {
            if (drive->snapshot != nullptr && drive->snapshotNumber == number) {
                *rest = digits;
                return drive;
            }
        }
        return nullptr;
    }
    if (StartsWith(path, u"\\\\.\\") && path[4] != 0 && path[5] == u':') {
        letter = path[4];
        after = path + 6;
    } else if (StartsWith(path, kVolumeNamePrefix) && path[11] != 0 && path[12] == u'}') {
        letter = path[11];
        after = path + 13;
    } else if (path[0] != 0 && path[1] == u':') {
        letter = path[0];
        after = path + 2;
    }
    for (Drive* drive : drives_) {
        if (drive->snapshot == nullptr && Upper(drive->letter) == Upper(letter)) {
            *rest = after;
            return drive;
        }
    }
    return nullptr;
}

// Values step by 4 and are not handed out again, so a closed handle stays invalid instead of
// naming a later entry.
HANDLE ImageMachine::AddEntry(const Entry& entry) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    uintptr_t value = nextHandle_;
    nextHandle_ += 4;
    handles_[value] = entry;
    return reinterpret_cast<HANDLE>(value);
}

// Returns null for handles never issued or already closed.
ImageMachine::Entry* ImageMachine::Find(HANDLE handle) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    return it == handles_.end() ? nullptr : &it->second;
}

// Three cases. \\.\PhysicalDriveN opens the whole image file of drives_[N]. A path with nothing
// after the drive part gives a volume handle for raw reads. Anything else opens a file on the
// mounted volume with the caller's access, sharing, disposition and flags.
HANDLE ImageMachine::Open(const WCHAR* path, DWORD access, DWORD share, DWORD disposition,
                          DWORD flags) {
    if (path == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    if (StartsWith(path, u"\\\\.\\PhysicalDrive")) {
        // Only the single digit at index 17 is read, so PhysicalDrive12 opens index 1. The index
        // counts all entries of drives_, snapshot drives included.
        size_t index = static_cast<size_t>(path[17] - u'0');
        if (index >= drives_.size()) {
            return INVALID_HANDLE_VALUE;
        }
        // The whole image file is opened, partition table included, and Read's disk branch reads
        // it from the entry's position.
        int fd = open(drives_[index]->image.c_str(), O_RDONLY);
        if (fd < 0) {
            return INVALID_HANDLE_VALUE;
        }
        Entry entry{Entry::kDisk};
        entry.diskFd = fd;
        return AddEntry(entry);
    }
    const WCHAR* rest = nullptr;
    Drive* drive = DriveOfPath(path, &rest);
    if (drive == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    if (*rest == 0) {
        Entry entry{Entry::kVolume};
        entry.drive = drive;
        return AddEntry(entry);
    }
    KvFile* file = nullptr;
    if (KvFileOpen(drive->volume, rest, access, share, disposition, flags, &file, nullptr) !=
        ERROR_SUCCESS) {
        return INVALID_HANDLE_VALUE;
    }
    Entry entry{Entry::kFile};
    entry.drive = drive;
    entry.file = file;
    return AddEntry(entry);
}

// Unknown handles are ignored, so closing twice does no harm.
void ImageMachine::Close(HANDLE handle) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles_.end()) {
        return;
    }
    if (it->second.kind == Entry::kFile) {
        KvFileClose(it->second.file);
    } else if (it->second.kind == Entry::kDisk) {
        close(it->second.diskFd);
    } else if (it->second.kind == Entry::kFind) {
        KvFindClose(it->second.find);
    }
    handles_.erase(it);
}

// Passed to KvVolumeControl so a handle it is given can be mapped back to the KvFile it names. Any
// other kind of entry maps to null.
KvFile* ImageMachine::ResolveFile(void* context, HANDLE handle) {
    Entry* entry = static_cast<ImageMachine*>(context)->Find(handle);
    return entry != nullptr && entry->kind == Entry::kFile ? entry->file : nullptr;
}

KvVolume* ImageMachine::ResolveVolume(void* context, HANDLE handle) {
    Entry* entry = static_cast<ImageMachine*>(context)->Find(handle);
    return entry != nullptr && entry->kind == Entry::kVolume ? entry->drive->volume : nullptr;
}

// *returned is zeroed first so it reads 0 on the invalid-handle path. File handles pass their
// KvFile to the volume call; volume handles pass null. Disk and find handles are refused.
DWORD ImageMachine::Control(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output,
                            DWORD outputSize, DWORD* returned) {
    Entry* entry = Find(handle);
    DWORD got = 0;
    if (returned != nullptr) {
        *returned = 0;
    }
    if (entry == nullptr || (entry->kind != Entry::kVolume && entry->kind != Entry::kFile)) {
        return ERROR_INVALID_HANDLE;
    }
    KvHandleResolver resolver{this, &ResolveFile, &ResolveVolume};
    DWORD error =
        KvVolumeControl(entry->drive->volume, entry->kind == Entry::kFile ? entry->file : nullptr,
                        code, input, inputSize, output, outputSize, &got, &resolver);
    if (returned != nullptr) {
        *returned = got;
    }
    return error;
}

// File handles move the KvFile's own pointer, while disk and volume handles keep their position in
// the entry. Negative offsets are refused, and no end check is made here.
bool ImageMachine::Seek(HANDLE handle, INT64 offset) {
    Entry* entry = Find(handle);
    if (entry == nullptr || offset < 0) {
        return false;
    }
    if (entry->kind == Entry::kFile) {
        return KvFileSeek(entry->file, offset, FILE_BEGIN, nullptr) == ERROR_SUCCESS;
    }
    entry->position = static_cast<uint64_t>(offset);
    return true;
}

// Volume handles read the raw device, clipped at its length. At or past the end, the call succeeds
// with *done 0. A 4096-byte read starting 1000 bytes before the end reads 1000. A bad range
// anywhere in the clipped span fails the whole read.
bool ImageMachine::Read(HANDLE handle, void* buffer, DWORD length, DWORD* done) {
    *done = 0;
    Entry* entry = Find(handle);
    if (entry == nullptr) {
        return false;
    }
    if (entry->kind == Entry::kFile) {
        return KvFileRead(entry->file, buffer, length, done) == ERROR_SUCCESS;
    }
    if (entry->kind == Entry::kDisk) {
        ssize_t got = pread(entry->diskFd, buffer, length, static_cast<off_t>(entry->position));
        if (got < 0) {
            return false;
        }
        *done = static_cast<DWORD>(got);
        entry->position += static_cast<uint64_t>(got);
        return true;
    }
    if (entry->kind != Entry::kVolume) {
        return false;
    }
    const KvBlockDevice* device = entry->drive->rawDevice;
    uint64_t size = device->length;
    if (entry->position >= size) {
        return true;
    }
    uint32_t count =
        static_cast<uint32_t>(length < size - entry->position ? length : size - entry->position);
    if (device->read(device->context, entry->position, buffer, count) != ERROR_SUCCESS) {
        return false;
    }
    *done = count;
    entry->position += count;
    return true;
}

void ImageMachine::Flush(HANDLE handle) {
    Entry* entry = Find(handle);
    if (entry != nullptr && entry->kind == Entry::kFile) {
        KvFileFlush(entry->file);
    }
}

// clusterSize is bytes per sector times sectors per cluster. For FAT, the data area's byte offset
// is derived from the boot sector read at volume offset 0; other file systems keep offset 0.
// totalClusters comes from UnitsOfDataArea given that offset.
UINT32 ImageMachine::VolumeGeometry(const WCHAR* volumeDevice, UINT32* clusterSize,
                                    UINT32* totalClusters, UINT64* dataOffset) {
    const WCHAR* rest = nullptr;
    Drive* drive = DriveOfPath(volumeDevice, &rest);
    KvVolumeSpace space{};
    if (drive == nullptr || KvVolumeGetSpace(drive->volume, &space) != ERROR_SUCCESS) {
        return ZQPRB_ERR_VOLINF_FN_DISKFREESPACE;
    }
    UINT32 size = space.bytesPerSector * space.sectorsPerCluster;
    UINT64 offset = 0;
    KvFileSystemKind kind = KvVolumeFileSystem(drive->volume);
    if (kind == KvFileSystemFat16 || kind == KvFileSystemFat32) {
        BYTE sector[512];
        if (drive->rawDevice->read(drive->rawDevice->context, 0, sector, 512) != ERROR_SUCCESS) {
            return ZQPRB_ERR_VOLINF_INVALID_DREAD;
        }
        offset = FatDataAreaOffset(sector, space.bytesPerSector, kind == KvFileSystemFat16);
    }
    *clusterSize = size;
    *totalClusters = static_cast<UINT32>(UnitsOfDataArea(offset, size, space.totalClusters));
    *dataOffset = offset;
    return ZQPRB_SUCCESS;
}

// rest is the pattern after the drive part. The returned handle is closed through FindClose, which
// is Close.
HANDLE ImageMachine::FindFirst(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
    const WCHAR* rest = nullptr;
    Drive* drive = DriveOfPath(pattern, &rest);
    KvFind* find = nullptr;
    if (drive == nullptr || KvFindFirst(drive->volume, rest, data, &find) != ERROR_SUCCESS) {
        return INVALID_HANDLE_VALUE;
    }
    Entry entry{Entry::kFind};
    entry.drive = drive;
    entry.find = find;
    return AddEntry(entry);
}

bool ImageMachine::FindNext(HANDLE find, WIN32_FIND_DATAW* data) {
    Entry* entry = Find(find);
    return entry != nullptr && entry->kind == Entry::kFind &&
           KvFindNext(entry->find, data) == ERROR_SUCCESS;
}

void ImageMachine::FindClose(HANDLE find) {
    Close(find);
}

// The root, given as X: or X:\, is reported as a directory without asking the volume.
DWORD ImageMachine::FileAttributes(const WCHAR* path) {
    const WCHAR* rest = nullptr;
    Drive* drive = DriveOfPath(path, &rest);
    DWORD attributes = 0;
    if (drive == nullptr) {
        return INVALID_FILE_ATTRIBUTES;
    }
    if (*rest == 0 || (rest[0] == u'\\' && rest[1] == 0)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    if (KvVolumeGetAttributes(drive->volume, rest, &attributes) != ERROR_SUCCESS) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes;
}

bool ImageMachine::VolumePathName(const WCHAR* path, WCHAR* out, DWORD size) {
    const WCHAR* rest = nullptr;
    Drive* drive = DriveOfPath(path, &rest);
    if (drive == nullptr || size < 4) {
        return false;
    }
    out[0] = drive->letter;
    out[1] = u':';
    out[2] = u'\\';
    out[3] = 0;
    return true;
}

// Builds the name in the same form DriveOfPath accepts, so the returned name can be opened again.
// size counts units including the NUL.
bool ImageMachine::VolumeNameForMountPoint(const WCHAR* mountPoint, WCHAR* out, DWORD size) {
    const WCHAR* rest = nullptr;
    Drive* drive = DriveOfPath(mountPoint, &rest);
    if (drive == nullptr) {
        return false;
    }
    std::u16string name = std::u16string(kVolumeNamePrefix) + drive->letter + u"}\\";
    if (name.size() + 1 > size) {
        return false;
    }
    memcpy(out, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return true;
}

DWORD ImageMachine::LogicalDriveStrings(DWORD size, WCHAR* buffer) {
    std::u16string list;
    for (Drive* drive : drives_) {
        list += drive->letter;
        list += u":\\";
        list.push_back(0);
    }
    if (list.size() + 1 > size) {
        return static_cast<DWORD>(list.size() + 1);
    }
    memcpy(buffer, list.data(), list.size() * sizeof(WCHAR));
    buffer[list.size()] = 0;
    return static_cast<DWORD>(list.size());
}

// Reports removable only when AddVolume was given removable. Unknown paths give DRIVE_NO_ROOT_DIR.
UINT ImageMachine::DriveType(const WCHAR* root) {
    const WCHAR* rest = nullptr;
    Drive* drive = DriveOfPath(root, &rest);
    if (drive == nullptr) {
        return DRIVE_NO_ROOT_DIR;
    }
    return drive->removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
}

bool ImageMachine::VolumeFlags(const WCHAR* root, DWORD* flags) {
    const WCHAR* rest = nullptr;
    Drive* drive = DriveOfPath(root, &rest);
    KvVolumeInformation information{};
    if (drive == nullptr || KvVolumeGetInformation(drive->volume, &information) != ERROR_SUCCESS) {
        return false;
    }
    *flags = information.fileSystemFlags;
    return true;
}

// Uses the steady clock, so measured intervals do not jump when the wall clock changes. The zero
// point is arbitrary.
UINT64 ImageMachine::NowMilliseconds() {
    return static_cast<UINT64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void ImageMachine::SleepMilliseconds(DWORD milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Counts 100 ns units since 1601. Each second since the Unix epoch adds 10,000,000, on top of the
// epoch's own offset in those units.
UINT64 ImageMachine::NowFileTime() {
    constexpr UINT64 kUnixEpochIn1601Units = 116444736000000000ull;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return kUnixEpochIn1601Units + static_cast<UINT64>(now.tv_sec) * 10000000ull +
           static_cast<UINT64>(now.tv_nsec) / 100;
}

// Returns an empty vector for a missing file, an empty file, a read error or a short read; callers
// cannot tell these cases apart.
std::vector<unsigned char> ReadVolumeFile(KvVolume* volume, const std::u16string& path) {
    std::vector<unsigned char> bytes;
    KvFile* file = nullptr;
    if (KvFileOpen(volume, path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                   OPEN_EXISTING, 0, &file, nullptr) != ERROR_SUCCESS) {
        return bytes;
    }
    uint64_t size = 0;
    KvFileGetSize(file, &size);
    bytes.assign(size, 0);
    DWORD read = 0;
    if (size == 0 ||
        KvFileRead(file, bytes.data(), static_cast<DWORD>(size), &read) != ERROR_SUCCESS ||
        read != size) {
        bytes.clear();
    }
    KvFileClose(file);
    return bytes;
}

// CREATE_ALWAYS replaces any existing file. Success requires every byte to be written.
bool WriteVolumeFile(KvVolume* volume, const std::u16string& path,
                     const std::vector<unsigned char>& bytes) {
    KvFile* file = nullptr;
    if (KvFileOpen(volume, path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                   FILE_ATTRIBUTE_NORMAL, &file, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    DWORD written = 0;
    DWORD error = KvFileWrite(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written);
    KvFileClose(file);
    return error == ERROR_SUCCESS && written == bytes.size();
}

// Each byte is bits 16 to 23 of a linear congruential state started from the seed, so the same
// length and seed always give the same bytes.
std::vector<unsigned char> PatternBytes(size_t length, unsigned seed) {
    std::vector<unsigned char> bytes(length);
    uint32_t state = seed * 2654435761u + 7;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(state >> 16);
    }
    return bytes;
}

namespace {

std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

// Grows the image to the partition size plus 2 MiB for the 2048 sectors before start=2048; 48 MiB
// gives a 50 MiB image with a 98304-sector partition. It then splices the side file in at
// kPartitionOffset and deletes the side file.
bool PlacePartition(const std::string& part, const std::string& image, uint64_t megabytes,
                    const char* type) {
    return RunQuiet("truncate -s " + std::to_string((megabytes + 2) * 1024 * 1024) + " " +
                    Quote(image)) &&
           RunQuiet("echo 'start=2048, size=" + std::to_string(megabytes * 2048) +
                    ", type=" + type + "' | sfdisk -q " + Quote(image)) &&
           CopyInto(part, image, kPartitionOffset) && RunQuiet("rm -f " + Quote(part));
}

}  // namespace

// mkntfs -p 2048 records the same start sector at which PlacePartition places the partition.
bool MakeNtfsDiskImage(const std::string& image, uint64_t megabytes, uint32_t clusterSize) {
    std::string part = image + ".part";
    return RunQuiet("truncate -s " + std::to_string(megabytes * 1024 * 1024) + " " + Quote(part)) &&
           RunQuiet("mkntfs -F -Q -q -s 512 -c " + std::to_string(clusterSize) +
                    " -p 2048 -H 255 -S 63 -L DATA " + Quote(part)) &&
           PlacePartition(part, image, megabytes, "7");
}

// -s 1 gives one sector per cluster, so each FAT32 cluster is a single sector.
bool MakeFat32DiskImage(const std::string& image, uint64_t megabytes) {
    std::string part = image + ".part";
    return RunQuiet("truncate -s " + std::to_string(megabytes * 1024 * 1024) + " " + Quote(part)) &&
           RunQuiet("mkfs.vfat -F 32 -s 1 -n FATVOL " + Quote(part)) &&
           PlacePartition(part, image, megabytes, "c");
}

}  // namespace kvprobe::test
