// Text helpers of the agent: the libraries' fixed wide buffers, the
// placeholders of translated texts and the display of backup times.
#pragma once

#include <kv/win_types.h>
#include <wx/string.h>

#include <cstdint>

namespace kvagent {

// The libraries' fixed text buffers: 511 UTF-16 units and the NUL.
inline constexpr size_t kWideBufferChars = 512;
using WideBuffer = WCHAR[kWideBufferChars];

// Copies the text as UTF-16 into the buffer, always NUL-terminated. A text
// longer than 511 units is cut at the last whole character that fits (never
// half a surrogate pair) and the result is false; callers that pass a path
// treat false like a failed open.
bool ToWideBuffer(const wxString& text, WideBuffer& buffer);

// "%P" becomes the product name "Korvane", then "%N" a line feed.
wxString ExpandText(const wxString& text);

// The translated text with its placeholders expanded.
wxString ExpandTranslated(const wxString& english);

// "Jan" to "Dec" for 0 to 11, one blank for any other index.
wxString MonthAbbrev(int month);

// A moment in seconds since 1601-01-01 00:00 UTC, as the state database keeps
// it, in local time: "2013/02/22, 14:05" when the display language is ja_JP,
// "22 Feb 2013, 14:05" otherwise. 0, the Unix epoch and any moment the local
// time cannot be found for give the empty text.
wxString FormatBackupTime(std::uint64_t secondsSince1601);

}  // namespace kvagent
