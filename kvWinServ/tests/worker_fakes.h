// Recording stand-ins for the workers' remote side (live commands, uploads,
// image streams), their winserv values and the probe's block reads, for the
// tests of the sync loop.
#pragma once

#include <kv/win_types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kvws::fakes {

struct Remote {
    std::vector<std::string> sent;            // "live check", "head c0p1.vol 1", "block 5", "end"
    std::map<std::string, DWORD> failing;     // live word or "block N" -> code
    std::map<std::string, int> failingTimes;  // how often a failing entry fails; always without
    std::map<std::string, int> passingFirst;  // how often a failing entry goes through first
    std::set<std::u16string> winserv;         // private values present
    int winservWritesFailing = 0;             // writes of a value that fail before one works
    std::set<UINT64> usedBlocks;              // blocks that hold used clusters
    UINT64 headUnits = 0;                     // 512-byte units of the last stream header
    std::vector<std::string> rawReads;        // "first units block" of each raw read
    std::map<UINT64, DWORD> failingReads;     // block -> the probe's code for its read
    std::set<UINT64> badReads;                // blocks whose read is reported bad
    std::map<UINT64, std::vector<BYTE>> blockBytes;  // block -> the bytes last sent of it
};

// What the stand-in probe reads of a used block: a sample block of one of the
// kinds a volume holds (incompressible, text-like, zero), by block number.
std::vector<BYTE> UsedBlockData(UINT64 block);

Remote& TheRemote();
void ResetRemote();

}  // namespace kvws::fakes
