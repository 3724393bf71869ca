// The service's files of the shared data folder with links planted by the
// machine's user account: the service (LocalSystem) neither appends to nor
// rotates the file that a link at kvWinServ.log leads to, nor sends the server
// the file that a link at the name of an upload (toc.toc) leads to.
#include <gtest/gtest.h>
#include <kvtest/planted_link.h>
#include <stdio.h>
#include <unistd.h>
#include <win32/wtext.h>

#include <functional>
#include <string>
#include <vector>

#include <kvNetLink.h>

#include "service_log.h"

namespace kvws::testing {
namespace {

using kv::testing::LinkKind;
using kv::testing::LinkKindName;

class PlantedLinkService : public kv::testing::PlantedLinkFolderTest {
protected:
    void SetUp() override {
        PlantedLinkFolderTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        log_ = kv::ToUtf16(folder_ + "\\kvWinServ.log");
        old_ = kv::ToUtf16(folder_ + "\\kvWinServ.old");
        SetLogPaths(log_.c_str(), old_.c_str());
    }
    void TearDown() override {
        ResetLog();
        SetLogPaths(nullptr, nullptr);
    }

    std::u16string log_;
    std::u16string old_;
};

struct ServiceCase {
    const char* what;
    const char* planted;  // the name the link is planted at
    std::string content;
    // Runs the service's step; true when it did what it must.
    std::function<bool()> run;
};

TEST_F(PlantedLinkService, FilesAreNeitherWrittenNorReadThroughALink) {
    const std::string line = "the file a link leads to\n";
    const std::vector<ServiceCase> cases = {
        {"a log line", "kvWinServ.log", line,
         [] {
             LogLine(u"INIT: planted link case");
             return true;
         }},
        {"a detail line", "kvWinServ.log", line,
         [] {
             SetLogLevel(2);
             LogDetailLine(2, u"tCIB: planted link case");
             return true;
         }},
        {"the command line's writer", "kvWinServ.log", line,
         [this] {
             // The line goes to standard output instead.
             ConsoleLogTo(log_.c_str(), u"planted link case");
             return true;
         }},
        {"the rotation at start-up", "kvWinServ.log", std::string(1048577, 'x'),
         [this] {
             RotateLog();
             return access((folder_ + "/kvWinServ.old").c_str(), F_OK) != 0;
         }},
        {"an upload", "toc.toc", line,
         [this] {
             const std::u16string folder = kv::ToUtf16(folder_);
             return ZQNET_mkimg(nullptr, u"127.0.0.1", u"planted", u"1", folder.c_str(),
                                u"toc.toc") == ZQNET_FILE_NOT_FOUND;
         }},
    };
    // The planted name stays where it was: nothing was moved aside.
    const auto stayedInPlace = [](const std::string& planted) {
        struct stat info {};
        EXPECT_EQ(lstat(planted.c_str(), &info), 0);
    };
    int serial = 0;
    for (const ServiceCase& c : cases) {
        for (LinkKind kind : {LinkKind::kSymbolic, LinkKind::kHard}) {
            SCOPED_TRACE(std::string(c.what) + " with a " + LinkKindName(kind) + " at " +
                         c.planted);
            ASSERT_NO_FATAL_FAILURE(
                ExpectTargetUntouched(kind, "service-target-" + std::to_string(++serial), c.content,
                                      c.planted, c.run, stayedInPlace));
            unlink(Path("kvWinServ.old").c_str());
        }
    }
}

}  // namespace
}  // namespace kvws::testing
