// What the settings dialog's disk list shows of a table of contents: one
// entry per disk (its check box's label and whether it can be chosen) with
// its usage bars, decided apart from the controls that show it.
#pragma once

#include <kvDiskProbe.h>
#include <wx/colour.h>
#include <wx/string.h>

#include <vector>

namespace kvagent {

struct UsageBarSpec {
    wxString text;  // both lines, split at the first "_"; "&" doubled
    wxColour colour;
    unsigned value = 0;  // used share in percent, 0 to 100
};

struct DiskEntry {
    wxString label;           // "Disk <index>", the size, the kind of a disk that is not basic
    bool selectable = false;  // only basic disks can be chosen
    std::vector<UsageBarSpec> bars;  // empty for a basic disk with no listed volume
};

struct DiskListModel {
    std::vector<DiskEntry> disks;  // in the table's order
    bool hasNtfsVolume = false;    // a listed volume of a basic disk is NTFS
};

DiskListModel BuildDiskList(const TocDataStruct& toc);

// The share of a volume in use, in whole percent (cut toward zero), within
// 0..100: 0 when the free space is unknown (0) or the size is 0.
unsigned UsedPercent(UINT64 sizeBytes, UINT64 freeBytes);

}  // namespace kvagent
