// Save Diagnostics File from the tray menu of the agent of a logged-on user:
// the save dialog starts in the user's Documents, the saved archive holds the
// data folder's files in the fixed order byte for byte, and no tmp.zip stays
// behind; a target the user cannot write is told in the error box.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent_logon_fixture.h"
#include "machine_language_choice.h"
#include "zip_entries.h"

namespace {

using kv::testing::ReadText;
using kv::testing::WaitFor;
using kvagent_testing::AgentLogon;
using kvagent_testing::kToolPolls;

using Entries = kvagent_testing::ZipEntries;
using kvagent_testing::ReadZip;

// The texts a person sees, by the display language chosen for the machine.
struct Language {
    const char* name;
    long stored;  // wxTranslation_Language; 0: the system's (English here)
    const char* saveTitle;
    const char* errorTitle;
};

void PrintTo(const Language& language, std::ostream* out) {
    *out << language.name;
}

class AgentDiagnostics : public AgentLogon, public ::testing::WithParamInterface<Language> {
protected:
    void SetUp() override {
        AgentLogon::SetUp();
        if (IsSkipped() || HasFatalFailure() || GetParam().stored == 0) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(
            kvagent_testing::StoreMachineLanguageChoice(static_cast<DWORD>(GetParam().stored)));
    }

    // Chooses Save Diagnostics File (above Exit) and waits for the dialog.
    bool OpenSaveDialog() {
        if (!OpenTrayMenu() || !gui_.Key("Up") || !gui_.Key("Up") || !gui_.Key("Return")) {
            return false;
        }
        return WaitFor([&] { return gui_.WindowShown(SaveTitle()); }, kToolPolls);
    }

    // Types the name (a plain name or a full path) into the dialog's name
    // field, at its top, and saves.
    bool SaveAs(const std::string& name) {
        int x = 0, y = 0, width = 0, height = 0;
        if (!Geometry(SaveTitle(), &x, &y, &width, &height) || !gui_.Click(x + width / 2, y + 22) ||
            !gui_.Key("ctrl+a") || !gui_.Type(name) || !gui_.Key("Return")) {
            return false;
        }
        return WaitFor([&] { return !gui_.WindowShown(SaveTitle()); }, kToolPolls);
    }

    std::string SaveTitle() const { return std::string("^") + GetParam().saveTitle + "$"; }
    std::string ErrorTitle() const { return std::string("^") + GetParam().errorTitle + "$"; }
    std::string ShotName(const std::string& what) const {
        return "agent-diagnostics-" + what +
               (GetParam().stored == 0 ? "" : std::string("-") + GetParam().name) + ".png";
    }

    std::string Documents() const { return machine_->Root() + "/users/User/Documents"; }
};

TEST_P(AgentDiagnostics, AgentDiagnosticsSavedFromTrayMenu) {
    // Files of the table beside the agent's own log, written in another order.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"NextRunPPSched", "1767225600\r\n"},
        {"toc.toc", std::string("disk 0\0\1\2\3", 10)},
        {"kvWinServ.log", "service line\r\n"},
    };
    for (const auto& [name, bytes] : files) {
        std::ofstream(data_ + "/" + name, std::ios::binary) << bytes;
    }
    ASSERT_TRUE(LogOn(0)) << Log();
    ASSERT_TRUE(OpenSaveDialog()) << Log();
    Shot(ShotName("save"));
    ASSERT_TRUE(SaveAs("saved.zip"));

    // Saved where the dialog started: the user's Documents.
    const std::string saved = Documents() + "/saved.zip";
    ASSERT_TRUE(WaitFor([&] { return !ReadText(saved).empty(); }, kToolPolls)) << Log();
    const Entries expected = {
        {"kvagent.log", ReadText(data_ + "/kvagent.log")},
        {"kvWinServ.log", "service line\r\n"},
        {"toc.toc", std::string("disk 0\0\1\2\3", 10)},
        {"NextRunPPSched", "1767225600\r\n"},
    };
    EXPECT_EQ(ReadZip(saved), expected);
    EXPECT_NE(access((data_ + "/tmp.zip").c_str(), F_OK), 0) << "tmp.zip left behind";
    EXPECT_FALSE(gui_.WindowShown(ErrorTitle()));

    // The data folder's resource is the installation's: the user cannot
    // write there, the copy fails and is told.
    ASSERT_TRUE(OpenSaveDialog());
    ASSERT_TRUE(SaveAs(data_ + "/resource/refused.zip"));
    ASSERT_TRUE(WaitFor([&] { return gui_.WindowShown(ErrorTitle()); }, kToolPolls));
    Shot(ShotName("error"));
    EXPECT_NE(access((data_ + "/resource/refused.zip").c_str(), F_OK), 0);
    EXPECT_NE(access((data_ + "/tmp.zip").c_str(), F_OK), 0) << "tmp.zip left behind";
}

// The save dialog on the 1024 x 768 console: the whole dialog, its caption
// and its Save and Cancel buttons, within the screen.
TEST_P(AgentDiagnostics, FitsTheScreenTheSaveDialogWithItsButtons) {
    ASSERT_TRUE(LogOn(0)) << Log();
    ASSERT_TRUE(OpenSaveDialog()) << Log();
    int x = 0, y = 0, width = 0, height = 0;
    auto within = [&] {
        return gui_.ShownRectangle(SaveTitle(), &x, &y, &width, &height) && x >= 0 && y >= 0 &&
               x + width <= 1024 && y + height <= 768;
    };
    EXPECT_TRUE(WaitFor(within, kToolPolls / 10))
        << "shown at " << x << "," << y << ", " << width << " x " << height;
    Shot(ShotName("save"));
    ASSERT_TRUE(gui_.ClickCloseBox(SaveTitle()));
    EXPECT_TRUE(WaitFor([&] { return !gui_.WindowShown(SaveTitle()); }, kToolPolls));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, AgentDiagnostics,
    ::testing::Values(Language{"en", 0, "Save As", "Korvane Agent: Error"},
                      Language{"ja_JP", 429,
                               "\xe5\x90\x8d\xe5\x89\x8d\xe3\x82\x92\xe4\xbb\x98"
                               "\xe3\x81\x91\xe3\x81\xa6\xe4\xbf\x9d\xe5\xad\x98",
                               "Korvane \xe3\x82\xa8\xe3\x83\xbc\xe3\x82\xb8\xe3\x82\xa7"
                               "\xe3\x83\xb3\xe3\x83\x88: \xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc"}),
    [](const ::testing::TestParamInfo<Language>& param) { return std::string(param.param.name); });

}  // namespace
