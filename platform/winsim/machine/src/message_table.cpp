/*
 * Loads message files for libraries and formats message text with numbered inserts. A message file
 * is plain text of "id=text" lines kept next to the library; LoadForLibrary takes the first
 * candidate from MessageFileCandidates that is a regular file, and LoadFile and Parse fill
 * messages_ with UTF-16 text keyed by a 32-bit id. Find looks up one id, and FormatMessageText
 * expands %1 to %99 inserts and the other % escapes in a pattern.
 */
#include <winsim_machine/message_table.h>

#include <kv/win_errors.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <win32/wtext.h>
#include <winsim_machine/machine_text.h>
#include <winsim_machine/store_file.h>

namespace kv::machine {

std::vector<std::string> MessageFileCandidates(const std::string& libraryPath) {
    // For "lib/app.dll" the candidates are "lib/app.dll.msg" then "lib/app.msg"; the slash test
    // stops a dot in a folder name, as in "v1.2/app", from cutting the path.
    std::vector<std::string> candidates{libraryPath + ".msg"};
    size_t slash = libraryPath.rfind('/');
    size_t dot = libraryPath.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        candidates.push_back(libraryPath.substr(0, dot) + ".msg");
    }
    return candidates;
}

uint32_t MessageTable::LoadForLibrary(const std::string& libraryPath) {
    for (const std::string& candidate : MessageFileCandidates(libraryPath)) {
        struct stat st {};
        // Directories and other non-regular entries are skipped; when no candidate fits, the
        // result is ERROR_RESOURCE_TYPE_NOT_FOUND.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            return LoadFile(candidate);
        }
    }
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

uint32_t MessageTable::LoadFile(const std::string& messageFilePath) {
    std::string text;
    uint32_t error = ReadWholeFile(messageFilePath, &text);
    if (error != ERROR_SUCCESS) {
        // A missing file is reported the same way as a library with no message file.
        return error == ERROR_FILE_NOT_FOUND ? ERROR_RESOURCE_TYPE_NOT_FOUND : error;
    }
    Parse(text, &error);
    return error;
}

void MessageTable::Parse(std::string_view text, uint32_t* error) {
    messages_.clear();
    *error = ERROR_SUCCESS;
    for (std::string_view raw : SplitText(text, '\n')) {
        // Strips the CR of CRLF line ends; '#' marks a comment only in the first column, since the
        // line is not trimmed first.
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        if (raw.empty() || raw.front() == '#') {
            continue;
        }
        size_t eq = raw.find('=');
        std::string idText(TrimText(raw.substr(0, eq == std::string_view::npos ? 0 : eq)));
        char* end = nullptr;
        // Base 0 accepts "16" and "0x10" alike.
        unsigned long id = idText.empty() ? 0 : strtoul(idText.c_str(), &end, 0);
        // One malformed line empties the whole table; the range check matters where unsigned long
        // is wider than 32 bits.
        if (eq == std::string_view::npos || idText.empty() || end == nullptr || *end != '\0' ||
            id > 0xFFFFFFFFul) {
            *error = ERROR_INVALID_DATA;
            messages_.clear();
            return;
        }
        std::string body;
        std::string_view rest = raw.substr(eq + 1);
        for (size_t i = 0; i < rest.size(); ++i) {
            // Backslash escapes \r, \n and \t; any other escaped character is kept without its
            // backslash, and a backslash at the very end stays literal.
            if (rest[i] != '\\' || i + 1 == rest.size()) {
                body.push_back(rest[i]);
                continue;
            }
            char next = rest[++i];
            body.push_back(next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : next);
        }
        // A repeated id keeps the text of its last line.
        messages_[static_cast<uint32_t>(id)] = ToUtf16(body);
    }
}

uint32_t MessageTable::Find(uint32_t id, std::u16string* text) const {
    auto it = messages_.find(id);
    if (it == messages_.end()) {
        return ERROR_MR_MID_NOT_FOUND;
    }
    *text = it->second;
    return ERROR_SUCCESS;
}

uint32_t FormatMessageText(std::u16string_view pattern, const std::vector<std::u16string>& inserts,
                           bool ignoreInserts, bool keepMissing, std::u16string* out) {
    out->clear();
    for (size_t i = 0; i < pattern.size(); ++i) {
        char16_t c = pattern[i];
        // A '%' that ends the pattern is copied literally.
        if (c != u'%' || i + 1 == pattern.size()) {
            out->push_back(c);
            continue;
        }
        char16_t next = pattern[i + 1];
        if (next >= u'1' && next <= u'9') {
            size_t start = i;
            size_t j = i + 1;
            unsigned number = 0;
            // An insert number has at most two digits, so "%123" is insert 12 followed by the text
            // "3".
            while (j < pattern.size() && j < i + 3 && pattern[j] >= u'0' && pattern[j] <= u'9') {
                number = number * 10 + (pattern[j] - u'0');
                ++j;
            }
            // An optional printf-style format between '!' marks.
            if (j < pattern.size() && pattern[j] == u'!') {
                size_t close = pattern.find(u'!', j + 1);
                // The format text is skipped, not applied: "%1!d!" with inserts {"7"} yields "7".
                // A '!' with no closing mark stays in the output.
                if (close != std::u16string_view::npos) {
                    j = close + 1;
                }
            }
            i = j - 1;
            // The whole sequence, format included, is copied unchanged.
            if (ignoreInserts) {
                out->append(pattern.substr(start, j - start));
                continue;
            }
            // The number is at least 1 because its first digit is 1 to 9. With two inserts, "%3"
            // fails unless keepMissing copies "%3" through.
            if (number > inserts.size()) {
                if (!keepMissing) {
                    return ERROR_INVALID_PARAMETER;
                }
                out->append(pattern.substr(start, j - start));
                continue;
            }
            out->append(inserts[number - 1]);
            continue;
        }
        ++i;
        switch (next) {
            case u'0':
                // "%0" ends the output at that point, adding nothing further.
                return ERROR_SUCCESS;
            case u'n':
                out->append(u"\r\n");
                break;
            case u'r':
                out->push_back(u'\r');
                break;
            case u't':
                out->push_back(u'\t');
                break;
            // Any other character after '%' is taken literally, so "%%" gives "%" and "%." gives
            // ".".
            default:
                out->push_back(next);
                break;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace kv::machine
