/*
 * Reads the small files of the data folder and takes their first line as UTF-8. ReadStoredFile
 * opens a file through KvOpenPlainFile, reads all of it, and uses errno to tell an absent file
 * from an unreadable one. DecodeFirstLine picks the encoding from a byte order mark. It converts
 * UTF-16 through Utf16ToUtf8 and AppendUtf8, or checks UTF-8 with ValidUtf8, and then cuts the
 * text at the first CR or LF.
 */
#include "text_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <win32/file.h>

#include <cstdint>

namespace kvta {
namespace {

// Callers pass code points no larger than 0x10FFFF. For example, 0xE9 becomes C3 A9 and 0x1F600
// becomes F0 9F 98 80.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool ValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A lead byte whose continuation bytes run past the end fails; for example, a lone "\xC3"
        // at the end.
        if (i + extra >= s.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects overlong forms and encoded surrogates. For example, C0 80 decodes to 0, below
        // 0x80, and ED A0 80 decodes to 0xD800.
        static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// UTF-16 of either byte order into UTF-8; false on an odd length or a broken
// surrogate pair.
bool Utf16ToUtf8(const std::string& bytes, size_t start, bool bigEndian, std::string& out) {
    // Callers pass start 2 only after checking that at least two bytes exist, so the subtraction
    // cannot wrap.
    if ((bytes.size() - start) % 2 != 0)
        return false;
    auto unit = [&](size_t at) {
        const auto a = static_cast<unsigned char>(bytes[at]);
        const auto b = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<uint32_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    };
    for (size_t i = start; i < bytes.size(); i += 2) {
        uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs a whole following unit; a file that ends after it fails.
            if (i + 3 >= bytes.size())
                return false;
            const uint32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
        AppendUtf8(out, u);
    }
    return true;
}

}  // namespace

StoredFile ReadStoredFile(const std::string& path) {
    StoredFile file;
    // The schedule files lie in the data folder, which every account may write
    // to: a link or a second name of a file placed there is never read.
    const int fd = KvOpenPlainFile(path.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        // Only ENOENT counts as Absent; any other open failure is Unreadable.
        file.state = errno == ENOENT ? FileState::Absent : FileState::Unreadable;
        return file;
    }
    char block[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, block, sizeof block)) > 0)
        file.bytes.append(block, static_cast<size_t>(got));
    ::close(fd);
    // A read error ends the loop, and the file counts as Unreadable even though some bytes were
    // kept.
    file.state = got < 0 ? FileState::Unreadable : FileState::Present;
    return file;
}

FirstLine DecodeFirstLine(const std::string& bytes) {
    std::string text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        if (!Utf16ToUtf8(bytes, 2, false, text))
            return {LineState::Unreadable, {}};
    } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
               static_cast<unsigned char>(bytes[1]) == 0xFF) {
        if (!Utf16ToUtf8(bytes, 2, true, text))
            return {LineState::Unreadable, {}};
    } else {
        text =
            bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? bytes.substr(3) : bytes;
        if (!ValidUtf8(text))
            return {LineState::Unreadable, {}};
    }
    // Text that is empty after its mark gives NoLine; "\r\n" gives a Line with empty text.
    if (text.empty())
        return {LineState::NoLine, {}};
    // The first CR or LF ends the line, so "a\r\nb" and "a\rb" both give "a".
    const size_t end = text.find_first_of("\r\n");
    return {LineState::Line, end == std::string::npos ? text : text.substr(0, end)};
}

}  // namespace kvta
