// Changing FAT folders: new files and folders, deleting, renaming and moving,
// attributes, and the opens that create or truncate. Each change takes its
// clusters before it links them: a change that cannot complete (a full volume,
// a full fixed root folder) fails before anything is written.
#include "fat_file_system.h"
#include "fat_names.h"
#include "path_names.h"
#include "volume_state.h"

#include <algorithm>
#include <cstring>

namespace kv::volumes {

namespace {

// A folder holds at most 65536 slots (the "." and ".." entries included).
constexpr uint32_t kMaxFolderSlots = 65536;

// Tells whether `outer` is a prefix of `inner`, comparing each component without regard to case; a
// path counts as inside itself, so a\b\c is inside a\B and a\B is inside a\b.
bool IsInside(const PathParts& inner, const PathParts& outer) {
    if (inner.size() < outer.size()) {
        return false;
    }
    for (size_t i = 0; i < outer.size(); ++i) {
        if (!NamesEqualIgnoringCase(inner[i], outer[i])) {
            return false;
        }
    }
    return true;
}

// Keeps only the read-only, hidden, system and archive bits of a Windows attribute set; callers
// add the directory bit back themselves where it applies.
uint8_t FatAttributes(DWORD windows) {
    return static_cast<uint8_t>(windows & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                           FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
}

// The "." and ".." entries of a new folder's first cluster.
void DotEntries(const FatEntry& self, uint32_t parentCluster, bool fat32, unsigned char* out) {
    // Both entries copy the new folder's times and attributes; "." keeps its own first cluster,
    // while ".." takes the parent's, which is 0 when the parent is the root.
    FatEntry dot = self;
    std::memset(dot.shortName, ' ', 11);
    dot.shortName[0] = '.';
    dot.caseBits = 0;
    dot.size = 0;
    EncodeShortEntry(dot, fat32, out);
    FatEntry dotDot = dot;
    dotDot.shortName[1] = '.';
    dotDot.firstCluster = parentCluster;
    EncodeShortEntry(dotDot, fat32, out + 32);
}

}  // namespace

// Writes each 32-byte slot on its own, because the slots of a folder in the data area may span
// clusters that are not adjacent. With 512-byte clusters, slot 20 lies at byte 640: cluster index
// 1 of the folder's chain, 128 bytes in.
DWORD FatFileSystem::writeSlots(const FatFolder& folder, uint32_t first, uint32_t count) {
    for (uint32_t s = first; s < first + count; ++s) {
        const uint64_t at = uint64_t{s} * 32;
        const uint64_t device =
            folder.fixedRoot
                ? g_.rootOffset + at
                : g_.clusterOffset(folder.clusters[at / g_.clusterBytes]) + at % g_.clusterBytes;
        if (DWORD error = device_->write(device_->context, device, &folder.bytes[at], 32);
            error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

// Fills in the entry's short name, case bits, slot, long-slot count and device location, updates
// `folder.bytes` in memory and writes only the slots it used. The caller sets the other
// short-entry fields first, since they are encoded as given.
DWORD FatFileSystem::addEntry(FatFolder& folder, const std::u16string& name, FatTable& table,
                              FatEntry* entry) {
    if (DWORD error = CheckFatName(name); error != ERROR_SUCCESS) {
        return error;
    }
    // Short names in use: those of the entries, and "." / "..".
    auto taken = [&folder](const std::array<uint8_t, 11>& candidate) {
        // Only the folder's listed entries are compared, and the comparison is on the raw 11
        // bytes, so a candidate is taken only when it matches an existing short name byte for
        // byte.
        return std::any_of(folder.entries.begin(), folder.entries.end(), [&](const FatEntry& e) {
            return std::memcmp(e.shortName, candidate.data(), 11) == 0;
        });
    };
    ShortName shortName;
    if (DWORD error = MakeShortName(name, taken, &shortName); error != ERROR_SUCCESS) {
        return error;
    }
    std::memcpy(entry->shortName, shortName.bytes.data(), 11);
    entry->caseBits = shortName.caseBits;
    std::vector<std::array<uint8_t, 32>> slots;
    // A name that is a plain 8.3 name, whose case the case bits can express, needs just the one
    // short slot.
    if (shortName.needsLongName) {
        slots = LongNameSlots(name, ShortNameChecksum(shortName.bytes.data()));
    }
    // The long-name slots come first and the short entry last, so a 20-character name needs 2 + 1
    // = 3 adjacent slots.
    const uint32_t needed = static_cast<uint32_t>(slots.size()) + 1;

    // The first run of free slots that holds them all.
    const uint32_t total = static_cast<uint32_t>(folder.bytes.size() / 32);
    uint32_t start = 0;
    uint32_t run = 0;
    bool endSeen = false;
    // A first byte of 0x00 marks the end of the used slots, so it and every slot after it count as
    // free, as does any slot deleted with 0xE5. The scan stops as soon as a run is long enough.
    for (uint32_t s = 0; s < total && run < needed; ++s) {
        const unsigned char first = folder.bytes[size_t{s} * 32];
        endSeen = endSeen || first == 0x00;
        if (endSeen || first == 0xE5) {
            if (run++ == 0) {
                start = s;
            }
        } else {
            run = 0;
        }
    }
    // A run that is still too short here always ends at the folder's last slot, or is 0 when that
    // slot is in use. The new clusters extend that run past the end.
    if (run < needed) {
        if (folder.fixedRoot) {
            return ERROR_CANNOT_MAKE;
        }
        if (run == 0) {
            start = total;
        }
        const uint32_t perCluster = g_.clusterBytes / 32;
        // Rounds up to whole clusters. With 512-byte clusters (16 slots), 3 slots needed and a
        // free run of 1 at the end, (3 - 1 + 15) / 16 gives 1 cluster.
        const uint32_t more = (needed - run + perCluster - 1) / perCluster;
        if (total + more * perCluster > kMaxFolderSlots) {
            return ERROR_CANNOT_MAKE;
        }
        std::vector<uint32_t> added;
        // The new clusters are zeroed before the table is committed, so the slots the folder gains
        // all read as end-of-folder markers.
        if (DWORD error = table.allocate(more, folder.clusters.back(), &added);
            error != ERROR_SUCCESS) {
            return error;
        }
        if (DWORD error = zeroClusters(added, 0, uint64_t{more} * g_.clusterBytes);
            error != ERROR_SUCCESS) {
            return error;
        }
        if (DWORD error = table.commit(); error != ERROR_SUCCESS) {
            return error;
        }
        folder.clusters.insert(folder.clusters.end(), added.begin(), added.end());
        // Keeps the folder's bytes in step with its grown chain so that the slot writes below
        // index valid clusters.
        folder.bytes.resize(folder.clusters.size() * g_.clusterBytes, 0);
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        std::memcpy(&folder.bytes[(start + i) * 32], slots[i].data(), 32);
    }
    // The short entry takes the last slot of the run, right after its long-name slots.
    const uint32_t slot = start + needed - 1;
    EncodeShortEntry(*entry, g_.fat32(), &folder.bytes[size_t{slot} * 32]);
    entry->name = name;
    entry->slot = slot;
    entry->longSlots = needed - 1;
    const uint64_t at = uint64_t{slot} * 32;
    // The short entry's byte offset on the device serves as the file's id and as its key among the
    // open nodes.
    entry->location = folder.fixedRoot ? g_.rootOffset + at
                                       : g_.clusterOffset(folder.clusters[at / g_.clusterBytes]) +
                                             at % g_.clusterBytes;
    return writeSlots(folder, start, needed);
}

DWORD FatFileSystem::dropEntry(FatFolder& folder, const FatEntry& entry) {
    // The entry's long-name slots lie just before its short slot, so all longSlots + 1 slots are
    // marked 0xE5 and written back; the clusters are left to the caller.
    const uint32_t first = entry.slot - entry.longSlots;
    for (uint32_t s = first; s <= entry.slot; ++s) {
        folder.bytes[size_t{s} * 32] = 0xE5;
    }
    return writeSlots(folder, first, entry.longSlots + 1);
}

// Adds a new empty file, without clusters, to the parent folder of `path` and returns its entry;
// the caller checks beforehand that the name is not in use.
DWORD FatFileSystem::createFile(const PathParts& path, DWORD attributes, FatEntry* entry) {
    FatEntry parent;
    bool parentIsRoot = false;
    if (DWORD error = resolveParent(path, &parent, &parentIsRoot); error != ERROR_SUCCESS) {
        return error;
    }
    FatFolder folder;
    if (DWORD error = loadFolder(parent, parentIsRoot, &folder); error != ERROR_SUCCESS) {
        return error;
    }
    *entry = FatEntry{};
    // A new file always gets the archive bit, whatever attributes were asked for.
    entry->attributes = static_cast<uint8_t>(FatAttributes(attributes) | FILE_ATTRIBUTE_ARCHIVE);
    FatNow(&entry->createDate, &entry->createTime);
    entry->writeDate = entry->createDate;
    entry->writeTime = entry->createTime;
    entry->accessDate = entry->createDate;
    FatTable table(device_, g_);
    if (DWORD error = table.load(); error != ERROR_SUCCESS) {
        return error;
    }
    return addEntry(folder, path.back(), table, entry);
}

// Fails with ERROR_ALREADY_EXISTS when anything resolves at the path, file or folder, and passes
// on any lookup error other than ERROR_FILE_NOT_FOUND.
DWORD FatFileSystem::createDirectory(const PathParts& path) {
    if (readOnly_) {
        return ERROR_WRITE_PROTECT;
    }
    FatEntry existing;
    bool isRoot = false;
    DWORD error = resolve(path, &existing, &isRoot);
    if (error == ERROR_SUCCESS) {
        return ERROR_ALREADY_EXISTS;
    }
    if (error != ERROR_FILE_NOT_FOUND) {
        return error;
    }
    FatEntry parent;
    bool parentIsRoot = false;
    if (error = resolveParent(path, &parent, &parentIsRoot); error != ERROR_SUCCESS) {
        return error;
    }
    FatFolder folder;
    if (error = loadFolder(parent, parentIsRoot, &folder); error != ERROR_SUCCESS) {
        return error;
    }
    // The name is checked before any cluster is taken, so an invalid name changes nothing.
    if (error = CheckFatName(path.back()); error != ERROR_SUCCESS) {
        return error;
    }
    FatTable table(device_, g_);
    if (error = table.load(); error != ERROR_SUCCESS) {
        return error;
    }
    // The folder's own cluster, filled before anything links it; the table is
    // written only once the parent has room for the entry.
    std::vector<uint32_t> own;
    if (error = table.allocate(1, 0, &own); error != ERROR_SUCCESS) {
        return error;
    }
    FatEntry entry;
    entry.attributes = kFatAttrDirectory;
    FatNow(&entry.createDate, &entry.createTime);
    entry.writeDate = entry.createDate;
    entry.writeTime = entry.createTime;
    entry.accessDate = entry.createDate;
    entry.firstCluster = own[0];
    std::vector<unsigned char> first(g_.clusterBytes, 0);
    // The first cluster is fully zeroed apart from "." and "..", which marks the end of the new
    // folder's entries.
    DotEntries(entry, parentIsRoot ? 0 : parent.firstCluster, g_.fat32(), first.data());
    if (error = writeClusters(own, 0, first.data(), g_.clusterBytes); error != ERROR_SUCCESS) {
        return error;
    }
    if (error = table.commit(); error != ERROR_SUCCESS) {
        return error;
    }
    error = addEntry(folder, path.back(), table, &entry);
    // When the parent has no room, the cluster already committed is freed again and the table
    // committed once more; the error from addEntry is what the caller gets.
    if (error != ERROR_SUCCESS) {
        table.freeChain(own[0]);
        table.commit();
    }
    return error;
}

// Deletes one file or one empty folder, and fails if its type does not match `directory`. An empty
// path names the root, which cannot be removed.
DWORD FatFileSystem::remove(const PathParts& path, bool directory) {
    if (readOnly_) {
        return ERROR_WRITE_PROTECT;
    }
    if (path.empty()) {
        return ERROR_ACCESS_DENIED;
    }
    FatEntry parent;
    bool parentIsRoot = false;
    if (DWORD error = resolveParent(path, &parent, &parentIsRoot); error != ERROR_SUCCESS) {
        return error;
    }
    FatFolder folder;
    if (DWORD error = loadFolder(parent, parentIsRoot, &folder); error != ERROR_SUCCESS) {
        return error;
    }
    auto found = std::find_if(folder.entries.begin(), folder.entries.end(), [&](const FatEntry& e) {
        return NamesEqualIgnoringCase(e.name, path.back());
    });
    if (found == folder.entries.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const FatEntry entry = *found;
    const bool isDirectory = (entry.attributes & kFatAttrDirectory) != 0;
    if (isDirectory != directory) {
        // Asking for a folder and finding a file gives ERROR_DIRECTORY; asking for a file and
        // finding a folder gives ERROR_ACCESS_DENIED.
        return directory ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED;
    }
    if ((entry.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    if (isDirectory) {
        FatFolder children;
        if (DWORD error = loadFolder(entry, false, &children); error != ERROR_SUCCESS) {
            return error;
        }
        // `entries` leaves out "." and "..", so a folder that holds only those counts as empty.
        if (!children.entries.empty()) {
            return ERROR_DIR_NOT_EMPTY;
        }
    }
    // The name goes first, then its clusters: an interruption leaves lost
    // clusters at worst, never a name on freed ones.
    if (DWORD error = dropEntry(folder, entry); error != ERROR_SUCCESS) {
        return error;
    }
    // Handles still open on the deleted file drop their cached chain, so their next access walks
    // the FAT again.
    if (auto node = openNode(entry.location)) {
        node->chain.reset();
    }
    // A first cluster below 2 means the file owns no clusters, so there is no chain to free.
    if (entry.firstCluster < 2) {
        return ERROR_SUCCESS;
    }
    FatTable table(device_, g_);
    if (DWORD error = table.load(); error != ERROR_SUCCESS) {
        return error;
    }
    table.freeChain(entry.firstCluster);
    return table.commit();
}

// Moves or renames an entry by writing a new entry in the target folder and then deleting the old
// one. This also corrects ".." for a folder that moves and re-keys any open node under its new
// location.
DWORD FatFileSystem::rename(const PathParts& from, const PathParts& to, bool replace) {
    if (readOnly_) {
        return ERROR_WRITE_PROTECT;
    }
    // A folder cannot go inside itself; the same name in other case is a rename.
    if (from.empty() || to.empty() || (to.size() > from.size() && IsInside(to, from))) {
        return ERROR_ACCESS_DENIED;
    }
    FatEntry source;
    bool isRoot = false;
    if (DWORD error = resolve(from, &source, &isRoot); error != ERROR_SUCCESS) {
        return error;
    }
    if (DWORD error = CheckFatName(to.back()); error != ERROR_SUCCESS) {
        return error;
    }
    FatEntry target;
    // When the target path already names a different entry, clearRenameTarget is given the target
    // path and the replace flag first, and its failure stops the rename. A target that resolves to
    // the source itself is skipped.
    if (resolve(to, &target, &isRoot) == ERROR_SUCCESS && target.location != source.location) {
        if (DWORD error = clearRenameTarget(to, replace); error != ERROR_SUCCESS) {
            return error;
        }
    }
    FatEntry targetParent;
    bool targetParentIsRoot = false;
    if (DWORD error = resolveParent(to, &targetParent, &targetParentIsRoot);
        error != ERROR_SUCCESS) {
        return error;
    }
    FatEntry sourceParent;
    bool sourceParentIsRoot = false;
    if (DWORD error = resolveParent(from, &sourceParent, &sourceParentIsRoot);
        error != ERROR_SUCCESS) {
        return error;
    }
    // Parents are compared by entry location; the root's entry location is 0.
    const bool sameFolder = sourceParent.location == targetParent.location;

    // The new entry first (without the old one, whose short name it may take
    // back), then the old one goes.
    FatFolder targetFolder;
    if (DWORD error = loadFolder(targetParent, targetParentIsRoot, &targetFolder);
        error != ERROR_SUCCESS) {
        return error;
    }
    // Taking the source out of the list frees its short name for the new entry, so a case-only
    // rename can keep the same short name.
    std::erase_if(targetFolder.entries,
                  [&](const FatEntry& e) { return e.location == source.location; });
    FatEntry moved = source;
    FatTable table(device_, g_);
    if (DWORD error = table.load(); error != ERROR_SUCCESS) {
        return error;
    }
    if (DWORD error = addEntry(targetFolder, to.back(), table, &moved); error != ERROR_SUCCESS) {
        return error;
    }
    FatFolder sourceFolder;
    if (DWORD error = loadFolder(sourceParent, sourceParentIsRoot, &sourceFolder);
        error != ERROR_SUCCESS) {
        return error;
    }
    if (DWORD error = dropEntry(sourceFolder, source); error != ERROR_SUCCESS) {
        return error;
    }
    // A folder whose first cluster is below 2 has no clusters in which to hold "..".
    if ((source.attributes & kFatAttrDirectory) != 0 && !sameFolder && source.firstCluster >= 2) {
        // The moved folder's ".." names its new parent.
        FatFolder self;
        if (DWORD error = loadFolder(source, false, &self); error != ERROR_SUCCESS) {
            return error;
        }
        // The ".." entry is the second slot of the folder's first cluster, so it is patched only
        // when the bytes there start with "..".
        if (self.bytes.size() >= 64 && self.bytes[32] == '.' && self.bytes[33] == '.') {
            const uint32_t parentCluster = targetParentIsRoot ? 0 : targetParent.firstCluster;
            // Bytes 26 and 27 hold the low 16 bits of the first cluster and bytes 20 and 21 the
            // high 16 bits, which only FAT32 uses. Parent cluster 0x00012345 gives 45 23 at 26 and
            // 45 01 at 20 on FAT32; on FAT12/16, bytes 20 and 21 are set to 0.
            self.bytes[32 + 26] = static_cast<unsigned char>(parentCluster);
            self.bytes[32 + 27] = static_cast<unsigned char>(parentCluster >> 8);
            self.bytes[32 + 20] = static_cast<unsigned char>(g_.fat32() ? parentCluster >> 16 : 0);
            self.bytes[32 + 21] = static_cast<unsigned char>(g_.fat32() ? parentCluster >> 24 : 0);
            if (DWORD error = writeSlots(self, 1, 1); error != ERROR_SUCCESS) {
                return error;
            }
        }
    }
    // Open handles follow the file to its new entry.
    if (auto node = openNode(source.location)) {
        // The node is erased and put back because nodes_ is keyed by entry location, which is also
        // the id that handles report.
        nodes_.erase(source.location);
        node->entry.location = moved.location;
        node->entry.name = moved.name;
        node->entry.slot = moved.slot;
        node->entry.longSlots = moved.longSlots;
        std::memcpy(node->entry.shortName, moved.shortName, 11);
        node->entry.caseBits = moved.caseBits;
        nodes_[moved.location] = node;
    }
    return ERROR_SUCCESS;
}

DWORD FatFileSystem::setAttributes(const PathParts& path, DWORD attributes) {
    if (readOnly_) {
        return ERROR_WRITE_PROTECT;
    }
    FatEntry entry;
    bool isRoot = false;
    if (DWORD error = resolve(path, &entry, &isRoot); error != ERROR_SUCCESS) {
        return error;
    }
    if (isRoot) {
        return ERROR_SUCCESS;  // the root folder has no entry to hold them
    }
    auto node = openNode(entry.location);
    // When the file is open, its shared node is changed, so every handle sees the new attributes
    // and writeEntry writes that node's entry.
    FatEntry& target = node ? node->entry : entry;
    // The directory bit stays as it was; only the read-only, hidden, system and archive bits come
    // from the caller.
    target.attributes =
        static_cast<uint8_t>((target.attributes & kFatAttrDirectory) | FatAttributes(attributes));
    return writeEntry(target);
}

// Frees all of the node's clusters and sets size 0 and a new write time. For CREATE_ALWAYS, the
// requested attributes plus archive replace the old ones.
DWORD FatFileSystem::truncate(FatNode& node, DWORD newAttributes, bool setAttributes) {
    if (DWORD error = resizeChain(node, 0); error != ERROR_SUCCESS) {
        return error;
    }
    node.entry.size = 0;
    node.entry.firstCluster = 0;
    if (setAttributes) {
        node.entry.attributes =
            static_cast<uint8_t>(FatAttributes(newAttributes) | FILE_ATTRIBUTE_ARCHIVE);
    }
    FatNow(&node.entry.writeDate, &node.entry.writeTime);
    return writeEntry(node.entry);
}

// Resolves the path and then either creates the file (when the disposition allows it), opens a
// folder, or opens a file, truncating it if asked. Each check can refuse the open before anything
// on the volume changes.
DWORD FatFileSystem::open(const PathParts& path, const OpenRequest& request,
                          std::unique_ptr<FileObject>* file, bool* existed) {
    FatEntry entry;
    bool isRoot = false;
    DWORD error = resolve(path, &entry, &isRoot);
    const DWORD disposition = request.disposition;
    // The low 16 bits of flagsAndAttributes carry the attribute bits; FILE_FLAG_* values sit above
    // them.
    const DWORD given = request.flagsAndAttributes & 0x0000FFFFu;
    // A missing file is created for CREATE_NEW, CREATE_ALWAYS and OPEN_ALWAYS; *existed tells the
    // caller which case happened.
    if (error == ERROR_FILE_NOT_FOUND) {
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (readOnly_) {
            return ERROR_WRITE_PROTECT;
        }
        if (error = createFile(path, given, &entry); error != ERROR_SUCCESS) {
            return error;
        }
        *existed = false;
        *file = std::make_unique<FatFile>(this, nodeFor(entry, false));
        return ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *existed = true;
    if (disposition == CREATE_NEW) {
        return ERROR_FILE_EXISTS;
    }
    const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    const DWORD attributes = WindowsAttributes(entry.attributes);
    // Folders, the root among them, open only with FILE_FLAG_BACKUP_SEMANTICS and without write
    // access or truncation.
    if ((entry.attributes & kFatAttrDirectory) != 0) {
        if ((request.flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0 || truncates ||
            WantsWrite(request.access)) {
            return ERROR_ACCESS_DENIED;
        }
        *file = std::make_unique<FatFile>(this, nodeFor(entry, isRoot));
        return ERROR_SUCCESS;
    }
    // A read-only file refuses write access, truncation and delete-on-close, but still opens for
    // reading.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (WantsWrite(request.access) || truncates ||
         (request.flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0)) {
        return ERROR_ACCESS_DENIED;
    }
    // Replacing a hidden or system file must say so again, as on Windows.
    if (disposition == CREATE_ALWAYS &&
        (((attributes & FILE_ATTRIBUTE_HIDDEN) != 0 && (given & FILE_ATTRIBUTE_HIDDEN) == 0) ||
         ((attributes & FILE_ATTRIBUTE_SYSTEM) != 0 && (given & FILE_ATTRIBUTE_SYSTEM) == 0))) {
        return ERROR_ACCESS_DENIED;
    }
    if ((truncates || WantsWrite(request.access)) && readOnly_) {
        return ERROR_WRITE_PROTECT;
    }
    // Every handle on the same file shares this node, so a truncation here also changes what
    // handles that are already open see.
    auto node = nodeFor(entry, false);
    if (truncates) {
        if (error = truncate(*node, given, disposition == CREATE_ALWAYS); error != ERROR_SUCCESS) {
            return error;
        }
    }
    *file = std::make_unique<FatFile>(this, std::move(node));
    return ERROR_SUCCESS;
}

}  // namespace kv::volumes
