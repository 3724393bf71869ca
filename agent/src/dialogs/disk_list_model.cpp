/*
 * Turns a disk table of contents into the disk list's model. Each disk gets a label, a selectable
 * flag and usage bars. A disk that IsBasicDisk rejects and whose status is in the table gets one
 * fixed bar. Any other disk gets one bar per volume that ListsVolume accepts, each built by
 * VolumeBar from its size, free space, file system, label and drive letter. hasNtfsVolume collects
 * the NTFS flag over all those bars.
 */
#include "disk_list_model.h"

#include <wx/control.h>
#include <wx/intl.h>
#include <win32/wtext.h>

#include <algorithm>

#include "byte_size_text.h"
#include "partition_kinds.h"

namespace kvagent {

namespace {

// One row per known non-basic disk status: the disk label's third line, the bar text and the bar
// colour.
struct NonBasicKind {
    UINT32 status;
    const char* kindLine;
    const char* barText;
    wxColour colour;
};

const NonBasicKind kNonBasicKinds[] = {
    {0, "Empty Disk", "Empty Disk (Unallocated)", wxColour(85, 87, 83)},
    {4, "Raw Disk", "Raw Disk (Unallocated)", wxColour(85, 87, 83)},
    {2, "Dynamic Disk", "Windows Dynamic Disk (Not Supported)", wxColour(117, 80, 123)},
    {3, "GPT Disk", "Windows GPT Disk (Not Supported)", wxColour(255, 102, 255)},
};

// Returns nullptr for a status not in the table. BuildDiskList then treats that disk like a basic
// one: selectable, with its volumes listed.
const NonBasicKind* FindNonBasicKind(UINT32 status) {
    for (const NonBasicKind& kind : kNonBasicKinds) {
        if (kind.status == status) {
            return &kind;
        }
    }
    return nullptr;
}

// Reads at most KV_TOC_TEXT_UNITS units and stops at the first null, so a field that fills its
// whole array is still bounded.
wxString TocText(const WCHAR* text) {
    const WCHAR* end = std::find(text, text + KV_TOC_TEXT_UNITS, u'\0');
    return wxString::FromUTF8(kv::ToUtf8(std::u16string_view(
        reinterpret_cast<const char16_t*>(text), static_cast<size_t>(end - text))));
}

// The table counts the disk's own sectors (512 bytes when the size is not known).
UINT64 VolumeBytes(const TocVolume& volume) {
    // Example: 2,000,000 sectors with a size of 0 count as 512 bytes each, giving 1,024,000,000
    // bytes.
    return volume.NSect * (volume.SectorSize == 0 ? 512u : volume.SectorSize);
}

UsageBarSpec VolumeBar(const TocVolume& volume, bool& isNtfs) {
    const double size = static_cast<double>(VolumeBytes(volume));
    const wxString sizeText = FormatByteSize(size);
    const wxString freeText = FormatByteSize(static_cast<double>(volume.FreeSpace));
    const wxString fsName = PartitionFsName(volume.FSID);
    // Escaping doubles each "&", so a label is not read as a mnemonic marker.
    const wxString label = wxControl::EscapeMnemonics(TocText(volume.Label));
    const wxString letter = volume.DriveLetter == 0
                                ? wxString()
                                : wxString::FromUTF8(kv::ToUtf8(std::u16string_view(
                                      reinterpret_cast<const char16_t*>(&volume.DriveLetter), 1)));
    // Reported through the out-parameter so BuildDiskList can set hasNtfsVolume.
    isNtfs = fsName == "NTFS";

    UsageBarSpec bar;
    wxString first;
    // The "_" splits the bar's two lines. Example: label "Data", letter D and NTFS give "Data
    // (D:) NTFS_Capacity: … Free Space: …".
    if (label.empty()) {
        first = letter.empty() ? wxString::Format("%s_", fsName)
                               : wxString::Format("(%s:) %s_", letter, fsName);
    } else {
        first = letter.empty() ? wxString::Format("%s  %s_", label, fsName)
                               : wxString::Format("%s  (%s:) %s_", label, letter, fsName);
    }
    bar.text = first + wxString::Format(_("Capacity: %s   Free Space: %s"), sizeText, freeText);
    bar.colour = PartitionBarColour(volume.FSID);
    // The Linux and unknown colours replace the text, and their texts drop the free space.
    if (bar.colour == kLinuxBarColour) {
        bar.text = "Linux (Unix) Partition_" + wxString::Format(_("Capacity: %s"), sizeText);
    } else if (bar.colour == kUnknownBarColour) {
        bar.text = label.empty() ? wxString("Other Unknown Partition")
                                 : label + "_" + wxString::Format(_("Capacity: %s"), sizeText);
    }
    // The value is computed for every volume, whichever text was chosen above.
    bar.value = UsedPercent(VolumeBytes(volume), volume.FreeSpace);
    return bar;
}

}  // namespace

unsigned UsedPercent(UINT64 sizeBytes, UINT64 freeBytes) {
    // Example: a 100 GB size with 25 GB free gives 0.75 used, so 75. A free space of 0, or one at
    // or above the size, gives 0.
    if (freeBytes == 0 || sizeBytes == 0 || freeBytes >= sizeBytes) {
        return 0;
    }
    const double used = static_cast<double>(sizeBytes - freeBytes) / static_cast<double>(sizeBytes);
    // Caps the value at 100.
    return std::min(100u, static_cast<unsigned>(used * 100));
}

DiskListModel BuildDiskList(const TocDataStruct& toc) {
    DiskListModel model;
    for (unsigned d = 0; d < TocDiskCount(toc); ++d) {
        const TocDisk& disk = toc.Disks[d];
        DiskEntry entry;
        // The kind table is consulted only for disks that IsBasicDisk rejects.
        const NonBasicKind* kind = IsBasicDisk(disk) ? nullptr : FindNonBasicKind(disk.DiskStatus);
        // The index is zero-based. A disk with no kind, like a basic one, ends its label with an
        // empty third line, for example "Disk 0\n<size>\n".
        entry.label = wxString::Format("Disk %u\n%s\n%s", d,
                                       FormatByteSize(static_cast<double>(disk.Capacity)),
                                       kind == nullptr ? "" : kind->kindLine);
        entry.selectable = kind == nullptr;
        if (kind != nullptr) {
            // A fixed bar with a value of 0, shown in place of any volume bars.
            entry.bars.push_back({kind->barText, kind->colour, 0});
        } else {
            for (unsigned v = 0; v < TocVolumeCount(disk); ++v) {
                // Volumes that ListsVolume rejects get no bar and do not count toward
                // hasNtfsVolume.
                if (!ListsVolume(disk.Volumes[v])) {
                    continue;
                }
                bool isNtfs = false;
                entry.bars.push_back(VolumeBar(disk.Volumes[v], isNtfs));
                model.hasNtfsVolume = model.hasNtfsVolume || isNtfs;
            }
        }
        model.disks.push_back(std::move(entry));
    }
    return model;
}

}  // namespace kvagent
