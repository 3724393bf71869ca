/*
 * Bridges the schedule library's decoding and UTF-8 helpers to the toolkit's strings. Bytes are
 * decoded to code points and split into lines, and each line or field passes between wxString and
 * UTF-8 one code point per character.
 */
#include "text_lines.h"

#include "schedule_text.h"

namespace kvagent {
namespace {

wxString FromCodePoints(const std::u32string& text) {
    const std::wstring wide(text.begin(), text.end());
    return wxString(wide.data(), wide.size());
}

}  // namespace

std::vector<wxString> DecodeTextLines(const std::string& bytes) {
    std::vector<wxString> lines;
    const auto text = kvschedule::DecodeAsAgentReads(bytes);
    // Bytes the library cannot decode give no lines at all.
    if (!text) {
        return lines;
    }
    for (const std::u32string& line : kvschedule::SplitTextLines(*text)) {
        lines.push_back(FromCodePoints(line));
    }
    return lines;
}

std::string ScheduleLineText(const wxString& line) {
    std::u32string text;
    for (const wxUniChar c : line) {
        text += static_cast<char32_t>(c.GetValue());
    }
    return kvschedule::Utf8Of(text);
}

wxString ScheduleLineFromText(const std::string& text) {
    return FromCodePoints(kvschedule::CodePointsOf(text));
}

}  // namespace kvagent
