// The agent's files of the shared data folder with links planted by another
// account: the machine's user account plants a symbolic link or a hard link
// under each name the agent writes or reads (its log and the log's rotation,
// the schedule files as each of their readers reads them, the options'
// pre/post schedule and the temporary name it is written under, the
// diagnostics archive's entries and the archive as it is saved, the tray
// icons of the resource folder), and the file it leads to is neither read nor
// changed.
#include <gtest/gtest.h>
#include <kvtest/planted_link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/image.h>
#include <wx/init.h>

#include <functional>
#include <string>
#include <vector>

#include "working_folder.h"
#include "agent_log.h"
#include "data_folder_icon.h"
#include "diagnostics_zip.h"
#include "pre_post_schedule_file.h"
#include "schedule_file_io.h"
#include "schedule_files.h"
#include "zip_entries.h"

namespace {

using kv::testing::LinkKind;
using kv::testing::LinkKindName;

// A first line that must never reach the log, an archive or a window.
constexpr const char* kSecretLine = "02:30:W:3 planted-secret-line";

class PlantedLinkAgent : public kv::testing::PlantedLinkFolderTest {
protected:
    void SetUp() override {
        PlantedLinkFolderTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The installation's resource folder takes the data folder's rights.
        const std::u16string resource(folder_.begin(), folder_.end());
        ASSERT_TRUE(CreateDirectoryW((resource + u"/resource").c_str(), nullptr));
        workIn_.emplace(folder_);  // the agent works in the data folder
        ASSERT_TRUE(workIn_->Entered());
        wxImage::AddHandler(new wxICOHandler);
    }
    void TearDown() override {
        kvagent::SetLogFailureNotifier(nullptr);
        workIn_.reset();
    }

    wxInitializer toolkit_;
    std::optional<kvagent::testing::WorkIn> workIn_;
};

// The line the options' Apply writes in the cases below.
constexpr const char* kAppliedLine = "07:30:D:0";

// True when the folder's name is a plain file of one name holding the bytes
// (never read through a link: a link is no plain file).
bool PlainFileHolds(const std::string& path, const std::string& bytes) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           kv::testing::ReadWholeFile(path) == bytes;
}

// A real tray icon's bytes: a target that the icon loader would take.
std::string TrayIconBytes() {
    return kv::testing::ReadWholeFile(std::string(KV_AGENT_RESOURCE_DIR) + "/systray_active.ico");
}

struct AgentCase {
    const char* what;
    const char* name;  // the planted name, relative to the data folder
    std::string content;
    // Runs the agent's step; true when it refused the name as it must.
    std::function<bool()> run;
};

TEST_F(PlantedLinkAgent, AgentFilesAreNeitherFollowedNorRead) {
    const std::string iconBytes = TrayIconBytes();
    ASSERT_FALSE(iconBytes.empty());
    // The options' Apply: the line saved, PPScheduleCfg a plain file holding
    // it, the temporary name gone; a link at either name is replaced, never
    // followed.
    const auto appliedAsPlainFile = [this] {
        return kvagent::ReplacePrePostSchedule(kAppliedLine) == kvagent::PrePostWrite::Saved &&
               PlainFileHolds(Path("PPScheduleCfg"), std::string(kAppliedLine) + "\r\n") &&
               access("PPScheduleCfg.new", F_OK) != 0;
    };
    const std::vector<AgentCase> cases = {
        {"a log line", "kvagent.log", std::string(kSecretLine) + "\r\n",
         [] {
             // The line is lost, and the agent is told so.
             bool told = false;
             kvagent::SetLogFailureNotifier([&told] { told = true; });
             const bool written = kvagent::WriteAgentLog("AGENT: PLANTED_LINK_CASE");
             kvagent::SetLogFailureNotifier(nullptr);
             return !written && told;
         }},
        {"the log's rotation", "kvagent.log", std::string(600000, 'x'),
         [] {
             kvagent::RotateAgentLog();
             return access("kvagent.old", F_OK) != 0 && access("kvagent.old.new", F_OK) != 0;
         }},
        {"the pre/post schedule as the main window, the options dialog and the runner read it",
         "PPScheduleCfg", std::string(kSecretLine) + "\r\n",
         [] {
             const kvagent::PrePostCheck window =
                 kvagent::ValidatePPScheduleCfg(kvagent::kPrePostScheduleFileName);
             const bool windowRefused =
                 !window.valid &&
                 window.logLines == std::vector<wxString>{"AGENT: PPSCHEDULECFG_OPEN_ERROR"};
             const bool dialogRefused =
                 !kvagent::ReadDataFolderLines(kvagent::kPrePostScheduleName).has_value();
             const bool runnerRefused = kvschedule::ReadStoredFile("PPScheduleCfg").state !=
                                        kvschedule::FileState::Present;
             EXPECT_TRUE(windowRefused);
             EXPECT_TRUE(dialogRefused);
             EXPECT_TRUE(runnerRefused);
             return windowRefused && dialogRefused && runnerRefused;
         }},
        {"the options' pre/post schedule written under its temporary name", "PPScheduleCfg.new",
         std::string(kSecretLine) + "\r\n", appliedAsPlainFile},
        {"the options' pre/post schedule put in place", "PPScheduleCfg",
         std::string(kSecretLine) + "\r\n", appliedAsPlainFile},
        {"the backup schedule", "ScheduleCfg", "13:12:2026:09:30:OTB\r\n",
         [] { return !kvagent::ReadTextLines(kvagent::kScheduleFileName).has_value(); }},
        {"a diagnostics entry", "kvWinServ.log", std::string(kSecretLine) + "\r\n",
         [this] {
             if (!kvagent::BuildDiagnosticsZip(folder_)) {
                 return false;
             }
             for (const auto& [name, bytes] :
                  kvagent_testing::ReadZip(folder_ + "/" + kvagent::kDiagnosticsTempName)) {
                 if (name == "kvWinServ.log") {
                     return bytes.empty();
                 }
             }
             return true;
         }},
        {"the diagnostics archive saved where the person chose", "tmp.zip",
         std::string(kSecretLine) + "\r\n",
         [this] {
             // The archive put in place of the agent's meanwhile is refused.
             return !kvagent::CopyDiagnosticsZip(folder_, Path("Saved.zip")) &&
                    access("Saved.zip", F_OK) != 0;
         }},
        {"a tray icon", "resource/systray_active.ico", iconBytes,
         [] {
             wxImage image;
             return !kvagent::ReadDataFolderImage("resource/systray_active.ico", image);
         }},
    };
    int serial = 0;
    for (const AgentCase& c : cases) {
        for (LinkKind kind : {LinkKind::kSymbolic, LinkKind::kHard}) {
            SCOPED_TRACE(std::string(c.what) + " through a " + LinkKindName(kind) + " at " +
                         c.name);
            ASSERT_NO_FATAL_FAILURE(ExpectTargetUntouched(
                kind, "agent-target-" + std::to_string(++serial), c.content, c.name, c.run));
            unlink(Path(kvagent::kDiagnosticsTempName).c_str());
            unlink(Path("kvagent.old").c_str());
            unlink(Path("PPScheduleCfg").c_str());
            unlink(Path("PPScheduleCfg.new").c_str());
            unlink(Path("Saved.zip").c_str());
        }
    }
}

}  // namespace
