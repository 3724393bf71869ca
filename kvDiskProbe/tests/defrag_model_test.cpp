// The defragmenter's wildcard match and the pieces of an item on disk.
#include <gtest/gtest.h>

#include "defrag_context.h"

using namespace kvprobe;

namespace {

// The cases show that a backslash in the mask is literal, case is ignored, the whole text must
// match, * also matches nothing, and ? takes exactly one character.
TEST(DefragWildcard, MatchesWithoutCaseWithStarsAndQuestionMarks) {
    struct Case {
        const char16_t* mask;
        const char16_t* text;
        bool match;
    } cases[] = {
        {u"*\\safeboot.fs", u"C:\\safeboot.fs", true},
        {u"*\\safeboot.fs", u"C:\\Boot\\SAFEBOOT.FS", true},
        {u"*\\safeboot.fs", u"C:\\safeboot.fsx", false},
        {u"*\\safeboot.fs", u"safeboot.fs", false},
        {u"*", u"", true},
        {u"*", u"anything at all", true},
        {u"a?c", u"abc", true},
        {u"a?c", u"ac", false},
        {u"*.c*", u"x.cpp", true},
        {u"ab*", u"a", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WildcardMatch(c.mask, c.text), c.match)
            << std::string(c.mask, c.mask + std::char_traits<char16_t>::length(c.mask));
    }
}

// Fragments are {lcn, nextVcn}. Each one covers the VCNs from the previous fragment's nextVcn up
// to its own, and only those whose lcn is not kNoLcn add to clusters.
DefragItem ItemOf(std::vector<ItemFragment> fragments) {
    DefragItem item;
    item.fragments = std::move(fragments);
    UINT64 vcn = 0;
    for (const ItemFragment& fragment : item.fragments) {
        if (fragment.lcn != kNoLcn) {
            item.clusters += fragment.nextVcn - vcn;
        }
        vcn = fragment.nextVcn;
    }
    return item;
}

TEST(DefragPieces, PartsCountOnlyClustersOnDisk) {
    // 4 clusters at 100, a sparse hole of 2, 3 clusters at 104 (right behind),
    // 2 clusters at 300.
    DefragItem item = ItemOf({{100, 4}, {kNoLcn, 6}, {104, 9}, {300, 11}});
    EXPECT_EQ(item.clusters, 9u);
    EXPECT_EQ(item.Position(), 100u);
    // In IsFragmented and PiecesOf the second number counts clusters on disk with holes skipped.
    // Seven clusters from VCN 0 are 100–106, which is one run; nine reach 300.
    EXPECT_FALSE(IsFragmented(item, 0, 7));  // the hole does not break the run on disk
    EXPECT_TRUE(IsFragmented(item, 0, 9));
    EXPECT_FALSE(IsFragmented(item, 7, 2));
    // Six disk clusters from VCN 2 are 102–103, then 104–106 at VCN 6 after the hole, then one at
    // 300.
    std::vector<DiskPiece> pieces = PiecesOf(item, 2, 6);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].vcn, 2u);
    EXPECT_EQ(pieces[0].lcn, 102u);
    EXPECT_EQ(pieces[0].length, 2u);
    EXPECT_EQ(pieces[1].vcn, 6u);
    EXPECT_EQ(pieces[1].lcn, 104u);
    EXPECT_EQ(pieces[1].length, 3u);
    EXPECT_EQ(pieces[2].vcn, 9u);
    EXPECT_EQ(pieces[2].lcn, 300u);
    EXPECT_EQ(pieces[2].length, 1u);
}

TEST(DefragPieces, ItemWithoutClustersHasPositionZero) {
    // Position is the lcn of the first on-disk fragment. With only a hole it is 0 and there are no
    // pieces.
    DefragItem item = ItemOf({{kNoLcn, 8}});
    EXPECT_EQ(item.Position(), 0u);
    EXPECT_TRUE(PiecesOf(item, 0, 8).empty());
}

}  // namespace
