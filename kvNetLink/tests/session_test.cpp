// Sessions with a stand-in client program: command lines, the identity file,
// pipes, exit codes and answers.
#include "session_fixture.h"

#include <sys/stat.h>

#include <filesystem>

#include <string>

namespace kvnettest {
namespace {

// These start values are what the tests compare against after a close: both handles
// INVALID_HANDLE_VALUE and a zeroed PROCESS_INFORMATION, so hProcess is null.
struct Session {
    HANDLE read = INVALID_HANDLE_VALUE;
    HANDLE write = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process = {};
};

// A CR goes before every LF with no check for one already there: "a\nb\n" becomes "a\r\nb\r\n",
// the form in which the identity file is expected to hold the key.
std::string WithCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out.push_back('\r');
        }
        out.push_back(c);
    }
    return out;
}

TEST_F(SessionTest, IdentityModeRunsOneCommandWithAPrivateIdentityFile) {
    KVNET_NEED_SETTINGS();
    UseFakeClient("identity");
    const std::u16string identity = WidePath("kvWinServ.ppk");
    Session s;
    ASSERT_EQ(
        ZQNET_basicnet_open(identity.c_str(), u"127.0.0.1", u"feat", &s.read, &s.write, &s.process),
        0u);
    EXPECT_NE(s.read, INVALID_HANDLE_VALUE);
    EXPECT_NE(s.write, INVALID_HANDLE_VALUE);
    EXPECT_NE(s.process.hProcess, nullptr);
    // The close must put the handles and the process back to their start values, as the next three
    // checks show.
    EXPECT_EQ(ZQNET_basicnet_close(identity.c_str(), &s.read, &s.write, &s.process, FALSE), 0u);
    EXPECT_EQ(s.read, INVALID_HANDLE_VALUE);
    EXPECT_EQ(s.write, INVALID_HANDLE_VALUE);
    EXPECT_EQ(s.process.hProcess, nullptr);

    EXPECT_EQ(ReadFileText("args"), "-i\n" + Path("kvWinServ.ppk") + "\n127.0.0.1\nfeat\n");
    EXPECT_EQ(ReadFileText("identity.seen"), WithCrLf(keyText_));
    EXPECT_EQ(ReadFileText("identity.mode"), "600\n");
    EXPECT_FALSE(Exists("kvWinServ.ppk"));

    // A second close of the same session does no harm.
    EXPECT_EQ(ZQNET_basicnet_close(nullptr, &s.read, &s.write, &s.process, FALSE), 0u);
}

TEST_F(SessionTest, IdentityFileIsMadeAnewAndNeverThroughALink) {
    KVNET_NEED_SETTINGS();
    // The link's target does not exist. Creating the identity must replace the link, not write
    // through it, so "victim" stays absent and lstat, which does not follow links, finds a regular
    // file with mode 0600.
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("identity.ppk").c_str()), 0);
    const std::u16string identity = WidePath("identity.ppk");
    EXPECT_EQ(ZQNET_createsshid(identity.c_str()), 0u);
    EXPECT_FALSE(Exists("victim"));
    struct stat st = {};
    ASSERT_EQ(lstat(Path("identity.ppk").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFileText("identity.ppk"), WithCrLf(keyText_));
    EXPECT_EQ(ZQNET_delsshid(identity.c_str()), 0u);
    // The file is already gone, so a second delete reports the remove error.
    EXPECT_EQ(ZQNET_delsshid(identity.c_str()), ZQNET_ERR_SSHID_REMOVE);

    // With no identity path, both calls have nothing to do and succeed.
    EXPECT_EQ(ZQNET_createsshid(nullptr), 0u);
    EXPECT_EQ(ZQNET_delsshid(nullptr), 0u);

    // Without a readable key nothing is written.
    SetSetting(u"KeyFile", Path("missing.ppk"));
    // The KeyFile setting now names a missing file. The identity deleted above must not come back,
    // even partly.
    EXPECT_EQ(ZQNET_createsshid(identity.c_str()), ZQNET_ERR_SSHID_HANDLE);
    EXPECT_FALSE(Exists("identity.ppk"));
}

// No settings are needed here: with no identity the client gets "-raw", the port and the server,
// and the command is its first input line, ended by LF.
TEST_F(SessionTest, RawModeSendsTheCommandAsTheFirstLine) {
    UseFakeClient("sink");
    Session s;
    ASSERT_EQ(ZQNET_basicnet_open(nullptr, u"127.0.0.1", u"qmeupd c1 C.img 7 42", &s.read, &s.write,
                                  &s.process),
              0u);
    EXPECT_EQ(ZQNET_basicnet_close(nullptr, &s.read, &s.write, &s.process, FALSE), 0u);
    EXPECT_EQ(ReadFileText("args"), "-raw\n-P\n5451\n127.0.0.1\n");
    EXPECT_EQ(ReadFileText("input"), "qmeupd c1 C.img 7 42\n");
    // Closing the write handle gave the client end-of-file: nobody else holds the pipe.
    EXPECT_EQ(ReadFileText("eof"), "eof\n");
}

TEST_F(SessionTest, CloseReadsTheClientsOutputToTheEnd) {
    // After its input ends, flood mode prints 300 KB; the "eof" file shows the client read its
    // input to the end, and the close returning shows that the output was drained.
    UseFakeClient("flood");
    Session s;
    ASSERT_EQ(ZQNET_basicnet_open(nullptr, u"127.0.0.1", u"x", &s.read, &s.write, &s.process), 0u);
    EXPECT_EQ(ZQNET_basicnet_close(nullptr, &s.read, &s.write, &s.process, FALSE), 0u);
    EXPECT_TRUE(Exists("eof"));
}

// A client still running 15 s after its input closed is ended. It may still
// hold data the server has not read: a data session (closed with linger: an
// upload, a stream's end) has failed; a command session's answer is in, and
// its close succeeds.
TEST_F(SessionTest, AClientStillRunningAfterTheWaitsIsEndedAndFailsADataSessionOnly) {
    UseFakeClient("hang");
    // With clockRate_ at 10, each 15 s wait lasts 1.5 s of real time. The same hanging client
    // fails the close only when linger is TRUE, and in both cases the process handle is cleared.
    for (BOOL linger : {TRUE, FALSE}) {
        Session s;
        ASSERT_EQ(ZQNET_basicnet_open(nullptr, u"127.0.0.1", u"x", &s.read, &s.write, &s.process),
                  0u);
        EXPECT_EQ(ZQNET_basicnet_close(nullptr, &s.read, &s.write, &s.process, linger),
                  linger ? ZQNET_ERR_PLINK_EXIT_FAIL : 0u)
            << linger;
        EXPECT_EQ(s.process.hProcess, nullptr);
    }
}

TEST_F(SessionTest, ExitCodeAndAnswerOfOneCommand) {
    KVNET_NEED_SETTINGS();
    const std::u16string identity = WidePath("identity.ppk");
    WCHAR answer[ZQNET_TEXT_CHARS];

    // The answer arrives without its CR LF; a failing exit empties it, and a clean exit with no
    // output is a read failure, not a success.
    UseFakeClient("answer", "PWDOK 42");
    EXPECT_EQ(ZQNET_basicnetapi(identity.c_str(), u"127.0.0.1", u"feat", answer), 0u);
    EXPECT_EQ(std::u16string(answer), u"PWDOK 42");

    UseFakeClient("fail");
    EXPECT_EQ(ZQNET_basicnetapi(identity.c_str(), u"127.0.0.1", u"feat", answer),
              ZQNET_ERR_PLINK_EXIT_FAIL);
    EXPECT_EQ(std::u16string(answer), u"");

    UseFakeClient("silent");
    EXPECT_EQ(ZQNET_basicnetapi(identity.c_str(), u"127.0.0.1", u"feat", answer),
              ZQNET_ERR_NETAPI_READ_FAIL);
    EXPECT_FALSE(Exists("identity.ppk"));
}

TEST_F(SessionTest, RemoteCommandsMapTheirAnswers) {
    KVNET_NEED_SETTINGS();
    const std::u16string identity = WidePath("identity.ppk");
    WCHAR text[ZQNET_TEXT_CHARS];

    // "PWDOK 4711" yields just "4711". The arguments carry neither "secret" nor the cid "1" as
    // given, only the values the library derives from them.
    UseFakeClient("answer", "PWDOK 4711");
    EXPECT_EQ(
        ZQNET_net_cltpwdcid(identity.c_str(), u"127.0.0.1", u"client1", u"secret", u"1", text), 0u);
    EXPECT_EQ(std::u16string(text), u"4711");
    EXPECT_EQ(ReadFileText("args"),
              "-i\n" + Path("identity.ppk") +
                  "\n127.0.0.1\ncltpwdcid\nclient1\nShGgmGEzKTEag\n3742342985\n");

    UseFakeClient("answer", "PWDFAILED");
    EXPECT_EQ(ZQNET_net_cltpwdcid(identity.c_str(), u"127.0.0.1", u"client1", u"wrong", u"0", text),
              ZQNET_ERR_NETAPI_CLTPWD_PWDFAIL);

    // An old server's answer to feat is taken as the base feature level, and the call succeeds.
    UseFakeClient("answer", "Command not found!");
    EXPECT_EQ(ZQNET_net_getfeat(identity.c_str(), u"127.0.0.1", text), 0u);
    EXPECT_EQ(std::u16string(text), u"V2BASE");

    // The code is chosen by the answer's first word; the text after it does not matter.
    UseFakeClient("answer", "NOSNAP now");
    EXPECT_EQ(ZQNET_net_livecmd(identity.c_str(), u"127.0.0.1", u"client1", u"cid42", u"snap"),
              ZQNET_ERR_NETAPI_LIVE_NOSNAP);
    UseFakeClient("answer", "1.0");
    EXPECT_EQ(ZQNET_net_apiver(identity.c_str(), u"127.0.0.1"), 0u);
    UseFakeClient("silent");
    EXPECT_EQ(ZQNET_net_livecmd(identity.c_str(), u"127.0.0.1", u"client1", u"cid42", u"check"),
              ZQNET_ERR_NETAPI_READ_FAIL);
    EXPECT_FALSE(Exists("identity.ppk"));
}

TEST_F(SessionTest, RefusedArgumentsStartNothingAndLeaveNoIdentityFile) {
    KVNET_NEED_SETTINGS();
    UseFakeClient("answer", "CLT");
    const std::u16string identity = WidePath("identity.ppk");
    const WCHAR* id = identity.c_str();
    Session s;
    // Each call is refused before anything starts: a server name with a leading dash, a server
    // name with a blank, and a command with a semicolon. The out-parameters stay at their start
    // values.
    EXPECT_EQ(ZQNET_basicnet_open(id, u"-oProxyCommand=x", u"feat", &s.read, &s.write, &s.process),
              ZQNET_ERR_PLINK_SPAWN_FAIL);
    EXPECT_EQ(ZQNET_basicnet_open(id, u"127.0.0.1 x", u"feat", &s.read, &s.write, &s.process),
              ZQNET_ERR_PLINK_SPAWN_FAIL);
    EXPECT_EQ(
        ZQNET_basicnet_open(nullptr, u"127.0.0.1", u"feat;reboot", &s.read, &s.write, &s.process),
        ZQNET_ERR_PLINK_SPAWN_FAIL);
    EXPECT_EQ(s.read, INVALID_HANDLE_VALUE);
    EXPECT_EQ(s.process.hProcess, nullptr);
    EXPECT_EQ(ZQNET_net_livecmd(id, u"127.0.0.1", u"client 1", u"cid42", u"check"),
              ZQNET_ERR_PLINK_SPAWN_FAIL);
    EXPECT_EQ(ZQNET_net_livecmd(id, u"127.0.0.1", u"client1", u"-cid", u"check"),
              ZQNET_ERR_PLINK_SPAWN_FAIL);
    // The file is put in place so that the refusal comes from its name, not from its absence.
    std::filesystem::copy_file(Path("key.ppk"), Path("toc;x"));
    EXPECT_EQ(
        ZQNET_mkimg(nullptr, u"127.0.0.1", u"client1", u"cid42", WidePath("").c_str(), u"toc;x"),
        ZQNET_ERR_PLINK_SPAWN_FAIL);

    // Commands that need the identity refuse to run without it.
    WCHAR text[ZQNET_TEXT_CHARS];
    // A null or empty identity, which would mean raw mode, is refused by every command that needs
    // the identity.
    EXPECT_EQ(ZQNET_net_apiver(nullptr, u"127.0.0.1"), ZQNET_ERR_ENCRYPT_REQ);
    EXPECT_EQ(ZQNET_net_getfeat(u"", u"127.0.0.1", text), ZQNET_ERR_ENCRYPT_REQ);
    EXPECT_EQ(ZQNET_net_cltpwdcid(nullptr, u"127.0.0.1", u"c", u"p", nullptr, text),
              ZQNET_ERR_ENCRYPT_REQ);
    EXPECT_EQ(ZQNET_net_livecmd(nullptr, u"127.0.0.1", u"c", u"1", u"check"),
              ZQNET_ERR_ENCRYPT_REQ);

    // A missing local file starts no session.
    EXPECT_EQ(
        ZQNET_mkimg(id, u"127.0.0.1", u"client1", u"cid42", WidePath("").c_str(), u"missing.toc"),
        ZQNET_FILE_NOT_FOUND);

    EXPECT_FALSE(Exists("args"));
    EXPECT_FALSE(Exists("identity.ppk"));
}

}  // namespace
}  // namespace kvnettest
