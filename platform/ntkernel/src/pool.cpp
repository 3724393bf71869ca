// Pool with per-tag accounting and failure injection. Every block carries a
// header that records its tag, type and size, so that a free with the wrong tag
// or of a block that is not from the pool stops the host. New blocks are filled
// with a pattern, as pool memory is not zeroed on Windows.
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr ULONG kBlockMagic = 0x4C4F4F50;  // "POOL"
constexpr unsigned char kFreshFill = 0xCD;

// alignas(16) makes the header size a multiple of 16, so header + 1 keeps the alignment step of
// the malloc result and the header sits just before the caller's pointer.
struct alignas(16) BlockHeader {
    ULONG magic;
    ULONG tag;
    POOL_TYPE type;
    SIZE_T bytes;
};

// Live bytes and blocks per tag: added on allocation, subtracted on free.
struct TagUsage {
    SIZE_T bytes = 0;
    SIZE_T blocks = 0;
};

// Tag 0 matches every tag; the first `skip` matching allocations succeed and the next `count`
// fail.
struct Injection {
    ULONG tag = 0;
    ULONG skip = 0;
    ULONG count = 0;
};

std::mutex poolLock;
std::map<ULONG, TagUsage> usageByTag;
Injection injection;

// With skip 2 and count 1 the third matching allocation fails and later ones succeed again.
// Callers hold poolLock.
bool ShouldFail(ULONG tag) {
    if (injection.count == 0 || (injection.tag != 0 && injection.tag != tag))
        return false;
    if (injection.skip > 0) {
        injection.skip--;
        return false;
    }
    injection.count--;
    return true;
}

bool IsPaged(POOL_TYPE type) {
    // Pool types with the low bit set count as paged.
    return (static_cast<int>(type) & 1) != 0;
}

}  // namespace

KV_BEGIN_C

PVOID ExAllocatePoolWithTagPriority(POOL_TYPE type, SIZE_T bytes, ULONG tag, EX_POOL_PRIORITY) {
    if (IsPaged(type))
        KvAssertPageableAccess("ExAllocatePoolWithTag(PagedPool)");
    else if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        kvnt::BugCheck(BAD_POOL_CALLER, "BAD_POOL_CALLER", "pool allocated above DISPATCH_LEVEL");
    // Zero bytes and requests above 2^40 bytes return null without touching the counters or the
    // injection state.
    if (bytes == 0 || bytes > (SIZE_T(1) << 40))
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(poolLock);
        // An injected failure is decided before malloc and leaves the counters unchanged.
        if (ShouldFail(tag))
            return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes));
    if (header == nullptr)
        return nullptr;
    header->magic = kBlockMagic;
    header->tag = tag;
    header->type = type;
    header->bytes = bytes;
    void* block = header + 1;
    std::memset(block, kFreshFill, bytes);
    std::lock_guard<std::mutex> guard(poolLock);
    TagUsage& usage = usageByTag[tag];
    usage.bytes += bytes;
    usage.blocks++;
    return block;
}

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    return ExAllocatePoolWithTagPriority(type, bytes, tag, NormalPoolPriority);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
    if (block == nullptr)
        kvnt::BugCheck(BAD_POOL_CALLER, "BAD_POOL_CALLER", "free of a null pool block");
    auto* header = static_cast<BlockHeader*>(block) - 1;
    if (header->magic != kBlockMagic)
        kvnt::BugCheck(BAD_POOL_CALLER, "BAD_POOL_CALLER", "free of a block not from the pool");
    // Tag 0, as ExFreePool passes, skips the tag comparison.
    if (tag != 0 && header->tag != tag)
        kvnt::BugCheck(BAD_POOL_CALLER, "BAD_POOL_CALLER", "pool block freed with another tag");
    if (IsPaged(header->type))
        KvAssertPageableAccess("ExFreePoolWithTag(PagedPool)");
    else if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        kvnt::BugCheck(BAD_POOL_CALLER, "BAD_POOL_CALLER", "pool freed above DISPATCH_LEVEL");
    {
        std::lock_guard<std::mutex> guard(poolLock);
        // Counts come off the tag recorded in the header, which equals the argument whenever one
        // was given.
        TagUsage& usage = usageByTag[header->tag];
        usage.bytes -= header->bytes;
        usage.blocks--;
    }
    header->magic = 0;
    std::free(header);
}

void ExFreePool(PVOID block) {
    ExFreePoolWithTag(block, 0);
}

SIZE_T KvHostPoolBytes(ULONG tag) {
    std::lock_guard<std::mutex> guard(poolLock);
    auto it = usageByTag.find(tag);
    // A tag never allocated reports 0.
    return it == usageByTag.end() ? 0 : it->second.bytes;
}

SIZE_T KvHostPoolBlocks(ULONG tag) {
    std::lock_guard<std::mutex> guard(poolLock);
    auto it = usageByTag.find(tag);
    return it == usageByTag.end() ? 0 : it->second.blocks;
}

void KvHostPoolFailAfter(ULONG tag, ULONG skip, ULONG count) {
    std::lock_guard<std::mutex> guard(poolLock);
    // Replaces any earlier setting, its remaining skip and count included; count 0 turns injection
    // off.
    injection = Injection{tag, skip, count};
}

KV_END_C
