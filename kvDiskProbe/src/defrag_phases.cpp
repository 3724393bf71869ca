// The phases of a defragmenter run after the analysis: old files out of the
// directory zone, items out of the MFT zones, directories into the directory
// zone, defragmenting, and filling the free gaps (optimise or compact).
#include <kvDiskProbe.h>

#include "defrag_context.h"

namespace kvprobe {

namespace {

// One day in 100 ns units: 86400 seconds × 10,000,000.
constexpr UINT64 kOneDay = 864000000000ull;  // 100 ns units
// The number of failed moves allowed for one gap before the phase goes on to the next gap.
constexpr int kTriesPerGap = 5;
constexpr UINT32 kBestFitDepth = 100;
constexpr UINT64 kBestFitMilliseconds = 500;

// Items in ascending position that satisfy a test, taken before any moves.
template <typename Test>
std::vector<DefragItem*> ItemsWhere(DefragContext& context, Test test) {
    std::vector<DefragItem*> chosen;
    for (const auto& [position, item] : context.tree) {
        if (test(*item)) {
            chosen.push_back(item);
        }
    }
    return chosen;
}

bool MoveWhole(DefragContext& context, DefragItem& item, UINT64 target) {
    return MoveItem(context, item, target, 0, item.clusters);
}

// A must-fit gap for the whole item at or after the directory zone.
void MoveWholeBehindDirectoryZone(DefragContext& context, DefragItem& item) {
    FreeGap gap;
    if (!FindFreeGap(context, context.directoryZoneEnd, item.clusters, true, &gap)) {
        SetDefragError(ZQPRB_ERR_DEFRAG_MSG25);
        return;
    }
    MoveWhole(context, item, gap.start);
}

// The best-fitting movable item placed at or after the gap's end.
DefragItem* BestFit(DefragContext& context, const FreeGap& gap, bool combine, UINT64 sizeLimit,
                    UINT64 deadline, UINT32 depth) {
    for (;;) {
        UINT64 walked = 0;
        DefragItem* candidate = nullptr;
        for (auto it = context.tree.rbegin(); it != context.tree.rend(); ++it) {
            DefragItem* item = it->second;
            if (it->first < gap.end) {
                break;
            }
            // Unmovable and oversized items still count here, so `walked` is the total behind the
            // gap. When it is below the gap size the gap cannot be filled anyway, and the
            // candidate is taken as it is.
            walked += item->clusters;
            if (item->unmovable || (sizeLimit != 0 && item->clusters >= sizeLimit)) {
                continue;
            }
            if (item->clusters == gap.Size()) {
                return item;
            }
            if (item->clusters < gap.Size() &&
                (candidate == nullptr || item->clusters > candidate->clusters)) {
                candidate = item;
            }
        }
        if (candidate == nullptr) {
            return nullptr;
        }
        if (!combine || walked < gap.Size()) {
            return candidate;
        }
        // Depth and deadline bound the search; reaching either returns no item, and the caller
        // then tries again without combine.
        if (depth >= kBestFitDepth || context.io.NowMilliseconds() > deadline) {
            return nullptr;
        }
        FreeGap rest{gap.start + candidate->clusters, gap.end};
        if (BestFit(context, rest, combine, candidate->clusters, deadline, depth + 1) != nullptr) {
            return candidate;
        }
        sizeLimit = candidate->clusters;
    }
}

// The item that begins at a cluster, else the item with a fragment covering it.
DefragItem* ItemAt(DefragContext& context, UINT64 cluster) {
    auto found = context.tree.find(cluster);
    if (found != context.tree.end()) {
        return found->second;
    }
    for (const auto& [position, item] : context.tree) {
        for (const DiskPiece& piece : PiecesOf(*item, 0, item->clusters)) {
            if (cluster >= piece.lcn && cluster < piece.lcn + piece.length) {
                return item;
            }
        }
    }
    return nullptr;
}

}  // namespace

// Moves files (not directories) that start inside the directory zone and were last written at
// least a day ago. They are packed one after another into a single gap behind the zone, and a new
// gap is searched only when the rest is too small. Example: rest {5000, 5100} and a 40-cluster
// file: the file goes to 5000 and rest becomes {5040, 5100}. A following 80-cluster file needs a
// new search. After a failure, rest is emptied because the failed move may have used part of it.
void MoveOldFilesOutOfDirectoryZone(DefragContext& context) {
    const UINT64 now = context.io.NowFileTime();
    std::vector<DefragItem*> files = ItemsWhere(context, [&](const DefragItem& item) {
        return !item.unmovable && !item.directory && item.Position() < context.directoryZoneEnd &&
               item.lastWrite + kOneDay <= now;
    });
    FreeGap rest;
    for (DefragItem* item : files) {
        Throttle(context);
        if (rest.Size() < item->clusters &&
            !FindFreeGap(context, context.directoryZoneEnd, item->clusters, true, &rest)) {
            SetDefragError(ZQPRB_ERR_DEFRAG_MSG25);
            rest = {};
            continue;
        }
        if (MoveWhole(context, *item, rest.start)) {
            rest.start += item->clusters;
        } else {
            rest = {};
        }
    }
}

// Only the first cluster of the item decides whether it counts as inside a zone.
void MoveItemsOutOfMftZones(DefragContext& context) {
    std::vector<DefragItem*> inZones = ItemsWhere(context, [&](const DefragItem& item) {
        return !item.unmovable && context.InZone(item.Position());
    });
    for (DefragItem* item : inZones) {
        MoveWholeBehindDirectoryZone(context, *item);
    }
}

// Each free gap that starts inside the directory zone is filled from its start with the largest
// movable directory that lies after the gap and fits. The phase ends when no movable directory
// lies after the current gap. The search for the next gap starts at the end of the last one.
void GatherDirectories(DefragContext& context) {
    UINT64 from = 0;
    FreeGap gap;
    while (FindFreeGap(context, from, 1, true, &gap) && gap.start < context.directoryZoneEnd) {
        int tries = 0;
        for (;;) {
            DefragItem* best = nullptr;
            bool anyAfter = false;
            for (const auto& [position, item] : context.tree) {
                if (!item->directory || item->unmovable || position <= gap.start) {
                    continue;
                }
                anyAfter = true;
                if (item->clusters <= gap.Size() &&
                    (best == nullptr || item->clusters > best->clusters)) {
                    best = item;
                }
            }
            if (!anyAfter) {
                return;
            }
            if (best == nullptr) {
                break;  // the gap is smaller than every directory behind it
            }
            if (MoveWhole(context, *best, gap.start)) {
                gap.start += best->clusters;
                tries = 0;
            } else if (++tries >= kTriesPerGap) {
                break;
            }
        }
        from = gap.end;
    }
}

// Each item gets the largest free gap, looked for behind the directory zone first and then over
// the whole volume. If the gap holds the whole item, the item moves in one step. Otherwise the
// item is moved part by part, each part as long as the gap found for it.
void DefragmentItems(DefragContext& context) {
    std::vector<DefragItem*> fragmented = ItemsWhere(context, [](const DefragItem& item) {
        return !item.unmovable && IsFragmented(item, 0, item.clusters);
    });
    for (DefragItem* item : fragmented) {
        if (item->unmovable) {
            continue;
        }
        FreeGap gap;
        if (!FindFreeGap(context, context.directoryZoneEnd, item->clusters, false, &gap) &&
            !FindFreeGap(context, 0, item->clusters, false, &gap)) {
            // With no free cluster anywhere the whole phase ends with MSG44.
            SetDefragError(ZQPRB_ERR_DEFRAG_MSG44);
            return;
        }
        if (gap.Size() >= item->clusters) {
            MoveWhole(context, *item, gap.start);
            continue;
        }
        // In pieces, each as long as the gap found for it.
        HANDLE handle = OpenItem(context, *item);
        if (handle == INVALID_HANDLE_VALUE) {
            item->unmovable = true;
            continue;
        }
        UINT64 offset = 0;
        // Leading pieces at least as long as the gap stay where they are, because moving them into
        // a smaller gap would not lower the fragment count. Example: gap 50 and a first piece of
        // 80: offset becomes 80, and moving starts there if the next piece is shorter than 50.
        bool skipping = true;
        while (offset < item->clusters) {
            if (skipping) {
                std::vector<DiskPiece> pieces = PiecesOf(*item, offset, item->clusters - offset);
                if (!pieces.empty() && pieces.front().length >= gap.Size()) {
                    offset += pieces.front().length;
                    continue;
                }
                skipping = false;
            }
            UINT64 piece =
                item->clusters - offset < gap.Size() ? item->clusters - offset : gap.Size();
            if (!MoveOpenItem(context, *item, handle, gap.start, offset, piece)) {
                break;
            }
            offset += piece;
            // The next gap is searched for what remains; the item stays partly moved when none is
            // found.
            if (offset >= item->clusters || !FindFreeGap(context, context.directoryZoneEnd,
                                                         item->clusters - offset, false, &gap)) {
                break;
            }
        }
        context.io.Flush(handle);
        context.io.Close(handle);
    }
}

// Walks the free gaps behind the directory zone and fills each one from its start with items that
// lie after it. BestFit with combine is tried first, then plain BestFit. In mode 3, when nothing
// fits, the item right behind the gap is moved further back so that the gap grows.
void OptimiseGaps(DefragContext& context, UINT32 mode) {
    UINT64 from = context.directoryZoneEnd;
    FreeGap gap;
    while (FindFreeGap(context, from, 1, true, &gap)) {
        // One 500 ms deadline is shared by all BestFit searches for this gap.
        const UINT64 deadline = context.io.NowMilliseconds() + kBestFitMilliseconds;
        int tries = 0;
        while (gap.Size() != 0 && tries < kTriesPerGap) {
            DefragItem* item = BestFit(context, gap, true, 0, deadline, 0);
            if (item == nullptr) {
                item = BestFit(context, gap, false, 0, deadline, 0);
            }
            if (item != nullptr) {
                if (MoveWhole(context, *item, gap.start)) {
                    gap.start += item->clusters;
                } else {
                    ++tries;
                }
                continue;
            }
            if (mode != 3) {
                break;
            }
            // Make the gap larger: move away the item right behind it.
            DefragItem* blocker = ItemAt(context, gap.end);
            if (blocker == nullptr || blocker->unmovable) {
                break;
            }
            FreeGap away;
            // The blocker is moved to a gap behind its own end, so it moves toward the end of the
            // volume and not into the gap being grown.
            if (!FindFreeGap(context, blocker->Position() + blocker->clusters, blocker->clusters,
                             true, &away)) {
                SetDefragError(ZQPRB_ERR_DEFRAG_MSG25);
                break;
            }
            if (!MoveWhole(context, *blocker, away.start)) {
                ++tries;
                continue;
            }
            FreeGap grown;
            // The gap must start at the same cluster again; it now reaches over the blocker's old
            // clusters.
            if (!FindFreeGap(context, gap.start, 1, true, &grown) || grown.start != gap.start) {
                break;
            }
            gap = grown;
        }
        // Adding 1 keeps the walk moving when the gap's end did not pass `from`.
        from = gap.end > from ? gap.end : from + 1;
    }
}

// Repeatedly takes the lowest free gap and the piece with the highest disk position among movable
// items. The tail of that piece, at most the gap's size, moves into the gap. The phase stops when
// that piece already lies at or before the gap. Example: gap {100, 130} and the highest piece at
// 9000, 50 clusters long at disk offset 200: count 30, offset 220. The last 30 clusters move to
// 100, and the next search starts at 130.
void CompactVolume(DefragContext& context) {
    UINT64 from = 0;
    FreeGap gap;
    while (FindFreeGap(context, from, 1, true, &gap)) {
        DefragItem* highestItem = nullptr;
        DiskPiece highest{0, 0, 0};
        for (const auto& [position, item] : context.tree) {
            if (item->unmovable) {
                continue;
            }
            UINT64 offset = 0;
            for (const DiskPiece& piece : PiecesOf(*item, 0, item->clusters)) {
                if (highestItem == nullptr || piece.lcn > highest.lcn) {
                    highestItem = item;
                    // vcn here counts clusters with a disk position, which is the offset MoveItem
                    // expects.
                    highest = {offset, piece.lcn, piece.length};  // vcn holds the disk offset
                }
                offset += piece.length;
            }
        }
        if (highestItem == nullptr || highest.lcn <= gap.start) {
            return;
        }
        UINT64 count = highest.length < gap.Size() ? highest.length : gap.Size();
        // The result is not checked: a failed move marks the item unmovable, so the next pass
        // picks another piece.
        MoveItem(context, *highestItem, gap.start, highest.vcn + highest.length - count, count);
        from = gap.start + count;
    }
}

}  // namespace kvprobe
