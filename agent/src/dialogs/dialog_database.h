// The state database as a dialog holds it: opened while the dialog is built,
// kept for its handlers, closed on every way out. A build that could not read
// the database marks it; the dialog's modal run then ends at once with 9090
// without showing the dialog, the database closed.
#pragma once

#include <kvStateDb.h>
#include <wx/dialog.h>
#include <wx/string.h>

namespace kvagent {

class DialogDatabase {
public:
    DialogDatabase() = default;
    ~DialogDatabase() { Close(); }
    DialogDatabase(const DialogDatabase&) = delete;
    DialogDatabase& operator=(const DialogDatabase&) = delete;

    // Opens KVAgent.db of the working folder. On failure logs
    // "<step> - <code name>" and marks the build failed; returns the code.
    DWORD Open(const char* step);
    // Logs a failed read or write of the database as "<step> - <code name>"
    // and marks the build failed when the code is not 0; returns the code.
    DWORD Check(DWORD code, const char* step);

    ZQSDB_DBHANDLE Handle() const { return handle_; }
    bool BuildFailed() const { return buildFailed_; }
    bool IsOpen() const { return handle_ != nullptr; }
    void Close();

private:
    ZQSDB_DBHANDLE handle_ = nullptr;
    bool buildFailed_ = false;
};

// The modal run of a dialog that holds the database: when its build could
// not read the database, closes it, marks the dialog ended and returns 9090
// without showing it; else shows it modally and returns how it ended.
int ShowModalUnlessBuildFailed(wxDialog& dialog, DialogDatabase& database, bool& ended);

// The library's constant name of a state-database code ("ZQSDB_..."), or the
// number when the library has no name for it.
wxString StateDbCodeName(DWORD code);

}  // namespace kvagent
