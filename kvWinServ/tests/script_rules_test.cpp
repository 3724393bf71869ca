// Which script files the service runs, on real files looked at through the
// handle the service opened.
#include "script_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/file.h>
#include <win32/windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace kvws {
namespace {

// Each test gets its own fresh folder under /tmp, made by mkdtemp and removed whole in TearDown,
// so the files of one test never meet those of another.
class ScriptFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX of this writable array in place, so dir_ takes the name of
        // the folder it actually made.
        char pattern[] = "/tmp/kvws-script-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The mode is set by chmod after writing, so it is not narrowed by the process's umask as a
    // mode given at creation would be.
    std::string Make(const std::string& name, mode_t mode) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "exit 0\n";
        chmod(path.c_str(), mode);
        return path;
    }
    // Opens as the service does: a link as itself, a folder for its attributes.
    static HANDLE Open(const std::string& path) {
        std::u16string wide(path.begin(), path.end());
        return CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    }
    // A failed open still hands INVALID_HANDLE_VALUE to CheckScriptFile, which the absent-file
    // case expects to answer kMissing; only a real handle is closed.
    static ScriptVerdict Check(const std::string& path) {
        HANDLE file = Open(path);
        ScriptVerdict verdict = CheckScriptFile(file);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        return verdict;
    }
    std::string dir_;
};

TEST_F(ScriptFiles, OnlyAPlainFileNobodyElseCanWriteRuns) {
    // Only the write bits of group and others count: 0755 lets them read and run and passes, 0775
    // (group write) and 0646 (others write) are refused.
    EXPECT_EQ(Check(Make("ok.cmd", 0755)), ScriptVerdict::kRunnable);
    EXPECT_EQ(Check(Make("group.cmd", 0775)), ScriptVerdict::kOpenToWrite);
    EXPECT_EQ(Check(Make("world.cmd", 0646)), ScriptVerdict::kOpenToWrite);
    EXPECT_EQ(Check(dir_ + "/absent.cmd"), ScriptVerdict::kMissing);
    EXPECT_EQ(Check(dir_), ScriptVerdict::kNotRegular);
    std::string link = dir_ + "/link.cmd";
    // The target at 0700 would pass on its own, but the link is opened as itself and so is
    // refused.
    ASSERT_EQ(symlink(Make("target.cmd", 0700).c_str(), link.c_str()), 0);
    EXPECT_EQ(Check(link), ScriptVerdict::kNotRegular);
    std::string pipe = dir_ + "/pipe.cmd";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(Check(pipe), ScriptVerdict::kNotRegular);  // and the open did not wait
}

TEST_F(ScriptFiles, AFileOfAnotherAccountIsRefusedUnlessItIsAnAdministrators) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another account needs root";
    }
    std::string path = Make("other.cmd", 0755);
    EXPECT_EQ(Check(path), ScriptVerdict::kRunnable);  // root's: the administrators'
    // Handing the file to an account other than root's takes away the administrators' ownership,
    // which alone changes the verdict.
    ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
    EXPECT_EQ(Check(path), ScriptVerdict::kWrongOwner);
}

// The verdict is about the file opened: a name given to another file later
// changes nothing of it, either way.
TEST_F(ScriptFiles, TheVerdictIsAboutTheOpenedFileNotItsName) {
    // The handle keeps the 0666 file after rename puts a 0700 file under its name, so the held
    // handle stays refused while a fresh open by name passes.
    std::string path = Make("presync.cmd", 0666);
    HANDLE opened = Open(path);
    ASSERT_NE(opened, INVALID_HANDLE_VALUE);
    ASSERT_EQ(std::rename(Make("good.cmd", 0700).c_str(), path.c_str()), 0);
    EXPECT_EQ(CheckScriptFile(opened), ScriptVerdict::kOpenToWrite);
    CloseHandle(opened);
    EXPECT_EQ(Check(path), ScriptVerdict::kRunnable);
}

TEST_F(ScriptFiles, TheRunFolderMustBeAFolderOnlyTheServiceCanChange) {
    auto serviceOnly = [](const std::string& path) {
        HANDLE folder = Open(path);
        bool result = IsServiceOnlyFolder(folder);
        if (folder != INVALID_HANDLE_VALUE) {
            CloseHandle(folder);
        }
        return result;
    };
    // 0700 passes and 0777 fails. A link to a 0700 folder and a plain 0700 file both fail, since
    // the link is judged as itself.
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    EXPECT_TRUE(serviceOnly(dir_));
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    EXPECT_FALSE(serviceOnly(dir_));
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    std::string inner = dir_ + "/inner";
    ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
    std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(inner.c_str(), link.c_str()), 0);
    EXPECT_FALSE(serviceOnly(link));
    EXPECT_FALSE(serviceOnly(Make("file", 0700)));
}

}  // namespace
}  // namespace kvws
