// Per-disk settings of a machine, from machine.ini. Each disk is a section
// "[diskN]" (N = the disk number, "\\.\PhysicalDriveN"):
//
//   image = disks/system.img          raw image, relative to the machine folder
//   bus = sata                        ata, atapi, scsi, sas, sata, usb, sd, mmc,
//                                     virtual, filebacked, raid, iscsi, 1394,
//                                     fibre, ssa, or the bus-type number
//   removable = 0                     1: removable media (drive type removable)
//   sector_size = 512                 bytes per sector the disk reports
//   fail_storage_query = 0            1: IOCTL_STORAGE_QUERY_PROPERTY fails
//   fail_geometry_query = 0           1: both geometry queries fail
//   bad_sectors = 2048-2055, 9000     sectors whose reads fail (ERROR_CRC)
//   unwritable_sectors = 4096-4103    sectors whose writes fail (ERROR_IO_DEVICE);
//                                     they still read
//   partition1 = C                    drive letter of partition 1 ("none": no
//                                     letter); partition0 names the volume of
//                                     a disk without a partition table
//
// A machine without disk sections uses every file in disks/, in name order,
// as disks 0, 1, ... with the default settings.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "ini_file.h"

namespace kv::machine {

struct SectorRange {
    uint64_t first = 0;
    uint64_t last = 0;  // inclusive
};

struct DiskSettings {
    uint32_t number = 0;
    std::string imagePath;  // absolute
    uint32_t busType = 11;  // BusTypeSata
    bool removable = false;
    uint32_t sectorSize = 512;
    bool failStorageQuery = false;
    bool failGeometryQuery = false;
    std::vector<SectorRange> badSectors;
    std::vector<SectorRange> unwritableSectors;
    // Partition number -> drive letter ('\0': explicitly none).
    std::map<uint32_t, char16_t> letters;
};

// Reads the disks of a machine. ERROR_INVALID_DATA (with `problem` set) for
// a setting that cannot be understood.
uint32_t ReadDiskSettings(const std::string& machineFolder, const IniFile& ini,
                          std::vector<DiskSettings>* disks, std::string* problem);

// "sata" -> 11 ...; false for an unknown name.
bool ParseBusType(const std::string& text, uint32_t* busType);

}  // namespace kv::machine
