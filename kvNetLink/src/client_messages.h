// The SSH client's own messages on its standard error: the cause of a failed
// session they name, the prompts it waits at, each line in the form a log may
// carry, and a server's answer that came on the same pipe.
#pragma once

#include <string>
#include <string_view>

namespace kvnet {

// Why a session failed, as the client's own words show it.
enum class ClientFailure {
    None,
    ConnectionRefused,
    HostUnreachable,
    AuthenticationFailed,
    HostKeyChanged,
    HostKeyUnknown,
    KeyNeedsPassphrase,
    Other,
};

// The cause the client's standard-error text names.
ClientFailure FailureOfText(std::string_view text);
// The words of the log line that names the cause ("host key changed").
const char* FailureWords(ClientFailure failure);
// True when the text the client wrote last ends in a question it waits to have
// answered on its input.
bool EndsInPrompt(std::string_view text);
// The line as the log may carry it: printable, bounded, and empty for a line
// that could hold key material.
std::string LoggableLine(std::string_view line);
// The server's answer among what the client wrote on its standard error: the
// remote command's own error output reaches the client's (an older server's
// shell answers a word it does not know there). The first line that is none of
// the client's own messages, with its line feed; empty when there is none.
std::string ServerAnswerOfErrorText(std::string_view text);

}  // namespace kvnet
