// The table of process slots: the program of each numbered section of the
// .ini file, started and stopped one slot at a time. Every start, stop and
// check of a slot holds that slot's lock, so the service's threads never
// interleave on one slot.
#pragma once

#include <win32/windows.h>

#include <mutex>

namespace kvts {

constexpr int kSlotCount = 127;

// Holds one slot's lock for the life of the object.
class SlotLock {
public:
    explicit SlotLock(int slot);
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;

private:
    std::lock_guard<std::mutex> hold_;
};

// All of these expect the caller to hold the slot's lock.
// Starts the slot's program; 1 when it runs (the slot then holds it), else 0.
int StartProcess(int slot);
// Asks the program to quit, terminates it when it has not ended after the
// slot's PauseEnd, and empties the slot. An empty slot is left alone.
void StopProcess(int slot);
// Forgets the slot's program without stopping it (closing its handles).
void EmptySlot(int slot);
bool SlotIsLive(int slot);
// The slot's process (null when empty).
HANDLE SlotProcess(int slot);

}  // namespace kvts
