/*
 * Counts a backup's sectors per table-of-contents entry and tells boot-record entries apart by the
 * ".img" in their names.
 */
#include "backup_progress.h"

#include "sector_units.h"

#include <string_view>

namespace kvws {

bool IsBootRecordEntry(const TocVolume& volume) {
    std::u16string_view name(volume.Name, KV_TOC_TEXT_UNITS);
    // Bounded to the field's size, then cut at the first null.
    name = name.substr(0, name.find(u'\0'));
    return name.find(u".img") != std::u16string_view::npos;
}

UINT64 EntrySectors(const TocDisk& disk, const TocVolume& volume, UINT32 usedClusters) {
    if (volume.VssSnap[0] == 0 && !IsBootRecordEntry(volume)) {
        return ToUnits512(volume.NSect, disk.SectorSize);
    }
    return static_cast<UINT64>(usedClusters) * volume.ClusterSize / kUnitBytes;
}

}  // namespace kvws
