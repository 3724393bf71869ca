// The end of a session, as the machine host runs it. An accepted log-off or
// shut-down first asks the GUI programs (the threads with a message queue: of
// the session for a log-off, every one for a shut-down) with
// WM_QUERYENDSESSION (wParam: the query, lParam: ENDSESSION_LOGOFF, and
// ENDSESSION_CRITICAL when it cannot be vetoed); each answers through
// KV_WS_SYS_END_SESSION_ANSWER, and one that does not answer within 20
// seconds of machine time consents. A veto cancels the request (recorded in
// lifecycle.log) and the asked get WM_ENDSESSION(FALSE). Otherwise they get
// WM_ENDSESSION(TRUE) and 20 seconds more to end by themselves; then the
// session's programs are ended (the log-off recorded with its reason) or the
// machine shuts down. Forced requests ask without the right to veto and do
// not wait for answers. One request runs at a time; later ones wait their turn.
//
// This is the facility of the system group: the shut-down requests
// themselves go to ShutdownRequests, which checks and records them.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <message_queues.h>
#include <winsim_machine/lifecycle_log.h>
#include <winsim_machine/shutdown_requests.h>

#include "host_server.h"
#include "session_processes.h"

namespace kv::winsim {

class EndSessionQueries : public Facility {
public:
    // Machine milliseconds a program has to answer, and then to end.
    static constexpr uint64_t kAnswerMs = 20000;

    using Shutdown = std::function<void(kv::machine::ShutdownAction action)>;

    EndSessionQueries(HostServer& host, std::string root, kv::machine::LifecycleLog& lifecycle,
                      MessageQueues& queues, Shutdown shutdown);
    // The handler of the shut-down requests (set once the machine services exist).
    void SetRequests(kv::machine::ShutdownRequests* requests) { requests_ = requests; }

    // ShutdownRequests' Accepted: a recorded request to carry out.
    void Accepted(kv::machine::ShutdownAction action, pid_t caller, uid_t account, uint32_t flags,
                  uint32_t reason);

    void OnConnect(ClientId client, uid_t uid, pid_t pid) override;
    void OnDisconnect(ClientId client) override;
    void OnRequest(ClientId client, const KvWsHeader& header,
                   const std::vector<uint8_t>& payload) override;
    // Whether a shut-down may start: true once a shut-down's query has run.
    // The first call without one (the host's own stop) queues a query that
    // cannot be vetoed and answers false until it has run.
    bool ReadyToShutDown();

    int64_t NextWakeupNs() override;
    void OnWakeup() override;

private:
    struct Request {
        kv::machine::ShutdownAction action = kv::machine::ShutdownAction::None;
        uint32_t flags = 0;
        uint32_t reason = 0;
        SessionLogon logon;  // a log-off's session
        uid_t account = 0;   // a log-off's account
        // A caller that waits for the outcome (winsim logoff); client 0: none.
        ClientId waiter = 0;
        uint32_t waiterKind = 0;
        uint32_t waiterRequest = 0;
    };
    enum class Phase { Asking, Ending };
    struct Query {
        Request request;
        uint64_t id = 0;
        Phase phase = Phase::Asking;
        std::set<uint32_t> asked;    // threads
        std::set<uint32_t> waiting;  // threads that have not answered
        uint64_t deadlineMs = 0;     // machine milliseconds (GetTickCount64)
    };

    bool LoggingOff(const Request& r) const {
        return r.action == kv::machine::ShutdownAction::LogOff;
    }
    bool Forced(const Request& r) const;
    uint64_t EndSessionFlags(const Request& r) const;
    void Enqueue(Request request);
    void StartNext();
    void Ask(Request request);
    void EndPhase();
    void Finish();
    void Veto(uid_t vetoer);
    void Answer(ClientId client, const KvWsHeader& h, const std::vector<uint8_t>& payload);
    void LogOffAccount(ClientId client, const KvWsHeader& h, const std::vector<uint8_t>& payload);
    void Reply(const Request& r, uint32_t status);
    // The threads asked that still have a queue.
    std::set<uint32_t> LiveAsked() const;
    void Advance();

    // The session of a caller whose shut-down request is being handled,
    // looked up before it is answered: once answered the caller may end at
    // once, and an ended process names no session any more.
    struct CallerLogon {
        pid_t pid = 0;
        bool inSession = false;
        SessionLogon logon;
        uid_t account = 0;
    };
    std::optional<CallerLogon> asking_;

    HostServer& host_;
    std::string root_;
    kv::machine::LifecycleLog& lifecycle_;
    MessageQueues& queues_;
    Shutdown shutdown_;
    kv::machine::ShutdownRequests* requests_ = nullptr;
    struct Client {
        uid_t uid = 0;
        pid_t pid = 0;
    };
    std::map<ClientId, Client> clients_;
    std::deque<Request> pending_;
    std::optional<Query> active_;
    uint64_t nextId_ = 0;
    int64_t nextLookNs_ = -1;
    bool shutdownAsked_ = false;  // a shut-down's query has run
    bool ownQueued_ = false;  // the host's own stop has queued its query  // CLOCK_MONOTONIC ns of
                              // the next look, -1: none set
};

}  // namespace kv::winsim
