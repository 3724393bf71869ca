/*
 * Checks how ParseHostPath sorts host paths into drive-letter files, devices and shadow-copy
 * snapshots, and rejects the rest. One table of cases goes through the parser, and every case is
 * checked on all four fields. The cases show several rules: forward slashes become backslashes,
 * the letter keeps its case, and a bare "C:" gets "\" as its rest. "\\.\C:" alone is a device, but
 * with a trailing backslash it is a file on C. A snapshot keeps its whole device prefix, with or
 * without a trailing backslash.
 */
#include <gtest/gtest.h>

#include "storage_clients.h"

namespace kv::storage {
namespace {

TEST(HostPathsTest, PathsAreSortedIntoFilesDevicesAndSnapshots) {
    // One expected parse. Kinds that have no letter, rest or device expect 0 or an empty string in
    // those fields.
    struct Case {
        std::u16string path;
        ParsedPath::Kind kind;
        char16_t letter;
        std::u16string rest;
        std::u16string device;
    };
    const std::u16string shadow = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12";
    // The lowercase shadow-copy name with no number after it, and the relative path, are both
    // expected to be Invalid with every field empty.
    const Case cases[] = {
        {u"C:\\dir\\file.txt", ParsedPath::Kind::File, u'C', u"\\dir\\file.txt", u""},
        {u"d:/dir/file", ParsedPath::Kind::File, u'd', u"\\dir\\file", u""},
        {u"\\\\?\\C:\\x", ParsedPath::Kind::File, u'C', u"\\x", u""},
        {u"C:", ParsedPath::Kind::File, u'C', u"\\", u""},
        {u"\\\\.\\C:", ParsedPath::Kind::Device, 0, u"", u"\\\\.\\C:"},
        {u"\\\\.\\C:\\", ParsedPath::Kind::File, u'C', u"\\", u""},
        {u"\\\\.\\e:\\dir\\f", ParsedPath::Kind::File, u'e', u"\\dir\\f", u""},
        {u"\\\\.\\PhysicalDrive0", ParsedPath::Kind::Device, 0, u"", u"\\\\.\\PhysicalDrive0"},
        {shadow, ParsedPath::Kind::Snapshot, 0, u"", shadow},
        {shadow + u"\\", ParsedPath::Kind::Snapshot, 0, u"", shadow},
        {shadow + u"\\pagefile.sys", ParsedPath::Kind::Snapshot, 0, u"\\pagefile.sys", shadow},
        {u"\\\\?\\globalroot\\device\\harddiskvolumeshadowcopy", ParsedPath::Kind::Invalid, 0, u"",
         u""},
        {u"relative\\file", ParsedPath::Kind::Invalid, 0, u"", u""},
    };
    for (const Case& c : cases) {
        ParsedPath parsed = ParseHostPath(c.path);
        // Narrows each char16_t to a char; the paths are plain ASCII, so the trace reads as the
        // path.
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(parsed.kind, c.kind);
        EXPECT_EQ(parsed.letter, c.letter);
        EXPECT_EQ(parsed.rest, c.rest);
        EXPECT_EQ(parsed.device, c.device);
    }
}

}  // namespace
}  // namespace kv::storage
