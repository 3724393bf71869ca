// The pre/post schedule file PPScheduleCfg of the data folder: read with its
// encoding detected, and replaced whole, so that the schedule runner never
// finds it missing, empty or half written.
#pragma once

#include <kv/win_types.h>
#include <wx/string.h>

#include <optional>
#include <vector>

namespace kvagent {

inline constexpr WCHAR kPrePostScheduleName[] = u"PPScheduleCfg";
inline constexpr WCHAR kNextPrePostRunName[] = u"NextRunPPSched";
inline constexpr WCHAR kPreScriptName[] = u"PreSync.cmd";
inline constexpr WCHAR kPostScriptName[] = u"PostSync.cmd";

// Whether the data folder holds a file (not a folder) of the name.
bool DataFolderFileExists(const WCHAR* name);

// Both pre/post scripts are present.
bool PrePostScriptsPresent();

// The lines of the data folder's file, decoded with its encoding detected;
// nothing when it cannot be read, an empty list when it has no line.
std::optional<std::vector<wxString>> ReadDataFolderLines(const WCHAR* name);

enum class PrePostWrite {
    Saved,         // PPScheduleCfg holds the line; NextRunPPSched is removed
    CreateFailed,  // the new file could not be made; everything stays
    WriteFailed,   // the new file could not be written or put in place; everything stays
};

// Writes the line and CR LF to a new file beside PPScheduleCfg, then puts it
// in place of PPScheduleCfg in one step; only then removes NextRunPPSched, so
// the runner works out its next moment from the new schedule.
PrePostWrite ReplacePrePostSchedule(const wxString& line);

// Removes PPScheduleCfg and NextRunPPSched (either may be missing).
void RemovePrePostSchedule();

}  // namespace kvagent
