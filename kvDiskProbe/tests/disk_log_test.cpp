// diskio.log lines, byte for byte.
#include <string>

#include <gtest/gtest.h>

#include "disk_images.h"
#include "disk_log.h"

namespace kvprobe::test {
namespace {

// Fields not set here, such as milliseconds and day of week, stay zero.
SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    return t;
}

// The returned length marks the end of the line, so the string is cut there instead of at a NUL.
std::string Line(const SYSTEMTIME& t, UINT32 logCode, UINT32 internalCode, const WCHAR* text) {
    char line[1024];
    size_t length = FormatDiskLogLine(line, sizeof line, t, logCode, internalCode, text);
    return std::string(line, length);
}

// The expected lines show date order day/month/year and a bracketed name for each known internal
// code. Unknown codes appear as Unknown (n), and empty and null text both print as " - ".
TEST(DiskLogLine, DayComesFirstAndUnknownCodesAreNumbered) {
    EXPECT_EQ(Line(Time(2026, 3, 5, 7, 8, 9), 160216, 10021, u"Disk 3"),
              "05/03/2026 07:08:09 [160216][Unknown (10021)]: Disk 3\r\n");
    EXPECT_EQ(Line(Time(2026, 12, 31, 23, 59, 58), 160207, 1000, u"Disk 0, MBR->EMPTY"),
              "31/12/2026 23:59:58 [160207][KVZ_INFORMATION]: Disk 0, MBR->EMPTY\r\n");
    EXPECT_EQ(Line(Time(2026, 1, 2, 0, 0, 0), 160051, 160001, u""),
              "02/01/2026 00:00:00 [160051][KVZ_DISK_IOCTL_RDBOOTSECT]:  - \r\n");
    EXPECT_EQ(Line(Time(2026, 1, 2, 0, 0, 0), 160020, 9101, nullptr),
              "02/01/2026 00:00:00 [160020][KVZ_FS_INVALID_HANDLE]:  - \r\n");
}

// Sixteen bytes cannot hold even the date and time, so the formatter returns 0 and leaves an empty
// string in the buffer.
TEST(DiskLogLine, TooSmallBufferGivesNoLine) {
    char line[16];
    EXPECT_EQ(FormatDiskLogLine(line, sizeof line, Time(2026, 1, 2, 0, 0, 0), 1, 1, u"x"), 0u);
    EXPECT_EQ(line[0], 0);
}

// The 2000-unit argument is cut to kDiskLogTextUnits - 1 units, leaving room for the terminator. A
// null format records empty text.
TEST(DiskLogEvent, FormatIsExpandedAndBounded) {
    LogCapture log;
    WriteDiskLog(160151, 1, u"Max Disks Exceeded! CurDiskNo %u, DiskCount %u", 12u, 19u);
    WriteDiskLog(160050, 160000, nullptr);
    std::u16string longText(2000, u'x');
    WriteDiskLog(160024, 160008, u"%s", longText.c_str());
    ASSERT_EQ(log.events().size(), 3u);
    EXPECT_TRUE(log.Has(160151, 1, u"Max Disks Exceeded! CurDiskNo 12, DiskCount 19"));
    EXPECT_TRUE(log.Has(160050, 160000, u""));
    EXPECT_EQ(log.events()[2].text.size(), kDiskLogTextUnits - 1);
}

}  // namespace
}  // namespace kvprobe::test
