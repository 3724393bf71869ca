// Save Diagnostics File from the tray menu of the agent of a logged-on user:
// the save dialog starts in the user's Documents, the saved archive holds the
// data folder's files in the fixed order byte for byte, and no tmp.zip stays
// behind; a target the user cannot write is told in the error box.
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent_logon_fixture.h"

namespace {

using kv::testing::ReadText;
using kv::testing::WaitFor;
using kvagent_testing::AgentLogon;
using kvagent_testing::kToolPolls;

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries ReadZip(const std::string& path) {
    Entries entries;
    wxFFileInputStream file(path);
    wxZipInputStream zip(file);
    std::unique_ptr<wxZipEntry> entry;
    while (entry.reset(zip.GetNextEntry()), entry != nullptr) {
        std::string bytes;
        char buffer[4096];
        while (zip.Read(buffer, sizeof buffer).LastRead() > 0) {
            bytes.append(buffer, zip.LastRead());
        }
        entries.emplace_back(std::string(entry->GetName().utf8_str()), bytes);
    }
    return entries;
}

class AgentDiagnostics : public AgentLogon {
protected:
    // Chooses Save Diagnostics File (above Exit) and waits for the dialog.
    bool OpenSaveDialog() {
        if (!OpenTrayMenu() || !gui_.Key("Up") || !gui_.Key("Up") || !gui_.Key("Return")) {
            return false;
        }
        return WaitFor([&] { return gui_.WindowShown("^Save As$"); }, kToolPolls);
    }

    // Types the name (a plain name or a full path) into the dialog's name
    // field, at its top, and saves.
    bool SaveAs(const std::string& name) {
        int x = 0, y = 0, width = 0, height = 0;
        if (!Geometry("^Save As$", &x, &y, &width, &height) || !gui_.Click(x + width / 2, y + 22) ||
            !gui_.Key("ctrl+a") || !gui_.Type(name) || !gui_.Key("Return")) {
            return false;
        }
        return WaitFor([&] { return !gui_.WindowShown("^Save As$"); }, kToolPolls);
    }

    std::string Documents() const { return machine_->Root() + "/users/User/Documents"; }
};

TEST_F(AgentDiagnostics, AgentDiagnosticsSavedFromTrayMenu) {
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
    Shot("agent-diagnostics-save.png");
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
    EXPECT_FALSE(gui_.WindowShown("^Korvane Agent: Error$"));

    // The data folder's resource is the installation's: the user cannot
    // write there, the copy fails and is told.
    ASSERT_TRUE(OpenSaveDialog());
    ASSERT_TRUE(SaveAs(data_ + "/resource/refused.zip"));
    ASSERT_TRUE(WaitFor([&] { return gui_.WindowShown("^Korvane Agent: Error$"); }, kToolPolls));
    Shot("agent-diagnostics-error.png");
    EXPECT_NE(access((data_ + "/resource/refused.zip").c_str(), F_OK), 0);
    EXPECT_NE(access((data_ + "/tmp.zip").c_str(), F_OK), 0) << "tmp.zip left behind";
}

}  // namespace
