#include "read_ahead.h"

#include <thread>

namespace kvws {

BlockPipeline* ReadAheadPipeline(ReadAhead& ahead, int level) {
    if (!ahead.pipeline) {
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned threads = level == 0 ? 0 : CompressorThreadsFor(cores);
        const bool readerThread = cores >= 2;
        ahead.pipeline = std::make_unique<BlockPipeline>(
            threads, PipelineSlotsFor(threads, readerThread), readerThread);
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
    ahead.reading = false;
    ahead.nextBlock = block;
}

void DropReadAhead(ReadAhead& ahead) {
    if (ahead.pipeline) {
        ahead.pipeline->Drop();
    }
    ahead.placed = false;
    ahead.reading = false;
}

void StopReadAhead(ReadAhead& ahead) {
    ahead.pipeline.reset();  // stops the reading and joins the threads
    ahead.reads.clear();
    ahead.placed = false;
    ahead.reading = false;
}

}  // namespace kvws
