// Open files and folders on NTFS: data reads and writes that reach the device
// before they return, sizes, handle information and the extents of the data
// (of a folder: its index allocation).
#include "ntfs_file_system.h"
#include "ntfs_file.h"
#include "volume_state.h"

#include <cstring>

namespace kv::volumes {

using namespace ntfs3g;

namespace {

// The name of a folder's filename index ("$I30"); openStream passes its length as 4, so the
// terminating zero is not counted.
ntfschar kIndexName[] = {'$', 'I', '3', '0', 0};

// Closes a libntfs-3g attribute when leaving a scope.
struct AttrCloser {
    // May be null when the open failed. The destructor closes the attribute on every return path,
    // including early error returns.
    ntfs_attr* na;
    ~AttrCloser() {
        if (na != nullptr) {
            ntfs_attr_close(na);
        }
    }
};

// An NTFS time and a FILETIME both count 100-nanosecond ticks since 1601, so only the byte order
// and the split into halves change. For example, ticks 0x0000000100000002 give dwLowDateTime 2 and
// dwHighDateTime 1.
FILETIME ToFiletime(ntfs_time value) {
    const uint64_t ticks = static_cast<uint64_t>(sle64_to_cpu(value));
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Names of a record other than the DOS short names: the link count Windows reports.
DWORD CountLinks(ntfs_inode* ni) {
    // Without a search context the names cannot be walked, so the record header's link_count is
    // reported instead.
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
    if (ctx == nullptr) {
        return le16_to_cpu(ni->mrec->link_count);
    }
    DWORD links = 0;
    // Each successful lookup moves the context to the next FILE_NAME attribute of the record; the
    // loop ends when none is left.
    while (ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0) {
        const ATTR_RECORD* a = ctx->attr;
        // value_offset is only meaningful for a resident value, so a non-resident attribute is
        // skipped.
        if (a->non_resident) {
            continue;
        }
        const auto* name = reinterpret_cast<const FILE_NAME_ATTR*>(reinterpret_cast<const u8*>(a) +
                                                                   le16_to_cpu(a->value_offset));
        // A name of type WIN32_AND_DOS counts once, and a DOS name that pairs a long WIN32 name is
        // not counted. For example, "Report.txt" plus "REPORT~1.TXT" gives 1, and two POSIX hard
        // links give 2.
        if (name->file_name_type != FILE_NAME_DOS) {
            ++links;
        }
    }
    ntfs_attr_put_search_ctx(ctx);
    // If no name was counted, the header's link_count is used rather than reporting zero links.
    return links == 0 ? le16_to_cpu(ni->mrec->link_count) : links;
}

}  // namespace

// Takes the reference by value and moves it in, so the record stays in the shared table for as
// long as this file object lives.
NtfsFile::NtfsFile(NtfsFileSystem* fs, InodeRef ni) : fs_(fs), ni_(std::move(ni)) {}

uint64_t NtfsFile::fileId() const {
    // The MFT record number; information() reports the same number as nFileIndexHigh/Low.
    return ni_.get()->mft_no;
}

bool NtfsFile::isDirectory() const {
    return NtfsFileSystem::IsDirectory(ni_.get());
}

// The stream that holds a node's clusters: a folder's index allocation, or a file's unnamed $DATA.
// Used by extents() and moveClusters().
ntfs_attr* NtfsFile::openStream() const {
    if (isDirectory()) {
        return ntfs_attr_open(ni_.get(), AT_INDEX_ALLOCATION, kIndexName, 4);
    }
    return ntfs_attr_open(ni_.get(), AT_DATA, AT_UNNAMED, 0);
}

// Opens the unnamed data attribute anew on each call. ntfs_attr_pread may return fewer bytes than
// asked near the end of the data.
DWORD NtfsFile::read(uint64_t offset, void* buffer, DWORD length, DWORD* read) {
    *read = 0;
    AttrCloser na{ntfs_attr_open(ni_.get(), AT_DATA, AT_UNNAMED, 0)};
    if (na.na == nullptr) {
        return ErrorFromNtfs(errno);
    }
    // A read at or past the end succeeds with 0 bytes, as ReadFile does at end of file. For
    // example, data_size 100 and offset 100 gives *read 0.
    if (offset >= static_cast<uint64_t>(na.na->data_size) || length == 0) {
        return ERROR_SUCCESS;
    }
    s64 got = ntfs_attr_pread(na.na, static_cast<s64>(offset), length, buffer);
    if (got < 0) {
        return ErrorFromNtfs(errno);
    }
    *read = static_cast<DWORD>(got);
    return ERROR_SUCCESS;
}

// Fills any gap up to offset, writes the bytes, then commit(true) updates the times and the
// archive flag and syncs the record.
DWORD NtfsFile::write(uint64_t offset, const void* buffer, DWORD length, DWORD* written) {
    *written = 0;
    if (length == 0) {
        return ERROR_SUCCESS;
    }
    AttrCloser na{ntfs_attr_open(ni_.get(), AT_DATA, AT_UNNAMED, 0)};
    if (na.na == nullptr) {
        return ErrorFromNtfs(errno);
    }
    // A file that is not sparse gets clusters for a gap written past its end,
    // as on Windows; libntfs-3g would leave a hole.
    if (static_cast<s64>(offset) > na.na->data_size && !NAttrSparse(na.na) &&
        ntfs_attr_truncate_solid(na.na, static_cast<s64>(offset)) != 0) {
        return ErrorFromNtfs(errno);
    }
    s64 put = ntfs_attr_pwrite(na.na, static_cast<s64>(offset), length, buffer);
    if (put < 0) {
        return ErrorFromNtfs(errno);
    }
    *written = static_cast<DWORD>(put);
    // The write is reported with the count already stored, even if the sync then fails.
    return commit(true);
}

// With changedData, sets the modification and change times and the archive flag, as Windows does
// for changed files. The flag is written only when it is missing.
DWORD NtfsFile::commit(bool changedData) {
    if (changedData) {
        ntfs_inode_update_times(ni_.get(), static_cast<ntfs_time_update_flags>(NTFS_UPDATE_MCTIME));
        const DWORD flags = le32_to_cpu(ni_.get()->flags);
        if ((flags & FILE_ATTRIBUTE_ARCHIVE) == 0) {
            ni_.get()->flags =
                static_cast<FILE_ATTR_FLAGS>(cpu_to_le32(flags | FILE_ATTRIBUTE_ARCHIVE));
            ntfs_inode_mark_dirty(ni_.get());
        }
    }
    // The record (and any data held inside it) reaches the device now.
    return ntfs_inode_sync(ni_.get()) == 0 ? ERROR_SUCCESS : ErrorFromNtfs(errno);
}

// Folders have no settable size. Shrinking, or growing a sparse file, goes through
// ntfs_attr_truncate.
DWORD NtfsFile::setSize(uint64_t size) {
    if (isDirectory()) {
        return ERROR_INVALID_FUNCTION;
    }
    AttrCloser na{ntfs_attr_open(ni_.get(), AT_DATA, AT_UNNAMED, 0)};
    if (na.na == nullptr) {
        return ErrorFromNtfs(errno);
    }
    // Growing a file that is not sparse allocates its clusters, as on Windows.
    const bool solid = static_cast<s64>(size) > na.na->data_size && !NAttrSparse(na.na);
    if ((solid ? ntfs_attr_truncate_solid(na.na, static_cast<s64>(size))
               : ntfs_attr_truncate(na.na, static_cast<s64>(size))) != 0) {
        return ErrorFromNtfs(errno);
    }
    return commit(true);
}

// Folders report size 0, and so does information() for them.
DWORD NtfsFile::size(uint64_t* size) {
    *size = 0;
    if (isDirectory()) {
        return ERROR_SUCCESS;
    }
    AttrCloser na{ntfs_attr_open(ni_.get(), AT_DATA, AT_UNNAMED, 0)};
    if (na.na == nullptr) {
        return ErrorFromNtfs(errno);
    }
    *size = static_cast<uint64_t>(na.na->data_size);
    return ERROR_SUCCESS;
}

// A read-only volume has nothing to write. Otherwise commit(false) syncs the record without
// touching the times, then the device is flushed if it offers a flush.
DWORD NtfsFile::flush() {
    if (fs_->readOnly()) {
        return ERROR_SUCCESS;
    }
    if (DWORD error = commit(false); error != ERROR_SUCCESS) {
        return error;
    }
    const KvBlockDevice* device = fs_->device();
    return device->flush != nullptr ? device->flush(device->context) : ERROR_SUCCESS;
}

// Sizes come from size(), so a folder shows 0. The file index is the MFT number split into two
// 32-bit halves.
DWORD NtfsFile::information(BY_HANDLE_FILE_INFORMATION* information) {
    ntfs_inode* ni = ni_.get();
    information->dwFileAttributes = NtfsFileSystem::AttributesOf(ni);
    information->ftCreationTime = ToFiletime(ni->creation_time);
    information->ftLastAccessTime = ToFiletime(ni->last_access_time);
    information->ftLastWriteTime = ToFiletime(ni->last_data_change_time);
    KvVolumeInformation volume{};
    fs_->information(&volume);
    information->dwVolumeSerialNumber = volume.serialNumber;
    uint64_t bytes = 0;
    if (DWORD error = size(&bytes); error != ERROR_SUCCESS) {
        return error;
    }
    information->nFileSizeHigh = static_cast<DWORD>(bytes >> 32);
    information->nFileSizeLow = static_cast<DWORD>(bytes);
    information->nNumberOfLinks = CountLinks(ni);
    information->nFileIndexHigh = static_cast<DWORD>(ni->mft_no >> 32);
    information->nFileIndexLow = static_cast<DWORD>(ni->mft_no);
    return ERROR_SUCCESS;
}

// Each Extent holds the VCN just past its run and the run's LCN; the run's start is the previous
// entry's nextVcn. For example, runs [0,8) at LCN 100 and holes [8,12) and [12,16) give {8,100}
// and {16,kSparseLcn}.
DWORD NtfsFile::extents(std::vector<Extent>* extents) {
    extents->clear();
    AttrCloser na{openStream()};
    if (na.na == nullptr) {
        // A folder small enough for its index root has no clusters.
        return errno == ENOENT ? ERROR_SUCCESS : ErrorFromNtfs(errno);
    }
    // Resident data lives inside the MFT record and has no clusters to report.
    if (!NAttrNonResident(na.na)) {
        return ERROR_SUCCESS;
    }
    if (ntfs_attr_map_whole_runlist(na.na) != 0) {
        return ErrorFromNtfs(errno);
    }
    // The allocated size rounded up to whole clusters. Runs starting at or past it are not
    // reported; for example, 10000 bytes with 4096-byte clusters gives end 3.
    const VCN end = (na.na->allocated_size + fs_->volume()->cluster_size - 1) >>
                    fs_->volume()->cluster_size_bits;
    for (const runlist_element* rl = na.na->rl; rl != nullptr && rl->length != 0; ++rl) {
        // LCN_ENOENT marks the end of the mapped part of the runlist.
        if (rl->vcn >= end || rl->lcn == LCN_ENOENT) {
            break;
        }
        const int64_t lcn = rl->lcn < 0 ? kSparseLcn : rl->lcn;
        const uint64_t next = static_cast<uint64_t>(rl->vcn + rl->length);
        // Consecutive sparse runs are merged into one extent; real runs are each reported on their
        // own.
        if (!extents->empty() && lcn == kSparseLcn && extents->back().lcn == kSparseLcn) {
            extents->back().nextVcn = next;
        } else {
            extents->push_back(Extent{next, lcn});
        }
    }
    return ERROR_SUCCESS;
}

DWORD NtfsFileSystem::open(const PathParts& path, const OpenRequest& request,
                           std::unique_ptr<FileObject>* file, bool* existed) {
    InodeRef ni;
    DWORD error = resolve(path, &ni);
    const DWORD disposition = request.disposition;
    // Under the CreateFileW convention the low 16 bits carry FILE_ATTRIBUTE_* values and the high
    // bits carry FILE_FLAG_* values.
    const DWORD given = request.flagsAndAttributes & 0x0000FFFFu;
    if (error == ERROR_FILE_NOT_FOUND) {
        // OPEN_ALWAYS, CREATE_ALWAYS and CREATE_NEW go on to create the missing file.
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
            return ERROR_FILE_NOT_FOUND;
        }
        // The write protection is checked only once the path is known to need creating.
        if (readOnly_) {
            return ERROR_WRITE_PROTECT;
        }
        // createNode adds FILE_ATTRIBUTE_ARCHIVE to the settable bits of the given attributes.
        if (error = createNode(path, false, given, &ni); error != ERROR_SUCCESS) {
            return error;
        }
        *existed = false;
    } else if (error != ERROR_SUCCESS) {
        return error;
    } else {
        *existed = true;
        if (disposition == CREATE_NEW) {
            return ERROR_FILE_EXISTS;
        }
        const DWORD attributes = AttributesOf(ni.get());
        const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
        if (IsDirectory(ni.get())) {
            // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS, and never for writing or
            // truncation.
            if ((request.flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0 || truncates ||
                WantsWrite(request.access)) {
                return ERROR_ACCESS_DENIED;
            }
        } else {
            // A read-only file refuses write access, truncation and delete-on-close.
            if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
                (WantsWrite(request.access) || truncates ||
                 (request.flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0)) {
                return ERROR_ACCESS_DENIED;
            }
            // Replacing a hidden or system file must say so again, as on Windows.
            if (disposition == CREATE_ALWAYS && (((attributes & FILE_ATTRIBUTE_HIDDEN) != 0 &&
                                                  (given & FILE_ATTRIBUTE_HIDDEN) == 0) ||
                                                 ((attributes & FILE_ATTRIBUTE_SYSTEM) != 0 &&
                                                  (given & FILE_ATTRIBUTE_SYSTEM) == 0))) {
                return ERROR_ACCESS_DENIED;
            }
            // Both truncating dispositions cut the data to zero. Only CREATE_ALWAYS also replaces
            // the settable attributes with the given ones plus archive; TRUNCATE_EXISTING keeps
            // them.
            if (truncates) {
                if (readOnly_) {
                    return ERROR_WRITE_PROTECT;
                }
                AttrCloser na{ntfs_attr_open(ni.get(), AT_DATA, AT_UNNAMED, 0)};
                if (na.na == nullptr || ntfs_attr_truncate(na.na, 0) != 0) {
                    return ErrorFromNtfs(errno);
                }
                if (disposition == CREATE_ALWAYS) {
                    SetNtfsAttributes(ni.get(), given | FILE_ATTRIBUTE_ARCHIVE);
                }
                // The sync makes the cut and the new flags reach the device before the handle is
                // returned.
                if (ntfs_inode_sync(ni.get()) != 0) {
                    return ErrorFromNtfs(errno);
                }
            }
        }
    }
    *file = std::make_unique<NtfsFile>(this, std::move(ni));
    return ERROR_SUCCESS;
}

}  // namespace kv::volumes
