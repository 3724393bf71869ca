/*
 * Holds the administration rules that need no system call. These are a case-blind table lookup for
 * request words, the mapping from state rows to what -c prints and exits with, and the check of a
 * server address typed on the command line.
 */
#include "admin_rules.h"

#include "command_line.h"

#include <win32/wtext.h>

namespace kvws {

namespace {

constexpr SendWord kSendWords[] = {
    {u"bstat", ZQSDB_EVENT_BSI_STATIC, u"SRVMGR_command: BSI Static Start",
     u"SRVMGR_command: BSI Static Start Error: %s"},
    {u"bprot", ZQSDB_EVENT_BSI_PROTECT, u"SRVMGR_command: BSI Protect Start",
     u"SRVMGR_command: BSI Protect Start Error: %s"},
    {u"bcan", ZQSDB_EVENT_BSI_CANCEL, u"SRVMGR_command: BSI Cancel",
     u"SRVMGR_command: BSI Cancel Error: %s"},
    {u"ccan", ZQSDB_EVENT_CIB_CANCEL, u"SRVMGR_command: CIB Cancel",
     u"SRVMGR_command: CIB Cancel Error: %s"},
};

bool IsServerCharacter(WCHAR c) {
    // Printable ASCII only: above the blank 0x20, below 0x7F, and no double quote.
    return c > 0x20 && c < 0x7F && c != u'"';
}

// Cuts trailing carriage returns and line feeds.
void StripLineEnds(WCHAR* text) {
    size_t length = KvWcsLen(text);
    while (length > 0 && (text[length - 1] == u'\r' || text[length - 1] == u'\n')) {
        text[--length] = 0;
    }
}

}  // namespace

// The word is matched without regard to case: "BSTAT" sends what "bstat" sends.
const SendWord* FindSendWord(const WCHAR* word) {
    if (word == nullptr) {
        return nullptr;
    }
    for (const SendWord& entry : kSendWords) {
        if (KvWcsICmp(word, entry.word) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

StateReport ReportOfState(const DbStateRow& state, const DbCibRow& cib) {
    if (state.state == ZQSDB_STATEMAN_CIB && cib.state == ZQSDB_STATECIB_INPROG) {
        // Checked before the switch, because a cib in progress outranks plain manager state CIB,
        // which alone would give 2.
        return {true, ZQSDB_STATECIB_INPROG, 3};
    }
    // Exit codes are 0 for none, 1 for BSI, 2 for CIB and 3 for CIB in progress. An unknown state
    // gives kExitFail, and its value is still the one named.
    switch (state.state) {
        case ZQSDB_STATEMAN_NO:
            return {false, state.state, 0};
        case ZQSDB_STATEMAN_CIB:
            return {false, state.state, 2};
        case ZQSDB_STATEMAN_BSI:
            return {false, state.state, 1};
        default:
            return {false, state.state, kExitFail};
    }
}

bool PrepareServerAddress(const WCHAR* input, WCHAR (&server)[ZQSDB_TEXT_CHARS]) {
    server[0] = 0;
    if (input == nullptr || input[0] == 0) {
        return false;
    }
    KvWcsCopy(server, ZQSDB_TEXT_CHARS, input);
    StripLineEnds(server);
    bool usable = server[0] != 0 && server[0] != u'-';
    for (const WCHAR* c = server; usable && *c != 0; ++c) {
        usable = IsServerCharacter(*c);
    }
    if (!usable) {
        server[0] = 0;
    }
    return usable;
}

}  // namespace kvws
