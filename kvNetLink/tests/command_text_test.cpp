/*
 * Tests the kvnet builders that turn fields into the text command for the remote side and into the
 * plink command line that carries it. Each builder returns 0 and fills its output on success. When
 * a field is refused or the result would be too long, it returns ZQNET_ERR_PLINK_SPAWN_FAIL
 * instead. Where the tests check, a failing builder leaves its output empty. Commands end in the
 * decimal check value that CheckValueOfWide computes over the fields, the host and the shared
 * text, so the literal numbers below hold only for these exact inputs.
 */
#include "command_text.h"

#include "check_value.h"

#include <kvNetLink.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Shared text given to every builder. It feeds each check value, and for login it also shapes the
// password hash embedded in the expected text.
constexpr const char* kShared = "Sh4r3dT3xtAbCdEf";

// Widens byte by byte, one char16_t per char, which is exact for the ASCII fields and digits used
// here.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Formats a check value as wide decimal text, the form the builders append after the last field.
std::u16string Number(UINT32 value) {
    return Wide(std::to_string(value));
}

// The refused list covers null, empty, a leading dash, whitespace, quotes, backslash, shell
// metacharacters, newline and characters above printable ASCII (é, U+0100, DEL).
TEST(CommandText, FieldsThatAreNotOnePlainWordAreRefused) {
    const WCHAR* refused[] = {
        nullptr, u"",     u"-o",   u"-",         u"a b",     u"a\tb",  u"a\"b",
        u"a'b",  u"a\\b", u"a;b",  u"a|b",       u"a&b",     u"a`b",   u"a$b",
        u"a<b",  u"a>b",  u"a\nb", u"caf\u00e9", u"a\u0100", u"a\x7f",
    };
    for (const WCHAR* field : refused) {
        EXPECT_FALSE(kvnet::IsSafeField(field));
        // The output is pre-filled so a refusal is seen to clear it rather than leave older text
        // behind.
        std::u16string command = u"left over";
        EXPECT_EQ(
            kvnet::BuildLiveCommand(u"bsist", field, u"cid42", u"127.0.0.1", kShared, command),
            ZQNET_ERR_PLINK_SPAWN_FAIL);
        EXPECT_TRUE(command.empty());
    }
    // Dot, dash, underscore, at sign and colon are accepted, and "x-" passes, so a dash is refused
    // only in first place.
    for (const WCHAR* field : {u"client1", u"C-1.img", u"a_b@host:x", u"0", u"x-"}) {
        EXPECT_TRUE(kvnet::IsSafeField(field));
    }
}

TEST(CommandText, LiveAndDataCommandsEndWithTheirCheckValue) {
    std::u16string command;
    ASSERT_EQ(
        kvnet::BuildLiveCommand(u"bsist", u"client1", u"cid42", u"127.0.0.1", kShared, command),
        0u);
    // The host and shared text appear only inside the check value, never as words of the command.
    EXPECT_EQ(command, u"live bsist client1 cid42 2109823876");

    ASSERT_EQ(kvnet::BuildDataCommand(u"qmeupdc", u"client1", u"C.img", u"cid42", u"127.0.0.1",
                                      kShared, command),
              0u);
    // For data commands the check value covers client, image, cid, host and shared text, while the
    // command lists verb, client, image and cid.
    UINT32 check = kvnet::CheckValueOfWide(u"client1", u"C.img", u"cid42", u"127.0.0.1", kShared);
    EXPECT_EQ(command, u"qmeupdc client1 C.img cid42 " + Number(check));

    // The download carries on its command line the texts its check value covers.
    ASSERT_EQ(kvnet::BuildDownloadCommand(u"a", u"b", u"c", u"127.0.0.1", kShared, command), 0u);
    EXPECT_EQ(command, u"rdimg a b c " + Number(kvnet::CheckValueOfWide(u"a", u"b", u"c",
                                                                        u"127.0.0.1", kShared)));
}

TEST(CommandText, LoginCommandFollowsTheModeAndWhetherAnAnswerIsWanted) {
    // The check value is the same in every case, so the mode does not enter it.
    const std::u16string tail = u" client1 ShGgmGEzKTEag 3742342985";
    // A null mode, or "1" with no answer wanted, gives cltpwd. "1" with an answer wanted gives
    // cltpwdcid. Other modes such as "0" and "cid42" give cltauth with the mode placed before the
    // check value.
    struct Case {
        const WCHAR* mode;
        bool answerWanted;
        std::u16string expected;
    } cases[] = {
        {nullptr, true, u"cltpwd" + tail},
        {u"1", false, u"cltpwd" + tail},
        {u"1", true, u"cltpwdcid" + tail},
        {u"0", true, u"cltauth" + tail.substr(0, tail.rfind(u' ')) + u" 0 3742342985"},
        {u"cid42", true, u"cltauth" + tail.substr(0, tail.rfind(u' ')) + u" cid42 3742342985"},
    };
    for (const Case& c : cases) {
        std::u16string command;
        ASSERT_EQ(kvnet::BuildLoginCommand(u"client1", u"secret", c.mode, c.answerWanted,
                                           u"127.0.0.1", kShared, command),
                  0u);
        EXPECT_EQ(command, c.expected);
    }
    std::u16string command;
    // A password holding a character that is not narrow text cannot be hashed and fails with the
    // NETAPI code, not the spawn code.
    EXPECT_EQ(kvnet::BuildLoginCommand(u"client1", u"s\u0101", u"1", true, u"127.0.0.1", kShared,
                                       command),
              ZQNET_ERR_NETAPI_CLTPWD_NETFAIL);
    // The mode is checked like any other field, so shell text in it is refused and the output is
    // left empty.
    EXPECT_EQ(kvnet::BuildLoginCommand(u"client1", u"secret", u"0;reboot", true, u"127.0.0.1",
                                       kShared, command),
              ZQNET_ERR_PLINK_SPAWN_FAIL);
    EXPECT_TRUE(command.empty());
}

TEST(CommandText, CommandsAndCommandLinesAreRefusedRatherThanCut) {
    // "live x " + client + " c " + 10-digit check value at most: find a client
    // length that lands on 511 and 512.
    std::u16string command;
    // Client lengths from 480 to 519 straddle kCommandLimit. Each length either yields a command
    // within the limit or is refused whole with an empty output, never cut short.
    for (size_t length = 480; length < 520; ++length) {
        std::u16string client(length, u'a');
        UINT32 result = kvnet::BuildLiveCommand(u"x", client.c_str(), u"c", u"h", kShared, command);
        if (result == 0) {
            EXPECT_LE(command.size(), kvnet::kCommandLimit);
        } else {
            EXPECT_EQ(result, ZQNET_ERR_PLINK_SPAWN_FAIL);
            EXPECT_TRUE(command.empty());
        }
    }

    std::u16string line;
    const std::u16string prefix = u"plink.exe -i \"";
    const std::u16string rest = u"\" 127.0.0.1 feat";
    // Sizes the key path so prefix, path and rest total exactly kCommandLimit. Success there shows
    // the limit is inclusive, and one more character is refused.
    std::u16string fits(kvnet::kCommandLimit - prefix.size() - rest.size(), u'p');
    ASSERT_EQ(kvnet::BuildIdentityCommandLine(fits.c_str(), u"127.0.0.1", u"feat", line), 0u);
    EXPECT_EQ(line.size(), kvnet::kCommandLimit);
    std::u16string tooLong = fits + u"p";
    EXPECT_EQ(kvnet::BuildIdentityCommandLine(tooLong.c_str(), u"127.0.0.1", u"feat", line),
              ZQNET_ERR_PLINK_SPAWN_FAIL);
    EXPECT_TRUE(line.empty());
}

TEST(CommandText, ClientCommandLines) {
    std::u16string line;
    ASSERT_EQ(kvnet::BuildIdentityCommandLine(u"/data/Korvane/kvWinServ.ppk", u"127.0.0.1", u"feat",
                                              line),
              0u);
    EXPECT_EQ(line, u"plink.exe -i \"/data/Korvane/kvWinServ.ppk\" 127.0.0.1 feat");
    // A data-folder path joined with a backslash reaches the client in native form.
    ASSERT_EQ(kvnet::BuildIdentityCommandLine(u"/data/Korvane\\kvWinServ.ppk", u"127.0.0.1",
                                              u"feat", line),
              0u);
    EXPECT_EQ(line, u"plink.exe -i \"/data/Korvane/kvWinServ.ppk\" 127.0.0.1 feat");
    // The raw form fixes port 5451 and passes the server text through unchanged as one argument.
    ASSERT_EQ(kvnet::BuildRawCommandLine(u"backup@127.0.0.1", line), 0u);
    EXPECT_EQ(line, u"plink.exe -raw -P 5451 backup@127.0.0.1");

    // Servers that are empty, look like an option, hold a space, tab or quote, or are null are
    // refused by both builders.
    for (const WCHAR* server : {u"", u"-oProxyCommand=x", u"127.0.0.1 x", u"a\tb", u"a\"b",
                                static_cast<const WCHAR*>(nullptr)}) {
        EXPECT_EQ(kvnet::BuildRawCommandLine(server, line), ZQNET_ERR_PLINK_SPAWN_FAIL);
        EXPECT_EQ(kvnet::BuildIdentityCommandLine(u"id.ppk", server, u"feat", line),
                  ZQNET_ERR_PLINK_SPAWN_FAIL);
    }
    // A command must be words joined by single spaces with no word starting with a dash, no
    // trailing space and no shell characters such as ";" or "$(".
    for (const WCHAR* command :
         {u"", u"-feat", u"feat -x", u"feat  x", u"feat ", u"a;b", u"mkimg c $(id) x 1"}) {
        EXPECT_FALSE(kvnet::IsSafeCommand(command));
        EXPECT_EQ(kvnet::BuildIdentityCommandLine(u"id.ppk", u"127.0.0.1", command, line),
                  ZQNET_ERR_PLINK_SPAWN_FAIL);
    }
    // The key path sits inside double quotes, so empty paths and paths with a quote or newline are
    // refused.
    for (const WCHAR* identity : {u"", u"a\"b", u"a\nb"}) {
        EXPECT_EQ(kvnet::BuildIdentityCommandLine(identity, u"127.0.0.1", u"feat", line),
                  ZQNET_ERR_PLINK_SPAWN_FAIL);
    }
}

}  // namespace
