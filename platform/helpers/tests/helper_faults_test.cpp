// The instructions that make the shadow-copy helper stand-in misbehave.
#include "helper_faults.h"

#include <gtest/gtest.h>

namespace {

// Words may be split by newlines or spaces, even a leading space on a line, and each word sets its
// own field; fields never named stay false or empty.
TEST(GlimrFaults, EachInstructionIsRead) {
    glimr::HelperFaults faults;
    std::string error;
    ASSERT_TRUE(
        glimr::ParseHelperFaults("invented-snapshots\nanswer-count=4 hang-on-release\n "
                                 "result=50058 hresult=0x80042313 short-answer "
                                 "record-start hang-at-start hold-at-start",
                                 faults, error))
        << error;
    EXPECT_TRUE(faults.inventedSnapshots);
    EXPECT_TRUE(faults.hangOnRelease);
    EXPECT_TRUE(faults.hangAtStart);
    EXPECT_TRUE(faults.holdAtStart);
    EXPECT_TRUE(faults.recordStart);
    EXPECT_TRUE(faults.shortAnswer);
    EXPECT_FALSE(faults.exitWithoutSignal);
    EXPECT_FALSE(faults.failFlush);
    EXPECT_EQ(4u, faults.answerCount.value_or(0));
    EXPECT_EQ(50058u, faults.result.value_or(0));
    // hresult accepts the hexadecimal 0x form, while result is given in decimal.
    EXPECT_EQ(0x80042313u, faults.hresult);
}

TEST(GlimrFaults, EmptyFileMeansNormalWork) {
    glimr::HelperFaults faults;
    std::string error;
    // Blank input is accepted and leaves every instruction unset.
    ASSERT_TRUE(glimr::ParseHelperFaults(" \n", faults, error));
    EXPECT_FALSE(faults.result.has_value());
    EXPECT_FALSE(faults.answerCount.has_value());
    EXPECT_FALSE(faults.inventedSnapshots);
    EXPECT_FALSE(faults.hangAtStart);
    EXPECT_FALSE(faults.holdAtStart);
}

TEST(GlimrFaults, UnknownOrMalformedWordsAreRefused) {
    // Each is refused: an unknown word, a missing or non-numeric value, a number too large for its
    // field, and a value given to a word that takes none; the error text must not be empty.
    for (const char* text : {"hang", "answer-count=", "answer-count=x", "result=99999999999",
                             "fail-flush=1", "exit-without-signal=yes"}) {
        glimr::HelperFaults faults;
        std::string error;
        EXPECT_FALSE(glimr::ParseHelperFaults(text, faults, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

}  // namespace
