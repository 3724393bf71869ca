/*
 * Splits and quotes Windows-style command lines, and finds a program file from a bare or pathed
 * name. SplitCommandLine reads the first token with simpler rules than the rest. QuoteArgument
 * writes text that those later rules read back as the same argument. FindProgram turns backslashes
 * into slashes. A name with a slash is tried only at that path, through each of its spellings.
 * Otherwise it searches folders in a fixed order: the running executable's folder, optionally ".",
 * the system and Windows folders, configured folders, then PATH.
 */
#include "internal/command_line.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/wtext.h>

#include "internal/machine_config.h"
#include "internal/system_folders.h"
#include "internal/paths.h"

namespace kvw {

// Only space and tab count as blanks, and an empty or all-blank line gives an empty vector. The
// first token treats every quote as a toggle and keeps backslashes as written. Later tokens use
// the backslash-and-quote rules below.
std::vector<std::u16string> SplitCommandLine(const std::u16string& line) {
    std::vector<std::u16string> args;
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    while (i < n && blank(line[i])) {
        ++i;
    }
    if (i >= n) {
        return args;
    }
    // The program name.
    std::u16string program;
    bool quoted = false;
    // For "C:\a b\x.exe" -q the program is C:\a b\x.exe: the quotes are dropped and keep the blank
    // inside the name.
    while (i < n && (quoted || !blank(line[i]))) {
        if (line[i] == u'"') {
            quoted = !quoted;
        } else {
            program += line[i];
        }
        ++i;
    }
    args.push_back(program);
    for (;;) {
        while (i < n && blank(line[i])) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        std::u16string arg;
        bool inQuotes = false;
        while (i < n && (inQuotes || !blank(line[i]))) {
            // Backslashes matter only before a quote: 2n of them give n backslashes and a quote
            // that toggles quoting, and 2n+1 give n backslashes and a literal quote. For a\\\"b
            // the three give one backslash and a literal quote, so the argument is a\"b.
            size_t slashes = 0;
            while (i < n && line[i] == u'\\') {
                ++slashes;
                ++i;
            }
            if (i < n && line[i] == u'"') {
                arg.append(slashes / 2, u'\\');
                if (slashes % 2 == 1) {
                    arg += u'"';
                    ++i;
                    continue;
                }
                // Inside quotes, a doubled quote stands for one literal quote and quoting stays
                // on.
                if (inQuotes && i + 1 < n && line[i + 1] == u'"') {
                    arg += u'"';
                    i += 2;
                    continue;
                }
                inQuotes = !inQuotes;
                ++i;
                continue;
            }
            // Backslashes not followed by a quote are kept as they are. A blank outside quotes is
            // left for the outer loop to skip, and it ends the argument.
            arg.append(slashes, u'\\');
            if (i < n && (inQuotes || !blank(line[i]))) {
                arg += line[i];
                ++i;
            }
        }
        // A token made of just two quotes still pushes an empty argument.
        args.push_back(arg);
    }
    return args;
}

std::u16string QuoteArgument(const std::u16string& arg) {
    // Text is returned as it is only when it is non-empty and holds no blank or quote. An empty
    // argument becomes two quotes so that a split still sees it.
    if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos) {
        return arg;
    }
    std::u16string out = u"\"";
    size_t slashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++slashes;
            continue;
        }
        if (c == u'"') {
            // Backslashes before a quote are doubled, and one more escapes the quote, matching the
            // rule SplitCommandLine applies.
            out.append(slashes * 2 + 1, u'\\');
        } else {
            out.append(slashes, u'\\');
        }
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, u'\\');
    out += u'"';
    return out;
}

namespace {

bool IsProgramFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool EndsWithExe(const std::string& name) {
    if (name.size() < 4) {
        return false;
    }
    std::string tail = name.substr(name.size() - 4);
    // Only ASCII capitals are lowered, so .EXE and .Exe both match.
    for (char& c : tail) {
        c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    }
    return tail == ".exe";
}

// The names to try for one program name, in order.
std::vector<std::string> Variants(const std::string& name) {
    // Examples: tool gives tool.exe then tool; tool.EXE gives tool.EXE then tool; x.sh gives only
    // x.sh. Only the part after the last slash is checked for a dot.
    std::vector<std::string> v{name};
    size_t slash = name.find_last_of('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (EndsWithExe(name)) {
        v.push_back(name.substr(0, name.size() - 4));
    } else if (base.find('.') == std::string::npos) {
        v.insert(v.begin(), name + ".exe");
    }
    return v;
}

std::vector<std::string> SplitList(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t i = 0;
    // Empty items are skipped, so a::b gives a and b, and a trailing separator adds nothing.
    while (i <= text.size()) {
        size_t j = text.find(sep, i);
        if (j == std::string::npos) {
            j = text.size();
        }
        if (j > i) {
            out.push_back(text.substr(i, j - i));
        }
        i = j + 1;
    }
    return out;
}

}  // namespace

std::string FindProgram(const std::u16string& name, DWORD* error, ProgramSearch search) {
    std::string utf8 = kv::ToUtf8(name);
    for (char& c : utf8) {
        if (c == '\\') {
            c = '/';
        }
    }
    *error = ERROR_FILE_NOT_FOUND;
    if (utf8.empty()) {
        return "";
    }
    if (utf8.find('/') != std::string::npos) {
        for (const std::string& v : Variants(utf8)) {
            std::string native = NativePathUtf8(v);
            if (IsProgramFile(native)) {
                return native;
            }
        }
        *error = NotFoundError(NativePathUtf8(utf8));
        return "";
    }
    std::vector<std::string> folders;
    char self[4096];
    // readlink does not terminate the text, so only len bytes are used.
    ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (len > 0) {
        std::string exe(self, static_cast<size_t>(len));
        folders.push_back(exe.substr(0, exe.find_last_of('/')));
    }
    if (search == ProgramSearch::kWithCurrentFolder) {
        folders.push_back(".");
    }
    if (!SystemFolder().empty()) {
        folders.push_back(SystemFolder());
        folders.push_back(WindowsFolder());
    }
    for (const std::string& f : SplitList(SettingFolder("Folders", "System", ""), ';')) {
        folders.push_back(f);
    }
    const char* path = getenv("PATH");
    for (const std::string& f : SplitList(path ? path : "/usr/bin:/bin", ':')) {
        // A relative entry of PATH is a folder under the current one.
        if (search == ProgramSearch::kWithCurrentFolder || f[0] == '/') {
            folders.push_back(f);
        }
    }
    // The first match wins: folders are tried in the order they were added, and each folder tries
    // every spelling before the next folder.
    for (const std::string& folder : folders) {
        for (const std::string& v : Variants(utf8)) {
            std::string candidate = NativePathUtf8(folder + "/" + v);
            if (IsProgramFile(candidate)) {
                return candidate;
            }
        }
    }
    return "";
}

}  // namespace kvw
