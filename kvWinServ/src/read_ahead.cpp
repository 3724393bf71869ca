/*
 * Holds a streaming worker's read-ahead: a lazily made BlockPipeline, one BlockRead per pipeline
 * slot, the volume being read, and a pool of read handles. PlaceReadAhead, DropReadAhead and
 * StopReadAhead discard progressively more. The first drops on a volume change, the second frees
 * the source at a volume's end, and the third also ends the threads. PrepareReadHandles fills the
 * pool, and TakeReadHandle and ReturnReadHandle lend from it under its mutex. Handles are closed
 * only after the pipeline has dropped its work or been reset.
 */
#include "read_ahead.h"

#include <win32/windows.h>

#include <thread>

namespace kvws {

namespace {

// Closes the handles opened for the reading; called once no read is under way.
void CloseReadHandles(ReadAhead& ahead) {
    // With no pool this does nothing, so the callers below may call it more than once.
    if (!ahead.handles) {
        return;
    }
    // Only the extra handles are closed. The source handle sits in idle but not in opened, and
    // stays the worker's.
    for (HANDLE handle : ahead.handles->opened) {
        CloseHandle(handle);
    }
    ahead.handles.reset();
}

}  // namespace

BlockPipeline* ReadAheadPipeline(ReadAhead& ahead, int level) {
    if (!ahead.pipeline) {
        // The standard call may return 0 when the count is unknown; that value is passed on to the
        // sizing helpers as it is.
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned threads = level == 0 ? 0 : CompressorThreadsFor(cores);
        const unsigned readers = ReaderThreadsFor(cores);
        ahead.pipeline =
            std::make_unique<BlockPipeline>(threads, PipelineSlotsFor(threads, readers), readers);
        // When the slots could not be made, the pipeline is discarded, so the next call tries
        // again from scratch.
        if (!ahead.pipeline->Ready()) {
            ahead.pipeline.reset();
            return nullptr;
        }
        // One BlockRead per slot, indexed by the slot's index; placed is reset so the next
        // PlaceReadAhead starts afresh.
        ahead.reads.assign(ahead.pipeline->SlotCount(), BlockRead{});
        ahead.placed = false;
    }
    return ahead.pipeline.get();
}

void PlaceReadAhead(ReadAhead& ahead, UINT32 disk, UINT32 volume, UINT64 block) {
    // Within the same volume, block is ignored and the reading goes on from nextBlock. For
    // example, placing (0, 1, 57) while already at disk 0, volume 1 changes nothing.
    if (ahead.placed && ahead.disk == disk && ahead.volume == volume) {
        return;
    }
    // The pipeline drops its work before the handles close, so no reader still holds a handle that
    // is being closed.
    if (ahead.pipeline) {
        ahead.pipeline->Drop();
    }
    CloseReadHandles(ahead);
    ahead.placed = true;
    ahead.disk = disk;
    ahead.volume = volume;
    // Cleared so that the pipeline is given its reader again for the new volume.
    ahead.reading = false;
    ahead.nextBlock = block;
}

void DropReadAhead(ReadAhead& ahead) {
    if (ahead.pipeline) {
        ahead.pipeline->Drop();
    }
    CloseReadHandles(ahead);
    ahead.placed = false;
    ahead.reading = false;
}

void StopReadAhead(ReadAhead& ahead) {
    ahead.pipeline.reset();  // stops the reading and joins the threads
    CloseReadHandles(ahead);
    // Cleared because a later pipeline may have a different slot count.
    ahead.reads.clear();
    ahead.placed = false;
    ahead.reading = false;
}

bool PrepareReadHandles(ReadAhead& ahead, HANDLE source, const std::function<HANDLE()>& open) {
    CloseReadHandles(ahead);
    auto handles = std::make_unique<ReadHandles>();
    handles->idle.push_back(source);
    const unsigned readers = ahead.pipeline ? ahead.pipeline->ReaderThreads() : 0;
    // A single reader thread reads with the source alone. With four readers, three more handles
    // are opened, giving four in idle.
    bool each = readers >= 2;
    while (each && handles->idle.size() < readers) {
        HANDLE more = open();
        if (more == INVALID_HANDLE_VALUE) {
            // A single failed open falls back to one read at a time, and the handles already
            // opened are closed below.
            each = false;
            break;
        }
        handles->opened.push_back(more);
        handles->idle.push_back(more);
    }
    if (!each) {
        // One read at a time, with the source.
        for (HANDLE handle : handles->opened) {
            CloseHandle(handle);
        }
        handles->opened.clear();
        handles->idle.assign(1, source);
    }
    ahead.handles = std::move(handles);
    return each;
}

HANDLE TakeReadHandle(ReadAhead& ahead) {
    // Precondition: PrepareReadHandles has run and the calling reader holds no handle. Otherwise
    // handles is null or idle may be empty.
    std::lock_guard<std::mutex> guard(ahead.handles->lock);
    HANDLE handle = ahead.handles->idle.back();
    ahead.handles->idle.pop_back();
    return handle;
}

void ReturnReadHandle(ReadAhead& ahead, HANDLE handle) {
    std::lock_guard<std::mutex> guard(ahead.handles->lock);
    ahead.handles->idle.push_back(handle);
}

}  // namespace kvws
