// The wx programs' dates follow the machine's time zone as the layer and the C
// library do: local times in Europe/Berlin across both daylight-saving changes.
#include <gtest/gtest.h>
#include <kvtest/berlin_times.h>
#include <kvtest/test_machine.h>
#include <time.h>
#include <win32/windows.h>
#include <wx/datetime.h>

#include <string>

using kv::testing::kBerlinIni;
using kv::testing::kBerlinTimes;
using kv::testing::MachineOptions;
using kv::testing::TestMachine;
using kv::testing::TimeText;
using kv::testing::UtcSecondsOf;

namespace {

constexpr uint64_t kEpochTicks = 116444736000000000ull;

// The layer's local time of a UTC instant, as "YYYY-MM-DD hh:mm:ss".
std::string LayerLocalText(int64_t utc) {
    const uint64_t ticks = kEpochTicks + static_cast<uint64_t>(utc) * 10000000ull;
    const FILETIME instant{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    FILETIME local{};
    SYSTEMTIME parts{};
    if (!FileTimeToLocalFileTime(&instant, &local) || !FileTimeToSystemTime(&local, &parts)) {
        return "(failed)";
    }
    char text[64];
    snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", parts.wYear, parts.wMonth,
             parts.wDay, parts.wHour, parts.wMinute, parts.wSecond);
    return text;
}

}  // namespace

TEST(WxwinTimeZone, BerlinLocalTimesAgreeInTheLayerTheCLibraryAndWxDateTime) {
    TestMachine machine(MachineOptions{.extraIni = kBerlinIni, .startHost = false});
    for (const kv::testing::BerlinCase& c : kBerlinTimes) {
        SCOPED_TRACE(c.utc);
        const int64_t utc = UtcSecondsOf(c.utc);
        ASSERT_GE(utc, 0);
        const time_t instant = static_cast<time_t>(utc);
        tm parts{};
        ASSERT_NE(localtime_r(&instant, &parts), nullptr);

        const wxDateTime date(instant);
        ASSERT_TRUE(date.IsValid());
        EXPECT_EQ(LayerLocalText(utc), c.local);
        EXPECT_EQ(TimeText(parts), c.local);
        EXPECT_EQ(date.Format("%Y-%m-%d %H:%M:%S").ToStdString(), c.local);
        EXPECT_EQ(date.IsDST() == 1, parts.tm_isdst > 0);

        // Back from the local time's parts: the same instant, but for a local
        // time that occurs twice, which has no single answer.
        if (!c.repeated) {
            const wxDateTime fromParts(static_cast<wxDateTime::wxDateTime_t>(parts.tm_mday),
                                       static_cast<wxDateTime::Month>(parts.tm_mon),
                                       parts.tm_year + 1900,
                                       static_cast<wxDateTime::wxDateTime_t>(parts.tm_hour),
                                       static_cast<wxDateTime::wxDateTime_t>(parts.tm_min),
                                       static_cast<wxDateTime::wxDateTime_t>(parts.tm_sec));
            EXPECT_EQ(static_cast<int64_t>(fromParts.GetTicks()), utc);
        }
    }
}
