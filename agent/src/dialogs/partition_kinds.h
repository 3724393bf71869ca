// What the disk list shows of a partition type (the MBR type of a volume)
// and which volumes of a table of contents it lists.
#pragma once

#include <kvDiskProbe.h>
#include <wx/colour.h>
#include <wx/string.h>

namespace kvagent {

// Bar colours: green for the types Windows reads, yellow for Linux and
// Unix types, red for every other type.
extern const wxColour kUsableBarColour;
extern const wxColour kLinuxBarColour;
extern const wxColour kUnknownBarColour;

wxColour PartitionBarColour(UINT32 partitionType);
// "FAT", "NTFS", "FAT32", or empty for every other type.
wxString PartitionFsName(UINT32 partitionType);

// The disk's volumes (within its VolumeCount, at most 52) whose image name
// has exactly "bkp" after its first ".": the ones the disk list shows.
unsigned CountImageVolumes(const TocDataStruct& toc, unsigned disk);
// One bar per disk that is not basic, and per listed volume of a basic disk.
unsigned CountUsageBars(const TocDataStruct& toc);

// The table's disk count and a disk's volume count, kept within the room
// the table has.
unsigned TocDiskCount(const TocDataStruct& toc);
unsigned TocVolumeCount(const TocDisk& disk);
bool ListsVolume(const TocVolume& volume);
// Empty (0), dynamic (2), GPT (3) and raw (4) disks are not basic; any other status is.
bool IsBasicDisk(const TocDisk& disk);

}  // namespace kvagent
