/*
 * Ties a dialog's state database to its modal run. Open and Check log each failed step and set
 * buildFailed_, and ShowModalUnlessBuildFailed reads that flag before it shows the dialog.
 */
#include "dialog_database.h"

#include <win32/wtext.h>

#include "agent_log.h"
#include "data_folder_files.h"
#include "dialog_results.h"

namespace kvagent {

int ShowModalUnlessBuildFailed(wxDialog& dialog, DialogDatabase& database, bool& ended) {
    // Closes the database and sets ended, so the dialog's handlers that test that flag do nothing
    // afterwards.
    if (database.BuildFailed()) {
        database.Close();
        ended = true;
        return kResultDatabaseError;
    }
    // The dialog's own ShowModal calls this: the toolkit's runs the dialog.
    return dialog.wxDialog::ShowModal();
}

wxString StateDbCodeName(DWORD code) {
    const WCHAR* name = ZQSDB_ErrCodeToStr(code);
    if (name == nullptr) {
        return wxString::Format("%u", static_cast<unsigned>(code));
    }
    return wxString::FromUTF8(kv::ToUtf8(reinterpret_cast<const char16_t*>(name)));
}

DWORD DialogDatabase::Open(const char* step) {
    WideBuffer path;
    // If the path cannot be built, the open-failure code goes to Check, so it is logged and marked
    // like a failed open.
    DWORD code = ZQSDB_DB_OPEN_FAIL;
    if (DataFolderFile(ZQSDB_DB_FILE_NAME, path)) {
        code = ZQSDB_openDB(path, &handle_);
    }
    return Check(code, step);
}

DWORD DialogDatabase::Check(DWORD code, const char* step) {
    if (code != ZQSDB_SUCCESS) {
        WriteAgentLog(wxString::Format("%s - %s", step, StateDbCodeName(code)));
        buildFailed_ = true;
    }
    return code;
}

void DialogDatabase::Close() {
    // Close can run more than once on one object: after a failed config read, in the dialog's End,
    // and in the destructor.
    ZQSDB_closeDB(&handle_);
}

}  // namespace kvagent
