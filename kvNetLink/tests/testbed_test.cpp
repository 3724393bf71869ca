// The library against the backup-server stand-in: real client program, real
// sshd, the stand-in's own answers, check values, stored uploads and rebuilt
// images.
#include "session_fixture.h"

#include <kvtest/child_watch.h>
#include <kvtest/testbed_instance.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <win32/wtext.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvnettest {
namespace {

using kv::testing::TestbedInstance;

constexpr size_t kBlockBytes = 65536;
constexpr const char* kPassword = "agent-password";

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t CountOf(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// The 64 KB of volume block `index`, each block different.
std::string BlockContent(UINT64 index) {
    std::string data(kBlockBytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i / 512 + index * 31 + i % 7) & 0xFF);
    }
    return data;
}

std::vector<BYTE> Compressed(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::vector<BYTE> out(size);
    EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                        Z_DEFAULT_COMPRESSION),
              Z_OK);
    out.resize(size);
    return out;
}

class TestbedTest : public SessionTest {
protected:
    // The machine clock runs at the road's rate: an SSH session (sshd, the server
    // program started anew for each command) gets 7.5 s of real time to end.
    TestbedTest() { clockRate_ = 2.0; }

    void SetUp() override {
        SessionTest::SetUp();
        KVNET_NEED_SETTINGS();
        std::filesystem::remove(Path("bin/plink"));  // the real client program
        std::string reason;
        if (!testbed_.Start(dir_, reason)) {
            GTEST_SKIP() << reason;
        }
        setenv("PUTTYDIR", testbed_.puttyDir().c_str(), 1);
        ASSERT_TRUE(SetSetting(u"SharedText", testbed_.sharedText()));
        ASSERT_TRUE(SetSetting(u"KeyFile", testbed_.keyFile()));
        ASSERT_TRUE(testbed_.AddClient("pc01", kPassword));
        identity_ = WidePath("kvWinServ.ppk");
        server_ = std::u16string(testbed_.address().begin(), testbed_.address().end());
    }
    void TearDown() override {
        if (!settingsKept_) {
            SessionTest::TearDown();
            return;
        }
        EXPECT_FALSE(Exists("kvWinServ.ppk")) << "an identity file was left behind";
        testbed_.Stop();
        SessionTest::TearDown();
    }

    // Logs pc01 in for the first time and returns the client id it got.
    std::u16string FirstLogin() {
        WCHAR cid[ZQNET_TEXT_CHARS];
        EXPECT_EQ(ZQNET_net_cltpwdcid(identity_.c_str(), server_.c_str(), u"pc01",
                                      u"agent-password", u"0", cid),
                  0u);
        return cid;
    }

    std::string ImagePath(const std::string& name) const {
        return testbed_.state() + "/clients/pc01/images/" + name;
    }

    // Streams the given blocks of a volume of `blocks` 64 KB blocks; returns
    // the first failure or the end's result, and the image it should give.
    UINT32 Stream(const WCHAR* identity, const std::u16string& cid, const std::vector<UINT64>& sent,
                  UINT64 blocks, std::string& expected) {
        expected.assign(blocks * kBlockBytes, '\0');
        HANDLE read = INVALID_HANDLE_VALUE;
        HANDLE write = INVALID_HANDLE_VALUE;
        PROCESS_INFORMATION process = {};
        UINT32 result = ZQNET_qmeupd_head(identity, server_.c_str(), u"pc01", cid.c_str(), u"C.img",
                                          blocks * 128, &read, &write, &process, ZQNET_STREAM_FULL);
        if (result != 0) {
            return result;
        }
        for (UINT64 index : sent) {
            std::string data = BlockContent(index);
            expected.replace(index * kBlockBytes, kBlockBytes, data);
            std::vector<BYTE> packed = Compressed(data);
            result =
                ZQNET_qmeupd_block(write, index, static_cast<UINT32>(packed.size()), packed.data());
            if (result != 0) {
                break;
            }
        }
        UINT32 endResult = ZQNET_qmeupd_end(identity, &read, &write, &process);
        return result != 0 ? result : endResult;
    }

    TestbedInstance testbed_;
    std::u16string identity_;
    std::u16string server_;
};

TEST_F(TestbedTest, CheckValuesEqualTheServersOwn) {
    const std::string server = Narrow(server_);
    struct Case {
        std::string a, b, c, d;
    } cases[] = {
        {"", "", "", ""},
        {"pc01", "@@", "@@", server},
        {"pc01", "bsist", "5550001234", server},
        {"pc01", "C.img", "5550001234", "root@" + server},
        {"@@", "@@", "@@", "@@"},
    };
    for (const Case& c : cases) {
        std::u16string a(c.a.begin(), c.a.end()), b(c.b.begin(), c.b.end()),
            cc(c.c.begin(), c.c.end()), d(c.d.begin(), c.d.end());
        EXPECT_EQ(ZQNET_hashcalc(a.c_str(), b.c_str(), cc.c_str(), d.c_str()),
                  static_cast<UINT32>(
                      strtoul(testbed_.CheckValue({c.a, c.b, c.c, c.d}).c_str(), nullptr, 10)))
            << c.a << " " << c.b << " " << c.c << " " << c.d;
    }
    EXPECT_EQ(ZQNET_hashcalc(u"", u"", u"", u""), 2859292335u);
}

TEST_F(TestbedTest, FeaturesVersionAndAnOldServer) {
    WCHAR list[ZQNET_TEXT_CHARS];
    EXPECT_EQ(ZQNET_net_getfeat(identity_.c_str(), server_.c_str(), list), 0u);
    EXPECT_EQ(std::u16string(list), u"V3BASE");
    EXPECT_EQ(ZQNET_net_checkfeat(list, u"V3BASE"), 0u);
    EXPECT_EQ(ZQNET_net_apiver(identity_.c_str(), server_.c_str()), 0u);

    testbed_.Control(R"({"answer": {"feat": "Command not found!"}})");
    EXPECT_EQ(ZQNET_net_getfeat(identity_.c_str(), server_.c_str(), list), 0u);
    EXPECT_EQ(std::u16string(list), u"V2BASE");

    testbed_.Control(R"({"features": "V2BASE V4X"})");
    EXPECT_EQ(ZQNET_net_getfeat(identity_.c_str(), server_.c_str(), list),
              ZQNET_ERR_NETAPI_FEAT_NOTSUP);
    EXPECT_EQ(std::u16string(list), u"V2BASE V4X");

    // The server ends the session abruptly: the client's error exit wins.
    testbed_.Control(R"({"drop": {"feat": {}}})");
    EXPECT_EQ(ZQNET_net_getfeat(identity_.c_str(), server_.c_str(), list),
              ZQNET_ERR_PLINK_EXIT_FAIL);
}

// Changes the process's current folder for the scope.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::string& folder) {
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(folder);
    }
    ~CurrentFolder() { std::filesystem::current_path(saved_); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    std::filesystem::path saved_;
};

// A client program planted where users may write (the data folder) or in the
// current folder never runs in the installed one's place.
TEST_F(TestbedTest, DataFolderPlantedClientNeverRuns) {
    WCHAR dataFolder[ZQNET_TEXT_CHARS];
    ASSERT_EQ(ZQNET_getappdata(u"Korvane", dataFolder), 0u);
    const std::string folders[] = {kv::ToUtf8(dataFolder), Path("current")};
    std::filesystem::create_directories(folders[1]);
    for (const std::string& folder : folders) {
        for (const char* name : {"plink", "plink.exe"}) {
            const std::string planted = folder + "/" + name;
            std::ofstream(planted)
                << "#!/bin/sh\necho \"$0\" >> " << Path("planted.ran") << "\nexit 1\n";
            chmod(planted.c_str(), 0755);
        }
    }
    for (const std::string& folder : folders) {
        CurrentFolder current(folder);
        WCHAR list[ZQNET_TEXT_CHARS] = {};
        EXPECT_EQ(ZQNET_net_getfeat(identity_.c_str(), server_.c_str(), list), 0u) << folder;
        EXPECT_EQ(std::u16string(list), u"V3BASE") << folder;
    }
    EXPECT_FALSE(Exists("planted.ran")) << ReadFileText("planted.ran");
    EXPECT_NE(testbed_.CommandLog().find("feat"), std::string::npos);
}

TEST_F(TestbedTest, LoginsWithTheRightAndTheWrongPassword) {
    std::u16string cid = FirstLogin();
    EXPECT_FALSE(cid.empty());

    WCHAR answer[ZQNET_TEXT_CHARS];
    EXPECT_EQ(ZQNET_net_cltpwdcid(identity_.c_str(), server_.c_str(), u"pc01", u"wrong-pw",
                                  cid.c_str(), answer),
              ZQNET_ERR_NETAPI_CLTPWD_PWDFAIL);
    EXPECT_EQ(ZQNET_net_cltpwdcid(identity_.c_str(), server_.c_str(), u"pc01", u"agent-password",
                                  cid.c_str(), answer),
              0u);
    EXPECT_EQ(std::u16string(answer), cid);
    EXPECT_EQ(ZQNET_net_cltpwdcid(identity_.c_str(), server_.c_str(), u"pc01", u"agent-password",
                                  u"1", answer),
              0u);
    EXPECT_EQ(ZQNET_net_cltpwdcid(identity_.c_str(), server_.c_str(), u"pc01", u"agent-password",
                                  nullptr, nullptr),
              0u);
    EXPECT_EQ(ZQNET_net_cltpwdcid(identity_.c_str(), server_.c_str(), u"pc01", u"agent-password",
                                  u"999", answer),
              ZQNET_ERR_NETAPI_CLTPWD_CIDFAIL);
    EXPECT_EQ(ZQNET_net_cltpwdcid(identity_.c_str(), server_.c_str(), u"nobody", u"agent-password",
                                  u"0", answer),
              ZQNET_ERR_NETAPI_CLTPWD_NOCLIENT);
    std::string log = testbed_.CommandLog();
    EXPECT_NE(log.find("cltpwdcid pc01"), std::string::npos);
    EXPECT_NE(log.find("cltauth pc01"), std::string::npos);
    EXPECT_NE(log.find("cltpwd pc01"), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);  // only its hash travels
}

TEST_F(TestbedTest, LiveAnswersBecomeTheirCodes) {
    std::u16string cid = FirstLogin();
    EXPECT_EQ(ZQNET_net_livecmd(identity_.c_str(), server_.c_str(), u"pc01", cid.c_str(), u"bsist"),
              0u);
    EXPECT_EQ(ZQNET_net_livecmd(identity_.c_str(), server_.c_str(), u"pc01", u"12345", u"check"),
              ZQNET_ERR_NETAPI_LIVE_NOCID);
    struct Case {
        const char* answer;
        UINT32 result;
    } cases[] = {
        {"NOLOCK", ZQNET_ERR_NETAPI_LIVE_NOLOCK},
        {"LIVECORRUPT", ZQNET_ERR_NETAPI_LIVE_LIVECORRUPT},
        {"PAUSE", ZQNET_ERR_NETAPI_LIVE_PAUSE},
        {"NOSPACE", ZQNET_ERR_NETAPI_LIVE_NOSPACE},
        {"NOSNAP", ZQNET_ERR_NETAPI_LIVE_NOSNAP},
        {"NOCID", ZQNET_ERR_NETAPI_LIVE_NOCID},
        {"FAIL unknown", ZQNET_ERR_NETAPI_LIVE_FAIL},
        {"CLTOK", 0},
    };
    for (const Case& c : cases) {
        testbed_.Control(std::string(R"({"answer": {"live cibst": ")") + c.answer + "\"}}");
        EXPECT_EQ(
            ZQNET_net_livecmd(identity_.c_str(), server_.c_str(), u"pc01", cid.c_str(), u"cibst"),
            c.result)
            << c.answer;
    }
}

// A busy server starts the command late: its answer is waited for however long
// it takes (here 20 s of real time, far more than the 15 s of machine time, 7.5 s
// of real time at this clock's rate, that the client once gave it).
TEST_F(TestbedTest, SlowAnswerOfAServerUnderLoadIsWaitedFor) {
    std::u16string cid = FirstLogin();
    testbed_.Control(R"({"delay": {"live bsien": 20, "feat": 20}})");
    EXPECT_EQ(ZQNET_net_livecmd(identity_.c_str(), server_.c_str(), u"pc01", cid.c_str(), u"bsien"),
              0u);
    WCHAR list[ZQNET_TEXT_CHARS];
    EXPECT_EQ(ZQNET_net_getfeat(identity_.c_str(), server_.c_str(), list), 0u);
    EXPECT_EQ(std::u16string(list), u"V3BASE");
    const std::string log = testbed_.CommandLog();
    EXPECT_NE(log.find("live bsien pc01"), std::string::npos) << log;
}

// A server that answers on its error output, as an older server's shell does a
// command it does not know: the answer is taken from there when the output
// has none, and maps to its code as any other.
TEST_F(TestbedTest, LoginFailureAndOtherAnswersOnTheServersStandardErrorAreSeen) {
    std::u16string cid = FirstLogin();
    struct Case {
        const char* command;  // the control file's key
        const char* answer;
        UINT32 result;
    };
    const Case cases[] = {
        {"feat", "Command not found!", 0},
        {"cltauth", "Command not found!", ZQNET_ERR_NETAPI_APIVER_FAIL},
        {"cltauth", "PWDFAIL", ZQNET_ERR_NETAPI_CLTPWD_PWDFAIL},
        {"live cibst", "NOLOCK", ZQNET_ERR_NETAPI_LIVE_NOLOCK},
        {"apiver", "1.0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + ": " + c.answer);
        testbed_.Control(std::string(R"({"answer": {")") + c.command + R"(": ")" + c.answer +
                         R"("}, "stderr": {")" + c.command + R"(": {}}})");
        const std::string command = c.command;
        WCHAR text[ZQNET_TEXT_CHARS] = {};
        UINT32 result = 0;
        if (command == "feat") {
            result = ZQNET_net_getfeat(identity_.c_str(), server_.c_str(), text);
            EXPECT_EQ(std::u16string(text), u"V2BASE");
        } else if (command == "cltauth") {
            result = ZQNET_net_cltpwdcid(identity_.c_str(), server_.c_str(), u"pc01", u"x",
                                         cid.c_str(), text);
        } else if (command == "apiver") {
            result = ZQNET_net_apiver(identity_.c_str(), server_.c_str());
        } else {
            result = ZQNET_net_livecmd(identity_.c_str(), server_.c_str(), u"pc01", cid.c_str(),
                                       u"cibst");
        }
        EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(CountOf(testbed_.CommandLog(), "\"answered_on\": \"stderr\""), 5u)
        << testbed_.CommandLog();
}

// A stopping program's deadline for answers: the wait of a command whose
// answer the server holds ends at the deadline and the command fails; once the
// deadline passed, a command fails at once; lifted, a command waits for its
// answer as any other.
TEST_F(TestbedTest, ExitOrderAnAnswerDeadlineEndsTheWaitForAHeldAnswer) {
    testbed_.Hold("feat");
    UINT32 result = 0;
    WCHAR list[ZQNET_TEXT_CHARS] = {};
    std::thread command(
        [&] { result = ZQNET_net_getfeat(identity_.c_str(), server_.c_str(), list); });
    const bool held = testbed_.WaitForHold();
    EXPECT_EQ(ZQNET_SetAnswerDeadline(2000), 0u);
    command.join();
    testbed_.ReleaseHolds();
    ASSERT_TRUE(held) << testbed_.CommandLog();
    EXPECT_EQ(result, ZQNET_ERR_NETAPI_READ_FAIL);
    EXPECT_EQ(std::u16string(list), u"");

    testbed_.Control(R"({"delay": {"feat": 3}})");
    EXPECT_EQ(ZQNET_net_getfeat(identity_.c_str(), server_.c_str(), list),
              ZQNET_ERR_NETAPI_READ_FAIL);
    EXPECT_EQ(ZQNET_SetAnswerDeadline(INFINITE), 0u);
    EXPECT_EQ(ZQNET_net_getfeat(identity_.c_str(), server_.c_str(), list), 0u);
    EXPECT_EQ(std::u16string(list), u"V3BASE");
}

// A thread's own deadline takes the place of the program's for the commands
// that thread starts: with the program's deadline passed, a command of a
// thread whose own deadline is ahead still gets its answer; the thread given
// back to the program's deadline fails at once again, and other threads never
// left it.
TEST_F(TestbedTest, ExitOrderAThreadsOwnDeadlineStandsInForTheProgramsOne) {
    testbed_.Control(R"({"delay": {"feat": 1}})");
    EXPECT_EQ(ZQNET_SetAnswerDeadline(0), 0u);
    WCHAR list[ZQNET_TEXT_CHARS] = {};
    EXPECT_EQ(ZQNET_SetThreadAnswerDeadline(600000), 0u);
    EXPECT_EQ(ZQNET_net_getfeat(identity_.c_str(), server_.c_str(), list), 0u);
    EXPECT_EQ(std::u16string(list), u"V3BASE");
    UINT32 other = 0;
    std::thread([&] {
        other = ZQNET_net_getfeat(identity_.c_str(), server_.c_str(), list);
    }).join();
    EXPECT_EQ(other, ZQNET_ERR_NETAPI_READ_FAIL);
    EXPECT_EQ(ZQNET_SetThreadAnswerDeadline(INFINITE), 0u);
    EXPECT_EQ(ZQNET_net_getfeat(identity_.c_str(), server_.c_str(), list),
              ZQNET_ERR_NETAPI_READ_FAIL);
    EXPECT_EQ(ZQNET_SetAnswerDeadline(INFINITE), 0u);
}

TEST_F(TestbedTest, AnArgumentWithABlankOrLeadingDashStartsNothing) {
    std::string before = testbed_.CommandLog();
    EXPECT_EQ(ZQNET_net_livecmd(identity_.c_str(), server_.c_str(), u"pc 01", u"1", u"check"),
              ZQNET_ERR_PLINK_SPAWN_FAIL);
    EXPECT_EQ(ZQNET_net_livecmd(identity_.c_str(), server_.c_str(), u"pc01", u"-1", u"check"),
              ZQNET_ERR_PLINK_SPAWN_FAIL);
    WCHAR list[ZQNET_TEXT_CHARS];
    std::u16string dashed = u"-" + server_;
    EXPECT_EQ(ZQNET_net_getfeat(identity_.c_str(), dashed.c_str(), list),
              ZQNET_ERR_PLINK_SPAWN_FAIL);
    EXPECT_EQ(testbed_.CommandLog(), before);
}

TEST_F(TestbedTest, UploadArrivesByteForByte) {
    std::u16string cid = FirstLogin();
    std::string content;
    for (int i = 0; i < 150000; ++i) {
        content.push_back(static_cast<char>((i * 13) ^ (i >> 9)));
    }
    {
        std::ofstream out(Path("toc.toc"), std::ios::binary);
        out << content;
    }
    EXPECT_EQ(ZQNET_mkimg(identity_.c_str(), server_.c_str(), u"pc01", cid.c_str(),
                          WidePath("").c_str(), u"toc.toc"),
              0u);
    EXPECT_TRUE(FileText(testbed_.state() + "/clients/pc01/files/toc.toc") == content);

    // And comes back the same way, into a file made anew.
    {
        std::ofstream old(Path("back.toc"));
        old << "stale";
    }
    EXPECT_EQ(ZQNET_rdimg(identity_.c_str(), server_.c_str(), u"pc01", u"toc.toc", cid.c_str(),
                          WidePath("back.toc").c_str()),
              0u);
    EXPECT_TRUE(FileText(Path("back.toc")) == content);
}

TEST_F(TestbedTest, StreamWithGapsRebuildsTheImageInIdentityMode) {
    std::u16string cid = FirstLogin();
    std::string expected;
    EXPECT_EQ(Stream(identity_.c_str(), cid, {0, 2, 3, 7, 9}, 10, expected), 0u);
    EXPECT_TRUE(FileText(ImagePath("C.img")) == expected);
}

TEST_F(TestbedTest, StreamWithGapsRebuildsTheImageInRawMode) {
    std::u16string cid = FirstLogin();
    std::string expected;
    EXPECT_EQ(Stream(nullptr, cid, {1, 4, 5, 8}, 9, expected), 0u);
    EXPECT_TRUE(FileText(ImagePath("C.img")) == expected);
}

TEST_F(TestbedTest, ServerThatDropsTheStreamMakesItFail) {
    std::u16string cid = FirstLogin();
    std::vector<UINT64> all;
    for (UINT64 i = 0; i < 40; ++i) {
        all.push_back(i);
    }
    std::string expected;
    testbed_.Control(R"({"drop": {"qmeupd": {"after_blocks": 2}}})");
    EXPECT_NE(Stream(identity_.c_str(), cid, all, 40, expected), 0u);
    EXPECT_FALSE(std::filesystem::exists(ImagePath("C.img")));
    EXPECT_NE(Stream(nullptr, cid, all, 40, expected), 0u);
    EXPECT_FALSE(std::filesystem::exists(ImagePath("C.img")));
}

// A slow server: it stops reading a stream at its end block, or an upload
// before its first byte, and never ends the session. The close ends the client
// after its waits, and what the client still held never reaches the server
// (the stand-in then takes nothing more): neither is a success.
TEST_F(TestbedTest, SlowServerTheEndOfAStreamAndAnUploadItNeverTookFail) {
    std::u16string cid = FirstLogin();
    testbed_.Control(R"({"hold": {"qmeupd": {"at_end_block": true, "until_client_ends": true},)"
                     R"( "mkimg": {"after_bytes": 0, "until_client_ends": true}}})");
    std::string expected;
    EXPECT_EQ(Stream(identity_.c_str(), cid, {0, 1, 2}, 4, expected), ZQNET_ERR_PLINK_EXIT_FAIL);
    {
        std::ofstream out(Path("toc.toc"), std::ios::binary);
        out << std::string(3000, 't');
    }
    EXPECT_EQ(ZQNET_mkimg(identity_.c_str(), server_.c_str(), u"pc01", cid.c_str(),
                          WidePath("").c_str(), u"toc.toc"),
              ZQNET_ERR_PLINK_EXIT_FAIL);
    // Each held session is logged once the server saw its client end.
    EXPECT_TRUE(kv::testing::WaitFor(
        [&] { return CountOf(testbed_.CommandLog(), "\"client ended\"") == 2; }, 20000))
        << testbed_.CommandLog();
    EXPECT_FALSE(std::filesystem::exists(ImagePath("C.img")));
    EXPECT_FALSE(std::filesystem::exists(testbed_.state() + "/clients/pc01/files/toc.toc"));
}

// A server that refuses a data session only in its answer: over the raw port
// the client's exit says nothing, and a server may refuse with exit status 0
// over SSH too. The answer decides, in both modes; a server that answered that
// it took everything and then keeps the session open has it.
class ServerRefusal : public TestbedTest {
protected:
    void SetUp() override {
        TestbedTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        cid_ = FirstLogin();
        {
            std::lock_guard<std::mutex> guard(logLock_);
            logged_.clear();
        }
        ZQNET_SetLogWriter(&KeepLogLine);
    }
    void TearDown() override {
        ZQNET_SetLogWriter(nullptr);
        TestbedTest::TearDown();
    }

    static void KeepLogLine(const WCHAR* line) {
        std::lock_guard<std::mutex> guard(logLock_);
        logged_ += Narrow(line) + "\n";
    }
    static std::string Logged() {
        std::lock_guard<std::mutex> guard(logLock_);
        return logged_;
    }

    const WCHAR* Identity(bool raw) const { return raw ? nullptr : identity_.c_str(); }

    UINT32 Upload(bool raw, const std::string& name, const std::string& content) {
        {
            std::ofstream out(Path(name), std::ios::binary);
            out << content;
        }
        return ZQNET_mkimg(Identity(raw), server_.c_str(), u"pc01", cid_.c_str(),
                           WidePath("").c_str(), std::u16string(name.begin(), name.end()).c_str());
    }

    // Streams four whole blocks, the second of them (block number 2) broken
    // when asked: data that is no zlib stream.
    UINT32 StreamFourBlocks(bool raw, bool breakSecond) {
        HANDLE read = INVALID_HANDLE_VALUE;
        HANDLE write = INVALID_HANDLE_VALUE;
        PROCESS_INFORMATION process = {};
        UINT32 result =
            ZQNET_qmeupd_head(Identity(raw), server_.c_str(), u"pc01", cid_.c_str(), u"C.img",
                              4 * 128, &read, &write, &process, ZQNET_STREAM_FULL);
        if (result != 0) {
            return result;
        }
        for (UINT64 index = 0; index < 4 && result == 0; ++index) {
            std::vector<BYTE> packed = Compressed(BlockContent(index));
            if (breakSecond && index == 1) {
                packed.assign(100, 0x01);
            }
            result =
                ZQNET_qmeupd_block(write, index, static_cast<UINT32>(packed.size()), packed.data());
        }
        UINT32 endResult = ZQNET_qmeupd_end(Identity(raw), &read, &write, &process);
        return result != 0 ? result : endResult;
    }

    std::u16string cid_;
    static std::mutex logLock_;
    static std::string logged_;
};

std::mutex ServerRefusal::logLock_;
std::string ServerRefusal::logged_;

struct RefusalCase {
    const char* name;
    const char* control;  // the server's control file; empty: none
    bool breakSecond;     // the stream's block 2 is broken
    const char* answer;   // the refusal the log line carries
};

const RefusalCase kStreamRefusals[] = {
    {"refused at once", R"({"fail": {"qmeupd": {"text": "FAIL busy"}}})", false, "FAIL busy"},
    {"refused after the end block with exit status 0",
     R"({"fail": {"qmeupd": {"status": 0, "text": "FAIL nospace", "at_end": true}}})", false,
     "FAIL nospace"},
    {"a broken block", "", true, "FAIL data of block 2"},
};

TEST_F(ServerRefusal, AStreamTheServerRefusesInItsAnswerFailsInBothModes) {
    for (bool raw : {false, true}) {
        for (const RefusalCase& c : kStreamRefusals) {
            SCOPED_TRACE(std::string(c.name) + (raw ? ", raw mode" : ", identity mode"));
            testbed_.Control(c.control[0] != 0 ? c.control : "{}");
            const size_t before = CountOf(Logged(), c.answer);
            // Refused at once in identity mode, the client may end before the
            // last block: a failed write then tells first.
            const UINT32 result = StreamFourBlocks(raw, c.breakSecond);
            if (!raw && std::string(c.name) == "refused at once") {
                EXPECT_NE(result, 0u);
            } else {
                EXPECT_EQ(result, ZQNET_ERR_PLINK_EXIT_FAIL);
                EXPECT_EQ(CountOf(Logged(),
                                  std::string("SSH session failed - server answered: ") + c.answer),
                          before + 1)
                    << Logged();
            }
            EXPECT_FALSE(std::filesystem::exists(ImagePath("C.img")));
        }
    }
}

TEST_F(ServerRefusal, AnUploadTheServerRefusesInItsAnswerFailsInBothModes) {
    const char* refusals[] = {
        R"({"fail": {"mkimg": {"status": 0, "text": "FAIL nospace", "at_end": true}}})",
        R"({"fail": {"mkimg": {"status": 0, "text": "FAIL nospace"}}})",
    };
    for (bool raw : {false, true}) {
        for (const char* control : refusals) {
            SCOPED_TRACE(std::string(control) + (raw ? ", raw mode" : ", identity mode"));
            testbed_.Control(control);
            // Small enough for the pipes: every write is taken before the
            // server's end is seen.
            EXPECT_EQ(Upload(raw, "toc.toc", std::string(3000, 't')), ZQNET_ERR_PLINK_EXIT_FAIL);
            EXPECT_FALSE(std::filesystem::exists(testbed_.state() + "/clients/pc01/files/toc.toc"));
        }
    }
    EXPECT_EQ(CountOf(Logged(), "SSH session failed - server answered: FAIL nospace"), 4u)
        << Logged();
    // The same server, no longer refusing, takes the file.
    testbed_.Control("{}");
    EXPECT_EQ(Upload(true, "toc.toc", std::string(3000, 't')), 0u);
    EXPECT_EQ(FileText(testbed_.state() + "/clients/pc01/files/toc.toc"), std::string(3000, 't'));
}

// The server answers "OK" once it has everything, and keeps the session open
// past the close's waits: the client is ended, and the session has gone well.
// Without the answer first, it has not (SlowServer above).
TEST_F(ServerRefusal, AnAnswerOfOkBeforeTheClientIsEndedCountsAsSentInBothModes) {
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw mode" : "identity mode");
        testbed_.Control(R"({"hold": {"qmeupd": {"after_answer": true, "until_client_ends": true},)"
                         R"( "mkimg": {"after_answer": true, "until_client_ends": true}}})");
        std::string expected;
        EXPECT_EQ(Stream(Identity(raw), cid_, {0, 1, 2, 3}, 4, expected), 0u);
        EXPECT_TRUE(FileText(ImagePath("C.img")) == expected);
        EXPECT_EQ(Upload(raw, "toc.toc", std::string(3000, 'o')), 0u);
        EXPECT_EQ(FileText(testbed_.state() + "/clients/pc01/files/toc.toc"),
                  std::string(3000, 'o'));
        // The raw port cannot tell the client's end: its holds last until released.
        testbed_.ReleaseHolds();
        std::filesystem::remove(ImagePath("C.img"));
    }
    EXPECT_EQ(CountOf(Logged(), "SSH session failed"), 0u) << Logged();
}

}  // namespace
}  // namespace kvnettest
