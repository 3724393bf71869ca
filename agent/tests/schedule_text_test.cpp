// The agent reads its schedule files through the schedule library's agent
// rule; that rule must read every byte sequence exactly as the toolkit's
// automatic conversion (wxConvAuto), which the agent always used, reads it.
#include <gtest/gtest.h>
#include <wx/convauto.h>
#include <wx/string.h>
#include <wx/tokenzr.h>

#include <random>
#include <string>
#include <vector>

#include "schedule_fields.h"
#include "text_lines.h"

namespace {

// The lines the toolkit's automatic conversion gives.
std::vector<wxString> ToolkitLines(const std::string& bytes) {
    const wxString text(bytes.data(), wxConvAuto(), bytes.size());
    std::vector<wxString> lines;
    wxString line;
    for (size_t i = 0; i < text.length(); ++i) {
        const wxUniChar c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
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

std::string Hex(const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
        hex += wxString::Format("%02x ", c).ToStdString();
    }
    return hex;
}

// Marks, their beginnings, line ends, zero bytes, lead and continuation
// bytes of every length, surrogates of both halves and bytes that lead
// nothing, mixed at random (with a fixed seed) into short texts.
TEST(ScheduleFormatAgentText, ReadsAsTheToolkitsAutomaticConversion) {
    const unsigned char pool[] = {0x00, 0x41, 0x3A, 0x0D, 0x0A, 0xFF, 0xFE, 0xEF, 0xBB,
                                  0xBF, 0xC2, 0xA9, 0xE0, 0x80, 0xED, 0xA0, 0xF0, 0x9F,
                                  0xF4, 0x90, 0xD8, 0xDB, 0xDC, 0xDF, 0xC0, 0xF5};
    std::mt19937 random(48);
    for (int n = 0; n < 20000; ++n) {
        const size_t length = random() % (n % 2 == 0 ? 7 : 14);
        std::string bytes;
        for (size_t i = 0; i < length; ++i) {
            bytes += static_cast<char>(pool[random() % sizeof pool]);
        }
        ASSERT_EQ(kvagent::DecodeTextLines(bytes), ToolkitLines(bytes)) << Hex(bytes);
    }
}

// The fields of a line were the toolkit tokenizer's: the library's split
// gives the same fields for every line of four fields or more (the two differ
// only in whether a line of colons alone has one empty field or none, which
// every check refuses either way).
TEST(ScheduleFormatAgentText, FieldsSplitAsTheToolkitsTokenizer) {
    const char pool[] = {'0', '7', ':', ':', 'W', ' '};
    std::mt19937 random(48);
    for (int n = 0; n < 20000; ++n) {
        const size_t length = random() % 12;
        std::string line;
        for (size_t i = 0; i < length; ++i) {
            line += pool[random() % sizeof pool];
        }
        std::vector<std::string> tokens;
        wxStringTokenizer tokenizer(line, ":", wxTOKEN_DEFAULT);
        while (tokenizer.HasMoreTokens()) {
            tokens.push_back(tokenizer.GetNextToken().ToStdString());
        }
        const std::vector<std::string> fields = kvschedule::SplitFields(line);
        if (tokens.size() >= 4 || fields.size() >= 4) {
            ASSERT_EQ(fields, tokens) << line;
        } else {
            ASSERT_LT(fields.size(), 4u) << line;
        }
    }
}

}  // namespace
