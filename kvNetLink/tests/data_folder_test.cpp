// The data folder, the file helpers and the event-log source, on the machine
// the test process belongs to.
#include <kvNetLink.h>
#include <win32/windows.h>

#include <gtest/gtest.h>
#include <kvtest/test_machine.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Converts to UTF-8 so registry text can be searched with std::string.
std::string Narrow(const WCHAR* text) {
    return kv::ToUtf8(text);
}

// Each test holds its own TestMachine for its whole run, and every Windows call below is made
// while it exists.
class MachineTest : public ::testing::Test {
protected:
    kv::testing::TestMachine machine_;
};

TEST_F(MachineTest, DataFolderIsTheCommonAppDataFolderWithTheSubfolderCreatedOnce) {
    WCHAR common[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common),
              S_OK);
    WCHAR plain[ZQNET_TEXT_CHARS];
    WCHAR slashed[ZQNET_TEXT_CHARS];
    WCHAR named[ZQNET_TEXT_CHARS];
    // Null, "\\Korvane" and "Korvane" give the same path, so a leading backslash is optional and
    // null selects the Korvane subfolder.
    ASSERT_EQ(ZQNET_getappdata(nullptr, plain), 0u);
    ASSERT_EQ(ZQNET_getappdata(u"\\Korvane", slashed), 0u);
    ASSERT_EQ(ZQNET_getappdata(u"Korvane", named), 0u);
    EXPECT_EQ(std::u16string(plain), std::u16string(slashed));
    EXPECT_EQ(std::u16string(plain), std::u16string(named));
    // rfind at position 0 is a prefix test: the data folder lies under the common application data
    // folder.
    EXPECT_EQ(std::u16string(plain).rfind(common, 0), 0u);
    EXPECT_TRUE(PathIsDirectoryW(plain));
    // ZQNET_fexist reports 0 for a folder as well as for a file.
    EXPECT_EQ(ZQNET_fexist(plain), 0u);  // a folder exists too

    std::u16string tooLong(300, u'k');
    // An over-long subfolder fails and leaves an empty string, not a partial path.
    EXPECT_NE(ZQNET_getappdata(tooLong.c_str(), named), 0u);
    EXPECT_EQ(named[0], 0);
}

TEST_F(MachineTest, TouchLeavesAFreshEmptyFile) {
    // mkdtemp replaces the Xs in place, giving the test a private folder.
    char pattern[] = "/tmp/kvnetlink-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::u16string flag = kv::ToUtf16(dir + "/prepost.flag");
    EXPECT_EQ(ZQNET_fexist(flag.c_str()), ZQNET_FILE_NOT_FOUND);
    {
        std::ofstream old(dir + "/prepost.flag");
        old << "old content";
    }
    // Touch empties an existing file, so the size check after it expects zero bytes.
    EXPECT_EQ(ZQNET_ftouch(flag.c_str()), 0u);
    EXPECT_EQ(ZQNET_fexist(flag.c_str()), 0u);
    EXPECT_EQ(std::filesystem::file_size(dir + "/prepost.flag"), 0u);

    // A link at the path is replaced, never followed.
    std::filesystem::remove(dir + "/prepost.flag");
    // A dangling link pointing to "elsewhere". After touch that target still does not exist, and
    // symlink_status, which does not follow links, sees a regular file.
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + "/prepost.flag").c_str()), 0);
    EXPECT_EQ(ZQNET_ftouch(flag.c_str()), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere"));
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(dir + "/prepost.flag")));

    const std::u16string noFolder = kv::ToUtf16(dir + "/missing/x.flag");
    // Touch does not create missing folders: a missing parent fails with ZQNET_FILE_TOUCH_FAIL.
    EXPECT_EQ(ZQNET_ftouch(noFolder.c_str()), ZQNET_FILE_TOUCH_FAIL);
    std::filesystem::remove_all(dir);
}

TEST_F(MachineTest, EventSourceIsRegisteredAndLinesAreReported) {
    HKEY probe = nullptr;
    // Probes whether the registry can be written and skips the test where it cannot, since adding
    // a source needs that.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Pellark", 0, nullptr, 0, KEY_WRITE, nullptr,
                        &probe, nullptr) != ERROR_SUCCESS) {
        GTEST_SKIP() << "the machine host does not keep registry values";
    }
    RegCloseKey(probe);
    ASSERT_EQ(ZQNET_WinEvtAddSource(ZQNET_EVENT_SOURCE), 0u);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Korvane",
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, u"CategoryCount", nullptr, &type,
                               reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 2u);
    WCHAR file[ZQNET_TEXT_CHARS] = {};
    // One character is held back and the buffer is zeroed, so the value stays terminated even if
    // it is stored without a terminator.
    size = sizeof file - sizeof(WCHAR);
    EXPECT_EQ(RegQueryValueExW(key, u"EventMessageFile", nullptr, &type,
                               reinterpret_cast<BYTE*>(file), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_NE(Narrow(file).find("kvNetLink"), std::string::npos);
    RegCloseKey(key);

    HANDLE source = INVALID_HANDLE_VALUE;
    ASSERT_EQ(ZQNET_WinEvtOpen(ZQNET_EVENT_SOURCE, &source), 0u);
    // Categories 0 and 1 both log, matching a CategoryCount of 2, and an empty message fails.
    EXPECT_EQ(ZQNET_WinEvtLogMsg(source, 0, u"kvWinServ: started"), 0u);
    EXPECT_EQ(ZQNET_WinEvtLogMsg(source, 1, u"agent: started"), 0u);
    EXPECT_EQ(ZQNET_WinEvtLogMsg(source, 1, u""), ZQNET_ERR_WINEVT_LOGFAIL);
    // Close resets the handle to INVALID_HANDLE_VALUE. A second close or a null pointer returns 0,
    // and logging through the closed handle fails.
    EXPECT_EQ(ZQNET_WinEvtClose(&source), 0u);
    EXPECT_EQ(source, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ZQNET_WinEvtClose(&source), 0u);
    EXPECT_EQ(source, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ZQNET_WinEvtClose(nullptr), 0u);
    EXPECT_EQ(ZQNET_WinEvtLogMsg(source, 0, u"line"), ZQNET_ERR_WINEVT_LOGFAIL);

    // The name includes the process id so test runs side by side do not share a source. Removing
    // it a second time fails.
    const std::u16string other = kv::ToUtf16("KorvaneTest" + std::to_string(getpid()));
    EXPECT_EQ(ZQNET_WinEvtAddSource(other.c_str()), 0u);
    EXPECT_EQ(ZQNET_WinEvtRemoveSource(other.c_str()), 0u);
    EXPECT_EQ(ZQNET_WinEvtRemoveSource(other.c_str()), ZQNET_ERR_WINEVT_REMSOURCEFAIL);

    // Empty names fail in each call with that call's own code, and a zero-length format buffer
    // fails too.
    EXPECT_EQ(ZQNET_WinEvtOpen(u"", &source), ZQNET_ERR_WINEVT_REGFAIL);
    EXPECT_EQ(ZQNET_WinEvtAddSource(u""), ZQNET_ERR_WINEVT_ADDSOURCEFAIL);
    EXPECT_EQ(ZQNET_WinEvtRemoveSource(u""), ZQNET_ERR_WINEVT_REMSOURCEFAIL);
    WCHAR text[64];
    EXPECT_EQ(ZQNET_WinEvtFormatMessage(u"", ZQNET_EVENT_MESSAGE, text, 64),
              ZQNET_ERR_WINEVT_FMTMSGFAIL);
    EXPECT_EQ(ZQNET_WinEvtFormatMessage(u"Korvane", ZQNET_EVENT_MESSAGE, text, 0),
              ZQNET_ERR_WINEVT_FMTMSGFAIL);
}

}  // namespace
