/*
 * Decodes a byte string in its detected encoding and splits it into lines, keeping the empty lines
 * between endings.
 */
#include "text_lines.h"

#include <wx/convauto.h>

namespace kvagent {

std::vector<wxString> DecodeTextLines(const std::string& bytes) {
    const wxString text(bytes.data(), wxConvAuto(), bytes.size());
    std::vector<wxString> lines;
    wxString line;
    for (size_t i = 0; i < text.length(); ++i) {
        const wxUniChar c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            // "\r\n" counts as one ending: "a\r\nb" gives "a","b", while "a\r\rb" gives
            // "a","","b".
            if (c == '\r' && i + 1 < text.length() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace kvagent
