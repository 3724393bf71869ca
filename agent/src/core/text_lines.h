// The schedule files' text as the agent reads it (the kvSchedule library's
// agent rule) in the toolkit's strings, and back for the library's checks.
#pragma once

#include <wx/string.h>

#include <string>
#include <vector>

namespace kvagent {

// Decodes the bytes with their encoding detected (a byte-order mark, else
// UTF-8, else the local code page) and splits them at "\r\n", "\r" or "\n".
// A last line without an ending counts; an empty text has no line.
std::vector<wxString> DecodeTextLines(const std::string& bytes);

// A line in UTF-8's form for the library's field checks; no character is lost.
std::string ScheduleLineText(const wxString& line);

// The reverse of ScheduleLineText (for fields the library split).
wxString ScheduleLineFromText(const std::string& text);

}  // namespace kvagent
