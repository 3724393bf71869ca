#include "check_value.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kShared = "Sh4r3dT3xtAbCdEf";

TEST(CheckValue, FourEmptyTextsGiveTheKnownAnswerWhateverTheSharedText) {
    const std::string empty[4] = {"", "", "", ""};
    EXPECT_EQ(kvnet::CheckValue(empty, kShared), 2859292335u);
    EXPECT_EQ(kvnet::CheckValue(empty, ""), 2859292335u);
    EXPECT_EQ(kvnet::CheckValueOfWide(u"", nullptr, u"", u"", kShared), 2859292335u);
}

TEST(CheckValue, KnownAnswersOfCommandFields) {
    const std::string login[4] = {"client1", "@@", "@@", "127.0.0.1"};
    EXPECT_EQ(kvnet::CheckValue(login, kShared), 3742342985u);
    const std::string live[4] = {"client1", "bsist", "cid42", "127.0.0.1"};
    EXPECT_EQ(kvnet::CheckValue(live, kShared), 2109823876u);
    // Bytes above 127 count as negative numbers.
    const std::string high[4] = {"\xff\x80", "a", "", "z"};
    EXPECT_EQ(kvnet::CheckValue(high, ""), 2694483239u);
}

TEST(CheckValue, MarkerStandsForTheSharedTextAndOnlyByteSumsCount) {
    const std::string marker[4] = {"client1", "@@", "@@", "127.0.0.1"};
    const std::string spelled[4] = {"client1", kShared, kShared, "127.0.0.1"};
    EXPECT_EQ(kvnet::CheckValue(marker, kShared), kvnet::CheckValue(spelled, "other"));

    const std::string anagram[4] = {"1tneilc", "@@", "@@", "127.0.0.1"};
    EXPECT_EQ(kvnet::CheckValue(marker, kShared), kvnet::CheckValue(anagram, kShared));

    const std::string swapped[4] = {"cid42", "bsist", "client1", "127.0.0.1"};
    const std::string live[4] = {"client1", "bsist", "cid42", "127.0.0.1"};
    EXPECT_NE(kvnet::CheckValue(live, kShared), kvnet::CheckValue(swapped, kShared));

    // Only the whole text "@@" is replaced.
    const std::string partial[4] = {"client1", "@@x", "@@", "127.0.0.1"};
    EXPECT_NE(kvnet::CheckValue(partial, kShared), kvnet::CheckValue(marker, kShared));
}

}  // namespace
