// What the SSH client writes on its standard error: its warnings, prompts and
// fatal errors, and what the remote command wrote on its own error output. A
// reader thread per session passes each line to the library's log writer as it
// comes, ends a client that stops to ask a question no one can answer (a
// changed host key, a key file's passphrase: it would wait on its input for
// ever, or read the session's data as the answer), and names the cause when
// the session failed.
#pragma once

#include "client_messages.h"

#include <kv/win_types.h>

#include <memory>
#include <string>
#include <thread>

namespace kvnet {

class ClientErrors {
public:
    // Starts reading errorRead (the parent's end) of the client process; takes
    // the handle.
    static std::shared_ptr<ClientErrors> Start(HANDLE errorRead, HANDLE process);
    ~ClientErrors();
    ClientErrors(const ClientErrors&) = delete;
    ClientErrors& operator=(const ClientErrors&) = delete;

    // Waits until the client closed its standard error (it ended) and gives the
    // cause of a failure: None when the client wrote nothing that names one.
    ClientFailure Finish();
    // True when the client was ended because it stopped at a prompt.
    bool EndedAtPrompt() const { return endedAtPrompt_; }
    // What the client wrote (bounded); whole once Finish returned.
    const std::string& Text() const { return text_; }

private:
    ClientErrors(HANDLE errorRead, HANDLE process);
    void Read();

    HANDLE errorRead_;
    HANDLE process_;
    std::string text_;  // everything the client wrote, bounded
    bool endedAtPrompt_ = false;
    std::thread thread_;
};

// The sessions' readers, found by the client's process handle between the
// session's open and its close.
void KeepClientErrors(HANDLE process, std::shared_ptr<ClientErrors> errors);
std::shared_ptr<ClientErrors> TakeClientErrors(HANDLE process);

// One line to the log writer the program set (nothing when none is set).
void LogClientLine(const std::string& line);

}  // namespace kvnet
