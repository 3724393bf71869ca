// The text of remote commands and of the SSH client's command line. Every
// field that reaches a command line, or the first line of a raw session, is
// checked first: the server's side hands the command to a shell, so a field
// must be one plain word. Nothing is ever cut to fit: a command or command line
// longer than 511 characters is refused.
#pragma once

#include <kv/win_types.h>

#include <string>
#include <string_view>

namespace kvnet {

constexpr size_t kCommandLimit = 511;
// The SSH client, as its command lines name it.
constexpr const WCHAR* kClientProgramName = u"plink.exe";

// A field of a remote command: not empty, no leading "-", printable ASCII only,
// and none of blank " ' \ ; | & ` $ < >.
bool IsSafeField(const WCHAR* text);
// A whole remote command: the same rule, with single blanks between fields.
bool IsSafeCommand(const WCHAR* text);
// A server address: one argument the SSH client cannot take as an option.
bool IsSafeServer(const WCHAR* text);

// The commands, each ending with its check value. Results: 0, or 17012 for a
// refused field or a command that would pass 511 characters.
UINT32 BuildLiveCommand(const WCHAR* subCommand, const WCHAR* client, const WCHAR* clientId,
                        const WCHAR* server, std::string_view sharedText, std::u16string& command);
// verb is "mkimg", "qmeupd" or "qmeupdc".
UINT32 BuildDataCommand(std::u16string_view verb, const WCHAR* client, const WCHAR* name,
                        const WCHAR* clientId, const WCHAR* server, std::string_view sharedText,
                        std::u16string& command);
// "rdimg": the same three texts are on the command line and in the check value.
UINT32 BuildDownloadCommand(const WCHAR* first, const WCHAR* second, const WCHAR* third,
                            const WCHAR* server, std::string_view sharedText,
                            std::u16string& command);
// The login: "cltpwd" without an answer wanted or without a mode, "cltpwdcid"
// for mode 1, else "cltauth" carrying the mode text. A password that cannot be
// hashed gives 17025.
UINT32 BuildLoginCommand(const WCHAR* client, const WCHAR* password, const WCHAR* mode,
                         bool answerWanted, const WCHAR* server, std::string_view sharedText,
                         std::u16string& command);

// The SSH client's command lines. Results: 0 or 17012.
UINT32 BuildIdentityCommandLine(const WCHAR* identityPath, const WCHAR* server,
                                const WCHAR* command, std::u16string& commandLine);
UINT32 BuildRawCommandLine(const WCHAR* server, std::u16string& commandLine);

}  // namespace kvnet
