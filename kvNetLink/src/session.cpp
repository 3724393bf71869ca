// SSH client sessions: one child of the SSH client program per remote command
// or data session, with a pipe for its input, one for its output (the server's
// answer and data) and one for its errors (the client's own messages, read and
// logged beside the session; an answer there counts only when the output has
// none). Only the child's own pipe ends are inherited, so closing the write
// handle gives the client end-of-file, the client's exit ends every read of its
// output, and its exit code tells how the session went.
#include "session.h"

#include "answer_parse.h"
#include "client_errors.h"
#include "client_watch.h"
#include "command_text.h"
#include "pipe_read.h"

#include <kvNetLink.h>
#include <win32/file.h>
#include <win32/process.h>
#include <win32/sync.h>
#include <win32/wtext.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace {

// Handles are made inheritable only for the moment the child is started; the
// lock keeps another session's start from picking them up.
std::mutex gChildStartLock;

bool IsSet(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void CloseIfSet(HANDLE& handle) {
    if (IsSet(handle)) {
        CloseHandle(handle);
    }
    handle = INVALID_HANDLE_VALUE;
}

bool WriteWhole(HANDLE handle, const void* data, DWORD size) {
    DWORD written = 0;
    return WriteFile(handle, data, size, &written, nullptr) && written == size;
}

struct Pipes {
    HANDLE outputRead = INVALID_HANDLE_VALUE;   // parent's
    HANDLE outputWrite = INVALID_HANDLE_VALUE;  // child's standard output
    HANDLE errorRead = INVALID_HANDLE_VALUE;    // parent's
    HANDLE errorWrite = INVALID_HANDLE_VALUE;   // child's standard error
    HANDLE inputRead = INVALID_HANDLE_VALUE;    // child's standard input
    HANDLE inputWrite = INVALID_HANDLE_VALUE;   // parent's

    void CloseAll() {
        CloseIfSet(outputRead);
        CloseIfSet(outputWrite);
        CloseIfSet(errorRead);
        CloseIfSet(errorWrite);
        CloseIfSet(inputRead);
        CloseIfSet(inputWrite);
    }
};

UINT32 CreatePipes(Pipes& pipes) {
    if (!CreatePipe(&pipes.outputRead, &pipes.outputWrite, nullptr, kvnet::kPipeBufferBytes)) {
        pipes.outputRead = pipes.outputWrite = INVALID_HANDLE_VALUE;
        return ZQNET_ERR_PLINK_CPIPE1_FAIL;
    }
    if (!CreatePipe(&pipes.inputRead, &pipes.inputWrite, nullptr, kvnet::kPipeBufferBytes)) {
        pipes.inputRead = pipes.inputWrite = INVALID_HANDLE_VALUE;
        pipes.CloseAll();
        return ZQNET_ERR_PLINK_CPIPE2_FAIL;
    }
    if (!CreatePipe(&pipes.errorRead, &pipes.errorWrite, nullptr, kvnet::kPipeBufferBytes)) {
        pipes.errorRead = pipes.errorWrite = INVALID_HANDLE_VALUE;
        pipes.CloseAll();
        return ZQNET_ERR_PLINK_CPIPE1_FAIL;
    }
    return ZQNET_SUCCESS;
}

// The SSH client where it is installed (this program's folder, the system
// folders, PATH), by its full path: a bare name would also be looked for in the
// current folder, which users may write to (the service's data folder).
bool InstalledClient(std::u16string& path) {
    WCHAR buffer[MAX_PATH];
    const DWORD length = KvGetInstalledProgramPathW(kvnet::kClientProgramName, buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    path.assign(buffer, length);
    return true;
}

bool StartChild(std::u16string& commandLine, Pipes& pipes, PROCESS_INFORMATION& process) {
    std::u16string client;
    if (!InstalledClient(client)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(gChildStartLock);
    if (!SetHandleInformation(pipes.inputRead, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
        !SetHandleInformation(pipes.outputWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
        !SetHandleInformation(pipes.errorWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return false;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = pipes.inputRead;
    startup.hStdOutput = pipes.outputWrite;
    startup.hStdError = pipes.errorWrite;
    BOOL started = CreateProcessW(client.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                                  &startup, &process);
    // The child holds its own copies now; ours go at once.
    CloseIfSet(pipes.inputRead);
    CloseIfSet(pipes.outputWrite);
    CloseIfSet(pipes.errorWrite);
    return started != 0;
}

void ClearRecord(PROCESS_INFORMATION* process) {
    if (process != nullptr) {
        *process = PROCESS_INFORMATION{};
    }
}

}  // namespace

UINT32 ZQNET_basicnet_open(const WCHAR* identityPath, const WCHAR* server, const WCHAR* command,
                           HANDLE* readHandle, HANDLE* writeHandle, PROCESS_INFORMATION* process) {
    if (readHandle != nullptr) {
        *readHandle = INVALID_HANDLE_VALUE;
    }
    if (writeHandle != nullptr) {
        *writeHandle = INVALID_HANDLE_VALUE;
    }
    ClearRecord(process);
    if (readHandle == nullptr || writeHandle == nullptr || process == nullptr) {
        return ZQNET_ERR_PLINK_SPAWN_FAIL;
    }
    const bool identityMode = identityPath != nullptr && identityPath[0] != 0;

    // Everything that can be refused is refused before anything is made.
    std::u16string commandLine;
    std::string firstLine;
    if (identityMode) {
        UINT32 built = kvnet::BuildIdentityCommandLine(identityPath, server, command, commandLine);
        if (built != ZQNET_SUCCESS) {
            return built;
        }
    } else {
        UINT32 built = kvnet::BuildRawCommandLine(server, commandLine);
        if (built != ZQNET_SUCCESS) {
            return built;
        }
        char narrow[kvnet::kCommandLimit + 1];
        if (!kvnet::IsSafeCommand(command) || ZQNET_wctosc(narrow, sizeof narrow, command) != 0) {
            return ZQNET_ERR_PLINK_SPAWN_FAIL;
        }
        firstLine = std::string(narrow) + "\n";
    }

    // The identity path is known to be a path the command line can carry.
    UINT32 result = ZQNET_createsshid(identityPath);
    if (result != ZQNET_SUCCESS) {
        return result;
    }
    Pipes pipes;
    result = CreatePipes(pipes);
    if (result == ZQNET_SUCCESS) {
        PROCESS_INFORMATION child = {};
        std::shared_ptr<kvnet::ClientErrors> errors;
        if (StartChild(commandLine, pipes, child)) {
            errors = kvnet::ClientErrors::Start(pipes.errorRead, child.hProcess);
            pipes.errorRead = INVALID_HANDLE_VALUE;
        }
        if (errors == nullptr) {
            result = ZQNET_ERR_PLINK_SPAWN_FAIL;
        } else if (!identityMode && (!WriteWhole(pipes.inputWrite, firstLine.data(),
                                                 static_cast<DWORD>(firstLine.size())) ||
                                     !FlushFileBuffers(pipes.inputWrite))) {
            // The command never reached the client: the session is of no use.
            TerminateProcess(child.hProcess, 1);
            WaitForSingleObject(child.hProcess, kvnet::kChildEndMs);
            errors->Finish();
            CloseHandle(child.hProcess);
            CloseHandle(child.hThread);
            result = ZQNET_ERR_PLINK_SPAWN_FAIL;
        } else {
            *readHandle = pipes.outputRead;
            *writeHandle = pipes.inputWrite;
            *process = child;
            kvnet::KeepClientErrors(child.hProcess, std::move(errors));
            if (!identityMode) {
                Sleep(kvnet::kRawStartPauseMs);
            }
            return ZQNET_SUCCESS;
        }
    }
    pipes.CloseAll();
    ZQNET_delsshid(identityPath);
    return result;
}

namespace {

// The server's first line on the client's output, kept (bounded as a
// command's answer is); the rest is read and dropped, so that the client never
// meets a full pipe. Ends when the client ended or was ended.
void ReadAnswerThenToEnd(HANDLE output, std::string& answer) {
    if (kvnet::ReadUntil(output, true, kvnet::kAnswerLimit, answer) == kvnet::ReadEnd::Stopped) {
        kvnet::ReadToEnd(output);
    }
}

// How a data session (closed with linger: an upload, a stream's end) went,
// from what the server answered and how its client ended. A refusal fails it
// whatever the exit code: over the raw port, and from a server that refuses
// only in its answer, the client ends well. A client that had to be ended
// fails it, unless the server had already answered that it took everything.
UINT32 DataSessionResult(UINT32 endResult, bool clientWasEnded, std::u16string_view answer) {
    switch (kvnet::DataSessionAnswer(answer)) {
        case kvnet::DataAnswer::kRefused:
            return ZQNET_ERR_PLINK_EXIT_FAIL;
        case kvnet::DataAnswer::kTaken:
            return clientWasEnded ? ZQNET_SUCCESS : endResult;
        case kvnet::DataAnswer::kSilent:
            break;
    }
    return endResult;
}

// ZQNET_basicnet_close; errorText (when given) receives what the client wrote on
// its standard error.
UINT32 CloseSession(const WCHAR* identityPath, HANDLE* readHandle, HANDLE* writeHandle,
                    PROCESS_INFORMATION* process, BOOL linger, std::string* errorText) {
    HANDLE unsetRead = INVALID_HANDLE_VALUE;
    HANDLE unsetWrite = INVALID_HANDLE_VALUE;
    HANDLE& read = readHandle != nullptr ? *readHandle : unsetRead;
    HANDLE& write = writeHandle != nullptr ? *writeHandle : unsetWrite;

    if (IsSet(write)) {
        FlushFileBuffers(write);
    }
    if (linger) {
        Sleep(kvnet::kLingerMs);
    }
    // End of file reaches the client, which finishes with the server and ends.
    // Meanwhile its output is read to the end, so that it never meets a closed
    // pipe; that read ends when the client ends or is ended.
    CloseIfSet(write);
    const bool haveChild = process != nullptr && IsSet(process->hProcess);
    const bool readOutput = haveChild && IsSet(read);
    std::string output;
    std::thread drain;
    if (readOutput) {
        try {
            drain = std::thread([handle = read, &output] { ReadAnswerThenToEnd(handle, output); });
        } catch (...) {
            // No thread to spare: a client that fills the pipe is ended below,
            // and its output is read once it is gone.
        }
    }

    UINT32 result = ZQNET_SUCCESS;
    bool clientWasEnded = false;
    if (haveChild) {
        DWORD waited = WaitForSingleObject(process->hProcess, kvnet::kChildEndMs);
        DWORD exitCode = 0;
        if (waited != WAIT_OBJECT_0) {
            // Still running although its input ended. A command's answer is in,
            // and its client is only ended. A data session's client may still
            // hold what the server has not read, its end block among it: ending
            // it loses that, and a server that has all of it and keeps the
            // connection open cannot be told from one that has not, unless it
            // said so in its answer (below).
            TerminateProcess(process->hProcess, 1);
            WaitForSingleObject(process->hProcess, kvnet::kChildEndMs);
            clientWasEnded = true;
            if (linger) {
                result = ZQNET_ERR_PLINK_EXIT_FAIL;
            }
        } else if (!GetExitCodeProcess(process->hProcess, &exitCode) || exitCode != 0) {
            result = ZQNET_ERR_PLINK_EXIT_FAIL;
        }
    }
    if (drain.joinable()) {
        drain.join();
    } else if (readOutput) {
        // The client is gone: the read ends with what it wrote.
        ReadAnswerThenToEnd(read, output);
    }
    if (haveChild) {
        kvnet::ClientFailure failure = kvnet::ClientFailure::None;
        bool endedAtPrompt = false;
        std::string clientErrors;
        if (std::shared_ptr<kvnet::ClientErrors> errors =
                kvnet::TakeClientErrors(process->hProcess)) {
            failure = errors->Finish();
            endedAtPrompt = errors->EndedAtPrompt();
            clientErrors = errors->Text();
        }
        std::string failureWords = kvnet::FailureWords(failure);
        if (linger) {
            // What the server answered the data session, on its output or, from
            // a server whose shell answers there, its error output.
            const std::string said =
                output.empty() ? kvnet::ServerAnswerOfErrorText(clientErrors) : output;
            WCHAR answer[ZQNET_TEXT_CHARS];
            kvnet::AnswerFromBytes(said.data(), said.size(), answer);
            result = DataSessionResult(result, clientWasEnded, answer);
            if (kvnet::DataSessionAnswer(answer) == kvnet::DataAnswer::kRefused) {
                failureWords = "server answered: " + kvnet::LoggableLine(said);
            }
        }
        if (result != ZQNET_SUCCESS || endedAtPrompt) {
            kvnet::LogClientLine("SSH session failed - " + failureWords);
        }
        if (errorText != nullptr) {
            *errorText = std::move(clientErrors);
        }
    }
    CloseIfSet(read);
    if (haveChild) {
        CloseHandle(process->hProcess);
        if (IsSet(process->hThread)) {
            CloseHandle(process->hThread);
        }
    }
    ClearRecord(process);
    ZQNET_delsshid(identityPath);
    return result;
}

}  // namespace

UINT32 ZQNET_basicnet_close(const WCHAR* identityPath, HANDLE* readHandle, HANDLE* writeHandle,
                            PROCESS_INFORMATION* process, BOOL linger) {
    return CloseSession(identityPath, readHandle, writeHandle, process, linger, nullptr);
}

UINT32 ZQNET_basicnetapi(const WCHAR* identityPath, const WCHAR* server, const WCHAR* command,
                         WCHAR* answer) {
    if (answer != nullptr) {
        answer[0] = 0;
    }
    HANDLE read = INVALID_HANDLE_VALUE;
    HANDLE write = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process = {};
    UINT32 result = ZQNET_basicnet_open(identityPath, server, command, &read, &write, &process);
    if (result != ZQNET_SUCCESS) {
        return result;
    }
    std::string bytes;
    bool clientEnded = false;
    {
        kvnet::ClientWatch watch(process.hProcess, kvnet::kAnswerHangBound);
        kvnet::ReadUntil(read, true, kvnet::kAnswerLimit, bytes);
        clientEnded = watch.Fired();
    }
    std::string errorText;
    result = CloseSession(identityPath, &read, &write, &process, FALSE, &errorText);
    if (clientEnded) {
        // The watch ended the client (it hung, or the program's stop allows no
        // longer wait): its exit code is the watch's. What it had answered by
        // then still counts.
        if (bytes.empty()) {
            return ZQNET_ERR_NETAPI_READ_FAIL;
        }
        result = ZQNET_SUCCESS;
    }
    if (result != ZQNET_SUCCESS) {
        return result;
    }
    if (bytes.empty()) {
        // Nothing on the output: the server may have answered on its error output.
        bytes = kvnet::ServerAnswerOfErrorText(errorText);
    }
    if (bytes.empty()) {
        return ZQNET_ERR_NETAPI_READ_FAIL;
    }
    if (answer != nullptr) {
        kvnet::AnswerFromBytes(bytes.data(), bytes.size(), answer);
    }
    return ZQNET_SUCCESS;
}

UINT32 ZQNET_SetAnswerDeadline(DWORD withinMs) {
    kvnet::SetAnswerDeadline(withinMs);
    return ZQNET_SUCCESS;
}

UINT32 ZQNET_SetThreadAnswerDeadline(DWORD withinMs) {
    kvnet::SetThreadAnswerDeadline(withinMs);
    return ZQNET_SUCCESS;
}
