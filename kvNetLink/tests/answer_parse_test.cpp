#include "answer_parse.h"

#include <kvNetLink.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string AnswerOf(const std::string& bytes) {
    WCHAR answer[ZQNET_TEXT_CHARS];
    kvnet::AnswerFromBytes(bytes.data(), bytes.size(), answer);
    return answer;
}

TEST(Answers, LineEndsAreRemovedAndLengthIsBounded) {
    EXPECT_EQ(AnswerOf("PWDOK 17\r\n"), u"PWDOK 17");
    EXPECT_EQ(AnswerOf("CLT\n"), u"CLT");
    EXPECT_EQ(AnswerOf("V3BASE"), u"V3BASE");
    EXPECT_EQ(AnswerOf("\xe9t\xe9"), u"\u00e9t\u00e9");  // each byte one character
    EXPECT_EQ(AnswerOf(std::string(600, 'x')), std::u16string(511, u'x'));
}

TEST(Answers, Version) {
    EXPECT_EQ(kvnet::ApiverResult(u"1.0"), 0u);
    EXPECT_EQ(kvnet::ApiverResult(u"1.0.3"), 0u);
    EXPECT_EQ(kvnet::ApiverResult(u"2.0"), ZQNET_ERR_NETAPI_APIVER_FAIL);
    EXPECT_EQ(kvnet::ApiverResult(u""), ZQNET_ERR_NETAPI_APIVER_FAIL);
}

TEST(Answers, Features) {
    struct Case {
        const WCHAR* answer;
        UINT32 result;
        const WCHAR* list;
    } cases[] = {
        {u"Command not found!", 0, u"V2BASE"},
        {u"sh: Command not found! here", 0, u"V2BASE"},
        {u"V3BASE", 0, u"V3BASE"},
        {u"V2BASE V3BASE", 0, u"V2BASE V3BASE"},
        {u"V2BASE", ZQNET_ERR_NETAPI_FEAT_NOTSUP, u"V2BASE"},
        {u"v3base", ZQNET_ERR_NETAPI_FEAT_NOTSUP, u"v3base"},
    };
    for (const Case& c : cases) {
        WCHAR list[ZQNET_TEXT_CHARS] = u"stale";
        EXPECT_EQ(kvnet::FeaturesResult(c.answer, list), c.result);
        EXPECT_EQ(std::u16string(list), c.list);
    }
}

TEST(Answers, LoginRefusalsInTheirOrder) {
    struct Case {
        const WCHAR* answer;
        UINT32 result;
    } cases[] = {
        {u"PWDOK 42", 0},
        {u"PWDOK", 0},
        {u"PWDFAILED", ZQNET_ERR_NETAPI_CLTPWD_PWDFAIL},
        {u"CIDFAIL", ZQNET_ERR_NETAPI_CLTPWD_CIDFAIL},
        {u"NOCLIENT x", ZQNET_ERR_NETAPI_CLTPWD_NOCLIENT},
        {u"x Command not found!", ZQNET_ERR_NETAPI_APIVER_FAIL},
        {u"FAIL", ZQNET_ERR_NETAPI_CLTPWD_NETFAIL},
        {u"OK", ZQNET_ERR_NETAPI_CLTPWD_NETFAIL},
        {u"pwdok 1", ZQNET_ERR_NETAPI_CLTPWD_NETFAIL},
        {u"", ZQNET_ERR_NETAPI_CLTPWD_NETFAIL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kvnet::LoginResult(c.answer), c.result);
    }
}

TEST(Answers, ClientIdOnlyFromAnAnswerLongerThanSixCharacters) {
    WCHAR id[ZQNET_TEXT_CHARS] = u"stale";
    kvnet::LoginClientId(u"PWDOK 4711", id);
    EXPECT_EQ(std::u16string(id), u"4711");
    kvnet::LoginClientId(u"PWDOK ", id);
    EXPECT_EQ(std::u16string(id), u"");
    kvnet::LoginClientId(u"PWDOK", id);
    EXPECT_EQ(std::u16string(id), u"");
}

TEST(Answers, LiveRefusals) {
    struct Case {
        const WCHAR* answer;
        UINT32 result;
    } cases[] = {
        {u"CLT", 0},
        {u"CLTOK 5", 0},
        {u"NOLOCK", ZQNET_ERR_NETAPI_LIVE_NOLOCK},
        {u"LIVECORRUPT", ZQNET_ERR_NETAPI_LIVE_LIVECORRUPT},
        {u"PAUSE", ZQNET_ERR_NETAPI_LIVE_PAUSE},
        {u"NOSPACE left", ZQNET_ERR_NETAPI_LIVE_NOSPACE},
        {u"NOSNAPSHOT", ZQNET_ERR_NETAPI_LIVE_NOSNAP},
        {u"NOCID", ZQNET_ERR_NETAPI_LIVE_NOCID},
        {u"clt", ZQNET_ERR_NETAPI_LIVE_FAIL},
        {u"FAIL", ZQNET_ERR_NETAPI_LIVE_FAIL},
        {u"", ZQNET_ERR_NETAPI_LIVE_FAIL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kvnet::LiveResult(c.answer), c.result);
    }
}

TEST(Answers, ADataSessionIsRefusedByFailAndTakenByOk) {
    using kvnet::DataAnswer;
    struct Case {
        const WCHAR* answer;
        DataAnswer said;
    } cases[] = {
        {u"FAIL", DataAnswer::kRefused},
        {u"FAIL data of block 2", DataAnswer::kRefused},
        {u"OK 8", DataAnswer::kTaken},
        {u"OK", DataAnswer::kTaken},
        {u"", DataAnswer::kSilent},
        {u"fail", DataAnswer::kSilent},
        {u"ok 8", DataAnswer::kSilent},
        {u" FAIL", DataAnswer::kSilent},
        {u"NOCID", DataAnswer::kRefused},
        {u"NOCLIENT", DataAnswer::kRefused},
        {u"Command not found!", DataAnswer::kSilent},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kvnet::DataSessionAnswer(c.answer), c.said) << std::u16string(c.answer).size();
    }
}

}  // namespace
