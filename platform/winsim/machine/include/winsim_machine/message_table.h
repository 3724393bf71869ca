// Message tables. A library's message table is a text file installed beside
// the library: "<library file>.msg", or the library's path with its extension
// replaced by ".msg". Each line is "<id>=<text>" with the id in decimal or
// "0x" hexadecimal; in the text "\r", "\n", "\t" and "\\" stand for carriage
// return, line feed, tab and backslash. Lines starting with '#' and empty
// lines are skipped. The texts are UTF-8 in the file.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kv::machine {

class MessageTable {
public:
    // 0; ERROR_RESOURCE_TYPE_NOT_FOUND when no message file belongs to the
    // library; ERROR_INVALID_DATA for a malformed line.
    uint32_t LoadForLibrary(const std::string& libraryPath);
    uint32_t LoadFile(const std::string& messageFilePath);
    void Parse(std::string_view text, uint32_t* error);
    // ERROR_MR_MID_NOT_FOUND when the table has no such message.
    uint32_t Find(uint32_t id, std::u16string* text) const;
    size_t Size() const { return messages_.size(); }

private:
    std::map<uint32_t, std::u16string> messages_;
};

// The message file paths tried for a library, in order.
std::vector<std::string> MessageFileCandidates(const std::string& libraryPath);

// Expands a message text as FormatMessage does: %1 to %99 take the inserts
// (an optional "!fmt!" after the number is accepted; inserts are texts), %n is
// a line break (CR LF), %r a carriage return, %t a tab, %0 ends the text, and
// %% %. %! and "% " stand for the character itself. With `ignoreInserts` the
// %N sequences stay as they are. A missing insert gives ERROR_INVALID_PARAMETER,
// unless `keepMissing` leaves it in the text as written (as the event-log reader does).
uint32_t FormatMessageText(std::u16string_view pattern, const std::vector<std::u16string>& inserts,
                           bool ignoreInserts, bool keepMissing, std::u16string* out);

}  // namespace kv::machine
