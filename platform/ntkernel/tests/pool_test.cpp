// Pool accounting per tag and failure injection.
#include <ntkernel/nthost.h>

#include <gtest/gtest.h>

namespace {
// Two tags, so that both accounting and failure injection can be shown to stay per tag.
constexpr ULONG kTag = KV_POOL_TAG('P', 'l', 'T', 's');
constexpr ULONG kOtherTag = KV_POOL_TAG('P', 'l', 'T', 'o');
}  // namespace

TEST(Pool, CountsBytesAndBlocksPerTag) {
    // The first character ends up in the lowest byte: 'Q' is 0x51, at the bottom of the value.
    EXPECT_EQ(KV_POOL_TAG('Q', 'M', 'F', 'F'), 0x46464D51u);  // as pool tools show "QMFF"
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, kTag);
    PVOID b = ExAllocatePoolWithTagPriority(NonPagedPool, 28, kTag, HighPoolPriority);
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 7, kOtherTag);
    ASSERT_TRUE(a && b && c);
    // 100 + 28 = 128 bytes in two blocks for kTag; the 7-byte block under kOtherTag is not
    // counted.
    EXPECT_EQ(128u, KvHostPoolBytes(kTag));
    EXPECT_EQ(2u, KvHostPoolBlocks(kTag));
    ExFreePoolWithTag(a, kTag);
    ExFreePoolWithTag(b, kTag);
    // A free without a tag must also take the block out of its tag's count.
    ExFreePool(c);
    EXPECT_EQ(0u, KvHostPoolBytes(kTag));
    EXPECT_EQ(0u, KvHostPoolBlocks(kOtherTag));
}

TEST(Pool, InjectedFailuresHitOnlyTheirTag) {
    // As the expectations below show, with these arguments one kTag allocation succeeds, the next
    // two fail, and later ones succeed again, while kOtherTag is never failed.
    KvHostPoolFailAfter(kTag, 1, 2);
    PVOID first = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    PVOID other = ExAllocatePoolWithTag(NonPagedPool, 8, kOtherTag);
    EXPECT_NE(nullptr, first);
    EXPECT_NE(nullptr, other);
    EXPECT_EQ(nullptr, ExAllocatePoolWithTag(NonPagedPool, 8, kTag));
    EXPECT_EQ(nullptr, ExAllocatePoolWithTag(NonPagedPool, 8, kTag));
    PVOID after = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(nullptr, after);
    ExFreePoolWithTag(first, kTag);
    ExFreePoolWithTag(after, kTag);
    ExFreePoolWithTag(other, kOtherTag);
    // Called with zeros before the test ends, so the injection set above does not reach later
    // tests.
    KvHostPoolFailAfter(0, 0, 0);
}

TEST(PoolDeathTest, FreeWithAnotherTagIsABugcheck) {
    // The threadsafe style re-executes the test binary for the child instead of forking a running
    // process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is matched as a regular expression against what the dying child writes.
    EXPECT_DEATH(ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), kOtherTag),
                 "bugcheck 0x000000C2 BAD_POOL_CALLER");
}
