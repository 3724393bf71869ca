// Set bits and runs of set bits in a cluster bitmap.
#include <string.h>

#include <kvDiskProbe.h>

#include "bitmap_bits.h"
#include "cluster_maps.h"

namespace kvprobe {

// Outputs are reset before the input check, so a caller sees zero counts and room zeroed entries
// even on error. Each run is stored as [start, end), end being the first clear bit after it.
// Example: one byte 0x6C with bitCount 8 has bits 2, 3, 5 and 6 set, giving setBits 4, runs 2,
// starts {2, 5}, ends {4, 7}.
UINT32 CountBitmapRuns(const BYTE* bitmap, UINT32 bitCount, UINT32 room, UINT32* setBits,
                       UINT32* runs, UINT64* runStarts, UINT64* runEnds) {
    if (setBits != nullptr) {
        *setBits = 0;
    }
    if (runs != nullptr) {
        *runs = 0;
    }
    if (runStarts != nullptr) {
        memset(runStarts, 0, sizeof(UINT64) * room);
    }
    if (runEnds != nullptr) {
        memset(runEnds, 0, sizeof(UINT64) * room);
    }
    if (bitmap == nullptr || bitCount == 0) {
        return ZQPRB_ERR_GETLCN_COUNT_INVINPT;
    }
    UINT32 set = 0;
    UINT32 runCount = 0;
    bool inRun = false;
    for (UINT32 bit = 0; bit < bitCount; ++bit) {
        bool used = BitIsSet(bitmap, bit);
        if (used) {
            ++set;
        }
        if (used && !inRun) {
            // Runs past room are still counted in runs but not stored, so runs can exceed room.
            if (runCount < room && runStarts != nullptr) {
                runStarts[runCount] = bit;
            }
            inRun = true;
        } else if (!used && inRun) {
            if (runCount < room && runEnds != nullptr) {
                runEnds[runCount] = bit;
            }
            ++runCount;
            inRun = false;
        }
    }
    // A run reaching the last bit is closed at bitCount.
    if (inRun) {
        if (runCount < room && runEnds != nullptr) {
            runEnds[runCount] = bitCount;
        }
        ++runCount;
    }
    if (setBits != nullptr) {
        *setBits = set;
    }
    if (runs != nullptr) {
        *runs = runCount;
    }
    return ZQPRB_SUCCESS;
}

}  // namespace kvprobe
