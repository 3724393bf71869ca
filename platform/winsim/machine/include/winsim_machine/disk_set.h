// The disks and volumes of a machine and the names they are reached by:
// "\\.\PhysicalDriveN", drive letters ("\\.\C:", "C:\"), volume names
// ("\\?\Volume{...}\"), the kernel's device names ("\Device\HarddiskVolumeN",
// "\Device\HarddiskN\DR0") and the DOS device names defined at run time.
// Names are compared without regard to case. Results are Windows error numbers.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accounts.h"
#include "disk_devices.h"
#include "ini_file.h"

namespace kv::machine {

class DiskSet {
public:
    explicit DiskSet(AccountPolicy policy = {});

    // Opens every disk of the machine's settings, finds its partitions and
    // gives the volumes their letters. A disk whose image is missing is left
    // out (and named in `problems`); a setting that cannot be understood fails
    // the load with ERROR_INVALID_DATA.
    uint32_t Load(const std::string& machineFolder, const IniFile& ini,
                  std::vector<std::string>* problems);

    const std::vector<std::unique_ptr<DiskDevice>>& Disks() const { return disks_; }
    const std::vector<std::unique_ptr<VolumeDevice>>& Volumes() const { return volumes_; }
    DiskDevice* DiskByNumber(uint32_t number) const;
    VolumeDevice* VolumeByLetter(char16_t letter) const;

    // The device a CreateFileW path names: "\\.\PhysicalDriveN", "\\.\X:",
    // "\\?\Volume{...}" (with or without the final backslash), or a defined
    // DOS name that leads to one of these. ERROR_FILE_NOT_FOUND otherwise.
    uint32_t OpenDevice(std::u16string_view path, BlockDevice** device) const;

    // GetLogicalDriveStringsW: "C:\", "D:\", ... each terminated, then an
    // empty string; the letters of volumes and of defined DOS names.
    std::u16string LogicalDriveStrings() const;
    uint32_t LogicalDrivesMask() const;
    // GetDriveTypeW of a root ("C:\", "C:", or a volume name).
    uint32_t DriveType(std::u16string_view root) const;
    // GetVolumeNameForVolumeMountPointW: "C:\" -> "\\?\Volume{...}\".
    uint32_t VolumeNameForMountPoint(std::u16string_view mountPoint, std::u16string* name) const;
    // GetVolumePathNameW: the root of the volume a full path lies on.
    uint32_t VolumePathName(std::u16string_view path, std::u16string* root) const;
    // FindFirstVolumeW / FindNextVolumeW: every volume's name, in order.
    std::vector<std::u16string> VolumeNames() const;
    // GetVolumePathNamesForVolumeNameW: the roots a volume is reached by.
    uint32_t VolumePathNames(std::u16string_view volumeName,
                             std::vector<std::u16string>* roots) const;

    // DefineDosDeviceW, machine-wide (so only administrators may change it).
    // A definition is pushed over an earlier one of the same name; removal
    // takes the newest, or with DDD_EXACT_MATCH_ON_REMOVE the one whose target
    // matches. Without DDD_RAW_TARGET_PATH the target is a path ("C:\dir"),
    // with it a kernel device name.
    uint32_t DefineDosDevice(uid_t caller, uint32_t flags, std::u16string_view name,
                             std::u16string_view target);
    // QueryDosDeviceW of one name: the kernel device name it stands for.
    uint32_t QueryDosDevice(std::u16string_view name, std::u16string* target) const;
    // The newest definition of a DOS name ("X:"), false when there is none. A
    // raw one gives the kernel device name ("\Device\...", a "\??\GLOBALROOT"
    // or "\GLOBALROOT" prefix taken off), another the path it was given.
    bool DefinitionOf(std::u16string_view name, std::u16string* target, bool* raw) const;
    // A volume by its kernel device name ("\Device\HarddiskVolumeN"), or null.
    VolumeDevice* VolumeByKernelName(std::u16string_view name) const;

private:
    struct Definition {
        std::u16string target;
        bool raw = false;
    };
    VolumeDevice* VolumeByGuidPath(std::u16string_view path) const;
    DiskDevice* DiskByKernelName(std::u16string_view name) const;
    std::u16string KernelNameOf(const VolumeDevice& volume) const;
    void AssignLetters();

    AccountPolicy policy_;
    std::vector<std::unique_ptr<DiskDevice>> disks_;
    std::vector<std::unique_ptr<VolumeDevice>> volumes_;
    std::map<std::u16string, std::vector<Definition>> definitions_;  // by folded name
};

}  // namespace kv::machine
