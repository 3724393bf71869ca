// Copy-on-write snapshots. Every snapshot maps the blocks changed since it was
// made to their old content in a diff-area file; a block kept once serves every
// snapshot that needed it at that moment. One lock per protected volume orders
// keeping a block before its write against snapshot reads of the same block.
#include <kv/snapshots.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

// One snapshot: kept says which blocks live in the diff area, and device is the read-only block
// device handed out, with this snapshot as its context.
struct KvSnapshot {
    KvCowVolume* cow = nullptr;
    std::unordered_map<uint64_t, uint64_t> kept;  // block number -> offset in the diff area
    // Set when a block could not be kept; it is never reset, and every later read answers
    // ERROR_NOT_READY.
    bool lost = false;
    KvBlockDevice device{};
};

// One protected volume: lower is borrowed and never freed here, and lock guards snapshots, every
// snapshot's kept map and diffEnd.
struct KvCowVolume {
    const KvBlockDevice* lower = nullptr;
    std::mutex lock;
    // A file with no name, so its space goes back when it is closed.
    int diffArea = -1;
    // Next free offset in the diff area; it grows by a whole block even for the short last block,
    // so every kept block starts on a block boundary.
    uint64_t diffEnd = 0;
    // Owned: each entry is deleted by KvSnapshotRelease or KvCowDestroy.
    std::vector<KvSnapshot*> snapshots;
    KvBlockDevice device{};
};

namespace {

constexpr uint64_t kBlock = KV_COW_BLOCK_SIZE;

// A null or empty folder means TMPDIR, then /tmp. O_TMPFILE makes a file with no name; where that
// fails, mkstemp's file is unlinked at once, so either way the file has no name. Returns -1 when
// both fail.
int OpenDiffArea(const char* folder) {
    std::string path = folder != nullptr ? folder : "";
    if (path.empty()) {
        const char* temp = std::getenv("TMPDIR");
        path = temp != nullptr ? temp : "/tmp";
    }
    int fd = open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    std::string pattern = path + "/kvdiff.XXXXXX";
    // mkstemp needs a writable, NUL-terminated buffer, since it writes the name it chose over the
    // Xs.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    fd = mkstemp(name.data());
    if (fd >= 0) {
        unlink(name.data());
    }
    return fd;
}

// pwrite may write less than asked, so this loops and retries on EINTR; a return of zero or an
// error fails the whole write.
bool WriteAll(int fd, const unsigned char* bytes, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t put = pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// A return of zero means the diff area ends before the block, so it counts as a failure and is
// never read as zeros.
bool ReadAll(int fd, unsigned char* bytes, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t got = pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

// The last block may be short: with a device 2.5 blocks long, block 2 is half a block. The block
// must start inside the device.
uint64_t BlockLength(const KvCowVolume* cow, uint64_t block) {
    const uint64_t start = block * kBlock;
    return std::min(kBlock, cow->lower->length - start);
}

// With the lock held: keeps the old content of the blocks of a range for every
// snapshot that has not kept them yet.
void KeepBlocks(KvCowVolume* cow, uint64_t offset, uint64_t length) {
    // With no snapshots nothing is kept; ranges that start past the end are ignored, and ranges
    // that run past it are clipped below.
    if (cow->snapshots.empty() || length == 0 || offset >= cow->lower->length) {
        return;
    }
    // last is inclusive: offset 0 and length kBlock give last kBlock - 1, so only block 0 is kept.
    const uint64_t last = std::min(offset + length, cow->lower->length) - 1;
    std::vector<unsigned char> buffer;
    std::vector<KvSnapshot*> needing;
    for (uint64_t block = offset / kBlock; block <= last / kBlock; ++block) {
        needing.clear();
        for (KvSnapshot* snapshot : cow->snapshots) {
            if (!snapshot->lost && snapshot->kept.find(block) == snapshot->kept.end()) {
                needing.push_back(snapshot);
            }
        }
        if (needing.empty()) {
            continue;
        }
        const uint64_t size = BlockLength(cow, block);
        buffer.resize(size);
        // The old content is read from lower while the lock is held, before the write that would
        // replace it.
        bool saved = cow->lower->read(cow->lower->context, block * kBlock, buffer.data(),
                                      static_cast<uint32_t>(size)) == ERROR_SUCCESS &&
                     WriteAll(cow->diffArea, buffer.data(), size, cow->diffEnd);
        // Every snapshot that needed the block gets the same offset, so one copy serves them all.
        for (KvSnapshot* snapshot : needing) {
            if (saved) {
                snapshot->kept.emplace(block, cow->diffEnd);
            } else {
                // A snapshot that cannot keep a block is gone, as on Windows when
                // the diff area overflows; the live volume goes on.
                snapshot->lost = true;
                // Its diff-area space is not given back until every snapshot is released.
                snapshot->kept.clear();
            }
        }
        if (saved) {
            cow->diffEnd += kBlock;
        }
    }
}

// Reads of the live volume need no lock; the lower device always holds current data.
DWORD CowRead(void* context, uint64_t offset, void* buffer, uint32_t length) {
    auto* cow = static_cast<KvCowVolume*>(context);
    return cow->lower->read(cow->lower->context, offset, buffer, length);
}

DWORD CowWrite(void* context, uint64_t offset, const void* buffer, uint32_t length) {
    auto* cow = static_cast<KvCowVolume*>(context);
    // Refused before any block is kept, so a refused write costs no diff space.
    if (cow->lower->write == nullptr || cow->lower->readOnly) {
        return ERROR_WRITE_PROTECT;
    }
    // Keeping and writing under one lock, so a snapshot read of the same block never sees the new
    // data as if it were the old.
    std::lock_guard<std::mutex> guard(cow->lock);
    KeepBlocks(cow, offset, length);
    return cow->lower->write(cow->lower->context, offset, buffer, length);
}

DWORD CowFlush(void* context) {
    auto* cow = static_cast<KvCowVolume*>(context);
    return cow->lower->flush != nullptr ? cow->lower->flush(cow->lower->context) : ERROR_SUCCESS;
}

// Kept blocks come from the diff area; all others are still unchanged on lower and are read
// through.
DWORD SnapshotRead(void* context, uint64_t offset, void* buffer, uint32_t length) {
    auto* snapshot = static_cast<KvSnapshot*>(context);
    KvCowVolume* cow = snapshot->cow;
    // Two comparisons, so offset + length cannot overflow; a range that ends exactly at the device
    // end is allowed.
    if (offset > cow->lower->length || length > cow->lower->length - offset) {
        return ERROR_SECTOR_NOT_FOUND;
    }
    std::lock_guard<std::mutex> guard(cow->lock);
    if (snapshot->lost) {
        return ERROR_NOT_READY;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t block = at / kBlock;
        const uint64_t inBlock = at % kBlock;
        // part stops at the block boundary: starting 100 bytes before the end of a block, with
        // more to read, part is 100.
        const uint64_t part = std::min<uint64_t>(length - done, kBlock - inBlock);
        auto kept = snapshot->kept.find(block);
        if (kept != snapshot->kept.end()) {
            if (!ReadAll(cow->diffArea, bytes + done, part, kept->second + inBlock)) {
                return ERROR_READ_FAULT;
            }
        } else {
            // Unchanged since the snapshot: read through. A run of unchanged
            // blocks goes down in one request.
            uint64_t run = part;
            // Grows the run over the following blocks that are not kept: reading blocks 3 to 6
            // with only 5 kept gives one lower read for 3 and 4, then 5 from the diff area, then
            // 6.
            while (done + run < length &&
                   snapshot->kept.find((at + run) / kBlock) == snapshot->kept.end()) {
                // Each step adds at most one block; the last is clipped to what is left of length.
                run += std::min<uint64_t>(length - done - run, kBlock);
            }
            if (DWORD error = cow->lower->read(cow->lower->context, at, bytes + done,
                                               static_cast<uint32_t>(run));
                error != ERROR_SUCCESS) {
                return error;
            }
            done += run;
            continue;
        }
        done += part;
    }
    return ERROR_SUCCESS;
}

// Snapshot devices are read only; every write is refused.
DWORD SnapshotWrite(void*, uint64_t, const void*, uint32_t) {
    return ERROR_WRITE_PROTECT;
}

DWORD SnapshotFlush(void*) {
    return ERROR_SUCCESS;
}

}  // namespace

KV_BEGIN_C

KV_EXPORT DWORD KvCowCreate(const KvBlockDevice* lower, const char* diffAreaFolder,
                            KvCowVolume** cow) {
    // *cow is cleared first, so the caller sees null after every later failure.
    if (cow == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *cow = nullptr;
    // Only read is required; CowWrite and CowFlush check for missing write and flush callbacks
    // themselves.
    if (lower == nullptr || lower->read == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    auto* made = new (std::nothrow) KvCowVolume;
    if (made == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    made->diffArea = OpenDiffArea(diffAreaFolder);
    if (made->diffArea < 0) {
        delete made;
        return ERROR_PATH_NOT_FOUND;
    }
    // Borrowed: lower must outlive this volume, since every call uses it and KvCowDestroy never
    // frees it.
    made->lower = lower;
    // The exposed device has the lower device's length, sector size and read-only flag, with the
    // cow volume as its context.
    made->device = KvBlockDevice{made,          CowRead,           CowWrite,       CowFlush,
                                 lower->length, lower->sectorSize, lower->readOnly};
    *cow = made;
    return ERROR_SUCCESS;
}

KV_EXPORT void KvCowDestroy(KvCowVolume* cow) {
    if (cow == nullptr) {
        return;
    }
    // Snapshots still listed are deleted too, so their block devices must not be used afterwards.
    for (KvSnapshot* snapshot : cow->snapshots) {
        delete snapshot;
    }
    close(cow->diffArea);
    delete cow;
}

// For writes that reach lower without going through the cow device; call it before such a write.
// It always succeeds, since a failure only marks snapshots lost.
KV_EXPORT DWORD KvCowBeforeWrite(KvCowVolume* cow, uint64_t offset, uint64_t length) {
    if (cow == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(cow->lock);
    KeepBlocks(cow, offset, length);
    return ERROR_SUCCESS;
}

KV_EXPORT const KvBlockDevice* KvCowBlockDevice(KvCowVolume* cow) {
    return cow == nullptr ? nullptr : &cow->device;
}

// A new snapshot keeps nothing yet: every block reads through until the first write after it was
// made.
KV_EXPORT DWORD KvCowCreateSnapshot(KvCowVolume* cow, KvSnapshot** snapshot) {
    if (snapshot == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *snapshot = nullptr;
    if (cow == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    auto* made = new (std::nothrow) KvSnapshot;
    if (made == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    made->cow = cow;
    made->device = KvBlockDevice{made,          SnapshotRead,       SnapshotWrite,
                                 SnapshotFlush, cow->lower->length, cow->lower->sectorSize,
                                 TRUE};
    // Added under the lock, so a write running at the same time either keeps its blocks for this
    // snapshot or finishes first.
    std::lock_guard<std::mutex> guard(cow->lock);
    cow->snapshots.push_back(made);
    *snapshot = made;
    return ERROR_SUCCESS;
}

KV_EXPORT const KvBlockDevice* KvSnapshotBlockDevice(KvSnapshot* snapshot) {
    return snapshot == nullptr ? nullptr : &snapshot->device;
}

// Counts this snapshot's entries; a block shared with other snapshots counts once for each of
// them.
KV_EXPORT uint64_t KvSnapshotKeptBlocks(KvSnapshot* snapshot) {
    if (snapshot == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(snapshot->cow->lock);
    return snapshot->kept.size();
}

// Removes and deletes the snapshot under the lock; once none are left, the diff area is cut to
// zero and reused from offset 0.
KV_EXPORT void KvSnapshotRelease(KvSnapshot* snapshot) {
    if (snapshot == nullptr) {
        return;
    }
    KvCowVolume* cow = snapshot->cow;
    std::lock_guard<std::mutex> guard(cow->lock);
    auto& list = cow->snapshots;
    list.erase(std::remove(list.begin(), list.end(), snapshot), list.end());
    delete snapshot;
    if (list.empty()) {
        // Nothing refers to the diff area any more.
        if (ftruncate(cow->diffArea, 0) == 0) {
            // If truncation fails, diffEnd stays, and new blocks go after the old content.
            cow->diffEnd = 0;
        }
    }
}

KV_END_C
