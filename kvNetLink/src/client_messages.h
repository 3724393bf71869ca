// The SSH client's own messages on its standard error: the cause of a failed
// session they name, the prompts it waits at, and each line in the form a log
// may carry.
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

}  // namespace kvnet
