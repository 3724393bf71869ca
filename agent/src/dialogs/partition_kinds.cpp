/*
 * Sorts a partition type into a bar colour and a file system name by looking it up in fixed lists.
 * It also walks a table of contents to count the volumes and bars the disk list draws. Every count
 * read from the table is clamped to the table's array sizes before it bounds a loop, so a large
 * DiskCount or VolumeCount cannot index past Disks or Volumes. CountUsageBars builds on
 * IsBasicDisk and CountImageVolumes, which in turn rests on ListsVolume.
 */
#include "partition_kinds.h"

#include <algorithm>
#include <initializer_list>

namespace kvagent {

const wxColour kUsableBarColour(115, 210, 22);
const wxColour kLinuxBarColour(237, 212, 0);
const wxColour kUnknownBarColour(193, 0, 97);

namespace {

// True when the type equals any element of the brace list; an empty list matches nothing.
bool AmongTypes(UINT32 type, std::initializer_list<UINT32> types) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

wxColour PartitionBarColour(UINT32 type) {
    // The lists are checked in order, usable first and Linux second; any type in neither list, 0
    // included, gets the unknown colour.
    if (AmongTypes(type,
                   {0x01, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x0F, 0x11, 0x14, 0x16, 0x17,
                    0x18, 0x1B, 0x1C, 0x1E, 0x24, 0x42, 0x84, 0x86, 0x87, 0x8B, 0x8C, 0x8D, 0x90,
                    0x91, 0x92, 0x97, 0x98, 0x9A, 0x9B, 0xAA, 0xB6, 0xB7, 0xC0, 0xC1, 0xC2, 0xC3,
                    0xC4, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xD1,
                    0xD4, 0xD5, 0xD6, 0xDB, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xF2, 0xFD, 0xFE})) {
        return kUsableBarColour;
    }
    if (AmongTypes(
            type, {0x2A, 0x2B, 0x35, 0x82, 0x83, 0x85, 0x88, 0x8A, 0x8E, 0x93, 0x9F, 0xBE, 0xBF})) {
        return kLinuxBarColour;
    }
    return kUnknownBarColour;
}

wxString PartitionFsName(UINT32 type) {
    // A type found in none of the three lists gives an empty string, not a guessed name.
    if (AmongTypes(type, {0x01, 0x04, 0x05, 0x06, 0x0E, 0x0F, 0x11, 0x14, 0x16, 0x1E, 0x24,
                          0x86, 0x8D, 0x90, 0x91, 0x92, 0x9A, 0x9B, 0xB6, 0xC6, 0xFE})) {
        return "FAT";
    }
    if (AmongTypes(type, {0x07, 0x87, 0xB7, 0xC7})) {
        return "NTFS";
    }
    if (AmongTypes(type, {0x0B, 0x0C, 0x1B, 0x1C, 0x8B, 0x8C, 0x97, 0x98})) {
        return "FAT32";
    }
    return wxString();
}

// A count above the array size yields the array size, so loops over Disks stay inside the table.
unsigned TocDiskCount(const TocDataStruct& toc) {
    return std::min<unsigned>(toc.DiskCount, KV_TOC_MAX_DISKS);
}

unsigned TocVolumeCount(const TocDisk& disk) {
    return std::min<unsigned>(disk.VolumeCount, KV_TOC_MAX_VOLUMES);
}

// Name is a fixed array that may lack a terminator, so every search stops at end. For example,
// "C.bkp" is listed, while "C.bkp2", "C.BKP" and "a.b.bkp" are not, because only the first dot
// counts.
bool ListsVolume(const TocVolume& volume) {
    const WCHAR* name = volume.Name;
    const WCHAR* end = name + KV_TOC_TEXT_UNITS;
    const WCHAR* dot = std::find(name, end, u'.');
    // Rejects a name with no dot, or one whose first dot comes after a NUL, that is, past the end
    // of the string.
    if (dot == end || std::find(name, dot, u'\0') != dot) {
        return false;
    }
    const WCHAR* extension = dot + 1;
    // Four units must follow the dot so that the terminating NUL also lies within the array.
    return end - extension >= 4 && extension[0] == u'b' && extension[1] == u'k' &&
           extension[2] == u'p' && extension[3] == u'\0';
}

bool IsBasicDisk(const TocDisk& disk) {
    return !AmongTypes(disk.DiskStatus, {0, 2, 3, 4});
}

// A disk index at or past KV_TOC_MAX_DISKS gives 0 instead of reading outside Disks.
unsigned CountImageVolumes(const TocDataStruct& toc, unsigned disk) {
    if (disk >= KV_TOC_MAX_DISKS) {
        return 0;
    }
    const TocDisk& entry = toc.Disks[disk];
    unsigned count = 0;
    for (unsigned v = 0; v < TocVolumeCount(entry); ++v) {
        if (ListsVolume(entry.Volumes[v])) {
            ++count;
        }
    }
    return count;
}

// For example, a basic disk with three listed volumes plus one dynamic disk gives 3 + 1 = 4 bars;
// a basic disk with no listed volume adds none.
unsigned CountUsageBars(const TocDataStruct& toc) {
    unsigned count = 0;
    for (unsigned d = 0; d < TocDiskCount(toc); ++d) {
        if (IsBasicDisk(toc.Disks[d])) {
            count += CountImageVolumes(toc, d);
        } else {
            ++count;
        }
    }
    return count;
}

}  // namespace kvagent
