/*
 * Builds the text of remote commands and the SSH client's command lines. A remote command is a
 * verb, fields that pass IsSafeField and a decimal check value from CheckValueOfWide, joined by
 * single blanks; a command line quotes only the identity path, so server and command are screened
 * by IsSafeServer and IsSafeCommand first. Each builder clears its output and fills it only on
 * success; failures give ZQNET_ERR_PLINK_SPAWN_FAIL, except a failed password hash.
 */
#include "command_text.h"

#include "check_value.h"
#include "password_hash.h"

#include <kvNetLink.h>
#include <win32/file.h>
#include <win32/wtext.h>

#include <initializer_list>

namespace kvnet {
namespace {

constexpr std::u16string_view kClientProgram = kClientProgramName;
constexpr std::u16string_view kRawOptions = u"-raw -P 5451";
constexpr std::u16string_view kSharedMarker = u"@@";

bool IsPrintableAscii(WCHAR c) {
    // Blank (0x20) and DEL fall outside the range, so no field can hold a blank.
    return c > 0x20 && c < 0x7F;
}

bool IsShellSpecial(WCHAR c) {
    for (WCHAR special : std::u16string_view(u"\"'\\;|&`$<>")) {
        if (c == special) {
            return true;
        }
    }
    return false;
}

bool IsWordCharacter(WCHAR c) {
    return IsPrintableAscii(c) && !IsShellSpecial(c);
}

void AppendNumber(std::u16string& out, UINT32 value) {
    // A UINT32 has at most 10 decimal digits. Digits come out lowest first and are pushed back
    // reversed, so 4096 is stored 6, 9, 0, 4; the do-while gives 0 its single digit.
    WCHAR digits[11];
    size_t n = 0;
    do {
        digits[n++] = static_cast<WCHAR>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        out.push_back(digits[--n]);
    }
}

// verb, the fields and the check value, separated by single blanks.
UINT32 JoinCommand(std::u16string_view verb, std::initializer_list<const WCHAR*> fields,
                   UINT32 checkValue, std::u16string& command) {
    command.clear();
    std::u16string text(verb);
    for (const WCHAR* field : fields) {
        // One failing field fails the whole command, leaving command empty.
        if (!IsSafeField(field)) {
            return ZQNET_ERR_PLINK_SPAWN_FAIL;
        }
        text.push_back(u' ');
        text.append(field);
    }
    text.push_back(u' ');
    AppendNumber(text, checkValue);
    // Verb "live", fields "a", "b", "c" and check value 123 give "live a b c 123"; the size limit
    // is checked on the whole text.
    if (text.size() > kCommandLimit) {
        return ZQNET_ERR_PLINK_SPAWN_FAIL;
    }
    command = std::move(text);
    return ZQNET_SUCCESS;
}

// The mode text read as a decimal integer, as the C run time's atoi reads it.
long ModeNumber(const WCHAR* mode) {
    const WCHAR* p = mode;
    while (*p == u' ' || (*p >= u'\t' && *p <= u'\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == u'+' || *p == u'-') {
        negative = *p == u'-';
        ++p;
    }
    long value = 0;
    // Digits stop being read once the value reaches 1000000, so it cannot overflow: "12345678"
    // reads as 1234567, "  -7x" as -7 and an empty mode as 0.
    for (; *p >= u'0' && *p <= u'9' && value < 1000000; ++p) {
        value = value * 10 + (*p - u'0');
    }
    return negative ? -value : value;
}

}  // namespace

bool IsSafeField(const WCHAR* text) {
    // A field starting with '-' is refused like a null or empty one.
    if (text == nullptr || text[0] == 0 || text[0] == u'-') {
        return false;
    }
    for (const WCHAR* p = text; *p != 0; ++p) {
        if (!IsWordCharacter(*p)) {
            return false;
        }
    }
    return true;
}

bool IsSafeCommand(const WCHAR* text) {
    if (text == nullptr || text[0] == 0 || text[0] == u'-' || text[0] == u' ') {
        return false;
    }
    WCHAR previous = 0;
    for (const WCHAR* p = text; *p != 0; previous = *p, ++p) {
        if (*p == u' ') {
            // Blanks may only separate fields: "a b" passes, while "a  b", "a " and "a -x" fail.
            if (previous == u' ' || p[1] == 0 || p[1] == u'-') {
                return false;  // an empty field, a trailing blank, or an option-like field
            }
        } else if (!IsWordCharacter(*p)) {
            return false;
        }
    }
    return true;
}

bool IsSafeServer(const WCHAR* text) {
    if (text == nullptr || text[0] == 0 || text[0] == u'-') {
        return false;
    }
    for (const WCHAR* p = text; *p != 0; ++p) {
        // Unlike a field, a server may hold characters such as ';' or '$'; only the double quote,
        // blanks, control characters and a leading '-' are refused.
        if (!IsPrintableAscii(*p) || *p == u'"') {
            return false;
        }
    }
    return true;
}

UINT32 BuildLiveCommand(const WCHAR* subCommand, const WCHAR* client, const WCHAR* clientId,
                        const WCHAR* server, std::string_view sharedText, std::u16string& command) {
    // The check value takes client before subCommand while the line puts subCommand first; server
    // enters only the check value, not the text.
    UINT32 check = CheckValueOfWide(client, subCommand, clientId, server, sharedText);
    return JoinCommand(u"live", {subCommand, client, clientId}, check, command);
}

UINT32 BuildDataCommand(std::u16string_view verb, const WCHAR* client, const WCHAR* name,
                        const WCHAR* clientId, const WCHAR* server, std::string_view sharedText,
                        std::u16string& command) {
    UINT32 check = CheckValueOfWide(client, name, clientId, server, sharedText);
    return JoinCommand(verb, {client, name, clientId}, check, command);
}

UINT32 BuildDownloadCommand(const WCHAR* first, const WCHAR* second, const WCHAR* third,
                            const WCHAR* server, std::string_view sharedText,
                            std::u16string& command) {
    UINT32 check = CheckValueOfWide(first, second, third, server, sharedText);
    return JoinCommand(u"rdimg", {first, second, third}, check, command);
}

UINT32 BuildLoginCommand(const WCHAR* client, const WCHAR* password, const WCHAR* mode,
                         bool answerWanted, const WCHAR* server, std::string_view sharedText,
                         std::u16string& command) {
    command.clear();
    const std::u16string marker(kSharedMarker);
    // Both "@@" markers are replaced by the shared text inside CheckValue, so those two sums are
    // the shared text's.
    UINT32 check = CheckValueOfWide(client, marker.c_str(), marker.c_str(), server, sharedText);
    std::string hash = HashPassword(password, sharedText);
    if (hash.empty()) {
        return ZQNET_ERR_NETAPI_CLTPWD_NETFAIL;
    }
    const std::u16string wideHash(hash.begin(), hash.end());
    // No answer wanted or no mode gives cltpwd; a mode reading as 1 ("1", " 01", "+1") gives
    // cltpwdcid without the mode; any other mode is sent as a cltauth field and must pass
    // IsSafeField.
    if (!answerWanted || mode == nullptr) {
        return JoinCommand(u"cltpwd", {client, wideHash.c_str()}, check, command);
    }
    if (ModeNumber(mode) == 1) {
        return JoinCommand(u"cltpwdcid", {client, wideHash.c_str()}, check, command);
    }
    return JoinCommand(u"cltauth", {client, wideHash.c_str(), mode}, check, command);
}

UINT32 BuildIdentityCommandLine(const WCHAR* identityPath, const WCHAR* server,
                                const WCHAR* command, std::u16string& commandLine) {
    commandLine.clear();
    if (identityPath == nullptr || identityPath[0] == 0 ||
        KvWcsChr(identityPath, u'"') != nullptr || !IsSafeServer(server) ||
        !IsSafeCommand(command)) {
        return ZQNET_ERR_PLINK_SPAWN_FAIL;
    }
    for (const WCHAR* p = identityPath; *p != 0; ++p) {
        // Control characters and DEL are refused; characters above 0x7F pass, and since the path
        // is quoted it may hold blanks.
        if (*p < 0x20 || *p == 0x7F) {
            return ZQNET_ERR_PLINK_SPAWN_FAIL;
        }
    }
    // The SSH client is a native program: it takes the identity file's path in
    // the native form ("\" separators of a data-folder path joined by the library
    // become "/"); a path that cannot be converted whole starts nothing.
    char native[kCommandLimit * 4 + 1];
    if (KvNativePath(identityPath, native, sizeof native) != ERROR_SUCCESS) {
        return ZQNET_ERR_PLINK_SPAWN_FAIL;
    }
    std::u16string line(kClientProgram);
    // The line reads: the client program, -i, the quoted native path, the server and the command,
    // separated by single blanks.
    line.append(u" -i \"").append(kv::ToUtf16(native)).append(u"\" ");
    line.append(server).append(u" ").append(command);
    if (line.size() > kCommandLimit) {
        return ZQNET_ERR_PLINK_SPAWN_FAIL;
    }
    commandLine = std::move(line);
    return ZQNET_SUCCESS;
}

UINT32 BuildRawCommandLine(const WCHAR* server, std::u16string& commandLine) {
    commandLine.clear();
    if (!IsSafeServer(server)) {
        return ZQNET_ERR_PLINK_SPAWN_FAIL;
    }
    std::u16string line(kClientProgram);
    // The raw options are fixed text; only the server varies.
    line.append(u" ").append(kRawOptions).append(u" ").append(server);
    if (line.size() > kCommandLimit) {
        return ZQNET_ERR_PLINK_SPAWN_FAIL;
    }
    commandLine = std::move(line);
    return ZQNET_SUCCESS;
}

}  // namespace kvnet
