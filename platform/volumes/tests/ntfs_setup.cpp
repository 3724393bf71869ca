/*
 * Edits test images with libntfs-3g directly, bypassing the layer under test. Each public function
 * mounts the image, makes one change or reads one flag, and unmounts again. Mounted ties a mount
 * to a scope, so every return path in the functions that use it unmounts. CreateInRoot and
 * CloseInRoot work as a pair: the first makes an empty file in the root folder, and the second
 * closes that file and the root, folding any close failure into the result. A function returns
 * false when the mount or any step fails.
 */
#include "ntfs_headers.h"
#include "ntfs_setup.h"

#include <cstring>

namespace kv::volumes::test {

using namespace ntfs3g;

namespace {

// Unmounts in its destructor so every return path releases the volume; vol is nullptr when the
// mount failed and is then left alone. The second argument to ntfs_umount asks for an unforced
// unmount.
struct Mounted {
    ntfs_volume* vol;
    explicit Mounted(const std::string& image) : vol(ntfs_mount(image.c_str(), NTFS_MNT_NONE)) {}
    ~Mounted() {
        if (vol != nullptr) {
            ntfs_umount(vol, static_cast<ntfs3g::BOOL>(0));
        }
    }
};

// The root folder, opened, and a new empty file `name` made in it; either is
// nullptr when it could not be had.
struct RootAndFile {
    ntfs_inode* root;
    ntfs_inode* file;
};

// ntfs_mbstoucs allocates the converted name, which is freed here whatever happens. The file is
// made only when the root opened and the name converted to at least one character. The caller must
// pass both results to CloseInRoot, since root may be open even when file is nullptr.
RootAndFile CreateInRoot(ntfs_volume* vol, const std::string& name) {
    ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
    ntfschar* uname = nullptr;
    const int nameLength = ntfs_mbstoucs(name.c_str(), &uname);
    ntfs_inode* ni = nullptr;
    if (root != nullptr && nameLength > 0) {
        ni = ntfs_create(root, 0, uname, static_cast<u8>(nameLength), S_IFREG);
    }
    free(uname);
    return {root, ni};
}

// Closes a file and the root folder it was opened in; `ok` stays true only
// when both close.
bool CloseInRoot(ntfs_inode* ni, ntfs_inode* root, bool ok) {
    if (ni != nullptr) {
        // The file is closed against its folder before the folder itself is closed. A failure in
        // either turns `ok` false without skipping the other close.
        ok = ntfs_inode_close_in_dir(ni, root) == 0 && ok;
    }
    if (root != nullptr) {
        ok = ntfs_inode_close(root) == 0 && ok;
    }
    return ok;
}

}  // namespace

bool MarkVolumeDirty(const std::string& image) {
    Mounted mounted(image);
    // The existing flags are kept and VOLUME_IS_DIRTY is ORed in.
    return mounted.vol != nullptr &&
           ntfs_volume_write_flags(mounted.vol,
                                   static_cast<le16>(mounted.vol->flags | VOLUME_IS_DIRTY)) == 0;
}

bool VolumeIsDirty(const std::string& image) {
    // Mounted read-only, since it only reads the flags.
    ntfs_volume* vol = ntfs_mount(image.c_str(), NTFS_MNT_RDONLY);
    if (vol == nullptr) {
        return false;
    }
    const bool dirty = (vol->flags & VOLUME_IS_DIRTY) != 0;
    ntfs_umount(vol, static_cast<ntfs3g::BOOL>(0));
    return dirty;
}

bool AddHardLink(const std::string& image, const std::string& target, const std::string& linkName) {
    Mounted mounted(image);
    if (mounted.vol == nullptr) {
        return false;
    }
    // The target is looked up by path from the root, and the root is opened separately to be the
    // folder of the new name.
    ntfs_inode* ni = ntfs_pathname_to_inode(mounted.vol, nullptr, ("/" + target).c_str());
    ntfs_inode* root = ntfs_inode_open(mounted.vol, FILE_root);
    ntfschar* name = nullptr;
    const int length = ntfs_mbstoucs(linkName.c_str(), &name);
    bool ok = ni != nullptr && root != nullptr && length > 0 &&
              ntfs_link(ni, root, name, static_cast<u8>(length)) == 0;
    free(name);
    return CloseInRoot(ni, root, ok);
}

bool AddSparseFile(const std::string& image, const std::string& name, int64_t offset,
                   size_t length) {
    Mounted mounted(image);
    if (mounted.vol == nullptr) {
        return false;
    }
    auto [root, ni] = CreateInRoot(mounted.vol, name);
    bool ok = false;
    if (ni != nullptr) {
        // Only the range from offset onward is written, so bytes before offset are never written.
        ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
        std::string bytes(length, '\x5A');
        ok = na != nullptr && ntfs_attr_pwrite(na, offset, static_cast<s64>(length),
                                               bytes.data()) == static_cast<s64>(length);
        if (na != nullptr) {
            ntfs_attr_close(na);
        }
    }
    return CloseInRoot(ni, root, ok);
}

bool AddReparsePoint(const std::string& image, const std::string& name, uint32_t tag) {
    Mounted mounted(image);
    if (mounted.vol == nullptr) {
        return false;
    }
    auto [root, ni] = CreateInRoot(mounted.vol, name);
    // Tag, data length, reserved, then eight bytes of data.
    char value[16] = {};
    // memcpy stores the tag in host byte order, and byte 4 is the low byte of the data length.
    std::memcpy(value, &tag, 4);
    value[4] = 8;
    bool ok = ni != nullptr && ntfs_set_ntfs_reparse_data(ni, value, sizeof value, 0) == 0;
    return CloseInRoot(ni, root, ok);
}

}  // namespace kv::volumes::test
