// Marking written blocks in the live map.
#include "lower_filter.h"

void MarkBlocks(FilterDeviceExtension* ext, ULONGLONG start, ULONG length) {
    if (length == 0)
        return;
    const ULONGLONG withinBlock = start % ZQFLTR_BLOCK_SIZE;
    const ULONGLONG blocks = (withinBlock + length + ZQFLTR_BLOCK_SIZE - 1) / ZQFLTR_BLOCK_SIZE;
    const ULONGLONG first = start / ZQFLTR_BLOCK_SIZE;
    KIRQL oldIrql;
    KeAcquireSpinLock(&ext->MapLock, &oldIrql);
    if (ext->LiveMap != nullptr) {
        const ULONGLONG lastWord = ext->MapUlongCnt - 1;
        for (ULONGLONG b = first; b < first + blocks; ++b) {
            ULONGLONG word = b / 32;
            // A block past the end of the map (the volume grew) folds into the last word.
            if (word > lastWord)
                word = lastWord;
            ext->LiveMap[word] |= 1u << (b % 32);
        }
    }
    KeReleaseSpinLock(&ext->MapLock, oldIrql);
}
