// The lines of a text file's bytes, as the agent reads its schedule files.
#pragma once

#include <wx/string.h>

#include <string>
#include <vector>

namespace kvagent {

// Decodes the bytes with their encoding detected (a byte-order mark, else
// UTF-8, else the local code page) and splits them at "\r\n", "\r" or "\n".
// A last line without an ending counts; an empty text has no line.
std::vector<wxString> DecodeTextLines(const std::string& bytes);

}  // namespace kvagent
