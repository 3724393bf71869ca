// Windows command lines: splitting into arguments as the C run time does, and
// finding the program a command names.
#pragma once

#include <win32/base.h>

#include <string>
#include <vector>

namespace kvw {

// Splits a command line. The first argument (the program) ends at the first
// blank outside quotes and takes no backslash escapes; the others follow the
// run time's rules: 2n backslashes before a quote give n and the quote
// delimits, 2n+1 give n and a literal quote, "" inside quotes is a quote.
std::vector<std::u16string> SplitCommandLine(const std::u16string& line);
// Quotes one argument so that SplitCommandLine gives it back.
std::u16string QuoteArgument(const std::u16string& arg);

enum class ProgramSearch {
    kWithCurrentFolder,  // the Windows search order of a bare name
    kInstalledOnly,      // no current folder, no relative folder of PATH
};

// Finds the program: a name with a folder is taken as a path; a bare name is
// searched for in the program's folder, the current folder, the machine's
// system folders and PATH (kInstalledOnly: without the current folder and the
// relative folders of PATH). "x.exe" also finds "x", and "x" also "x.exe".
// Returns the native path, or "" (with *error set) when nothing is found.
std::string FindProgram(const std::u16string& name, DWORD* error,
                        ProgramSearch search = ProgramSearch::kWithCurrentFolder);

}  // namespace kvw
