// Items, their pieces on disk, the item tree, the last error, the throttle and
// the wildcard match of the defragmenter.
#include <atomic>

#include "defrag_context.h"

namespace kvprobe {

// An item with no extents on disk gets position 0, so in the tree it sorts with the items that
// start at cluster 0.
UINT64 DefragItem::Position() const {
    for (const ItemFragment& fragment : fragments) {
        if (fragment.lcn != kNoLcn) {
            return fragment.lcn;
        }
    }
    return 0;
}

// Walks the fragments while tracking two counters: vcn, where each fragment starts in the file,
// and diskIndex, how many clusters with a disk position come before it. Example: fragments {lcn
// 100, next 4}, {kNoLcn, next 6}, {lcn 200, next 10} with offset 2 and count 5 give {vcn 2, lcn
// 102, length 2}. The extent without clusters is skipped, and diskIndex becomes 4. The last
// fragment then gives {vcn 6, lcn 200, length 3}.
std::vector<DiskPiece> PiecesOf(const DefragItem& item, UINT64 offset, UINT64 count) {
    std::vector<DiskPiece> pieces;
    const UINT64 partEnd = offset + count;
    UINT64 vcn = 0;
    UINT64 diskIndex = 0;  // clusters with a disk position before this fragment
    for (const ItemFragment& fragment : item.fragments) {
        const UINT64 length = fragment.nextVcn > vcn ? fragment.nextVcn - vcn : 0;
        if (fragment.lcn != kNoLcn && length != 0) {
            UINT64 from = offset > diskIndex ? offset - diskIndex : 0;
            // When partEnd is not above diskIndex this subtraction wraps around; the partEnd >
            // diskIndex test below throws that case away.
            UINT64 to = partEnd - diskIndex < length ? partEnd - diskIndex : length;
            if (partEnd > diskIndex && from < length && from < to) {
                pieces.push_back({vcn + from, fragment.lcn + from, to - from});
            }
            diskIndex += length;
        }
        vcn = fragment.nextVcn;
    }
    return pieces;
}

// Pieces that follow each other on disk count as one run, so a part with zero or one pieces is
// never fragmented.
bool IsFragmented(const DefragItem& item, UINT64 offset, UINT64 count) {
    std::vector<DiskPiece> pieces = PiecesOf(item, offset, count);
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].lcn != pieces[i - 1].lcn + pieces[i - 1].length) {
            return true;
        }
    }
    return false;
}

// The key is the position at the time of insertion and is never updated. An item whose fragments
// change must be removed before the reread and inserted again after it, as Reread does.
void DefragContext::Insert(DefragItem* item) {
    tree.emplace(item->Position(), item);
}

// The equal range covers the usual case. The scan of the whole tree finds the entry when the
// item's position has changed since it was inserted. Only one entry is erased.
void DefragContext::Remove(DefragItem* item) {
    auto [first, last] = tree.equal_range(item->Position());
    for (auto it = first; it != last; ++it) {
        if (it->second == item) {
            tree.erase(it);
            return;
        }
    }
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        if (it->second == item) {
            tree.erase(it);
            return;
        }
    }
}

bool DefragContext::InZone(UINT64 cluster) const {
    for (const ClusterZone& zone : zones) {
        if (zone.Holds(cluster)) {
            return true;
        }
    }
    return false;
}

namespace {

std::atomic<UINT32> lastDefragError{0};

char16_t Folded(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

}  // namespace

void SetDefragError(UINT32 code) {
    lastDefragError = code;
}

UINT32 DefragError() {
    return lastDefragError;
}

// runningMs adds up only the time spent working, because lastThrottleMs is taken after each sleep.
// The run is then held back until its wall time equals that work time scaled by 100/speed.
// Example: at speed 50, after 200 ms of work the target is startMs + 400, so the call sleeps until
// then. RunDefrag keeps speed between 1 and 100, so the division never sees zero.
void Throttle(DefragContext& context) {
    if (context.speed >= 100) {
        return;
    }
    UINT64 now = context.io.NowMilliseconds();
    context.runningMs += now - context.lastThrottleMs;
    UINT64 target = context.startMs + context.runningMs * 100 / context.speed;
    if (target > now) {
        context.io.SleepMilliseconds(static_cast<DWORD>(target - now));
    }
    context.lastThrottleMs = context.io.NowMilliseconds();
}

bool WildcardMatch(const char16_t* mask, const char16_t* text) {
    // Iterative match with one back-track point for the last "*".
    const char16_t* star = nullptr;
    const char16_t* resume = nullptr;
    while (*text != 0) {
        if (*mask == u'*') {
            star = mask++;
            resume = text;
        } else if (*mask != 0 && (*mask == u'?' || Folded(*mask) == Folded(*text))) {
            ++mask;
            ++text;
        } else if (star != nullptr) {
            mask = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end of the mask match the empty rest of the text.
    while (*mask == u'*') {
        ++mask;
    }
    return *mask == 0;
}

}  // namespace kvprobe
