/*
 * Checks EventLog writing, keeping and rendering entries, along with FormatMessageText's insert
 * rules and MessageTable's file loading. The fixture opens a registry store, builds an EventLog
 * over the eventlog folder with a clock that reads now_, and writes a library file with a .msg
 * message table next to it. RegisterSource then points a source's registry entries at that
 * library. Reopen makes a fresh EventLog over the same folder, so a test can check what a restart
 * reads back from the files.
 */
#include <gtest/gtest.h>
#include <kv/win_errors.h>
#include <win32/eventlog.h>
#include <win32/registry.h>
#include <win32/wtext.h>
#include <winsim_machine/event_log.h>
#include <winsim_machine/message_table.h>

#include <fstream>

#include "machine_folder.h"

namespace kv::machine {
namespace {

constexpr uid_t kUser = 1234;
// The expected text below renders this id as Event ID 256.
constexpr uint32_t kLogLineEvent = 0x40000100;

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(registry_.Open(), ERROR_SUCCESS);
        ASSERT_EQ(Reopen(), ERROR_SUCCESS);
        library_ = folder_.Join("kvNetLink.dll");
        std::ofstream(library_) << "library";
        // Ids 1 and 2 serve as category names and 0x40000100 as the message text with one insert.
        std::ofstream(folder_.Join("kvNetLink.msg")) << "# the system's message table\n"
                                                        "1=kvWinServ\\r\\n\n"
                                                        "2=kvAgent\\r\\n\n"
                                                        "0x40000100=Message: %1\\r\\n\n";
    }
    uint32_t Reopen() {
        log_ = std::make_unique<EventLog>(folder_.Join("eventlog"), &registry_,
                                          [this] { return now_; });
        return log_->Open();
    }
    void RegisterSource(const std::u16string& name) {
        std::u16string key = std::u16string(kEventSourcesKey) + u"\\" + name;
        ASSERT_EQ(registry_.CreateKey(0, RegHive::LocalMachine, key, nullptr), ERROR_SUCCESS);
        ASSERT_EQ(registry_.SetString(key, u"EventMessageFile", REG_EXPAND_SZ, ToUtf16(library_)),
                  ERROR_SUCCESS);
        ASSERT_EQ(registry_.SetDword(key, u"TypesSupported", 7), ERROR_SUCCESS);
        ASSERT_EQ(
            registry_.SetString(key, u"CategoryMessageFile", REG_EXPAND_SZ, ToUtf16(library_)),
            ERROR_SUCCESS);
        ASSERT_EQ(registry_.SetDword(key, u"CategoryCount", 2), ERROR_SUCCESS);
    }

    testing::TempFolder folder_;
    RegistryStore registry_{folder_.Join("registry")};
    std::unique_ptr<EventLog> log_;
    std::string library_;
    int64_t now_ = 1797000000;  // 2026-12-11 14:40:00 UTC
};

TEST_F(EventLogTest, EntriesReadWithTheirMessageAndCategoryAndSurviveAReopen) {
    RegisterSource(u"Korvane");
    // The source matches its registry key regardless of case, while the entry keeps the spelling
    // the caller gave, as Record 1 shows.
    ASSERT_EQ(log_->Report(0, u"korvane", EVENTLOG_INFORMATION_TYPE, 1, kLogLineEvent,
                           {u"INIT: Config: pc01@backup host"}, {}),
              ERROR_SUCCESS);
    // Sixty-five seconds later, which the second rendered time shows.
    now_ += 65;
    ASSERT_EQ(log_->Report(kUser, u"Korvane", EVENTLOG_INFORMATION_TYPE, 2, kLogLineEvent,
                           {u"Agent started"}, {1, 2}),
              ERROR_SUCCESS);

    // Both entries must now come back from the file through a fresh EventLog.
    ASSERT_EQ(Reopen(), ERROR_SUCCESS);
    std::vector<EventRecord> records = log_->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].number, 2u);
    EXPECT_EQ(records[1].user, kUser);
    EXPECT_EQ(records[1].timeWritten, now_);
    EXPECT_EQ(records[1].data, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(ToUtf8(log_->RenderAll()),
              "Record 1 2026-12-11 14:40:00 Information Source: korvane Category: kvWinServ "
              "Event ID: 256\n"
              "Message: INIT: Config: pc01@backup host\n"
              "Record 2 2026-12-11 14:41:05 Information Source: Korvane Category: kvAgent "
              "Event ID: 256\n"
              "Message: Agent started\n");
}

TEST_F(EventLogTest, OnlyRegisteredSourcesAndValidEntriesAreWritten) {
    RegisterSource(u"Korvane");
    // Cases, in order: a source with no registry key, an empty source, an unknown type, 257 insert
    // strings, one string of 31840 characters, and last a warning with no strings, the only one
    // written.
    struct Case {
        std::u16string source;
        uint16_t type;
        std::vector<std::u16string> strings;
        uint32_t result;
    } cases[] = {
        {u"Unregistered", EVENTLOG_INFORMATION_TYPE, {u"x"}, ERROR_FILE_NOT_FOUND},
        {u"", EVENTLOG_INFORMATION_TYPE, {u"x"}, ERROR_INVALID_PARAMETER},
        {u"Korvane", 0x20, {u"x"}, ERROR_INVALID_PARAMETER},
        {u"Korvane", EVENTLOG_ERROR_TYPE, std::vector<std::u16string>(257, u"x"),
         ERROR_INVALID_PARAMETER},
        {u"Korvane", EVENTLOG_ERROR_TYPE, {std::u16string(31840, u'x')}, ERROR_INVALID_PARAMETER},
        {u"Korvane", EVENTLOG_WARNING_TYPE, {}, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log_->Report(0, c.source, c.type, 1, 7, c.strings, {}), c.result)
            << ToUtf8(c.source);
    }
    EXPECT_EQ(log_->Records().size(), 1u);
    // An id the table lacks reads as the reader's "cannot be found" text.
    std::u16string text = log_->Render(log_->Records()[0]);
    // Event ID 7 is absent from the message table.
    EXPECT_NE(text.find(u"The description for Event ID 7 from source Korvane cannot be found"),
              std::u16string::npos);
}

TEST_F(EventLogTest, AnEntryCutByAPowerCutIsDroppedAndDamageEarlierIsReported) {
    RegisterSource(u"Korvane");
    ASSERT_EQ(log_->Report(0, u"Korvane", EVENTLOG_INFORMATION_TYPE, 1, 1, {u"kept"}, {}),
              ERROR_SUCCESS);
    std::string path = folder_.Join("eventlog/Application.evl");
    // Appends a partial entry with no line end, as a write cut short by a power cut would leave.
    std::ofstream(path, std::ios::app) << "event 2 17970";
    // The torn tail is dropped on open instead of failing it.
    ASSERT_EQ(Reopen(), ERROR_SUCCESS);
    ASSERT_EQ(log_->Records().size(), 1u);
    // The torn piece is gone from the file: the next entry is whole and numbered on.
    ASSERT_EQ(log_->Report(0, u"Korvane", EVENTLOG_INFORMATION_TYPE, 1, 1, {u"next"}, {}),
              ERROR_SUCCESS);
    ASSERT_EQ(Reopen(), ERROR_SUCCESS);
    ASSERT_EQ(log_->Records().size(), 2u);
    // Numbering continues from the kept entry and the new entry's strings read back whole, so the
    // torn bytes were cut from the file.
    EXPECT_EQ(log_->Records()[1].number, 2u);
    EXPECT_EQ(log_->Records()[1].strings, std::vector<std::u16string>{u"next"});
    // Now the malformed entry is followed by a well-formed one; damage that is not at the end is
    // reported as corruption rather than dropped.
    std::ofstream(path, std::ios::trunc) << "event 1 x\nevent 2 1 4 1 1 0 K x 0\n";
    EXPECT_EQ(Reopen(), ERROR_EVENTLOG_FILE_CORRUPT);
}

TEST(MessageTextTest, InsertsAndEscapesFollowFormatMessage) {
    struct Case {
        std::u16string pattern;
        bool ignoreInserts;
        bool keepMissing;
        uint32_t result;
        std::u16string text;
    } cases[] = {
        {u"Message: %1\r\n", false, false, ERROR_SUCCESS, u"Message: line\r\n"},
        {u"%2 then %1!s!", false, false, ERROR_SUCCESS, u"two then line"},
        {u"a%nb%tc%%d%0ignored", false, false, ERROR_SUCCESS, u"a\r\nb\tc%d"},
        {u"keep %1 as is", true, false, ERROR_SUCCESS, u"keep %1 as is"},
        {u"%3 missing", false, false, ERROR_INVALID_PARAMETER, u""},
        {u"%3 missing", false, true, ERROR_SUCCESS, u"%3 missing"},
        {u"100%", false, false, ERROR_SUCCESS, u"100%"},
    };
    // Each pattern gets the inserts "line" and "two". %n gives CR LF, %t a tab, %% one percent and
    // %0 ends the text; !s! after an insert number is a format part; a lone trailing % stays as
    // is. %3 fails unless missing inserts are kept, and ignoring inserts copies the pattern
    // unchanged.
    for (const Case& c : cases) {
        std::u16string out;
        uint32_t result =
            FormatMessageText(c.pattern, {u"line", u"two"}, c.ignoreInserts, c.keepMissing, &out);
        EXPECT_EQ(result, c.result) << ToUtf8(c.pattern);
        // On failure the output is not compared.
        if (result == ERROR_SUCCESS) {
            EXPECT_EQ(out, c.text) << ToUtf8(c.pattern);
        }
    }
}

TEST(MessageTableTest, FindsTheFileBesideTheLibraryAndRejectsMalformedLines) {
    testing::TempFolder folder;
    // The table file is the library path plus .msg. The line holds two backslashes in the file,
    // which the table reads as one.
    std::ofstream(folder.Join("libkvNetLink.so.msg")) << "17=seventeen\\\\x\n";
    MessageTable table;
    ASSERT_EQ(table.LoadForLibrary(folder.Join("libkvNetLink.so")), ERROR_SUCCESS);
    std::u16string text;
    ASSERT_EQ(table.Find(17, &text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"seventeen\\x");
    EXPECT_EQ(table.Find(18, &text), ERROR_MR_MID_NOT_FOUND);
    // No .msg file exists beside the named library.
    EXPECT_EQ(table.LoadForLibrary(folder.Join("missing.dll")), ERROR_RESOURCE_TYPE_NOT_FOUND);
    uint32_t error = 0;
    // A line without = is rejected and the error is set.
    table.Parse("no separator\n", &error);
    EXPECT_EQ(error, ERROR_INVALID_DATA);
}

}  // namespace
}  // namespace kv::machine
