/*
 * Reads each SSH client's standard error on a thread of its own, logs every line through the
 * writer the program sets, ends a client stopped at a prompt, and classifies the kept text when
 * the session finishes. Sessions park their reader in a global map keyed by process handle, under
 * one mutex; the log writer is a global atomic read for every line.
 */
#include "client_errors.h"

#include <kvNetLink.h>
#include <win32/file.h>
#include <win32/process.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace kvnet {
namespace {

constexpr size_t kKeptTextLimit = 16384;   // the client's own messages are a few lines
constexpr size_t kPendingTextLimit = 960;  // text without a line end is logged at this size

std::atomic<ZQNET_LOG_WRITER> gLogWriter{nullptr};

std::mutex gSessionsLock;
std::map<HANDLE, std::shared_ptr<ClientErrors>> gSessions;

void LogMessageLine(std::string_view line) {
    std::string text = LoggableLine(line);
    if (!text.empty()) {
        LogClientLine("SSH client: " + text);
    }
}

}  // namespace

ClientErrors::ClientErrors(HANDLE errorRead, HANDLE process)
    : errorRead_(errorRead), process_(process) {}

std::shared_ptr<ClientErrors> ClientErrors::Start(HANDLE errorRead, HANDLE process) {
    std::shared_ptr<ClientErrors> errors(new ClientErrors(errorRead, process));
    try {
        // The thread holds a raw pointer, not the shared_ptr, so the object must live until Finish
        // or the destructor joins the thread.
        errors->thread_ = std::thread([raw = errors.get()] { raw->Read(); });
    } catch (...) {
        // No thread to spare: the client's messages are read at its end instead.
    }
    return errors;
}

ClientErrors::~ClientErrors() {
    Finish();
}

ClientFailure ClientErrors::Finish() {
    // After a first call the thread is joined and the handle closed, so a later call only
    // classifies the kept text again.
    if (thread_.joinable()) {
        thread_.join();
    } else if (errorRead_ != INVALID_HANDLE_VALUE) {
        Read();
    }
    if (errorRead_ != INVALID_HANDLE_VALUE) {
        CloseHandle(errorRead_);
        errorRead_ = INVALID_HANDLE_VALUE;
    }
    return FailureOfText(text_);
}

void ClientErrors::Read() {
    std::string pending;
    char buffer[1024];
    DWORD got = 0;
    while (ReadFile(errorRead_, buffer, sizeof buffer, &got, nullptr) && got != 0) {
        // The limit is checked before a whole chunk is appended, so text_ can pass it by less than
        // one 1024-byte chunk.
        if (text_.size() < kKeptTextLimit) {
            text_.append(buffer, got);
        }
        pending.append(buffer, got);
        // Complete lines are logged and dropped, so pending holds only the text after the last
        // line feed, where a prompt would sit.
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            LogMessageLine(std::string_view(pending).substr(0, end));
            pending.erase(0, end + 1);
        }
        if (!endedAtPrompt_ && EndsInPrompt(pending)) {
            // Nothing will answer: the client is ended rather than left to wait
            // on its input, or to take the session's data for the answer.
            LogMessageLine(pending);
            pending.clear();
            endedAtPrompt_ = true;
            TerminateProcess(process_, 1);
        }
        if (pending.size() > kPendingTextLimit) {
            LogMessageLine(pending);
            pending.clear();
        }
    }
    // Text the client wrote without a final line feed is still logged once the pipe ends or a read
    // fails.
    LogMessageLine(pending);
}

void KeepClientErrors(HANDLE process, std::shared_ptr<ClientErrors> errors) {
    std::lock_guard<std::mutex> lock(gSessionsLock);
    gSessions[process] = std::move(errors);
}

std::shared_ptr<ClientErrors> TakeClientErrors(HANDLE process) {
    std::lock_guard<std::mutex> lock(gSessionsLock);
    auto found = gSessions.find(process);
    if (found == gSessions.end()) {
        return nullptr;
    }
    // The entry is removed, so a second call for the same handle gives null.
    std::shared_ptr<ClientErrors> errors = std::move(found->second);
    gSessions.erase(found);
    return errors;
}

void LogClientLine(const std::string& line) {
    // Loaded once, so a concurrent change cannot swap the writer between the test and the call.
    ZQNET_LOG_WRITER writer = gLogWriter.load();
    if (writer == nullptr) {
        return;
    }
    std::u16string wide(line.begin(), line.end());
    writer(wide.c_str());
}

}  // namespace kvnet

UINT32 ZQNET_SetLogWriter(ZQNET_LOG_WRITER writer) {
    kvnet::gLogWriter.store(writer);
    return ZQNET_SUCCESS;
}
