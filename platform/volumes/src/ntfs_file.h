// An open file or folder on NTFS.
#pragma once

#include "ntfs_file_system.h"

namespace kv::volumes {

class NtfsFile final : public FileObject {
public:
    NtfsFile(NtfsFileSystem* fs, InodeRef ni);
    uint64_t fileId() const override;
    bool isDirectory() const override;
    DWORD read(uint64_t offset, void* buffer, DWORD length, DWORD* read) override;
    DWORD write(uint64_t offset, const void* buffer, DWORD length, DWORD* written) override;
    DWORD setSize(uint64_t size) override;
    DWORD size(uint64_t* size) override;
    DWORD flush() override;
    DWORD information(BY_HANDLE_FILE_INFORMATION* information) override;
    DWORD extents(std::vector<Extent>* extents) override;

    ntfs3g::ntfs_inode* inode() const { return ni_.get(); }
    // The attribute whose clusters the file's extents describe: the unnamed
    // data, or a folder's index allocation.
    ntfs3g::ntfs_attr* openStream() const;

private:
    DWORD commit(bool changedData);

    NtfsFileSystem* fs_;
    InodeRef ni_;
};

}  // namespace kv::volumes
