// The SSH client's own messages: the cause each failure's words name, the
// prompts at which it would wait on its input, and the lines as the log takes
// them.
#include "client_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace kvnet {
namespace {

TEST(LoginFailureMessages, EachFailureOfTheClientNamesItsCause) {
    struct Case {
        const char* text;
        ClientFailure failure;
        const char* words;
    };
    const Case cases[] = {
        {"FATAL ERROR: Connection refused\n", ClientFailure::ConnectionRefused,
         "connection refused"},
        {"FATAL ERROR: Network error: No route to host\n", ClientFailure::HostUnreachable,
         "server unreachable"},
        {"Server refused our key\r\nFATAL ERROR: No supported authentication methods available "
         "(server sent: publickey)\n",
         ClientFailure::AuthenticationFailed, "authentication failed"},
        {"WARNING - POTENTIAL SECURITY BREACH!\nThe host key does not match the one Plink has "
         "cached for\nUpdate cached key? (y/n, Return cancels connection, i for more info) ",
         ClientFailure::HostKeyChanged, "host key changed"},
        {"The host key is not cached for this server:\nStore key in cache? (y/n, Return cancels "
         "connection, i for more info) ",
         ClientFailure::HostKeyUnknown, "host key unknown"},
        // The server's key is refused only once the key is read: the prompt counts.
        {"Passphrase for key \"korvane-client\": ", ClientFailure::KeyNeedsPassphrase,
         "key needs a passphrase"},
        {"FATAL ERROR: Remote side unexpectedly closed network connection\n", ClientFailure::Other,
         "SSH client error"},
        {"", ClientFailure::None, "no message of the SSH client"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FailureOfText(c.text), c.failure);
        EXPECT_STREQ(FailureWords(FailureOfText(c.text)), c.words);
    }
}

TEST(LoginFailureMessages, PromptsAreKnownOnlyWhenWhole) {
    EXPECT_TRUE(EndsInPrompt("Passphrase for key \"korvane-client\": "));
    EXPECT_TRUE(
        EndsInPrompt("Update cached key? (y/n, Return cancels connection, i for more "
                     "info) "));
    EXPECT_TRUE(
        EndsInPrompt("Store key in cache? (y/n, Return cancels connection, i for more "
                     "info) "));
    EXPECT_TRUE(EndsInPrompt("root@127.0.0.2's password: "));
    EXPECT_TRUE(EndsInPrompt("login as: "));
    // Half a prompt, a line of a warning, the server's answer: no prompt.
    EXPECT_FALSE(EndsInPrompt("Passphrase for k"));
    EXPECT_FALSE(EndsInPrompt("Update cached key? (y/n, Return cancels"));
    EXPECT_FALSE(EndsInPrompt("WARNING - POTENTIAL SECURITY BREACH!"));
    EXPECT_FALSE(EndsInPrompt("V3BASE"));
    EXPECT_FALSE(EndsInPrompt(""));
}

TEST(LoginFailureMessages, LinesAreLoggedPrintableBoundedAndWithoutKeyMaterial) {
    EXPECT_EQ(LoggableLine("Server refused our key\r"), "Server refused our key");
    EXPECT_EQ(LoggableLine("Passphrase for key \"k\": "), "Passphrase for key \"k\":");
    EXPECT_EQ(LoggableLine("bell\a and \xC3\xA9"), "bell? and ??");
    EXPECT_EQ(LoggableLine(std::string(1000, 'x')).size(), 240u);
    EXPECT_EQ(LoggableLine("-----BEGIN OPENSSH PRIVATE KEY-----"), "");
    EXPECT_EQ(LoggableLine("Private-Lines: 1"), "");
    EXPECT_EQ(LoggableLine("Private-MAC: 0123abcd"), "");
}

// What the client wrote on its standard error holds the server's answer when a
// line there is none of the client's own messages.
TEST(LoginFailureMessages, TheServersAnswerOnTheErrorOutputIsFoundBesideTheClientsOwnLines) {
    struct Case {
        const char* text;
        const char* answer;
    };
    const Case cases[] = {
        {"Command not found!\n", "Command not found!\n"},
        {"Command not found!\r\n", "Command not found!\n"},
        {"PWDOK 42", "PWDOK 42\n"},
        {"Server refused our key\r\nCommand not found!\n", "Command not found!\n"},
        {"FATAL ERROR: Remote side unexpectedly closed network connection\n", ""},
        {"Passphrase for key \"korvane-client\": ", ""},
        {"Private-Lines: 1\n", ""},
        {"\n\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServerAnswerOfErrorText(c.text), c.answer) << c.text;
    }
}

}  // namespace
}  // namespace kvnet
