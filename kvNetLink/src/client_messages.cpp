/*
 * Classifies the SSH client's standard-error text by substring and prefix matches against its
 * known messages, and prepares lines for the log. ClientErrors passes it the text after the last
 * line feed to spot prompts and the whole kept text to name a failure; ServerAnswerOfErrorText
 * uses the same tests to skip the client's own lines and find the server's.
 */
#include "client_messages.h"

#include <initializer_list>

namespace kvnet {
namespace {

constexpr size_t kLineLimit = 240;

bool Has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool HasAny(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) {
        if (Has(text, part)) {
            return true;
        }
    }
    return false;
}

// The questions the client asks on its terminal and then waits on its input.
constexpr std::string_view kPromptStarts[] = {
    "Passphrase for key",        "Update cached key?", "Store key in cache?",
    "Continue with connection?", "login as:",
};

// How the client starts the message of an error that ends it.
constexpr std::string_view kFatalStart = "FATAL ERROR:";

}  // namespace

ClientFailure FailureOfText(std::string_view text) {
    // The first matching group wins, so text holding both "Connection refused" and "Access denied"
    // reports ConnectionRefused.
    if (HasAny(text, {"POTENTIAL SECURITY BREACH", "host key does not match"})) {
        return ClientFailure::HostKeyChanged;
    }
    if (HasAny(text, {"Store key in cache?", "not cached in the registry", "not cached for"})) {
        return ClientFailure::HostKeyUnknown;
    }
    if (Has(text, "Passphrase for key")) {
        return ClientFailure::KeyNeedsPassphrase;
    }
    if (Has(text, "Connection refused")) {
        return ClientFailure::ConnectionRefused;
    }
    if (HasAny(text, {"Network is unreachable", "No route to host", "Connection timed out",
                      "Host does not exist", "Name or service not known"})) {
        return ClientFailure::HostUnreachable;
    }
    if (HasAny(text, {"Server refused our key", "No supported authentication methods",
                      "Access denied", "Authentication failed", "Unable to use key file"})) {
        return ClientFailure::AuthenticationFailed;
    }
    // Only empty text gives None; nonempty text matching no group, even an ordinary warning, gives
    // Other.
    return text.empty() ? ClientFailure::None : ClientFailure::Other;
}

const char* FailureWords(ClientFailure failure) {
    switch (failure) {
        case ClientFailure::None:
            return "no message of the SSH client";
        case ClientFailure::ConnectionRefused:
            return "connection refused";
        case ClientFailure::HostUnreachable:
            return "server unreachable";
        case ClientFailure::AuthenticationFailed:
            return "authentication failed";
        case ClientFailure::HostKeyChanged:
            return "host key changed";
        case ClientFailure::HostKeyUnknown:
            return "host key unknown";
        case ClientFailure::KeyNeedsPassphrase:
            return "key needs a passphrase";
        case ClientFailure::Other:
            break;
    }
    return "SSH client error";
}

bool EndsInPrompt(std::string_view text) {
    // Text must end in a blank, so "login as:" without its trailing blank does not count.
    if (text.empty() || text.back() != ' ') {
        return false;
    }
    for (std::string_view start : kPromptStarts) {
        // The known prompts are matched at the start of the text, which is only the part after the
        // last line feed when it comes from the reader.
        if (text.substr(0, start.size()) == start) {
            return true;
        }
    }
    // "user@server's password: "
    constexpr std::string_view kPasswordPrompt = "password: ";
    // Matched at the end so any user and server may precede it, as in "admin@host's password: ".
    return text.size() >= kPasswordPrompt.size() &&
           text.substr(text.size() - kPasswordPrompt.size()) == kPasswordPrompt;
}

std::string LoggableLine(std::string_view line) {
    if (HasAny(line, {"PRIVATE KEY", "Private-Lines", "Private-MAC", "Private-Hash"})) {
        return {};
    }
    std::string out;
    for (char c : line) {
        // Line ends are dropped, control and non-ASCII bytes become '?', output stops at 240
        // characters, then trailing blanks go: "ab", a tab, a blank and a carriage return become
        // "ab?".
        if (c == '\r' || c == '\n') {
            continue;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 || u >= 0x7F ? '?' : c);
        if (out.size() >= kLineLimit) {
            break;
        }
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

std::string ServerAnswerOfErrorText(std::string_view text) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The rest after the last line feed is taken as a final line even without one.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const ClientFailure failure = FailureOfText(line);
        // A line is the client's own when it names a specific cause, starts as a fatal error, is a
        // prompt, or logs as empty (blank, or possibly key material); Other does not count.
        const bool clientsOwn =
            (failure != ClientFailure::None && failure != ClientFailure::Other) ||
            line.substr(0, kFatalStart.size()) == kFatalStart || EndsInPrompt(line) ||
            LoggableLine(line).empty();
        if (!clientsOwn) {
            // For "FATAL ERROR: Connection refused\r\nFAIL\r\n" the first line is skipped and
            // "FAIL\n" is returned, its carriage return removed.
            return std::string(line) + "\n";
        }
    }
    return {};
}

}  // namespace kvnet
