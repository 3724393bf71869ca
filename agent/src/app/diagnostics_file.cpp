/*
 * Saves the diagnostics archive for the user. The archive is built in the working folder. A save
 * dialog then opens in the user's Documents folder, and on OK the archive is copied to the chosen
 * path. The temporary archive is deleted on every path out. The helpers carry wide platform text
 * to and from wxString through UTF-8.
 */
#include "diagnostics_file.h"

#include <win32/file.h>
#include <win32/shell.h>
#include <win32/wtext.h>
#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>

#include "agent_app.h"
#include "agent_state.h"
#include "diagnostics_zip.h"
#include "screen_fit.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

wxString FromWide(const WCHAR* text) {
    return wxString::FromUTF8(kv::ToUtf8(text));
}

std::u16string Wide(const wxString& text) {
    return kv::ToUtf16(std::string(text.utf8_str()));
}

wxString WorkingFolder() {
    WideBuffer folder{};
    DWORD length = GetCurrentDirectoryW(kWideBufferChars, folder);
    // GetCurrentDirectoryW returns 0 on failure, and when the buffer is too small it returns the
    // size it needs, so a value of kWideBufferChars or more means the path did not fit; both cases
    // fall back to ".".
    return length > 0 && length < kWideBufferChars ? FromWide(folder) : wxString(".");
}

wxString DocumentsFolder() {
    WCHAR folder[MAX_PATH] = {};
    // A failed lookup gives an empty start folder for the dialog instead of an error.
    if (SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) {
        return wxEmptyString;
    }
    return FromWide(folder);
}

void TellSaveFailed(AgentState& state) {
    ShowAgentBox(state, _("Unable to save diagnostics file."),
                 ExpandTranslated(wxTRANSLATE("%P Agent: Error")), wxOK | wxICON_ERROR);
}

}  // namespace

void SaveDiagnosticsFile(AgentState& state) {
    const wxString folder = WorkingFolder();
    // The path is worked out before the build so that a build that fails part way still has its
    // leftover archive deleted.
    const std::u16string archive = Wide(folder + "/" + kDiagnosticsTempName);
    if (!BuildDiagnosticsZip(folder)) {
        DeleteFileW(archive.c_str());
        TellSaveFailed(state);
        return;
    }
    // A database not reached yet leaves the row empty: "Diagnostics.zip".
    DbConfigRow config{};
    if (state.database != nullptr) {
        ZQSDB_getconfig(state.database, &config);
    }
    wxFileDialog dialog(nullptr, _("Save As"), DocumentsFolder(), DiagnosticsFileName(config),
                        _("Zip files (*.zip)|*.zip"), wxFD_SAVE | wxFD_OVERWRITE_PROMPT,
                        wxDefaultPosition, wxDefaultSize, "filedlg");
    KeepWithinWorkArea(dialog);
    int answer = 0;
    {
        // The busy scope covers only the modal wait, not the copy.
        AgentBusyScope busy(state);
        answer = dialog.ShowModal();
    }
    // A cancelled dialog counts as saved: the comparison short-circuits, so no copy is tried and
    // no error box appears. Only a failed copy after OK is reported.
    const bool saved = answer != wxID_OK || CopyDiagnosticsZip(folder, dialog.GetPath());
    DeleteFileW(archive.c_str());
    if (!saved) {
        TellSaveFailed(state);
    }
}

}  // namespace kvagent
