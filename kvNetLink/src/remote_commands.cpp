// The remote commands: version, features, login and the live commands, each one
// session whose one-line answer becomes a result code.
#include "answer_parse.h"
#include "check_value.h"
#include "command_text.h"
#include "password_hash.h"
#include "settings.h"

#include <kvNetLink.h>
#include <win32/wtext.h>

#include <string>

namespace {

bool HasIdentity(const WCHAR* identityPath) {
    return identityPath != nullptr && identityPath[0] != 0;
}

// One whole session: open, read the first answer line into answer, then close.
UINT32 RunCommand(const WCHAR* identityPath, const WCHAR* server, const std::u16string& command,
                  WCHAR (&answer)[ZQNET_TEXT_CHARS]) {
    return ZQNET_basicnetapi(identityPath, server, command.c_str(), answer);
}

}  // namespace

// The four texts and the shared text are combined by CheckValueOfWide. The result is that check
// value itself, not a status code.
UINT32 ZQNET_hashcalc(const WCHAR* a, const WCHAR* b, const WCHAR* c, const WCHAR* d) {
    std::string sharedText;
    kvnet::ReadSharedText(sharedText);  // without it "@@" counts as empty text
    return kvnet::CheckValueOfWide(a, b, c, d, sharedText);
}

UINT32 ZQNET_crypt(const WCHAR* password, WCHAR* hash) {
    if (hash != nullptr) {
        hash[0] = 0;
    }
    std::string sharedText;
    if (hash == nullptr || !kvnet::ReadSharedText(sharedText)) {
        return ZQNET_ERR_NETAPI_CLTPWD_NETFAIL;
    }
    std::string text = kvnet::HashPassword(password, sharedText);
    if (text.empty()) {
        return ZQNET_ERR_NETAPI_CLTPWD_NETFAIL;
    }
    // The conversion's own result becomes the status, so a conversion failure is reported with
    // KvNarrowToWide's code.
    return static_cast<UINT32>(KvNarrowToWide(hash, ZQNET_TEXT_CHARS, text.c_str()));
}

UINT32 ZQNET_net_apiver(const WCHAR* identityPath, const WCHAR* server) {
    // Without an identity file, no session is started and the encryption-required code is
    // returned.
    if (!HasIdentity(identityPath)) {
        return ZQNET_ERR_ENCRYPT_REQ;
    }
    WCHAR answer[ZQNET_TEXT_CHARS];
    UINT32 result = RunCommand(identityPath, server, u"apiver", answer);
    // A failure of the session itself is passed on unchanged; otherwise the answer text decides
    // the result.
    return result != ZQNET_SUCCESS ? result : kvnet::ApiverResult(answer);
}

UINT32 ZQNET_net_getfeat(const WCHAR* identityPath, const WCHAR* server, WCHAR* featureList) {
    // The list is cleared first, so every early return leaves it empty.
    if (featureList != nullptr) {
        featureList[0] = 0;
    }
    if (!HasIdentity(identityPath)) {
        return ZQNET_ERR_ENCRYPT_REQ;
    }
    WCHAR answer[ZQNET_TEXT_CHARS];
    UINT32 result = RunCommand(identityPath, server, u"feat", answer);
    if (result != ZQNET_SUCCESS) {
        return result;
    }
    WCHAR list[ZQNET_TEXT_CHARS];
    result = kvnet::FeaturesResult(answer, list);
    // The parsed list is copied even when FeaturesResult reports a failure.
    if (featureList != nullptr) {
        KvWcsCopy(featureList, ZQNET_TEXT_CHARS, list);
    }
    return result;
}

UINT32 ZQNET_net_checkfeat(const WCHAR* featureList, const WCHAR* feature) {
    // A plain substring search, so a feature name that is part of a longer listed name also
    // matches. An empty feature is found in any list.
    if (featureList == nullptr || feature == nullptr || KvWcsStr(featureList, feature) == nullptr) {
        return ZQNET_ERR_NETAPI_FEAT_NOTSUP;
    }
    return ZQNET_SUCCESS;
}

UINT32 ZQNET_net_cltpwdcid(const WCHAR* identityPath, const WCHAR* server, const WCHAR* client,
                           const WCHAR* password, const WCHAR* mode, WCHAR* answer) {
    // A non-null answer asks the server for a client id and selects the login form in
    // BuildLoginCommand.
    if (answer != nullptr) {
        answer[0] = 0;
    }
    if (!HasIdentity(identityPath)) {
        return ZQNET_ERR_ENCRYPT_REQ;
    }
    std::string sharedText;
    // The shared text salts the password hash and enters the check value, so the login cannot be
    // built without it.
    if (!kvnet::ReadSharedText(sharedText)) {
        return ZQNET_ERR_ENCRYPT_REQ;
    }
    std::u16string command;
    UINT32 result = kvnet::BuildLoginCommand(client, password, mode, answer != nullptr, server,
                                             sharedText, command);
    if (result != ZQNET_SUCCESS) {
        return result;
    }
    WCHAR reply[ZQNET_TEXT_CHARS];
    result = RunCommand(identityPath, server, command, reply);
    if (result != ZQNET_SUCCESS) {
        return result;
    }
    result = kvnet::LoginResult(reply);
    // The client id is copied only when the login succeeded; on any failure answer stays empty.
    if (result == ZQNET_SUCCESS && answer != nullptr) {
        kvnet::LoginClientId(reply, answer);
    }
    return result;
}

UINT32 ZQNET_net_livecmd(const WCHAR* identityPath, const WCHAR* server, const WCHAR* client,
                         const WCHAR* clientId, const WCHAR* subCommand) {
    if (!HasIdentity(identityPath)) {
        return ZQNET_ERR_ENCRYPT_REQ;
    }
    std::string sharedText;
    // As with the login, a missing shared text is reported as encryption required.
    if (!kvnet::ReadSharedText(sharedText)) {
        return ZQNET_ERR_ENCRYPT_REQ;
    }
    std::u16string command;
    UINT32 result =
        kvnet::BuildLiveCommand(subCommand, client, clientId, server, sharedText, command);
    if (result != ZQNET_SUCCESS) {
        return result;
    }
    WCHAR reply[ZQNET_TEXT_CHARS];
    result = RunCommand(identityPath, server, command, reply);
    // A failed session result wins over the answer; otherwise LiveResult turns the reply into the
    // result code.
    return result != ZQNET_SUCCESS ? result : kvnet::LiveResult(reply);
}
