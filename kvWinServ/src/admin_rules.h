// The rules of the administration functions that need no system call: the
// request words of -s, the manager state that -c reports, and the server
// address that -forcesrvip accepts.
#pragma once

#include <kv/win_types.h>
#include <kvStateDb.h>

namespace kvws {

// One word of "-s": its request and its log lines.
struct SendWord {
    const WCHAR* word;
    DWORD request;
    const WCHAR* success;  // the log line on success
    const WCHAR* failure;  // the log line on failure, "%s" the send's result name
};

// The entry of the word, or null for a missing or unknown word.
const SendWord* FindSendWord(const WCHAR* word);

// What "-c" prints and returns for the state rows read.
struct StateReport {
    bool cibInProgress;  // print the cib-state name of 2, not the manager-state name
    DWORD nameValue;     // the state value whose name is printed
    int exitCode;
};
StateReport ReportOfState(const DbStateRow& state, const DbCibRow& cib);

// Copies at most ZQSDB_TEXT_CHARS - 1 characters of input into server, strips
// trailing line ends and accepts the result only when the network link could
// use it as a server address (printable ASCII without blanks or quotes, not
// starting with "-"). false leaves server empty.
bool PrepareServerAddress(const WCHAR* input, WCHAR (&server)[ZQSDB_TEXT_CHARS]);

}  // namespace kvws
