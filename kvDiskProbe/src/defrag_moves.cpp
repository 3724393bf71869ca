// Free gaps on the volume and cluster moves with the file system's move request.
#include <string.h>

#include <kvDiskProbe.h>

#include "bitmap_bits.h"
#include "defrag_context.h"

namespace kvprobe {

namespace {

// The bitmap is read in chunks of 262144 clusters. Each reply is a 16-byte header (starting
// cluster and bit count) followed by one bit per cluster: 262144 / 8 = 32768 bytes, plus 16 =
// 32784.
constexpr DWORD kGapChunkClusters = 262144;
constexpr DWORD kGapReplyBytes = 16 + kGapChunkClusters / 8;  // 32,784

UINT64 ReadU64(const BYTE* at) {
    UINT64 value;
    memcpy(&value, at, sizeof value);
    return value;
}

// One move request for a piece of the item.
bool RequestMove(DefragContext& context, HANDLE handle, UINT64 vcn, UINT64 target, UINT64 count) {
    MOVE_FILE_DATA move{};
    move.FileHandle = handle;
    move.StartingVcn.QuadPart = static_cast<LONGLONG>(vcn);
    move.StartingLcn.QuadPart = static_cast<LONGLONG>(target);
    move.ClusterCount = static_cast<DWORD>(count);
    DWORD returned = 0;
    if (context.io.Control(context.volume, FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0,
                           &returned) != ERROR_SUCCESS) {
        SetDefragError(ZQPRB_ERR_DEFRAG_MSG71);
        return false;
    }
    return true;
}

// Takes the item out of the tree, reads its fragments again and puts it back.
bool Reread(DefragContext& context, HANDLE handle, DefragItem& item) {
    context.Remove(&item);
    bool read = ReadFragments(context, handle, item);
    context.Insert(&item);
    return read;
}

// Moves the part one request per piece, to consecutive clusters from target;
// stops at the first failed request.
bool MovePieceByPiece(DefragContext& context, HANDLE handle, DefragItem& item, UINT64 target,
                      UINT64 offset, UINT64 count) {
    bool moved = true;
    for (const DiskPiece& piece : PiecesOf(item, offset, count)) {
        Throttle(context);
        if (!RequestMove(context, handle, piece.vcn, target, piece.length)) {
            moved = false;
            break;
        }
        target += piece.length;
    }
    return Reread(context, handle, item) && moved;
}

}  // namespace

// The bitmap is asked for from `ask` onward, and one run of free clusters is tracked across the
// replies. It returns at the first run that reaches minSize and keeps the largest smaller run as a
// fallback. ERROR_MORE_DATA means more of the bitmap follows, so the next request starts where
// this reply ended.
bool FindFreeGap(DefragContext& context, UINT64 minStart, UINT64 minSize, bool mustFit,
                 FreeGap* gap) {
    if (minStart >= context.totalClusters) {
        return false;
    }
    // A minSize of 0 becomes 1; otherwise an empty run could count as a fit.
    if (minSize == 0) {
        minSize = 1;
    }
    BYTE reply[kGapReplyBytes];
    FreeGap largest;
    bool inRun = false;
    UINT64 runStart = 0;
    UINT64 ask = minStart;
    for (;;) {
        STARTING_LCN_INPUT_BUFFER input;
        input.StartingLcn.QuadPart = static_cast<LONGLONG>(ask);
        DWORD returned = 0;
        DWORD error = context.io.Control(context.volume, FSCTL_GET_VOLUME_BITMAP, &input,
                                         sizeof input, reply, sizeof reply, &returned);
        if ((error != ERROR_SUCCESS && error != ERROR_MORE_DATA) || returned < 16) {
            SetDefragError(ZQPRB_ERR_DEFRAG_MSG12);
            return false;
        }
        const UINT64 first = ReadU64(reply);
        UINT64 bits = ReadU64(reply + 8);
        // The bit count is limited to what the reply actually holds after its header.
        if (bits > static_cast<UINT64>(returned - 16) * 8) {
            bits = static_cast<UINT64>(returned - 16) * 8;
        }
        UINT64 end = first + bits;
        if (end > context.totalClusters) {
            end = context.totalClusters;
        }
        // A reply can start before the cluster that was asked for; the bits below `ask` are
        // skipped.
        for (UINT64 cluster = ask > first ? ask : first; cluster < end; ++cluster) {
            bool occupied = BitIsSet(reply + 16, cluster - first) || context.InZone(cluster);
            if (!occupied && !inRun) {
                inRun = true;
                runStart = cluster;
            } else if (occupied && inRun) {
                inRun = false;
                if (cluster - runStart >= minSize) {
                    *gap = {runStart, cluster};
                    return true;
                }
                if (cluster - runStart > largest.Size()) {
                    largest = {runStart, cluster};
                }
            }
        }
        // The loop stops on a complete reply, at the end of the volume, or when a reply makes no
        // progress, which keeps it from asking for the same range forever.
        if (error == ERROR_SUCCESS || end >= context.totalClusters || end <= ask) {
            break;
        }
        ask = end;
    }
    // A run still open at the end reaches the last cluster. Example: minSize 10 and a run from 995
    // on a 1000-cluster volume give a gap of 5. That is too small to return, but it can still
    // replace `largest`.
    if (inRun) {
        FreeGap last{runStart, context.totalClusters};
        if (last.Size() >= minSize) {
            *gap = last;
            return true;
        }
        if (last.Size() > largest.Size()) {
            largest = last;
        }
    }
    // Without mustFit the gap returned may be smaller than minSize, so callers compare its Size
    // with what they need.
    if (mustFit || largest.Size() == 0) {
        return false;
    }
    *gap = largest;
    return true;
}

// It first tries a single request for all `count` clusters from the part's first virtual cluster.
// If the file system leaves the part in pieces, the part takes a detour: it is moved piece by
// piece into a gap that can hold the whole item, then piece by piece to the target. Any failure
// marks the item unmovable, and later phases skip it.
bool MoveOpenItem(DefragContext& context, DefragItem& item, HANDLE handle, UINT64 target,
                  UINT64 offset, UINT64 count) {
    if (item.unmovable) {
        return false;
    }
    std::vector<DiskPiece> pieces = PiecesOf(item, offset, count);
    bool moved = false;
    if (!pieces.empty()) {
        // Taken before the move, so the gap for the detour is searched behind the place where the
        // item used to end.
        const UINT64 oldEnd = item.Position() + item.clusters;
        Throttle(context);
        moved = RequestMove(context, handle, pieces.front().vcn, target, count) &&
                Reread(context, handle, item);
        if (moved && IsFragmented(item, offset, count)) {
            // The file system placed it in pieces: take it through a gap that
            // holds the whole item, then back to the target.
            FreeGap gap;
            moved = FindFreeGap(context, oldEnd, item.clusters, true, &gap) &&
                    MovePieceByPiece(context, handle, item, gap.start, offset, count);
            // Still fragmented after the detour: MSG45, and the part is left in the detour gap.
            if (moved && IsFragmented(item, offset, count)) {
                SetDefragError(ZQPRB_ERR_DEFRAG_MSG45);
                moved = false;
            } else if (moved) {
                moved = MovePieceByPiece(context, handle, item, target, offset, count);
            }
        }
    }
    if (!moved) {
        item.unmovable = true;
    }
    return moved;
}

// The handle is flushed and closed whether or not the move worked.
bool MoveItem(DefragContext& context, DefragItem& item, UINT64 target, UINT64 offset,
              UINT64 count) {
    if (item.unmovable) {
        return false;
    }
    HANDLE handle = OpenItem(context, item);
    if (handle == INVALID_HANDLE_VALUE) {
        item.unmovable = true;
        return false;
    }
    bool moved = MoveOpenItem(context, item, handle, target, offset, count);
    context.io.Flush(handle);
    context.io.Close(handle);
    return moved;
}

}  // namespace kvprobe
