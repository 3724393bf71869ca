/*
 * Asks the backup server for a live snapshot and turns what it answers into a result and log
 * lines. TakeLiveSnapshot builds the identity file's path in the given folder, creates the
 * identity, reads the config row and runs the "snap" live command with the row's server, client
 * and cid. LiveCommandOutcome then maps the command's code. Each failure goes through Failed,
 * which adds the CREATE_SNAPSHOT_FAILED line last. The IdentityFile guard deletes the identity
 * once TakeLiveSnapshot returns after creating it.
 */
#include "live_snapshot.h"

#include <kvNetLink.h>

#include "status_texts.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

constexpr const char* kIdentityFileName = "identity.ppk";

wxString NetErrorName(UINT32 code) {
    const WCHAR* name = ZQNET_ErrCodeToStr(code);
    // A code the library has no name for is logged as its decimal number, e.g. 42 gives "42".
    return name != nullptr ? RowText(name) : wxString::Format("%u", code);
}

// Empty for a code without a name.
wxString DbErrorName(DWORD code) {
    const WCHAR* name = ZQSDB_ErrCodeToStr(code);
    return name != nullptr ? RowText(name) : wxString();
}

// Any specific lines passed in come first and the failure line last; e.g. Failed({}, "X") yields
// the single line "AGENT: CREATE_SNAPSHOT_FAILED X" with result 1.
LiveSnapshotOutcome Failed(std::vector<wxString> logLines, const wxString& name = wxString()) {
    logLines.push_back(name.empty() ? wxString("AGENT: CREATE_SNAPSHOT_FAILED")
                                    : "AGENT: CREATE_SNAPSHOT_FAILED " + name);
    return LiveSnapshotOutcome{1, std::move(logLines)};
}

// The identity file goes when the session ends, whichever way it ended.
class IdentityFile {
public:
    explicit IdentityFile(const WideBuffer& path) : path_(path) {}
    IdentityFile(const IdentityFile&) = delete;
    IdentityFile& operator=(const IdentityFile&) = delete;
    ~IdentityFile() { ZQNET_delsshid(path_); }

private:
    // Only a reference is held, so the buffer must outlive the guard; TakeLiveSnapshot declares
    // identityPath before identity, so it is destroyed after it.
    const WideBuffer& path_;
};

}  // namespace

LiveSnapshotOutcome LiveCommandOutcome(UINT32 code) {
    switch (code) {
        case 0:
            return LiveSnapshotOutcome{0, {"AGENT: CREATE_SNAPSHOT_OK"}};
        // No snapshot to take logs just the bare failure line, with no name.
        case ZQNET_ERR_NETAPI_LIVE_NOSNAP:
            return Failed({});
        case ZQNET_ERR_NETAPI_LIVE_NOLOCK:
            return Failed({"AGENT: CREATE_SNAPSHOT_LIVE_NOLOCK"});
        default:
            return Failed({}, NetErrorName(code));
    }
}

LiveSnapshotOutcome TakeLiveSnapshot(ZQSDB_DBHANDLE database, const wxString& folder) {
    WideBuffer identityPath{};
    if (!ToWideBuffer(folder + "\\" + kIdentityFileName, identityPath)) {
        return Failed({"AGENT: CREATE_SSHID_ERROR"});
    }
    // The guard exists before createsshid runs, so a failed creation is also deleted; a path that
    // could not be converted has nothing to delete.
    IdentityFile identity(identityPath);
    if (ZQNET_createsshid(identityPath) != 0) {
        return Failed({"AGENT: CREATE_SSHID_ERROR"});
    }
    DbConfigRow config{};
    // A null handle counts as a failed read, so the command is never run without a config row.
    const DWORD read =
        database != nullptr ? ZQSDB_getconfig(database, &config) : ZQSDB_DB_GETDATA_FAIL;
    if (read != 0) {
        return Failed({"AGENT: GETCONFIG() ErrCode: " + DbErrorName(read) + "\n"});
    }
    return LiveCommandOutcome(
        ZQNET_net_livecmd(identityPath, config.server, config.client, config.cid, u"snap"));
}

}  // namespace kvagent
