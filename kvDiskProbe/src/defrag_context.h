// The defragmenter's model of one volume run: the items (files and folders with
// their cluster runs) kept ordered by disk position, the MFT zones, the
// directory zone and the speed throttle.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <kv/win_types.h>

#include "volume_io.h"

namespace kvprobe {

constexpr UINT64 kNoLcn = ~UINT64{0};  // an extent without clusters on disk

struct ItemFragment {
    UINT64 lcn;      // kNoLcn for an extent without disk position
    UINT64 nextVcn;  // the first virtual cluster after the extent
};

struct DefragItem {
    std::u16string path;
    UINT64 size = 0;
    UINT64 clusters = 0;  // clusters of extents with a disk position
    std::vector<ItemFragment> fragments;
    bool directory = false;
    bool unmovable = false;
    UINT64 lastWrite = 0;  // FILETIME units

    // The Lcn of the first fragment with a disk position, 0 when none.
    UINT64 Position() const;
};

// A piece of an item on disk: its first virtual cluster, first cluster on
// disk and length.
struct DiskPiece {
    UINT64 vcn;
    UINT64 lcn;
    UINT64 length;
};

// The pieces of clusters [offset, offset + count) of an item, counted in
// clusters with a disk position, in file order.
std::vector<DiskPiece> PiecesOf(const DefragItem& item, UINT64 offset, UINT64 count);
// True when those clusters lie in more than one contiguous run on disk.
bool IsFragmented(const DefragItem& item, UINT64 offset, UINT64 count);

struct ClusterZone {
    UINT64 start = 0;
    UINT64 end = 0;  // exclusive
    bool Holds(UINT64 cluster) const { return cluster >= start && cluster < end; }
};

struct FreeGap {
    UINT64 start = 0;
    UINT64 end = 0;  // exclusive
    UINT64 Size() const { return end - start; }
};

struct DefragContext {
    DefragContext(DefragIo& platform, UINT32 runSpeed) : io(platform), speed(runSpeed) {}

    DefragIo& io;
    HANDLE volume = INVALID_HANDLE_VALUE;
    std::u16string path;
    std::vector<std::unique_ptr<DefragItem>> items;
    // Items by position; a balanced tree, so lookups stay logarithmic.
    std::multimap<UINT64, DefragItem*> tree;
    ClusterZone zones[3];  // the MFT, the MFT zone, the MFT mirror
    UINT64 totalClusters = 0;
    UINT64 directoryZoneEnd = 0;
    UINT32 speed = 100;
    UINT64 startMs = 0;
    UINT64 runningMs = 0;
    UINT64 lastThrottleMs = 0;

    void Insert(DefragItem* item);
    void Remove(DefragItem* item);
    bool InZone(UINT64 cluster) const;
};

// The process-wide result of defragmenter runs: cleared when a run starts and
// overwritten by every failure.
void SetDefragError(UINT32 code);
UINT32 DefragError();

// Sleeps as needed so that the run works `speed` percent of the wall time.
void Throttle(DefragContext& context);

// Wildcard match without case for A-Z: "?" one character, "*" any run.
bool WildcardMatch(const char16_t* mask, const char16_t* text);

// Analysis: every item under the run's path, with the NTFS system files when
// the path is the volume root; then the directory zone.
void AnalyseVolume(DefragContext& context, const std::u16string& volumeRoot);
// Opens an item for moving or reading its extents; INVALID_HANDLE_VALUE (and
// 16081) on failure.
HANDLE OpenItem(DefragContext& context, const DefragItem& item);
// Reads an item's fragments and cluster count; 16089 or 16092 on failure.
bool ReadFragments(DefragContext& context, HANDLE handle, DefragItem& item);

// The first free run at or after minStart of at least minSize clusters, MFT
// zones counted as occupied; without mustFit the largest free run when none is
// large enough. False when nothing is found (16080 when the bitmap fails).
bool FindFreeGap(DefragContext& context, UINT64 minStart, UINT64 minSize, bool mustFit,
                 FreeGap* gap);

// Moves clusters [offset, offset + count) of an item to target, opening it
// first; a failure marks the item unmovable.
bool MoveItem(DefragContext& context, DefragItem& item, UINT64 target, UINT64 offset, UINT64 count);
// The same on an item already open.
bool MoveOpenItem(DefragContext& context, DefragItem& item, HANDLE handle, UINT64 target,
                  UINT64 offset, UINT64 count);

// The phases after the analysis.
void MoveOldFilesOutOfDirectoryZone(DefragContext& context);
void MoveItemsOutOfMftZones(DefragContext& context);
void GatherDirectories(DefragContext& context);
void DefragmentItems(DefragContext& context);
void OptimiseGaps(DefragContext& context, UINT32 mode);
void CompactVolume(DefragContext& context);

// One volume run over a path; the last error tells how it went.
void RunVolume(DefragIo& io, const std::u16string& path, UINT32 mode, UINT32 speed);
// A run over a path, or every fixed drive when the path is empty; returns the
// last error.
UINT32 RunDefrag(DefragIo& io, const WCHAR* path, UINT32 mode, UINT32 speed);
UINT32 DefragmentFile(DefragIo& io, const WCHAR* filePath, UINT32 allowedRuns, UINT32* runs);

}  // namespace kvprobe
