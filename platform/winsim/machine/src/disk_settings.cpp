/*
 * Turns the machine's INI sections into a sorted list of DiskSettings for DiskSet::Load. Each
 * "diskN" section supplies an image path, a bus, a sector size, fault-injection flags, bad and
 * unwritable sector ranges, and per-partition letters. The first invalid value stops the read and
 * sets one problem message. If no disk section exists, each visible file in the machine's "disks"
 * folder becomes a disk with default settings.
 */
#include <winsim_machine/disk_settings.h>

#include <dirent.h>
#include <kv/win_errors.h>
#include <stdlib.h>
#include <winsim_machine/machine_text.h>

#include <algorithm>

namespace kv::machine {

namespace {

bool ParseUnsigned(std::string_view text, uint64_t* value) {
    // Input is trimmed, and a leading '-' is refused because strtoull would wrap it. Base 0 means
    // "0x10" reads as 16 and "010" as 8. Any trailing text makes the parse fail.
    std::string copy(TrimText(text));
    if (copy.empty() || copy[0] == '-') {
        return false;
    }
    char* end = nullptr;
    *value = strtoull(copy.c_str(), &end, 0);
    return end != nullptr && *end == '\0';
}

bool ParseRanges(const std::string& text, std::vector<SectorRange>* ranges) {
    // Example: "100-200, 300" appends [100,200] and [300,300]. Empty pieces are skipped, so an
    // empty value adds nothing and succeeds. A reversed range such as "200-100" fails. Results are
    // appended to, not replacing, the vector.
    for (std::string_view piece : SplitText(text, ',')) {
        piece = TrimText(piece);
        if (piece.empty()) {
            continue;
        }
        SectorRange range;
        size_t dash = piece.find('-');
        if (dash == std::string_view::npos) {
            if (!ParseUnsigned(piece, &range.first)) {
                return false;
            }
            range.last = range.first;
        } else if (!ParseUnsigned(piece.substr(0, dash), &range.first) ||
                   !ParseUnsigned(piece.substr(dash + 1), &range.last) ||
                   range.last < range.first) {
            return false;
        }
        ranges->push_back(range);
    }
    return true;
}

}  // namespace

bool ParseBusType(const std::string& text, uint32_t* busType) {
    static const std::map<std::string, uint32_t> kNames = {
        {"scsi", 1},  {"atapi", 2}, {"ata", 3},  {"1394", 4},     {"ssa", 5},
        {"fibre", 6}, {"usb", 7},   {"raid", 8}, {"iscsi", 9},    {"sas", 10},
        {"sata", 11}, {"sd", 12},   {"mmc", 13}, {"virtual", 14}, {"filebacked", 15},
    };
    // Names match case-insensitively after trimming. Numbers 0 to 15 are also accepted directly.
    std::string lower = LowerAscii(std::string(TrimText(text)));
    auto it = kNames.find(lower);
    if (it != kNames.end()) {
        *busType = it->second;
        return true;
    }
    uint64_t number = 0;
    if (ParseUnsigned(lower, &number) && number < 16) {
        *busType = static_cast<uint32_t>(number);
        return true;
    }
    return false;
}

uint32_t ReadDiskSettings(const std::string& machineFolder, const IniFile& ini,
                          std::vector<DiskSettings>* disks, std::string* problem) {
    disks->clear();
    for (const std::string& section : ini.Sections()) {
        // Sections not starting with "disk" are ignored. A section starting with "disk" must be
        // followed by a number up to 63, so "disk" alone or "diskette" is an error.
        if (section.rfind("disk", 0) != 0) {
            continue;
        }
        uint64_t number = 0;
        if (!ParseUnsigned(section.substr(4), &number) || number > 63) {
            *problem = "[" + section + "]: not a disk number";
            return ERROR_INVALID_DATA;
        }
        DiskSettings disk;
        disk.number = static_cast<uint32_t>(number);
        std::string image = ini.Get(section, "image");
        if (image.empty()) {
            *problem = "[" + section + "]: no image";
            return ERROR_INVALID_DATA;
        }
        // Relative image paths are taken from the machine folder.
        disk.imagePath = image[0] == '/' ? image : machineFolder + "/" + image;
        if (ini.Has(section, "bus") && !ParseBusType(ini.Get(section, "bus"), &disk.busType)) {
            *problem = "[" + section + "]: unknown bus " + ini.Get(section, "bus");
            return ERROR_INVALID_DATA;
        }
        disk.removable = ini.GetFlag(section, "removable", false);
        long long sectorSize = ini.GetNumber(section, "sector_size", 512);
        if (sectorSize != 512 && sectorSize != 1024 && sectorSize != 2048 && sectorSize != 4096) {
            *problem = "[" + section + "]: sector_size must be 512, 1024, 2048 or 4096";
            return ERROR_INVALID_DATA;
        }
        disk.sectorSize = static_cast<uint32_t>(sectorSize);
        disk.failStorageQuery = ini.GetFlag(section, "fail_storage_query", false);
        disk.failGeometryQuery = ini.GetFlag(section, "fail_geometry_query", false);
        if (!ParseRanges(ini.Get(section, "bad_sectors"), &disk.badSectors)) {
            *problem = "[" + section + "]: bad_sectors: expected ranges like 100-200, 300";
            return ERROR_INVALID_DATA;
        }
        if (!ParseRanges(ini.Get(section, "unwritable_sectors"), &disk.unwritableSectors)) {
            *problem = "[" + section + "]: unwritable_sectors: expected ranges like 100-200, 300";
            return ERROR_INVALID_DATA;
        }
        for (uint32_t partition = 0; partition < 128; ++partition) {
            std::string key = "partition" + std::to_string(partition);
            if (!ini.Has(section, key)) {
                continue;
            }
            // Keys partition0 to partition127 are read. "none" stores 0, meaning no letter. "e" or
            // "E:" stores 'E'. DiskSet uses key 0 for a superfloppy volume.
            std::string letter = LowerAscii(ini.Get(section, key));
            if (letter == "none") {
                disk.letters[partition] = u'\0';
            } else if ((letter.size() == 1 || (letter.size() == 2 && letter[1] == ':')) &&
                       letter[0] >= 'a' && letter[0] <= 'z') {
                disk.letters[partition] = static_cast<char16_t>(u'A' + (letter[0] - 'a'));
            } else {
                *problem = "[" + section + "]: " + key + ": expected a drive letter or none";
                return ERROR_INVALID_DATA;
            }
        }
        disks->push_back(std::move(disk));
    }
    if (disks->empty()) {
        std::vector<std::string> names;
        std::string folder = machineFolder + "/disks";
        // A missing folder leaves no disks and still succeeds. Names starting with '.' are
        // skipped, and the rest are sorted and numbered from 0.
        if (DIR* dir = opendir(folder.c_str())) {
            while (dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.') {
                    names.emplace_back(entry->d_name);
                }
            }
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        for (size_t i = 0; i < names.size(); ++i) {
            DiskSettings disk;
            disk.number = static_cast<uint32_t>(i);
            disk.imagePath = folder + "/" + names[i];
            disks->push_back(std::move(disk));
        }
    }
    std::sort(disks->begin(), disks->end(),
              [](const DiskSettings& a, const DiskSettings& b) { return a.number < b.number; });
    // After sorting, duplicates are adjacent. For example, "disk1" and "disk01" both parse to 1
    // and fail here.
    for (size_t i = 1; i < disks->size(); ++i) {
        if ((*disks)[i].number == (*disks)[i - 1].number) {
            *problem = "disk " + std::to_string((*disks)[i].number) + " is named twice";
            return ERROR_INVALID_DATA;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace kv::machine
