/*
 * Tests three admin rules, each against a table of cases. FindSendWord maps a send word, in any
 * letter case, to its request and its log texts. ReportOfState picks the state to print and the
 * exit code. PrepareServerAddress trims line ends, cuts long names and refuses what the network
 * link cannot use.
 */
#include "admin_rules.h"

#include <gtest/gtest.h>
#include <win32/wtext.h>

namespace kvws {
namespace {

TEST(SendWords, MapEachWordToItsRequestAndNoOtherWord) {
    struct Case {
        const WCHAR* word;
        DWORD request;
    };
    const Case cases[] = {
        {u"bstat", ZQSDB_EVENT_BSI_STATIC},
        {u"bprot", ZQSDB_EVENT_BSI_PROTECT},
        {u"bcan", ZQSDB_EVENT_BSI_CANCEL},
        {u"ccan", ZQSDB_EVENT_CIB_CANCEL},
        // The word is compared without regard to case.
        {u"BSTAT", ZQSDB_EVENT_BSI_STATIC},
        {u"Bprot", ZQSDB_EVENT_BSI_PROTECT},
        {u"bCAN", ZQSDB_EVENT_BSI_CANCEL},
        {u"CCan", ZQSDB_EVENT_CIB_CANCEL},
    };
    for (const Case& c : cases) {
        const SendWord* entry = FindSendWord(c.word);
        ASSERT_NE(entry, nullptr) << kv::ToUtf8(c.word);
        EXPECT_EQ(entry->request, c.request);
    }
    EXPECT_EQ(std::u16string(FindSendWord(u"bstat")->success), u"SRVMGR_command: BSI Static Start");
    EXPECT_EQ(std::u16string(FindSendWord(u"ccan")->failure),
              u"SRVMGR_command: CIB Cancel Error: %s");
    // Null, empty, unknown words, a shorter prefix, a longer word and a trailing space all find
    // nothing, so only a whole word matches, with case the only leeway.
    for (const WCHAR* word : {static_cast<const WCHAR*>(nullptr), u"", u"wake", u"usr", u"bstatx",
                              u"BSTA", u"bprot "}) {
        EXPECT_EQ(FindSendWord(word), nullptr);
    }
}

TEST(StateReport, PrintsTheManagerStateOrAnInProgressSync) {
    struct Case {
        DWORD manager;
        DWORD cib;
        bool cibInProgress;
        int exitCode;
    };
    // Exit codes: no manager 0, tBSI 1, tCIB 2, a sync in progress 3, an unknown state (7) 254. A
    // cib row in progress under no manager is not reported as a sync.
    const Case cases[] = {
        {ZQSDB_STATEMAN_NO, ZQSDB_STATECIB_INPROG, false, 0},
        {ZQSDB_STATEMAN_CIB, ZQSDB_STATECIB_ACT, false, 2},
        {ZQSDB_STATEMAN_CIB, ZQSDB_STATECIB_INPROG, true, 3},
        {ZQSDB_STATEMAN_BSI, ZQSDB_STATECIB_NO, false, 1},
        {7, ZQSDB_STATECIB_NO, false, 254},
    };
    for (const Case& c : cases) {
        DbStateRow state{};
        DbCibRow cib{};
        state.state = c.manager;
        cib.state = c.cib;
        StateReport report = ReportOfState(state, cib);
        EXPECT_EQ(report.cibInProgress, c.cibInProgress) << c.manager << "/" << c.cib;
        // The printed value is the cib state for a sync in progress, else the manager state.
        EXPECT_EQ(report.nameValue, c.cibInProgress ? ZQSDB_STATECIB_INPROG : c.manager);
        EXPECT_EQ(report.exitCode, c.exitCode);
    }
}

TEST(ServerAddress, TakesOnlyWhatTheNetworkLinkCanUse) {
    struct Case {
        std::u16string input;
        bool accepted;
        std::u16string server;
    };
    // 600 characters are accepted but cut to 511.
    const std::u16string longName(600, u'a');
    // Trailing CR/LF in any mix is dropped. A leading dash, a space, a quote, a tab or a non-ASCII
    // character is refused, and a refusal leaves the output empty.
    const Case cases[] = {
        {u"10.20.30.40", true, u"10.20.30.40"},
        {u"backup.example.net\r\n", true, u"backup.example.net"},
        {u"host\n\r\n", true, u"host"},
        {longName, true, std::u16string(511, u'a')},
        {u"", false, u""},
        {u"\r\n", false, u""},
        {u"-oProxyCommand=touch", false, u""},
        {u"two words", false, u""},
        {u"quote\"d", false, u""},
        {u"tab\there", false, u""},
        {u"caf\u00e9", false, u""},
    };
    for (const Case& c : cases) {
        WCHAR server[ZQSDB_TEXT_CHARS];
        EXPECT_EQ(PrepareServerAddress(c.input.c_str(), server), c.accepted) << kv::ToUtf8(c.input);
        EXPECT_EQ(std::u16string(server), c.server);
    }
    WCHAR server[ZQSDB_TEXT_CHARS];
    EXPECT_FALSE(PrepareServerAddress(nullptr, server));
}

}  // namespace
}  // namespace kvws
