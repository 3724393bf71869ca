/*
 * Builds the simulated machine's disks and their partition volumes from the disk settings, and
 * answers device-path queries about them. Load reads the settings, scans and opens each disk
 * image, and creates one VolumeDevice per partition. Each volume holds a raw pointer to a
 * DiskDevice owned by disks_, so the two lists are always rebuilt together. AssignLetters then
 * gives out drive letters, and the lookup methods resolve "\\.\" paths, kernel names, GUID paths
 * and letters against those lists. Definitions added by DefineDosDevice are kept as a stack per
 * folded name; the newest entry stands over the machine's own names in OpenDevice, QueryDosDevice
 * and DriveType.
 */
#include <winsim_machine/disk_set.h>

#include <kv/win_errors.h>
#include <string.h>
#include <win32/file.h>
#include <win32/wtext.h>
#include <winsim_machine/machine_text.h>

namespace kv::machine {

namespace {

const GUID kEfiSystemPartition = {
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
const GUID kMicrosoftReserved = {
    0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};

bool SameGuid(const GUID& a, const GUID& b) {
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

// On GPT disks, partitions whose type matches either constant above get no letter. On other disks,
// MBR types 0x00, 0xEE and 0xEF get no letter.
bool GetsALetter(const DiskLayout& layout, const PartitionInfo& p) {
    if (layout.style == DiskStyle::Gpt) {
        return !SameGuid(p.gptType, kEfiSystemPartition) &&
               !SameGuid(p.gptType, kMicrosoftReserved);
    }
    return p.mbrType != 0x00 && p.mbrType != 0xEE && p.mbrType != 0xEF;
}

bool IsLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// "C:" or "C:\" -> 'C'.
bool ParseDriveRoot(std::u16string_view text, char16_t* letter, bool requireBackslash) {
    if (text.size() < 2 || !IsLetter(text[0]) || text[1] != u':') {
        return false;
    }
    // Only two shapes pass: exactly two units when no backslash is required, or exactly three
    // ending in '\'. For example, "c:" passes only when requireBackslash is false, "C:\" always
    // passes, and "C:\x" never does. The result is upper-cased, so callers can index by letter -
    // 'A'.
    if (text.size() == 2 ? requireBackslash : !(text.size() == 3 && text[2] == u'\\')) {
        return false;
    }
    *letter = KvWcharUpper(text[0]);
    return true;
}

bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() &&
           NamesEqualIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool ParseNumberAfter(std::u16string_view text, std::u16string_view prefix, uint32_t* number) {
    // Accepts one to three decimal digits after the prefix, so the value stays at or below 999 and
    // cannot overflow. "PhysicalDrive12" gives 12; "PhysicalDrive" and "PhysicalDrive1234" are
    // both rejected. The prefix match ignores case.
    if (!StartsWithFolded(text, prefix) || text.size() == prefix.size() ||
        text.size() > prefix.size() + 3) {
        return false;
    }
    uint32_t value = 0;
    for (char16_t c : text.substr(prefix.size())) {
        if (c < u'0' || c > u'9') {
            return false;
        }
        value = value * 10 + (c - u'0');
    }
    *number = value;
    return true;
}

std::u16string Number16(uint32_t n) {
    return ToUtf16(std::to_string(n));
}

// A raw target as a name of the kernel's namespace: "\??\GLOBALROOT\Device\X"
// and "\GLOBALROOT\Device\X" both lead to "\Device\X".
std::u16string_view KernelDeviceName(std::u16string_view target) {
    for (std::u16string_view root : {u"\\??\\GLOBALROOT", u"\\GLOBALROOT"}) {
        // The root must be followed by a backslash, so a name such as "\GLOBALROOTX" is returned
        // unchanged.
        if (StartsWithFolded(target, root) && target.size() > root.size() &&
            target[root.size()] == u'\\') {
            return target.substr(root.size());
        }
    }
    return target;
}

}  // namespace

DiskSet::DiskSet(AccountPolicy policy) : policy_(std::move(policy)) {}

uint32_t DiskSet::Load(const std::string& machineFolder, const IniFile& ini,
                       std::vector<std::string>* problems) {
    // Both lists are cleared first, so a failed settings read leaves the set empty rather than
    // stale.
    disks_.clear();
    volumes_.clear();
    std::vector<DiskSettings> settings;
    std::string problem;
    uint32_t error = ReadDiskSettings(machineFolder, ini, &settings, &problem);
    if (error != ERROR_SUCCESS) {
        problems->push_back(problem);
        return error;
    }
    // Device numbers run from 1 across every volume of every disk, in settings order. For example,
    // disk 0 with two partitions gets volumes 1 and 2, and disk 1 with one partition gets volume
    // 3. Disks that fail are skipped and numbers no gaps.
    uint32_t deviceNumber = 0;
    for (DiskSettings& s : settings) {
        DiskLayout layout;
        error = ScanPartitions(s.imagePath, s.sectorSize, &layout);
        if (error != ERROR_SUCCESS) {
            // Unreadable or unopenable images are reported in problems and skipped. Load still
            // returns ERROR_SUCCESS, so callers must check problems.
            problems->push_back(
                "disk " + std::to_string(s.number) + ": image " + s.imagePath +
                (error == ERROR_FILE_NOT_FOUND ? " is missing" : " cannot be read"));
            continue;
        }
        auto disk = std::make_unique<DiskDevice>(std::move(s), std::move(layout));
        error = disk->Open();
        if (error != ERROR_SUCCESS) {
            problems->push_back("disk " + std::to_string(disk->Number()) + ": image " +
                                disk->Settings().imagePath + " cannot be opened");
            continue;
        }
        for (const PartitionInfo& partition : disk->Layout().partitions) {
            // The volume keeps disk.get(). The pointer stays valid after the unique_ptr is moved
            // into disks_, because the DiskDevice itself does not move.
            volumes_.push_back(
                std::make_unique<VolumeDevice>(disk.get(), partition, ++deviceNumber));
        }
        disks_.push_back(std::move(disk));
    }
    AssignLetters();
    return ERROR_SUCCESS;
}

// Runs in two passes. The first honours letters configured per partition, and the earliest volume
// wins a contested letter. A configured 0 ("none"), or a letter already taken, leaves the volume
// without a letter and does not queue it. The second pass gives each queued volume the lowest free
// letter from C upward, so A and B are never handed out automatically.
void DiskSet::AssignLetters() {
    bool used[26] = {false};
    std::vector<VolumeDevice*> pending;
    for (auto& volume : volumes_) {
        const DiskSettings& s = volume->Disk()->Settings();
        // A superfloppy disk has no partition table, so its single volume is looked up under key
        // 0.
        uint32_t key = volume->Disk()->Layout().superfloppy ? 0 : volume->Partition().number;
        auto it = s.letters.find(key);
        if (it == s.letters.end()) {
            if (GetsALetter(volume->Disk()->Layout(), volume->Partition())) {
                pending.push_back(volume.get());
            }
            continue;
        }
        char16_t letter = it->second;
        if (letter != 0 && !used[letter - u'A']) {
            used[letter - u'A'] = true;
            volume->SetLetter(letter);
        }
    }
    int next = 2;  // C
    // Example: if D is configured and two volumes are pending, they get C and E. Once Z is taken,
    // the remaining volumes stay without letters.
    for (VolumeDevice* volume : pending) {
        while (next < 26 && used[next]) {
            ++next;
        }
        if (next == 26) {
            break;
        }
        used[next] = true;
        volume->SetLetter(static_cast<char16_t>(u'A' + next));
    }
}

DiskDevice* DiskSet::DiskByNumber(uint32_t number) const {
    for (const auto& disk : disks_) {
        if (disk->Number() == number) {
            return disk.get();
        }
    }
    return nullptr;
}

VolumeDevice* DiskSet::VolumeByLetter(char16_t letter) const {
    letter = KvWcharUpper(letter);
    for (const auto& volume : volumes_) {
        // A volume without a letter stores 0, so a 0 query must not match it.
        if (volume->Letter() == letter && letter != 0) {
            return volume.get();
        }
    }
    return nullptr;
}

VolumeDevice* DiskSet::VolumeByGuidPath(std::u16string_view path) const {
    // GUID paths are stored with a trailing backslash. A path without one is retried with it
    // added, so "\\?\Volume{...}" and "\\?\Volume{...}\" find the same volume, ignoring case.
    if (!path.empty() && path.back() != u'\\') {
        std::u16string withSlash(path);
        withSlash += u'\\';
        return VolumeByGuidPath(withSlash);
    }
    for (const auto& volume : volumes_) {
        if (NamesEqualIgnoringCase(volume->GuidPath(), path)) {
            return volume.get();
        }
    }
    return nullptr;
}

std::u16string DiskSet::KernelNameOf(const VolumeDevice& volume) const {
    return u"\\Device\\HarddiskVolume" + Number16(volume.DeviceNumber());
}

// Inverse of KernelNameOf: "\Device\HarddiskVolume3" finds the volume with device number 3.
VolumeDevice* DiskSet::VolumeByKernelName(std::u16string_view name) const {
    uint32_t number = 0;
    if (!ParseNumberAfter(name, u"\\Device\\HarddiskVolume", &number)) {
        return nullptr;
    }
    for (const auto& volume : volumes_) {
        if (volume->DeviceNumber() == number) {
            return volume.get();
        }
    }
    return nullptr;
}

DiskDevice* DiskSet::DiskByKernelName(std::u16string_view name) const {
    for (const auto& disk : disks_) {
        std::u16string base = u"\\Device\\Harddisk" + Number16(disk->Number());
        // Both "\Device\Harddisk1\DR1" and "\Device\Harddisk1\Partition0" name disk 1.
        if (NamesEqualIgnoringCase(name, base + u"\\DR" + Number16(disk->Number())) ||
            NamesEqualIgnoringCase(name, base + u"\\Partition0")) {
            return disk.get();
        }
    }
    return nullptr;
}

uint32_t DiskSet::OpenDevice(std::u16string_view path, BlockDevice** device) const {
    *device = nullptr;
    // Both prefixes are four units long, which is why rest starts at index 4.
    if (!StartsWithFolded(path, u"\\\\.\\") && !StartsWithFolded(path, u"\\\\?\\")) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::u16string_view rest = path.substr(4);
    // A defined DOS name stands over the machine's own names.
    auto defined = definitions_.find(FoldName(rest));
    if (defined != definitions_.end() && !defined->second.empty()) {
        const Definition& top = defined->second.back();
        // A non-raw definition fails here even when the name would otherwise match a machine
        // device.
        if (!top.raw) {
            return ERROR_FILE_NOT_FOUND;
        }
        std::u16string_view kernel = KernelDeviceName(top.target);
        if (VolumeDevice* volume = VolumeByKernelName(kernel)) {
            *device = volume;
        } else if (DiskDevice* disk = DiskByKernelName(kernel)) {
            *device = disk;
        }
        return *device != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    uint32_t number = 0;
    char16_t letter = 0;
    if (ParseNumberAfter(rest, u"PhysicalDrive", &number)) {
        *device = DiskByNumber(number);
    } else if (ParseDriveRoot(rest, &letter, false) && rest.size() == 2) {
        *device = VolumeByLetter(letter);
    } else if (StartsWithFolded(rest, u"Volume{")) {
        *device = VolumeByGuidPath(u"\\\\?\\" + std::u16string(rest));
    } else if (StartsWithFolded(rest, u"GLOBALROOT\\")) {
        // "GLOBALROOT" is ten units, so the kernel name keeps its leading backslash. For example,
        // "\\.\GLOBALROOT\Device\HarddiskVolume3" resolves to "\Device\HarddiskVolume3".
        std::u16string_view kernel = rest.substr(10);
        if (VolumeDevice* volume = VolumeByKernelName(kernel)) {
            *device = volume;
        } else {
            *device = DiskByKernelName(kernel);
        }
    }
    return *device != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

uint32_t DiskSet::LogicalDrivesMask() const {
    // One bit per letter, with A as bit 0: volumes on C and E give 0x14. Defined names of the
    // exact form "X:" also set their bit, even if no volume backs them.
    uint32_t mask = 0;
    for (const auto& volume : volumes_) {
        if (volume->Letter() != 0) {
            mask |= 1u << (volume->Letter() - u'A');
        }
    }
    for (const auto& [folded, list] : definitions_) {
        char16_t letter = 0;
        if (!list.empty() && ParseDriveRoot(folded, &letter, false) && folded.size() == 2) {
            mask |= 1u << (letter - u'A');
        }
    }
    return mask;
}

// Produces a double-NUL-terminated list, for example "C:\\0E:\\0\0". With no drives it is a single
// NUL.
std::u16string DiskSet::LogicalDriveStrings() const {
    std::u16string text;
    uint32_t mask = LogicalDrivesMask();
    for (int i = 0; i < 26; ++i) {
        if (mask & (1u << i)) {
            text += static_cast<char16_t>(u'A' + i);
            text += u":\\";
            text += u'\0';
        }
    }
    text += u'\0';
    return text;
}

uint32_t DiskSet::DriveType(std::u16string_view root) const {
    char16_t letter = 0;
    VolumeDevice* volume = nullptr;
    // Accepts "C:" or "C:\". A defined letter reports the type of the volume its raw target names,
    // and any other definition reports DRIVE_FIXED. An undefined letter uses the volume assigned
    // to it.
    if (ParseDriveRoot(root, &letter, false)) {
        auto defined = definitions_.find(std::u16string{letter, u':'});
        if (defined != definitions_.end() && !defined->second.empty()) {
            const Definition& top = defined->second.back();
            VolumeDevice* target =
                top.raw ? VolumeByKernelName(KernelDeviceName(top.target)) : nullptr;
            if (target == nullptr) {
                return DRIVE_FIXED;
            }
            volume = target;
        } else {
            volume = VolumeByLetter(letter);
        }
    } else if (StartsWithFolded(root, u"\\\\?\\Volume{")) {
        volume = VolumeByGuidPath(root);
    }
    if (volume == nullptr) {
        return DRIVE_NO_ROOT_DIR;
    }
    // Whether a drive is removable comes from the disk's settings, not from the volume.
    return volume->Disk()->Settings().removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
}

uint32_t DiskSet::VolumeNameForMountPoint(std::u16string_view mountPoint,
                                          std::u16string* name) const {
    char16_t letter = 0;
    if (StartsWithFolded(mountPoint, u"\\\\?\\Volume{")) {
        // Both accepted forms must end in a backslash. "C:" is rejected because requireBackslash
        // is true here.
        if (mountPoint.back() != u'\\') {
            return ERROR_INVALID_NAME;
        }
        VolumeDevice* volume = VolumeByGuidPath(mountPoint);
        if (volume == nullptr) {
            return ERROR_FILE_NOT_FOUND;
        }
        *name = volume->GuidPath();
        return ERROR_SUCCESS;
    }
    if (!ParseDriveRoot(mountPoint, &letter, true)) {
        return ERROR_INVALID_NAME;
    }
    VolumeDevice* volume = VolumeByLetter(letter);
    if (volume == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    *name = volume->GuidPath();
    return ERROR_SUCCESS;
}

uint32_t DiskSet::VolumePathName(std::u16string_view path, std::u16string* root) const {
    if (StartsWithFolded(path, u"\\\\?\\Volume{")) {
        // Everything after '}' is ignored, and VolumeByGuidPath adds the trailing backslash. Any
        // path inside a volume therefore maps to that volume's GUID root.
        size_t close = path.find(u'}');
        if (close == std::u16string_view::npos) {
            return ERROR_INVALID_NAME;
        }
        VolumeDevice* volume = VolumeByGuidPath(path.substr(0, close + 1));
        if (volume == nullptr) {
            return ERROR_FILE_NOT_FOUND;
        }
        *root = volume->GuidPath();
        return ERROR_SUCCESS;
    }
    // Any path under a letter maps to its root: "c:\dir\file" gives "C:\". "C:file" is rejected.
    // The letter must appear in LogicalDrivesMask, so defined names also count.
    if (path.size() < 2 || !IsLetter(path[0]) || path[1] != u':' ||
        (path.size() > 2 && path[2] != u'\\')) {
        return ERROR_INVALID_NAME;
    }
    char16_t letter = KvWcharUpper(path[0]);
    if ((LogicalDrivesMask() & (1u << (letter - u'A'))) == 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    *root = std::u16string{letter, u':', u'\\'};
    return ERROR_SUCCESS;
}

std::vector<std::u16string> DiskSet::VolumeNames() const {
    std::vector<std::u16string> names;
    for (const auto& volume : volumes_) {
        names.push_back(volume->GuidPath());
    }
    return names;
}

uint32_t DiskSet::VolumePathNames(std::u16string_view volumeName,
                                  std::vector<std::u16string>* roots) const {
    roots->clear();
    VolumeDevice* volume = VolumeByGuidPath(volumeName);
    if (volume == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    // A volume has at most one root here, its letter; volumes without a letter give an empty list
    // with success.
    if (volume->Letter() != 0) {
        roots->push_back(std::u16string{volume->Letter(), u':', u'\\'});
    }
    return ERROR_SUCCESS;
}

uint32_t DiskSet::DefineDosDevice(uid_t caller, uint32_t flags, std::u16string_view name,
                                  std::u16string_view target) {
    // The name is checked before the caller's rights, so malformed names fail with
    // ERROR_INVALID_PARAMETER even for non-administrators.
    if (name.empty() || name.find(u'\\') != std::u16string_view::npos) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!policy_.isAdministrator(caller)) {
        return ERROR_ACCESS_DENIED;
    }
    std::u16string folded = FoldName(name);
    // operator[] creates an empty list for an unknown name; the removal paths below erase it again
    // so no empty entry remains.
    std::vector<Definition>& list = definitions_[folded];
    if ((flags & DDD_REMOVE_DEFINITION) == 0) {
        if (target.empty()) {
            return ERROR_INVALID_PARAMETER;
        }
        list.push_back({std::u16string(target), (flags & DDD_RAW_TARGET_PATH) != 0});
        return ERROR_SUCCESS;
    }
    // Searches from the newest definition down. An empty target removes the top entry; otherwise
    // the target must equal, or with DDD_EXACT_MATCH_ON_REMOVE clear, prefix the stored target,
    // ignoring case. Only the first match is removed.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        bool matches = target.empty() || ((flags & DDD_EXACT_MATCH_ON_REMOVE)
                                              ? NamesEqualIgnoringCase(it->target, target)
                                              : StartsWithFolded(it->target, target));
        if (matches) {
            // std::next(it).base() converts the reverse iterator to the forward iterator of the
            // same element.
            list.erase(std::next(it).base());
            if (list.empty()) {
                definitions_.erase(folded);
            }
            return ERROR_SUCCESS;
        }
    }
    if (list.empty()) {
        definitions_.erase(folded);
    }
    return ERROR_FILE_NOT_FOUND;
}

bool DiskSet::DefinitionOf(std::u16string_view name, std::u16string* target, bool* raw) const {
    auto defined = definitions_.find(FoldName(name));
    if (defined == definitions_.end() || defined->second.empty()) {
        return false;
    }
    const Definition& top = defined->second.back();
    *raw = top.raw;
    *target = top.raw ? std::u16string(KernelDeviceName(top.target)) : top.target;
    return true;
}

uint32_t DiskSet::QueryDosDevice(std::u16string_view name, std::u16string* target) const {
    auto defined = definitions_.find(FoldName(name));
    if (defined != definitions_.end() && !defined->second.empty()) {
        const Definition& top = defined->second.back();
        *target = top.raw ? top.target : u"\\??\\" + top.target;
        return ERROR_SUCCESS;
    }
    char16_t letter = 0;
    uint32_t number = 0;
    // Without a definition, only "X:" and "PhysicalDriveN" are answered. For example,
    // PhysicalDrive3 gives "\Device\Harddisk3\DR3".
    if (ParseDriveRoot(name, &letter, false) && name.size() == 2) {
        VolumeDevice* volume = VolumeByLetter(letter);
        if (volume != nullptr) {
            *target = KernelNameOf(*volume);
            return ERROR_SUCCESS;
        }
    } else if (ParseNumberAfter(name, u"PhysicalDrive", &number) && DiskByNumber(number)) {
        *target = u"\\Device\\Harddisk" + Number16(number) + u"\\DR" + Number16(number);
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace kv::machine
