// Splitting paths and matching search masks, case ignored as on Windows.
#include "path_names.h"

#include <win32/wtext.h>

#include <gtest/gtest.h>

namespace kv::volumes {
namespace {

// Both separators split the path, repeated separators and "." vanish, and ".." drops the previous
// part but never climbs above the root. Wildcards, ':' and '|' give ERROR_INVALID_NAME. Parts are
// compared only for cases expected to succeed.
TEST(PathNames, SplitPathDropsEmptyAndDotPartsAndStaysUnderTheRoot) {
    struct Case {
        const char16_t* path;
        DWORD error;
        PathParts parts;
    };
    const Case cases[] = {
        {u"", ERROR_SUCCESS, {}},
        {u"\\", ERROR_SUCCESS, {}},
        {u"\\a\\\\b\\", ERROR_SUCCESS, {u"a", u"b"}},
        {u"a/b", ERROR_SUCCESS, {u"a", u"b"}},
        {u"\\a\\.\\b\\..\\c", ERROR_SUCCESS, {u"a", u"c"}},
        {u"\\..\\..\\x", ERROR_SUCCESS, {u"x"}},
        {u"\\a\\b*", ERROR_INVALID_NAME, {}},
        {u"\\a:stream", ERROR_INVALID_NAME, {}},
        {u"\\a|b", ERROR_INVALID_NAME, {}},
    };
    for (const Case& c : cases) {
        PathParts parts;
        EXPECT_EQ(c.error, SplitPath(c.path, &parts)) << kv::ToUtf8(c.path);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_EQ(c.parts, parts) << kv::ToUtf8(c.path);
        }
    }
    PathParts parts;
    // A single 256-character part is too long, and a null path is an invalid parameter.
    EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, SplitPath(std::u16string(256, u'x').c_str(), &parts));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, SplitPath(nullptr, &parts));
}

// A '?' needs exactly one character, and "*.*" and "name.*" also match names with no dot. A mask
// holding a backslash does not match the bare name that follows it.
TEST(PathNames, MasksMatchAsWindowsSearchesDo) {
    struct Case {
        const char16_t* mask;
        const char16_t* name;
        bool matches;
    };
    const Case cases[] = {
        {u"*", u"anything.txt", true},
        {u"*.*", u"noext", true},
        {u"*.TXT", u"notes.txt", true},
        {u"*.txt", u"notes.txt.bak", false},
        {u"a?c", u"abc", true},
        {u"a?c", u"ac", false},
        {u"a*c*e", u"abcde", true},
        {u"a*c*e", u"abcd", false},
        {u"name.*", u"name", true},
        {u"pagefile.sys", u"PAGEFILE.SYS", true},
        {u"*\\safeboot.fs", u"safeboot.fs", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.matches, MaskMatches(c.mask, c.name))
            << kv::ToUtf8(c.mask) << " " << kv::ToUtf8(c.name);
    }
    // A name one character shorter is not equal, even ignoring case.
    EXPECT_TRUE(NamesEqualIgnoringCase(u"Diskmap.CIB", u"diskmap.cib"));
    EXPECT_FALSE(NamesEqualIgnoringCase(u"diskmap.cib", u"diskmap.ci"));
}

}  // namespace
}  // namespace kv::volumes
