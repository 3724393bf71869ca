// The runner's files of the shared data folder with links planted by the
// machine's user account: the runner (LocalSystem) neither writes, empties nor
// reads the file that a link leads to, whether the link holds the name of its
// log, of a temporary file it writes and renames, or of a schedule file.
#include <gtest/gtest.h>
#include <kvtest/planted_link.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "prepost_run.h"
#include "prepost_schedule.h"
#include "task_log.h"
#include "schedule_file_io.h"

namespace kvta {
namespace {

using kv::testing::LinkKind;
using kv::testing::LinkKindName;

constexpr const char* kSecretLine = "02:30:W:3";
constexpr int64_t kNow = 1700000000;

class PlantedLinkRunner : public kv::testing::PlantedLinkFolderTest {};

struct RunnerCase {
    const char* what;
    const char* planted;  // the name the link is planted at
    std::string content;  // the bytes of the file it leads to
    // Runs the runner's step; true when it did what it must.
    std::function<bool()> run;
};

bool NoLineHolds(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) {
            return false;
        }
    }
    return true;
}

TEST_F(PlantedLinkRunner, RunnerFilesAreNeitherFollowedNorRead) {
    const std::string secret = std::string(kSecretLine) + "\r\n";
    const std::vector<RunnerCase> cases = {
        {"the log", kLogName, secret,
         [this] {
             TaskLog log;
             return !log.Open(folder_, kNow);
         }},
        {"the log's rotation", kLogName, std::string(600000, 'x'),
         [this] {
             return !RotateTaskLog(folder_) && access(Path(kOldLogName).c_str(), F_OK) != 0;
         }},
        {"the old log's temporary copy", "kvTaskApp.old.tmp", secret,
         [this] {
             std::ofstream(Path(kLogName), std::ios::binary) << std::string(600000, 'l');
             return RotateTaskLog(folder_) &&
                    kv::testing::ReadWholeFile(Path(kOldLogName)) == std::string(600000, 'l');
         }},
        {"the next pre/post time's temporary file", "NextRunPPSched.tmp", secret,
         [this] {
             std::vector<std::string> log;
             RecordNextRun(folder_, kNow + 3600, log);
             return kv::testing::ReadWholeFile(Path(kNextRunName)) ==
                    std::to_string(kNow + 3600) + "\r\n";
         }},
        {"the pre/post schedule", "PPScheduleCfg", secret,
         [this] {
             const PrePostConfig config = LoadPrePostConfig(ReadStoredFile(Path("PPScheduleCfg")));
             return !config.valid && NoLineHolds(config.log, kSecretLine);
         }},
        {"the backup schedule", "ScheduleCfg", "13:12:2026:09:30:OTB\r\n",
         [this] { return ReadStoredFile(Path("ScheduleCfg")).state != FileState::Present; }},
        {"the stored next pre/post time", kNextRunName, "1700003600\r\n",
         [this] { return ReadStoredFile(Path(kNextRunName)).state != FileState::Present; }},
    };
    int serial = 0;
    for (const RunnerCase& c : cases) {
        for (LinkKind kind : {LinkKind::kSymbolic, LinkKind::kHard}) {
            SCOPED_TRACE(std::string(c.what) + " with a " + LinkKindName(kind) + " at " +
                         c.planted);
            ASSERT_NO_FATAL_FAILURE(ExpectTargetUntouched(
                kind, "runner-target-" + std::to_string(++serial), c.content, c.planted, c.run));
            for (const char* name : {kLogName, kOldLogName, "kvTaskApp.old.tmp", kNextRunName,
                                     "NextRunPPSched.tmp", "PPScheduleCfg", "ScheduleCfg"}) {
                unlink(Path(name).c_str());
            }
        }
    }
}

}  // namespace
}  // namespace kvta
