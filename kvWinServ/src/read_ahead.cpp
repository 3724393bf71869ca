#include "read_ahead.h"

#include <thread>

namespace kvws {

BlockPipeline* ReadAheadPipeline(ReadAhead& ahead, int level) {
    if (!ahead.pipeline) {
        const unsigned threads =
            level == 0 ? 0 : CompressorThreadsFor(std::thread::hardware_concurrency());
        ahead.pipeline = std::make_unique<BlockPipeline>(threads, PipelineSlotsFor(threads));
        if (!ahead.pipeline->Ready()) {
            ahead.pipeline.reset();
            return nullptr;
        }
        ahead.reads.assign(ahead.pipeline->SlotCount(), BlockRead{});
        ahead.placed = false;
    }
    return ahead.pipeline.get();
}

void PlaceReadAhead(ReadAhead& ahead, UINT32 disk, UINT32 volume, UINT64 block) {
    if (ahead.placed && ahead.disk == disk && ahead.volume == volume) {
        return;
    }
    if (ahead.pipeline) {
        ahead.pipeline->Drop();
    }
    ahead.placed = true;
    ahead.disk = disk;
    ahead.volume = volume;
    ahead.nextBlock = block;
    ahead.ended = false;
}

void StopReadAhead(ReadAhead& ahead) {
    ahead.pipeline.reset();
    ahead.reads.clear();
    ahead.placed = false;
}

}  // namespace kvws
