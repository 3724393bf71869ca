/*
 * Simulates disks backed by image files and the partitions inside them as volumes. A DiskDevice
 * opens its image read-write and checks every transfer against the image's size and the configured
 * bad or unwritable sectors. It answers storage, geometry, length and partition queries from its
 * settings and layout. A VolumeDevice bounds each transfer by its partition's length, shifts it by
 * the partition's offset and forwards it to its disk; it answers the partition queries itself. The
 * file-local helpers build the Windows records and copy them out only into a buffer large enough.
 */
#include <winsim_machine/disk_devices.h>

#include <errno.h>
#include <fcntl.h>
#include <kv/image_file_io.h>
#include <kv/win_errors.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/ioctl.h>
#include <win32/wtext.h>

#include <algorithm>

namespace kv::machine {

namespace {

// A fixed geometry. With 512-byte sectors a cylinder is 255 × 63 × 512 = 8,225,280 bytes, so a 1
// GiB image reports 130 cylinders and the rest is dropped.
constexpr uint32_t kTracksPerCylinder = 255;
constexpr uint32_t kSectorsPerTrack = 63;

template <typename Record>
uint32_t PutRecord(const Record& record, void* output, uint32_t outputLength, uint32_t* returned) {
    // The record is copied whole or not at all. On failure *returned is left as the caller set it.
    if (output == nullptr || outputLength < sizeof(Record)) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    memcpy(output, &record, sizeof(Record));
    *returned = sizeof(Record);
    return ERROR_SUCCESS;
}

bool Inside(uint64_t deviceLength, uint64_t offset, uint32_t length) {
    // Written so that offset + length cannot overflow. For a 1000-byte device, offset 900 with
    // length 200 fails because 200 > 100, and an offset past the end fails before the subtraction.
    return offset <= deviceLength && length <= deviceLength - offset;
}

PARTITION_INFORMATION_EX PartitionRecordEx(const DiskLayout& layout,
                                           const PartitionInfo& partition) {
    PARTITION_INFORMATION_EX info;
    memset(&info, 0, sizeof info);
    info.PartitionStyle = layout.style == DiskStyle::Gpt   ? PARTITION_STYLE_GPT
                          : layout.style == DiskStyle::Mbr ? PARTITION_STYLE_MBR
                                                           : PARTITION_STYLE_RAW;
    info.StartingOffset.QuadPart = static_cast<LONGLONG>(partition.offset);
    info.PartitionLength.QuadPart = static_cast<LONGLONG>(partition.length);
    info.PartitionNumber = partition.number;
    if (layout.style == DiskStyle::Gpt) {
        info.Gpt.PartitionType = partition.gptType;
        info.Gpt.PartitionId = partition.gptId;
        info.Gpt.Attributes = partition.gptAttributes;
        // Name holds 36 UTF-16 units. Copying at most 35 leaves the zeroed last unit to end the
        // name.
        size_t units = std::min<size_t>(partition.gptName.size(), 35);
        memcpy(info.Gpt.Name, partition.gptName.data(), units * sizeof(WCHAR));
    } else {
        info.Mbr.PartitionType = partition.mbrType;
        info.Mbr.BootIndicator = partition.bootIndicator ? 1 : 0;
        // A partition number of 0 is reported as not recognized.
        info.Mbr.RecognizedPartition = partition.number != 0 ? 1 : 0;
        info.Mbr.HiddenSectors = partition.hiddenSectors;
    }
    return info;
}

uint32_t PartitionControl(uint32_t code, const DiskLayout& layout, const PartitionInfo& partition,
                          void* output, uint32_t outputLength, uint32_t* returned) {
    // The EX form answers for any layout style; the older form only for MBR and raw layouts.
    if (code == IOCTL_DISK_GET_PARTITION_INFO_EX) {
        return PutRecord(PartitionRecordEx(layout, partition), output, outputLength, returned);
    }
    // The older query knows only MBR partitions.
    if (layout.style == DiskStyle::Gpt) {
        return ERROR_INVALID_FUNCTION;
    }
    PARTITION_INFORMATION info;
    memset(&info, 0, sizeof info);
    info.StartingOffset.QuadPart = static_cast<LONGLONG>(partition.offset);
    info.PartitionLength.QuadPart = static_cast<LONGLONG>(partition.length);
    info.HiddenSectors = partition.hiddenSectors;
    info.PartitionNumber = partition.number;
    info.PartitionType = partition.mbrType;
    info.BootIndicator = partition.bootIndicator ? 1 : 0;
    info.RecognizedPartition = partition.number != 0 ? 1 : 0;
    return PutRecord(info, output, outputLength, returned);
}

// A stable volume name: the GPT partition's own id, else one made from the
// disk's signature and the partition's place.
std::u16string VolumeGuidPath(const DiskDevice& disk, const PartitionInfo& partition) {
    GUID guid = partition.gptId;
    if (disk.Layout().style != DiskStyle::Gpt) {
        // For MBR and raw disks, a byte-wise xor-and-multiply hash of disk number, signature,
        // offset and partition number fills Data1–Data3. Data4 holds the offset in 512-byte units,
        // big-endian, and its first byte then becomes 0x80 | disk number. Example: offset 1 MiB on
        // disk 1 gives place 2048 and Data4 81 00 00 00 00 00 08 00.
        uint64_t hash = 1469598103934665603ull;
        auto mix = [&](uint64_t value) {
            for (int i = 0; i < 8; ++i) {
                hash ^= (value >> (8 * i)) & 0xFF;
                hash *= 1099511628211ull;
            }
        };
        mix(disk.Number());
        mix(disk.Layout().mbrSignature);
        mix(partition.offset);
        mix(partition.number);
        guid.Data1 = static_cast<uint32_t>(hash >> 32);
        guid.Data2 = static_cast<uint16_t>(hash >> 16);
        guid.Data3 = static_cast<uint16_t>(hash);
        uint64_t place = partition.offset / 512;
        for (int i = 0; i < 8; ++i) {
            guid.Data4[i] = static_cast<uint8_t>(place >> (8 * (7 - i)));
        }
        guid.Data4[0] = static_cast<uint8_t>(0x80 | disk.Number());
    }
    return u"\\\\?\\Volume{" + GuidText(guid) + u"}\\";
}

}  // namespace

uint32_t CheckSectorAligned(const BlockDevice& device, uint64_t offset, uint32_t length) {
    uint32_t sector = device.SectorSize();
    // With 512-byte sectors, offset 1024 and length 4096 pass, while length 100 fails. Length 0
    // passes.
    return offset % sector == 0 && length % sector == 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

DiskDevice::DiskDevice(DiskSettings settings, DiskLayout layout)
    : settings_(std::move(settings)), layout_(std::move(layout)) {}

DiskDevice::~DiskDevice() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

uint32_t DiskDevice::Open() {
    fd_ = ::open(settings_.imagePath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        // A missing image (ENOENT) is told apart from any other open failure.
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_OPEN_FAILED;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return ERROR_OPEN_FAILED;
    }
    // The length is read once, at open; later changes to the image's size are not seen.
    length_ = static_cast<uint64_t>(st.st_size);
    return ERROR_SUCCESS;
}

bool DiskDevice::Touches(const std::vector<SectorRange>& ranges, uint64_t offset,
                         uint32_t length) const {
    if (length == 0) {
        return false;
    }
    // Ranges are inclusive at both ends. With 512-byte sectors, offset 1024 and length 1024 cover
    // sectors 2–3, which touch a range 3–3.
    uint64_t first = offset / settings_.sectorSize;
    uint64_t last = (offset + length - 1) / settings_.sectorSize;
    for (const SectorRange& range : ranges) {
        if (range.first <= last && first <= range.last) {
            return true;
        }
    }
    return false;
}

uint32_t DiskDevice::Read(uint64_t offset, void* buffer, uint32_t length) {
    // Bounds are checked first, so a transfer past the end reports ERROR_SECTOR_NOT_FOUND even
    // over bad sectors. One bad sector fails the whole read.
    if (!Inside(length_, offset, length)) {
        return ERROR_SECTOR_NOT_FOUND;
    }
    if (Touches(settings_.badSectors, offset, length)) {
        return ERROR_CRC;
    }
    return ReadImageAt(fd_, offset, buffer, length);
}

uint32_t DiskDevice::Write(uint64_t offset, const void* buffer, uint32_t length) {
    if (!Inside(length_, offset, length)) {
        return ERROR_SECTOR_NOT_FOUND;
    }
    // Unwritable sectors fail writes only; they stay readable.
    if (Touches(settings_.unwritableSectors, offset, length)) {
        return ERROR_IO_DEVICE;
    }
    return WriteImageAt(fd_, offset, buffer, length);
}

uint32_t DiskDevice::Flush() {
    return ::fdatasync(fd_) == 0 ? ERROR_SUCCESS : ERROR_IO_DEVICE;
}

uint32_t DiskDevice::StorageQuery(const void* input, uint32_t inputLength, void* output,
                                  uint32_t outputLength, uint32_t* returned) const {
    // A setting can make the disk refuse this query, as a device without it would.
    // failGeometryQuery does the same for geometry.
    if (settings_.failStorageQuery) {
        return ERROR_INVALID_FUNCTION;
    }
    STORAGE_PROPERTY_QUERY query;
    // Only the fixed part before AdditionalParameters is read. Only the device property is
    // answered, and an existence query succeeds with nothing returned.
    if (input == nullptr || inputLength < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters)) {
        return ERROR_INVALID_PARAMETER;
    }
    memcpy(&query, input, offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
    if (query.PropertyId != StorageDeviceProperty) {
        return ERROR_NOT_SUPPORTED;
    }
    if (query.QueryType == PropertyExistsQuery) {
        return ERROR_SUCCESS;
    }
    if (query.QueryType != PropertyStandardQuery) {
        return ERROR_INVALID_PARAMETER;
    }
    // The descriptor, then its texts: vendor, product, revision, serial number.
    const std::string vendor = "WINSIM  ";
    const std::string product = "Disk " + std::to_string(settings_.number);
    const std::string revision = "1.0";
    const std::string serial = "KV" + std::to_string(1000 + settings_.number);
    // The record is the descriptor's fixed part followed by each text NUL-terminated, with offsets
    // counted from the record's start. Disk number 2 gives product "Disk 2" and serial "KV1002";
    // Size is the whole record's length.
    std::vector<uint8_t> record(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
    STORAGE_DEVICE_DESCRIPTOR descriptor;
    memset(&descriptor, 0, sizeof descriptor);
    auto appendText = [&](const std::string& text) {
        uint32_t at = static_cast<uint32_t>(record.size());
        record.insert(record.end(), text.begin(), text.end());
        record.push_back(0);
        return at;
    };
    descriptor.VendorIdOffset = appendText(vendor);
    descriptor.ProductIdOffset = appendText(product);
    descriptor.ProductRevisionOffset = appendText(revision);
    descriptor.SerialNumberOffset = appendText(serial);
    descriptor.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    descriptor.Size = static_cast<DWORD>(record.size());
    descriptor.DeviceType = 0;  // direct-access device
    descriptor.RemovableMedia = settings_.removable ? 1 : 0;
    descriptor.BusType = static_cast<STORAGE_BUS_TYPE>(settings_.busType);
    memcpy(record.data(), &descriptor, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
    // Like the real query: a short buffer gets the start of the descriptor,
    // whose Size tells the caller how much there is.
    if (output == nullptr || outputLength < 8) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // Eight bytes hold Version and Size. Any buffer from 8 bytes up gets as much of the record as
    // fits, with ERROR_SUCCESS.
    uint32_t count = std::min<uint32_t>(outputLength, static_cast<uint32_t>(record.size()));
    memcpy(output, record.data(), count);
    *returned = count;
    return ERROR_SUCCESS;
}

uint32_t DiskDevice::Geometry(uint32_t code, void* output, uint32_t outputLength,
                              uint32_t* returned) const {
    if (settings_.failGeometryQuery) {
        return ERROR_INVALID_FUNCTION;
    }
    DISK_GEOMETRY geometry;
    memset(&geometry, 0, sizeof geometry);
    uint64_t cylinderBytes =
        static_cast<uint64_t>(kTracksPerCylinder) * kSectorsPerTrack * settings_.sectorSize;
    geometry.Cylinders.QuadPart = static_cast<LONGLONG>(length_ / cylinderBytes);
    geometry.MediaType = settings_.removable ? RemovableMedia : FixedMedia;
    geometry.TracksPerCylinder = kTracksPerCylinder;
    geometry.SectorsPerTrack = kSectorsPerTrack;
    geometry.BytesPerSector = settings_.sectorSize;
    if (code == IOCTL_DISK_GET_DRIVE_GEOMETRY) {
        return PutRecord(geometry, output, outputLength, returned);
    }
    // The EX answer stops before Data. It carries the geometry and disk size, but no partition or
    // detection data.
    constexpr uint32_t kExBytes = offsetof(DISK_GEOMETRY_EX, Data);
    if (output == nullptr || outputLength < kExBytes) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    DISK_GEOMETRY_EX ex;
    memset(&ex, 0, sizeof ex);
    ex.Geometry = geometry;
    ex.DiskSize.QuadPart = static_cast<LONGLONG>(length_);
    memcpy(output, &ex, kExBytes);
    *returned = kExBytes;
    return ERROR_SUCCESS;
}

uint32_t DiskDevice::Control(uint32_t code, const void* input, uint32_t inputLength, void* output,
                             uint32_t outputLength, uint32_t* returned) {
    *returned = 0;
    // *returned is cleared first, so a refused query reports no bytes.
    switch (code) {
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return StorageQuery(input, inputLength, output, outputLength, returned);
        case IOCTL_DISK_GET_DRIVE_GEOMETRY:
        case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
            return Geometry(code, output, outputLength, returned);
        case IOCTL_DISK_GET_LENGTH_INFO: {
            GET_LENGTH_INFORMATION info;
            info.Length.QuadPart = static_cast<LONGLONG>(length_);
            return PutRecord(info, output, outputLength, returned);
        }
        case IOCTL_DISK_GET_PARTITION_INFO:
        case IOCTL_DISK_GET_PARTITION_INFO_EX: {
            // The whole disk answers as one partition, with its length set from the image and the
            // other fields left at PartitionInfo's defaults.
            PartitionInfo whole;
            whole.length = length_;
            return PartitionControl(code, layout_, whole, output, outputLength, returned);
        }
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

VolumeDevice::VolumeDevice(DiskDevice* disk, PartitionInfo partition, uint32_t deviceNumber)
    : disk_(disk), partition_(std::move(partition)), deviceNumber_(deviceNumber) {
    // The volume name is computed once, from the disk's layout at construction.
    guidPath_ = VolumeGuidPath(*disk_, partition_);
}

uint32_t VolumeDevice::Read(uint64_t offset, void* buffer, uint32_t length) {
    // Offsets are relative to the partition. The disk then applies its own bounds and sector
    // checks at partition offset + offset.
    if (!Inside(partition_.length, offset, length)) {
        return ERROR_SECTOR_NOT_FOUND;
    }
    return disk_->Read(partition_.offset + offset, buffer, length);
}

uint32_t VolumeDevice::Write(uint64_t offset, const void* buffer, uint32_t length) {
    if (!Inside(partition_.length, offset, length)) {
        return ERROR_SECTOR_NOT_FOUND;
    }
    return disk_->Write(partition_.offset + offset, buffer, length);
}

uint32_t VolumeDevice::Control(uint32_t code, const void* input, uint32_t inputLength, void* output,
                               uint32_t outputLength, uint32_t* returned) {
    *returned = 0;
    switch (code) {
        // Device-wide queries go to the disk, so a volume reports its disk's descriptor and
        // geometry. Length and partition queries describe the partition.
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return disk_->StorageQuery(input, inputLength, output, outputLength, returned);
        case IOCTL_DISK_GET_DRIVE_GEOMETRY:
        case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
            return disk_->Geometry(code, output, outputLength, returned);
        case IOCTL_DISK_GET_LENGTH_INFO: {
            GET_LENGTH_INFORMATION info;
            info.Length.QuadPart = static_cast<LONGLONG>(partition_.length);
            return PutRecord(info, output, outputLength, returned);
        }
        case IOCTL_DISK_GET_PARTITION_INFO:
        case IOCTL_DISK_GET_PARTITION_INFO_EX:
            return PartitionControl(code, disk_->Layout(), partition_, output, outputLength,
                                    returned);
        case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
            VOLUME_DISK_EXTENTS extents;
            memset(&extents, 0, sizeof extents);
            extents.NumberOfDiskExtents = 1;
            extents.Extents[0].DiskNumber = disk_->Number();
            extents.Extents[0].StartingOffset.QuadPart = static_cast<LONGLONG>(partition_.offset);
            extents.Extents[0].ExtentLength.QuadPart = static_cast<LONGLONG>(partition_.length);
            // Three cases. A buffer too small for the count gets ERROR_INSUFFICIENT_BUFFER from
            // PutRecord. Room for the count but not the extent gets the count and ERROR_MORE_DATA.
            // A full buffer gets the whole record.
            if (output != nullptr && outputLength >= offsetof(VOLUME_DISK_EXTENTS, Extents) &&
                outputLength < sizeof extents) {
                // Room for the count only: the caller learns how many there are.
                memcpy(output, &extents, offsetof(VOLUME_DISK_EXTENTS, Extents));
                *returned = offsetof(VOLUME_DISK_EXTENTS, Extents);
                return ERROR_MORE_DATA;
            }
            return PutRecord(extents, output, outputLength, returned);
        }
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

}  // namespace kv::machine
