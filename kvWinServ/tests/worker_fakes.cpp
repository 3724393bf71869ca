/*
 * Records what the worker code would send to its remote side in one process-wide Remote, and
 * answers each call from the failure rules a test has put there. Live commands, the prepost flag
 * upload, stream headers, blocks, ends and cuts all pass through Send, which logs the text into
 * sent and then checks failing, passingFirst and failingTimes. Winserv values are kept in a set.
 * Probe reads are answered from usedBlocks, failingReads and badReads. Every function reads and
 * changes the same static instance, so tests call ResetRemote between cases.
 */
#include "worker_fakes.h"

#include "block_samples.h"
#include "image_stream.h"
#include "probe_blocks.h"
#include "worker_calls.h"

#include <cstring>
#include <mutex>

namespace kvws {

namespace fakes {

// The function-local static is built on first use and shared by every caller in the process.
Remote& TheRemote() {
    static Remote remote;
    return remote;
}

void ResetRemote() {
    // Assigning a default Remote clears every record and failure rule at once, and keeps the same
    // object that earlier references point to.
    TheRemote() = Remote{};
}

std::vector<BYTE> UsedBlockData(UINT64 block) {
    // The block number is cut to 32 bits, and that one number picks both the sample kind and the
    // sample.
    const unsigned n = static_cast<unsigned>(block);
    return samples::Block(samples::KindOf(n), n);
}

}  // namespace fakes

namespace {

// Each call is recorded before it is judged, so failed sends also show in sent. With failing
// "end"=5, passingFirst "end"=1 and failingTimes "end"=2, the first send passes and the next two
// return 5. The second of those removes the rule, so later sends pass. Without a failingTimes
// entry the text fails on every send.
DWORD Send(const std::string& what) {
    fakes::Remote& remote = fakes::TheRemote();
    remote.sent.push_back(what);
    auto failing = remote.failing.find(what);
    if (failing == remote.failing.end()) {
        return 0;
    }
    auto passing = remote.passingFirst.find(what);
    if (passing != remote.passingFirst.end() && passing->second > 0) {
        --passing->second;
        return 0;
    }
    // The code is read before the erase below, which invalidates the failing iterator.
    const DWORD code = failing->second;
    auto times = remote.failingTimes.find(what);
    if (times != remote.failingTimes.end() && --times->second <= 0) {
        remote.failing.erase(failing);
        remote.failingTimes.erase(times);
    }
    return code;
}

std::string Narrow(const WCHAR* text) {
    std::string out;
    // Each wide character is cut to its low byte.
    for (; *text != 0; ++text) {
        out.push_back(static_cast<char>(*text));
    }
    return out;
}

}  // namespace

DWORD LiveCommand(const DbConfigRow&, const WCHAR* word) {
    return Send("live " + Narrow(word));
}

bool WinservValuePresent(const WCHAR* name) {
    return fakes::TheRemote().winserv.count(name) != 0;
}

DWORD SetWinservValue(const WCHAR* name) {
    fakes::Remote& remote = fakes::TheRemote();
    // Each failing write uses up one count, and the value is stored only once the count has
    // reached zero.
    if (remote.winservWritesFailing > 0) {
        --remote.winservWritesFailing;
        return ZQSDB_DB_UPDATE_FAIL;
    }
    remote.winserv.insert(name);
    return 0;
}

void DeleteWinservValue(const WCHAR* name) {
    fakes::TheRemote().winserv.erase(name);
}

void UploadPrePostFlag(const DbConfigRow&, const WCHAR*) {
    Send("mkimg prepost.flag");
}

bool PauseUnlessExit(HANDLE, DWORD) {
    return false;
}

PauseEnd PauseUnlessExitOrCancel(HANDLE, HANDLE, DWORD) {
    return PauseEnd::kTimeUp;
}

int IsProcessAlive(DWORD) {
    return 1;
}

DWORD OpenImageStream(ImageStream& stream, const WCHAR*, const DbConfigRow&, const WCHAR* imageName,
                      UINT64 units, UINT32 kind) {
    fakes::TheRemote().headUnits = units;
    DWORD code = Send("head " + Narrow(imageName) + " " + std::to_string(kind));
    // open is set only when the header was accepted, so closing or cutting a stream whose header
    // failed records nothing.
    stream.open = code == 0;
    return code;
}

DWORD SendImageBlock(ImageStream&, UINT64 block, UINT32 length, const BYTE* data) {
    // The bytes are stored before Send, so the bytes of a block whose send fails are kept too.
    fakes::TheRemote().blockBytes[block].assign(data, data + length);
    return Send("block " + std::to_string(block));
}

DWORD CloseImageStream(ImageStream& stream, const WCHAR*) {
    // Closing a stream that is not open returns 0 and does not record "end".
    if (!stream.open) {
        return 0;
    }
    stream.open = false;
    return Send("end");
}

void CutImageStream(ImageStream& stream, const WCHAR*) {
    if (stream.open) {
        stream.open = false;
        Send("cut");
    }
}

void DropImageStream(ImageStream& stream) {
    stream.open = false;
}

bool ProbeBlockToRead(const BYTE*, UINT32, UINT32, UINT64 block) {
    const fakes::Remote& remote = fakes::TheRemote();
    // Blocks with a read failure rule count as blocks to read, so their failing reads are reached.
    return remote.usedBlocks.count(block) != 0 || remote.failingReads.count(block) != 0;
}

DWORD ProbeReadBlock(HANDLE, const BYTE*, UINT32, UINT32, UINT64 block, BYTE* buffer,
                     UINT32* usedClusters, UINT32* reads, UINT32* badRead) {
    const fakes::Remote& remote = fakes::TheRemote();
    *badRead = remote.badReads.count(block) != 0 ? 1 : 0;
    auto failing = remote.failingReads.find(block);
    if (failing != remote.failingReads.end()) {
        *usedClusters = 0;
        *reads = 0;
        return failing->second;
    }
    const bool used = remote.usedBlocks.count(block) != 0;
    *usedClusters = used ? 16 : 0;
    *reads = used ? 1 : 0;
    if (used) {
        const std::vector<BYTE> data = fakes::UsedBlockData(block);
        // Exactly kBlockBytes are copied, so the sample for a used block must be at least that
        // long.
        std::memcpy(buffer, data.data(), kBlockBytes);
    }
    return 0;
}

DWORD ProbeReadRawBlock(HANDLE, UINT64 unitCount, UINT64 firstUnit, UINT64 block, UINT32* badRead,
                        BYTE* buffer) {
    {
        // The reader threads read at once.
        static std::mutex recording;
        // The lock covers only the append to rawReads.
        std::lock_guard<std::mutex> guard(recording);
        fakes::TheRemote().rawReads.push_back(std::to_string(firstUnit) + " " +
                                              std::to_string(unitCount) + " " +
                                              std::to_string(block));
    }
    *badRead = 0;
    // Every byte holds the low byte of the block number, for example block 258 fills the buffer
    // with 2.
    std::memset(buffer, static_cast<int>(block & 0xFF), kBlockBytes);
    return 0;
}

}  // namespace kvws
