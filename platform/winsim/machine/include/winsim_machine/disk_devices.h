// The disk devices of the machine: one per disk image ("\\.\PhysicalDriveN")
// and one per volume (a partition's window of its disk, "\\.\C:"). Both read
// and write their bytes of the image and answer the disk and volume control
// codes with the records of win32/ioctl.h. A volume device is the bottom of
// the volume's device stack: the file system and the filters above it reach
// the image only through Read and Write.
//
// Reads touching a bad sector of the disk's settings fail with ERROR_CRC,
// while the good sectors around it read. Results are Windows error numbers.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>

#include "disk_settings.h"
#include "partition_scan.h"

namespace kv::machine {

class BlockDevice {
public:
    virtual ~BlockDevice() = default;
    virtual uint64_t Length() const = 0;
    virtual uint32_t SectorSize() const = 0;
    // A request reaching past the end fails with ERROR_SECTOR_NOT_FOUND.
    virtual uint32_t Read(uint64_t offset, void* buffer, uint32_t length) = 0;
    virtual uint32_t Write(uint64_t offset, const void* buffer, uint32_t length) = 0;
    virtual uint32_t Flush() = 0;
    // A device control. `returned` is the byte count written to `output`;
    // ERROR_INVALID_FUNCTION for a code the device does not answer.
    virtual uint32_t Control(uint32_t code, const void* input, uint32_t inputLength, void* output,
                             uint32_t outputLength, uint32_t* returned) = 0;
};

class DiskDevice : public BlockDevice {
public:
    DiskDevice(DiskSettings settings, DiskLayout layout);
    ~DiskDevice() override;
    // Opens the image for reading and writing. ERROR_FILE_NOT_FOUND when absent.
    uint32_t Open();

    uint32_t Number() const { return settings_.number; }
    const DiskSettings& Settings() const { return settings_; }
    const DiskLayout& Layout() const { return layout_; }

    uint64_t Length() const override { return length_; }
    uint32_t SectorSize() const override { return settings_.sectorSize; }
    uint32_t Read(uint64_t offset, void* buffer, uint32_t length) override;
    uint32_t Write(uint64_t offset, const void* buffer, uint32_t length) override;
    uint32_t Flush() override;
    uint32_t Control(uint32_t code, const void* input, uint32_t inputLength, void* output,
                     uint32_t outputLength, uint32_t* returned) override;

    // Answers shared by the disk and its volumes.
    uint32_t StorageQuery(const void* input, uint32_t inputLength, void* output,
                          uint32_t outputLength, uint32_t* returned) const;
    uint32_t Geometry(uint32_t code, void* output, uint32_t outputLength, uint32_t* returned) const;

private:
    bool Touches(const std::vector<SectorRange>& ranges, uint64_t offset, uint32_t length) const;

    DiskSettings settings_;
    DiskLayout layout_;
    int fd_ = -1;
    uint64_t length_ = 0;
};

class VolumeDevice : public BlockDevice {
public:
    VolumeDevice(DiskDevice* disk, PartitionInfo partition, uint32_t deviceNumber);

    DiskDevice* Disk() const { return disk_; }
    const PartitionInfo& Partition() const { return partition_; }
    // N of "\Device\HarddiskVolumeN".
    uint32_t DeviceNumber() const { return deviceNumber_; }
    char16_t Letter() const { return letter_; }
    void SetLetter(char16_t letter) { letter_ = letter; }
    // "\\?\Volume{...}\".
    const std::u16string& GuidPath() const { return guidPath_; }

    uint64_t Length() const override { return partition_.length; }
    uint32_t SectorSize() const override { return disk_->SectorSize(); }
    uint32_t Read(uint64_t offset, void* buffer, uint32_t length) override;
    uint32_t Write(uint64_t offset, const void* buffer, uint32_t length) override;
    uint32_t Flush() override { return disk_->Flush(); }
    uint32_t Control(uint32_t code, const void* input, uint32_t inputLength, void* output,
                     uint32_t outputLength, uint32_t* returned) override;

private:
    DiskDevice* disk_;
    PartitionInfo partition_;
    uint32_t deviceNumber_;
    char16_t letter_ = 0;
    std::u16string guidPath_;
};

// Whether a raw read or write through a device handle is whole sectors at a
// sector boundary (ERROR_INVALID_PARAMETER otherwise).
uint32_t CheckSectorAligned(const BlockDevice& device, uint64_t offset, uint32_t length);

}  // namespace kv::machine
