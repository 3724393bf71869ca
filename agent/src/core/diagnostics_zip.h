// The diagnostics archive: the state database, the logs, the tables of
// contents and the schedule files of the data folder in one zip file.
#pragma once

#include <kvStateDb.h>
#include <wx/string.h>

#include <span>

namespace kvagent {

// The files that go into the archive, in its order, each when it exists.
std::span<const char* const> DiagnosticsFiles();

// The archive's name in the folder while it is built and saved.
inline constexpr const char* kDiagnosticsTempName = "tmp.zip";

// Builds `folder`/tmp.zip: whatever was there before (a file or a link) is
// removed and the archive created anew, exclusively, so that no link planted
// in the shared folder is followed. One entry per existing file, by its plain
// name, stamped with the machine's local time; a file that cannot be read
// gets an entry without content. False when the archive could not be created
// or written (a partial archive may be left for the caller to delete).
bool BuildDiagnosticsZip(const wxString& folder);

// Copies `folder`/tmp.zip to `destination`, the file the person chose
// (replaced when it exists). The archive is read only as the plain file the
// agent made: a link or second name put in its place meanwhile is refused,
// never followed. False when it could not be copied whole.
bool CopyDiagnosticsZip(const wxString& folder, const wxString& destination);

// The file name the save dialog offers: "Diagnostics_<agent name>.zip", or
// "Diagnostics.zip" when the name is empty or exactly the placeholder "QM".
wxString DiagnosticsFileName(const DbConfigRow& config);

}  // namespace kvagent
