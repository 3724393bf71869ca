/*
 * Reads the partition layout of a disk image into a DiskLayout using libblkid, and converts GUIDs
 * to and from text. ScanPartitions first probes for a partition table, recording its style (GPT or
 * MBR), the disk identifier and one PartitionInfo per primary or logical partition, numbered from
 * 1. When there is no table, a second probe looks for a file system at the start of the image and
 * treats the whole image as a single superfloppy volume. Probe owns each blkid_probe handle and
 * frees it on every return path.
 */
#include <winsim_machine/partition_scan.h>

#include <blkid/blkid.h>
#include <fcntl.h>
#include <kv/win_errors.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/wtext.h>

namespace kv::machine {

namespace {

class Probe {
public:
    // Takes ownership of the handle; a null handle is allowed and is checked by the callers.
    explicit Probe(blkid_probe probe) : probe_(probe) {}
    ~Probe() {
        if (probe_ != nullptr) {
            blkid_free_probe(probe_);
        }
    }
    // Copies are forbidden because two owners would free the same handle.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    blkid_probe get() const { return probe_; }

private:
    blkid_probe probe_;
};

// Used only for the superfloppy volume; file system types not listed here get type 0.
uint8_t MbrTypeForFileSystem(const std::string& type) {
    if (type == "ntfs" || type == "exfat") {
        return 0x07;
    }
    if (type == "vfat") {
        return 0x0C;
    }
    return 0x00;
}

// Reads four bytes at offset 440 and assembles them in little-endian order; returns false when the
// open or the read fails.
bool ReadMbrSignature(const std::string& path, uint32_t* signature) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    uint8_t bytes[4];
    bool ok = ::pread(fd, bytes, 4, 440) == 4;
    ::close(fd);
    *signature = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                 (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return ok;
}

}  // namespace

bool ParseGuidText(const std::string& text, GUID* guid) {
    unsigned int d1 = 0, d2 = 0, d3 = 0, b[8] = {0};
    int used = 0;
    // Exactly 36 characters, all of them consumed as %n checks, as in
    // "00112233-4455-6677-8899-AABBCCDDEEFF"; braces or trailing text fail.
    if (text.size() != 36 ||
        sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d1, &d2, &d3, &b[0], &b[1],
               &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &used) != 11 ||
        used != 36) {
        return false;
    }
    guid->Data1 = d1;
    guid->Data2 = static_cast<uint16_t>(d2);
    guid->Data3 = static_cast<uint16_t>(d3);
    for (int i = 0; i < 8; ++i) {
        guid->Data4[i] = static_cast<uint8_t>(b[i]);
    }
    return true;
}

std::u16string GuidText(const GUID& g) {
    char text[40];
    // Uppercase hex without braces, the form ParseGuidText reads back.
    snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
             g.Data4[5], g.Data4[6], g.Data4[7]);
    return ToUtf16(text);
}

uint32_t ScanPartitions(const std::string& imagePath, uint32_t sectorSize, DiskLayout* layout) {
    *layout = DiskLayout{};
    struct stat st {};
    // Any stat failure is reported as file not found; st.st_size is needed later for the
    // superfloppy length.
    if (::stat(imagePath.c_str(), &st) != 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    {
        Probe probe(blkid_new_probe_from_filename(imagePath.c_str()));
        if (probe.get() == nullptr) {
            return ERROR_READ_FAULT;
        }
        blkid_probe_set_sectorsize(probe.get(), sectorSize);
        blkid_probe_enable_superblocks(probe.get(), 0);
        blkid_probe_enable_partitions(probe.get(), 1);
        blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_ENTRY_DETAILS);
        blkid_partlist list = blkid_probe_get_partitions(probe.get());
        blkid_parttable table = list == nullptr ? nullptr : blkid_partlist_get_table(list);
        if (table != nullptr) {
            std::string type = blkid_parttable_get_type(table);
            // Any table type other than "gpt" is treated as MBR.
            layout->style = type == "gpt" ? DiskStyle::Gpt : DiskStyle::Mbr;
            if (layout->style == DiskStyle::Gpt) {
                const char* id = blkid_parttable_get_id(table);
                if (id != nullptr) {
                    ParseGuidText(id, &layout->gptDiskId);
                }
            } else {
                ReadMbrSignature(imagePath, &layout->mbrSignature);
            }
            int count = blkid_partlist_numof_partitions(list);
            uint32_t number = 0;
            for (int i = 0; i < count; ++i) {
                blkid_partition part = blkid_partlist_get_partition(list, i);
                // Extended container partitions are skipped because they hold logical partitions
                // rather than a volume.
                if (part == nullptr || blkid_partition_is_extended(part)) {
                    continue;
                }
                // Only the table that owns the partitions counts (not a
                // nested table inside a partition).
                blkid_parttable owner = blkid_partition_get_table(part);
                // Logical partitions belong to the nested table inside the extended partition, so
                // they are kept despite failing the owner test.
                if (owner != table && !blkid_partition_is_logical(part)) {
                    continue;
                }
                PartitionInfo info;
                // Numbers count only the partitions kept, so skipped entries leave no gaps.
                info.number = ++number;
                // libblkid reports partition start and size in 512-byte sectors whatever sector
                // size was set, hence the fixed 512.
                info.offset = static_cast<uint64_t>(blkid_partition_get_start(part)) * 512;
                info.length = static_cast<uint64_t>(blkid_partition_get_size(part)) * 512;
                // With an offset of 1048576 bytes and a sectorSize of 4096 this gives 256.
                info.hiddenSectors = static_cast<uint32_t>(info.offset / sectorSize);
                if (layout->style == DiskStyle::Gpt) {
                    const char* typeText = blkid_partition_get_type_string(part);
                    const char* idText = blkid_partition_get_uuid(part);
                    const char* name = blkid_partition_get_name(part);
                    if (typeText != nullptr) {
                        ParseGuidText(typeText, &info.gptType);
                    }
                    if (idText != nullptr) {
                        ParseGuidText(idText, &info.gptId);
                    }
                    if (name != nullptr) {
                        info.gptName = ToUtf16(name);
                    }
                    info.gptAttributes = blkid_partition_get_flags(part);
                } else {
                    info.mbrType = static_cast<uint8_t>(blkid_partition_get_type(part));
                    info.bootIndicator = (blkid_partition_get_flags(part) & 0x80) != 0;
                }
                layout->partitions.push_back(std::move(info));
            }
            // A table with no usable partitions still succeeds, with an empty list.
            return ERROR_SUCCESS;
        }
    }
    // No partition table: a file system at sector 0 makes the disk one volume.
    Probe probe(blkid_new_probe_from_filename(imagePath.c_str()));
    if (probe.get() == nullptr) {
        return ERROR_READ_FAULT;
    }
    blkid_probe_set_sectorsize(probe.get(), sectorSize);
    // This probe looks only for file system superblocks and asks for their type and usage.
    blkid_probe_enable_partitions(probe.get(), 0);
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE);
    const char* type = nullptr;
    const char* usage = nullptr;
    // blkid_do_safeprobe returns 0 only for a single unambiguous result; none, ambiguous or failed
    // probes leave the layout empty.
    if (blkid_do_safeprobe(probe.get()) == 0 &&
        blkid_probe_lookup_value(probe.get(), "TYPE", &type, nullptr) == 0 &&
        blkid_probe_lookup_value(probe.get(), "USAGE", &usage, nullptr) == 0 &&
        strcmp(usage, "filesystem") == 0) {
        layout->style = DiskStyle::Mbr;
        layout->superfloppy = true;
        PartitionInfo info;
        info.number = 1;
        info.offset = 0;
        // The volume spans the whole image from byte 0.
        info.length = static_cast<uint64_t>(st.st_size);
        info.fileSystem = type;
        info.mbrType = MbrTypeForFileSystem(type);
        layout->partitions.push_back(std::move(info));
    }
    // An image with neither a table nor a file system also succeeds, with no partitions.
    return ERROR_SUCCESS;
}

}  // namespace kv::machine
