// The NTFS volume: shared MFT records, path walks, volume information, the
// cluster bitmap and the volume data.
#include "ntfs_file_system.h"
#include "path_names.h"

#include <win32/wtext.h>

#include <cstring>

namespace kv::volumes {

using namespace ntfs3g;

// Maps errno values to Windows errors. ENOSPC and EFBIG both become ERROR_DISK_FULL, and any value
// not listed becomes ERROR_IO_DEVICE.
DWORD ErrorFromNtfs(int error) {
    switch (error) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOTDIR:
            return ERROR_DIRECTORY;
        case EBUSY:
            return ERROR_BUSY;
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        case EFBIG:
            return ERROR_DISK_FULL;
        default:
            return ERROR_IO_DEVICE;
    }
}

InodeRef& InodeRef::operator=(InodeRef&& other) noexcept {
    if (this != &other) {
        reset();
        fs_ = other.fs_;
        mftNo_ = other.mftNo_;
        other.fs_ = nullptr;
    }
    return *this;
}

void InodeRef::reset() {
    if (fs_ != nullptr) {
        fs_->releaseInode(mftNo_);
    }
    fs_ = nullptr;
}

// A ref stores the MFT number, not the inode, so each get() looks up the slot again. After
// closedByLibrary it may return a reopened inode or null.
ntfs_inode* InodeRef::get() const {
    return fs_ != nullptr ? fs_->inodeOf(mftNo_) : nullptr;
}

NtfsFileSystem::NtfsFileSystem(ntfs_volume* vol, std::unique_ptr<DeviceBridge> bridge,
                               uint64_t serial, bool readOnly)
    : vol_(vol),
      bridge_(std::move(bridge)),
      device_(bridge_->device),
      serial_(serial),
      readOnly_(readOnly) {}

// Only owned slots are closed here. Lent ones, with references -1, belong to libntfs-3g and go
// with ntfs_umount, which runs after every owned inode is closed.
NtfsFileSystem::~NtfsFileSystem() {
    for (auto& [mftNo, slot] : inodes_) {
        if (slot.references >= 0 && slot.ni != nullptr) {
            ntfs_inode_close(slot.ni);
        }
    }
    inodes_.clear();
    ntfs_umount(vol_, static_cast<ntfs3g::BOOL>(0));
}

// Slots are shared per MFT number: references counts the InodeRefs, and -1 marks a record lent by
// libntfs-3g that is never counted.
DWORD NtfsFileSystem::acquire(uint64_t mftNo, InodeRef* ref) {
    auto found = inodes_.find(mftNo);
    if (found != inodes_.end()) {
        // A slot whose inode was closed and not reopened reports the file as gone while old refs
        // still point at it.
        if (found->second.ni == nullptr) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (found->second.references >= 0) {
            ++found->second.references;
        }
        *ref = InodeRef(this, mftNo);
        return ERROR_SUCCESS;
    }
    // The records libntfs-3g keeps open itself are lent, never opened twice.
    for (ntfs_inode* held :
         {vol_->mft_ni, vol_->mftmirr_ni, vol_->vol_ni, vol_->lcnbmp_ni, vol_->secure_ni}) {
        if (held != nullptr && held->mft_no == mftNo) {
            // A lent slot stays in the map for good, since releaseInode ignores it.
            inodes_[mftNo] = Slot{held, -1};
            *ref = InodeRef(this, mftNo);
            return ERROR_SUCCESS;
        }
    }
    ntfs_inode* ni = ntfs_inode_open(vol_, static_cast<MFT_REF>(mftNo));
    if (ni == nullptr) {
        return ErrorFromNtfs(errno);
    }
    inodes_[mftNo] = Slot{ni, 1};
    *ref = InodeRef(this, mftNo);
    return ERROR_SUCCESS;
}

ntfs_inode* NtfsFileSystem::inodeOf(uint64_t mftNo) const {
    auto found = inodes_.find(mftNo);
    return found == inodes_.end() ? nullptr : found->second.ni;
}

void NtfsFileSystem::releaseInode(uint64_t mftNo) {
    auto found = inodes_.find(mftNo);
    if (found == inodes_.end() || found->second.references < 0) {
        return;
    }
    // The slot is erased before its inode is closed. With two refs, the first release leaves 1 and
    // the second reaches 0 and closes the inode.
    if (--found->second.references == 0) {
        ntfs_inode* ni = found->second.ni;
        inodes_.erase(found);
        if (ni != nullptr) {
            ntfs_inode_close(ni);
        }
    }
}

// Used when a libntfs-3g call has closed the inode itself. The slot stays so that outstanding refs
// keep their count. With reopen the inode is loaded again; without it, or if reopening fails, ni
// is null and acquire answers ERROR_FILE_NOT_FOUND.
void NtfsFileSystem::closedByLibrary(uint64_t mftNo, bool reopen) {
    auto found = inodes_.find(mftNo);
    if (found == inodes_.end() || found->second.references < 0) {
        return;
    }
    found->second.ni = reopen ? ntfs_inode_open(vol_, static_cast<MFT_REF>(mftNo)) : nullptr;
}

namespace {

struct DirectoryEntry {
    std::u16string name;
    uint64_t mftNo = 0;
};

int CollectEntry(void* context, const ntfschar* name, const int nameLength, const int nameType,
                 const s64, const MFT_REF mref, const unsigned) {
    // DOS short names are skipped, so a file that has both a long and a short name is collected
    // once.
    if (nameType == FILE_NAME_DOS) {
        return 0;
    }
    std::u16string text(reinterpret_cast<const char16_t*>(name), static_cast<size_t>(nameLength));
    if (text == u"." || text == u"..") {
        return 0;
    }
    static_cast<std::vector<DirectoryEntry>*>(context)->push_back(
        DirectoryEntry{std::move(text), MREF(mref)});
    return 0;
}

DWORD ReadDirectory(ntfs_inode* dir, std::vector<DirectoryEntry>* entries) {
    s64 position = 0;
    // One ntfs_readdir call from position 0 collects the whole directory.
    if (ntfs_readdir(dir, &position, entries, CollectEntry) != 0) {
        return ErrorFromNtfs(errno);
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD NtfsFileSystem::findChild(ntfs_inode* dir, const std::u16string& name, uint64_t* mftNo,
                                std::u16string* storedName) {
    const auto* uname = reinterpret_cast<const ntfschar*>(name.data());
    // An exact lookup comes first; a result of all ones means no match.
    u64 mref = ntfs_inode_lookup_by_name(dir, uname, static_cast<int>(name.size()));
    if (mref != static_cast<u64>(-1)) {
        *mftNo = MREF(mref);
        if (storedName != nullptr) {
            *storedName = name;
        }
        return ERROR_SUCCESS;
    }
    // Names made here are in the POSIX name space, which libntfs-3g compares
    // with case; Windows ignores case for every name.
    std::vector<DirectoryEntry> entries;
    if (DWORD error = ReadDirectory(dir, &entries); error != ERROR_SUCCESS) {
        return error;
    }
    for (const DirectoryEntry& entry : entries) {
        // The fallback reads every entry of the folder for each miss. storedName receives the name
        // as stored, so a search for "readme.txt" can yield "Readme.TXT".
        if (NamesEqualIgnoringCase(entry.name, name)) {
            *mftNo = entry.mftNo;
            if (storedName != nullptr) {
                *storedName = entry.name;
            }
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

bool NtfsFileSystem::IsDirectory(ntfs_inode* ni) {
    return (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
}

DWORD NtfsFileSystem::AttributesOf(ntfs_inode* ni) {
    // The low 16 bits of the NTFS flags serve as Windows attributes. The folder and normal bits
    // are then recomputed: the folder bit comes from the MFT record, and FILE_ATTRIBUTE_NORMAL is
    // set only when nothing else is. A plain file with flags 0 reads as normal.
    DWORD attributes = le32_to_cpu(ni->flags) & 0x0000FFFFu;
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
    if (IsDirectory(ni)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// The walk starts at the root, so an empty path resolves to the root. Each step acquires the child
// before the move assignment releases the parent.
DWORD NtfsFileSystem::resolve(const PathParts& path, InodeRef* ref) {
    InodeRef current;
    if (DWORD error = acquire(FILE_root, &current); error != ERROR_SUCCESS) {
        return error;
    }
    for (size_t i = 0; i < path.size(); ++i) {
        const bool last = i + 1 == path.size();
        if (!IsDirectory(current.get())) {
            return ERROR_PATH_NOT_FOUND;
        }
        uint64_t child = 0;
        DWORD error = findChild(current.get(), path[i], &child, nullptr);
        // A missing middle component is a missing path, while a missing last one is a missing
        // file. In "a\\b\\c" with no "b", the answer is ERROR_PATH_NOT_FOUND.
        if (error == ERROR_FILE_NOT_FOUND && !last) {
            return ERROR_PATH_NOT_FOUND;
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
        InodeRef next;
        if (error = acquire(child, &next); error != ERROR_SUCCESS) {
            return error;
        }
        current = std::move(next);
    }
    *ref = std::move(current);
    return ERROR_SUCCESS;
}

DWORD NtfsFileSystem::resolveParent(const PathParts& path, InodeRef* parent) {
    // The root has no parent, so changes by name to the root are refused.
    if (path.empty()) {
        return ERROR_ACCESS_DENIED;
    }
    PathParts folder(path.begin(), path.end() - 1);
    DWORD error = resolve(folder, parent);
    if (error == ERROR_FILE_NOT_FOUND) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (error == ERROR_SUCCESS && !IsDirectory(parent->get())) {
        return ERROR_PATH_NOT_FOUND;
    }
    return error;
}

DWORD NtfsFileSystem::lookup(const PathParts& path, uint64_t* fileId) {
    InodeRef ref;
    if (DWORD error = resolve(path, &ref); error != ERROR_SUCCESS) {
        return error;
    }
    *fileId = ref.get()->mft_no;
    return ERROR_SUCCESS;
}

DWORD NtfsFileSystem::list(const PathParts& directory, std::vector<WIN32_FIND_DATAW>* entries) {
    InodeRef dir;
    if (DWORD error = resolve(directory, &dir); error != ERROR_SUCCESS) {
        return error;
    }
    if (!IsDirectory(dir.get())) {
        return ERROR_DIRECTORY;
    }
    std::vector<DirectoryEntry> names;
    if (DWORD error = ReadDirectory(dir.get(), &names); error != ERROR_SUCCESS) {
        return error;
    }
    for (const DirectoryEntry& name : names) {
        // The metadata files of the root are not listed, as on Windows.
        if (name.mftNo < FILE_first_user && directory.empty()) {
            continue;
        }
        InodeRef ni;
        // Entries whose record cannot be opened are left out without an error.
        if (acquire(name.mftNo, &ni) != ERROR_SUCCESS) {
            continue;
        }
        WIN32_FIND_DATAW data{};
        data.dwFileAttributes = AttributesOf(ni.get());
        auto setTime = [](FILETIME* time, ntfs_time value) {
            // NTFS times are 100-ns ticks, as FILETIME is, so they are split into low and high
            // halves.
            const uint64_t ticks = static_cast<uint64_t>(sle64_to_cpu(value));
            time->dwLowDateTime = static_cast<DWORD>(ticks);
            time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        };
        setTime(&data.ftCreationTime, ni.get()->creation_time);
        setTime(&data.ftLastAccessTime, ni.get()->last_access_time);
        setTime(&data.ftLastWriteTime, ni.get()->last_data_change_time);
        // Folders report a size of 0.
        if (!IsDirectory(ni.get())) {
            const uint64_t size = static_cast<uint64_t>(ni.get()->data_size);
            data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
            data.nFileSizeLow = static_cast<DWORD>(size);
        }
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            ntfs_attr* na = ntfs_attr_open(ni.get(), AT_REPARSE_POINT, AT_UNNAMED, 0);
            if (na != nullptr) {
                le32 tag = 0;
                // The reparse tag is the first 4 bytes of the reparse attribute, placed in
                // dwReserved0 where Windows find data keeps it.
                if (ntfs_attr_pread(na, 0, sizeof tag, &tag) == sizeof tag) {
                    data.dwReserved0 = le32_to_cpu(tag);
                }
                ntfs_attr_close(na);
            }
        }
        CopyName(name.name, data.cFileName, MAX_PATH);
        entries->push_back(data);
    }
    return ERROR_SUCCESS;
}

DWORD NtfsFileSystem::information(KvVolumeInformation* information) {
    std::u16string label = vol_->vol_name != nullptr ? kv::ToUtf16(vol_->vol_name) : u"";
    CopyName(label, information->label, sizeof information->label / sizeof(WCHAR));
    // Only the low 32 bits of the 64-bit serial are reported.
    information->serialNumber = static_cast<DWORD>(serial_);
    information->maxComponentLength = 255;
    information->fileSystemFlags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES |
                                   FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS |
                                   FILE_FILE_COMPRESSION | FILE_SUPPORTS_SPARSE_FILES |
                                   FILE_SUPPORTS_REPARSE_POINTS;
    CopyName(u"NTFS", information->fileSystemName, 16);
    return ERROR_SUCCESS;
}

DWORD NtfsFileSystem::space(KvVolumeSpace* space) {
    space->bytesPerSector = vol_->sector_size;
    space->sectorsPerCluster = vol_->cluster_size / vol_->sector_size;
    space->totalClusters = static_cast<uint64_t>(vol_->nr_clusters);
    // A negative free count is reported as 0.
    space->freeClusters = vol_->free_clusters > 0 ? static_cast<uint64_t>(vol_->free_clusters) : 0;
    return ERROR_SUCCESS;
}

DWORD NtfsFileSystem::flush() {
    if (readOnly_) {
        return ERROR_SUCCESS;
    }
    DWORD result = ERROR_SUCCESS;
    // Only owned slots are synced in this loop; the volume's own records follow in the next. A
    // failure does not stop the loop, and the last error wins.
    for (auto& [mftNo, slot] : inodes_) {
        if (slot.references >= 0 && ntfs_inode_sync(slot.ni) != 0) {
            result = ErrorFromNtfs(errno);
        }
    }
    for (ntfs_inode* held : {vol_->mft_ni, vol_->mftmirr_ni, vol_->lcnbmp_ni, vol_->vol_ni}) {
        if (held != nullptr && ntfs_inode_sync(held) != 0) {
            result = ErrorFromNtfs(errno);
        }
    }
    // The device is flushed last, so the records synced above are written to storage.
    if (device_->flush != nullptr) {
        if (DWORD error = device_->flush(device_->context); error != ERROR_SUCCESS) {
            result = error;
        }
    }
    return result;
}

uint64_t NtfsFileSystem::clusterCount() const {
    return static_cast<uint64_t>(vol_->nr_clusters);
}

DWORD NtfsFileSystem::readBitmap(uint64_t firstByte, uint32_t count, uint8_t* out) {
    // The bytes come from the $Bitmap attribute, one bit per cluster. A short read near its end is
    // padded with zeros: with count 16 and 10 bytes read, the last 6 are zeroed.
    s64 got = ntfs_attr_pread(vol_->lcnbmp_na, static_cast<s64>(firstByte), count, out);
    if (got < 0) {
        return ErrorFromNtfs(errno);
    }
    std::memset(out + got, 0, count - static_cast<size_t>(got));
    return ERROR_SUCCESS;
}

DWORD NtfsFileSystem::ntfsVolumeData(NTFS_VOLUME_DATA_BUFFER* data) {
    unsigned char boot[512];
    if (DWORD error = device_->read(device_->context, 0, boot, sizeof boot);
        error != ERROR_SUCCESS) {
        return error;
    }
    int64_t sectors = 0;
    // The total sector count is the 8 bytes at 0x28 of the boot sector, in host byte order.
    std::memcpy(&sectors, boot + 0x28, sizeof sectors);
    data->VolumeSerialNumber.QuadPart = static_cast<LONGLONG>(serial_);
    data->NumberSectors.QuadPart = sectors;
    data->TotalClusters.QuadPart = vol_->nr_clusters;
    data->FreeClusters.QuadPart = vol_->free_clusters;
    data->TotalReserved.QuadPart = 0;
    data->BytesPerSector = vol_->sector_size;
    data->BytesPerCluster = vol_->cluster_size;
    data->BytesPerFileRecordSegment = vol_->mft_record_size;
    // With records smaller than a cluster this is 0. For example, 1024-byte records on 4096-byte
    // clusters give 0, and 4096-byte records on 1024-byte clusters give 4.
    data->ClustersPerFileRecordSegment = vol_->mft_record_size >= vol_->cluster_size
                                             ? vol_->mft_record_size / vol_->cluster_size
                                             : 0;
    data->MftValidDataLength.QuadPart = vol_->mft_na->initialized_size;
    data->MftStartLcn.QuadPart = vol_->mft_lcn;
    data->Mft2StartLcn.QuadPart = vol_->mftmirr_lcn;
    data->MftZoneStart.QuadPart = vol_->mft_zone_start;
    data->MftZoneEnd.QuadPart = vol_->mft_zone_end;
    return ERROR_SUCCESS;
}

}  // namespace kv::volumes
