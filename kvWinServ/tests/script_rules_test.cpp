// Which script files the service runs, on real files.
#include "script_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kvws {
namespace {

class ScriptFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kvws-script-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Make(const std::string& name, mode_t mode) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "exit 0\n";
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir_;
};

TEST_F(ScriptFiles, OnlyAFileNobodyElseCanWriteRuns) {
    const uid_t self = geteuid();
    EXPECT_EQ(CheckScriptFile(Make("ok.cmd", 0755), self), ScriptVerdict::kRunnable);
    EXPECT_EQ(CheckScriptFile(Make("group.cmd", 0775), self), ScriptVerdict::kOpenToWrite);
    EXPECT_EQ(CheckScriptFile(Make("world.cmd", 0646), self), ScriptVerdict::kOpenToWrite);
    EXPECT_EQ(CheckScriptFile(dir_ + "/absent.cmd", self), ScriptVerdict::kMissing);
    EXPECT_EQ(CheckScriptFile(dir_, self), ScriptVerdict::kNotRegular);
    std::string link = dir_ + "/link.cmd";
    ASSERT_EQ(symlink(Make("target.cmd", 0700).c_str(), link.c_str()), 0);
    EXPECT_EQ(CheckScriptFile(link, self), ScriptVerdict::kNotRegular);
}

TEST_F(ScriptFiles, AFileOfAnotherAccountIsRefusedUnlessItIsAnAdministrators) {
    std::string path = Make("other.cmd", 0755);
    const uid_t self = geteuid();
    const uid_t someoneElse = self + 4242;
    // Seen from a service that runs as another account: our file is foreign,
    // unless we are root (root's files count as the administrators').
    EXPECT_EQ(CheckScriptFile(path, someoneElse),
              self == 0 ? ScriptVerdict::kRunnable : ScriptVerdict::kWrongOwner);
}

}  // namespace
}  // namespace kvws
