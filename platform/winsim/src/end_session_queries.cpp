/*
 * Runs each accepted log-off or shut-down as a query over the GUI threads, one at a time. Enqueue
 * holds requests in pending_, and StartNext moves the first into active_ through Ask. Advance then
 * moves the query from asking to ending and on to Finish, or Answer's refusal sends it to Veto.
 * Answers move a query on, and so do the host's wakeups, every kLookNs while a query is open. A
 * log-off's session is looked up while its caller still lives, and requests from LogOffAccount get
 * a reply when they end.
 */
#include "end_session_queries.h"

#include <stdio.h>

#include <kv/win_errors.h>
#include <kv/winsim_protocol.h>
#include <win32/message_queue.h>
#include <win32/sysinfo.h>
#include <win32/time.h>

namespace kv::winsim {

using kv::machine::ShutdownAction;

namespace {

// How often the host looks at an open query (answers arrive as requests; the
// look finds ended programs and the machine-time deadline).
constexpr int64_t kLookNs = 50 * 1000 * 1000;

constexpr uint32_t kLogoffFlags = 0;  // EWX_LOGOFF

// Keeps ASCII characters and turns every other one into '?', so u"Zoë" becomes "Zo?"; the account
// lookup sees only that narrow name.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

}  // namespace

EndSessionQueries::EndSessionQueries(HostServer& host, std::string root,
                                     kv::machine::LifecycleLog& lifecycle, MessageQueues& queues,
                                     Shutdown shutdown)
    : host_(host),
      root_(std::move(root)),
      lifecycle_(lifecycle),
      queues_(queues),
      shutdown_(std::move(shutdown)) {}

bool EndSessionQueries::Forced(const Request& r) const {
    return (r.flags & EWX_FORCE) != 0;
}

uint64_t EndSessionQueries::EndSessionFlags(const Request& r) const {
    return (LoggingOff(r) ? ENDSESSION_LOGOFF : 0) | (Forced(r) ? ENDSESSION_CRITICAL : 0);
}

// A log-off's account and session come from asking_ when the caller is the one whose request is
// being handled, otherwise from a fresh lookup by pid. These requests have no waiter, so nothing
// is replied when they end.
void EndSessionQueries::Accepted(ShutdownAction action, pid_t caller, uid_t, uint32_t flags,
                                 uint32_t reason) {
    Request r;
    r.action = action;
    r.flags = flags;
    r.reason = reason;
    // A log-off ends the caller's own session; from a process in none (or
    // one that names a session its account does not own) it ends nothing.
    if (action == ShutdownAction::LogOff) {
        bool inSession = false;
        if (asking_ && asking_->pid == caller) {
            inSession = asking_->inSession;
            r.logon = asking_->logon;
            r.account = asking_->account;
        } else {
            inSession = CallerSession(root_, caller, &r.logon, &r.account);
        }
        if (!inSession) {
            fprintf(stderr,
                    "winsim: the log-off asked by process %d ends nothing: it is in no "
                    "session of its account\n",
                    static_cast<int>(caller));
            return;
        }
    }
    Enqueue(std::move(r));
}

void EndSessionQueries::Enqueue(Request request) {
    pending_.push_back(std::move(request));
    if (!active_) {
        StartNext();
    }
}

// A loop, because Ask can run a query to its end at once (a forced request with no live asked
// thread), leaving active_ empty for the next pending one.
void EndSessionQueries::StartNext() {
    while (!active_ && !pending_.empty()) {
        Request next = std::move(pending_.front());
        pending_.pop_front();
        Ask(std::move(next));
    }
}

// Ids count up from 1, so an answer names the query it belongs to and one for an earlier query is
// ignored. A log-off asks only the threads whose process is in its session; any other action asks
// every queue owner.
void EndSessionQueries::Ask(Request request) {
    Query q;
    q.id = ++nextId_;
    for (const MessageQueues::QueueOwner& owner : queues_.Owners()) {
        if (!LoggingOff(request) || InSession(root_, owner.pid, request.logon)) {
            q.asked.insert(owner.thread);
        }
    }
    q.request = std::move(request);
    const uint64_t flags = EndSessionFlags(q.request);
    for (uint32_t thread : q.asked) {
        queues_.PostFromMachine(thread, WM_QUERYENDSESSION, q.id, flags);
    }
    // A forced request asks without waiting for the answers.
    if (!Forced(q.request)) {
        q.waiting = q.asked;
    }
    // GetTickCount64 is machine time, so kAnswerMs follows the machine clock, not the host's
    // monotonic one.
    q.deadlineMs = GetTickCount64() + kAnswerMs;
    active_ = std::move(q);
    Advance();
}

// The asked set intersected with the current queue owners: a thread whose program ended drops out.
std::set<uint32_t> EndSessionQueries::LiveAsked() const {
    std::set<uint32_t> live;
    for (const MessageQueues::QueueOwner& owner : queues_.Owners()) {
        if (active_->asked.count(owner.thread) != 0) {
            live.insert(owner.thread);
        }
    }
    return live;
}

// Each pass either returns to wait for answers, the deadline or ended programs, or moves the query
// on. Example: three threads are asked; one answers yes, one's program ends and one stays silent.
// Asking returns until the deadline passes, then EndPhase runs. Ending returns while the silent
// one still has a queue, for up to another kAnswerMs.
void EndSessionQueries::Advance() {
    while (active_) {
        Query& q = *active_;
        std::set<uint32_t> live = LiveAsked();
        if (q.phase == Phase::Asking) {
            // A program that ended has nothing more to say.
            for (auto it = q.waiting.begin(); it != q.waiting.end();) {
                it = live.count(*it) == 0 ? q.waiting.erase(it) : std::next(it);
            }
            // Silence until the deadline is consent.
            if (!q.waiting.empty() && GetTickCount64() < q.deadlineMs) {
                return;
            }
            EndPhase();
            continue;
        }
        // Ending phase: done once no asked thread has a queue or the second deadline passes.
        if (!live.empty() && GetTickCount64() < q.deadlineMs) {
            return;
        }
        Finish();
    }
}

// Every asked thread is told, including those that never answered, and the deadline restarts so
// programs get kAnswerMs to end.
void EndSessionQueries::EndPhase() {
    Query& q = *active_;
    q.phase = Phase::Ending;
    q.waiting.clear();
    for (uint32_t thread : q.asked) {
        queues_.PostFromMachine(thread, WM_ENDSESSION, TRUE, EndSessionFlags(q.request));
    }
    q.deadlineMs = GetTickCount64() + kAnswerMs;
}

// active_ is emptied before the outcome runs, so StartNext can begin the next request. A log-off
// is recorded only when EndSession reports it ended the session, but its waiter gets success
// either way.
void EndSessionQueries::Finish() {
    Request r = std::move(active_->request);
    active_.reset();
    if (LoggingOff(r)) {
        // The programs that did not end by themselves end now.
        if (EndSession(root_, r.logon)) {
            lifecycle_.RecordLoggedOff(r.account, "ExitWindowsEx", r.flags, r.reason);
        }
        Reply(r, ERROR_SUCCESS);
    } else {
        shutdownAsked_ = true;
        shutdown_(r.action);
    }
    StartNext();
}

// Reached only from Answer with a refusal while asking. The request is dropped, every asked thread
// gets WM_ENDSESSION(FALSE), and the veto is recorded under the refusing client's uid.
void EndSessionQueries::Veto(uid_t vetoer) {
    Request r = std::move(active_->request);
    std::set<uint32_t> asked = std::move(active_->asked);
    active_.reset();
    for (uint32_t thread : asked) {
        queues_.PostFromMachine(thread, WM_ENDSESSION, FALSE, EndSessionFlags(r));
    }
    lifecycle_.RecordVeto(vetoer, "ExitWindowsEx", r.flags, r.reason, LoggingOff(r));
    Reply(r, ERROR_CANCELLED);
    StartNext();
}

// Only a request from LogOffAccount has a waiter; one whose client has gone since gets nothing.
void EndSessionQueries::Reply(const Request& r, uint32_t status) {
    if (r.waiter != 0 && clients_.count(r.waiter) != 0) {
        host_.Send(r.waiter, r.waiterKind, r.waiterRequest, status, {});
    }
}

// Payload: thread (U32), query id (U64), consent (U32, non-zero is yes). A well-formed answer from
// its thread's own client is acknowledged with success even when it changes nothing.
void EndSessionQueries::Answer(ClientId client, const KvWsHeader& h,
                               const std::vector<uint8_t>& payload) {
    wire::WireReader r(payload);
    uint32_t thread = r.U32();
    uint64_t query = r.U64();
    bool consent = r.U32() != 0;
    if (r.Failed()) {
        host_.Send(client, h.kind, h.request, ERROR_INVALID_PARAMETER, {});
        return;
    }
    // Only the asked thread answers, from its own process.
    bool own = false;
    for (const MessageQueues::QueueOwner& owner : queues_.Owners()) {
        own = own || (owner.thread == thread && owner.client == client);
    }
    if (!own) {
        host_.Send(client, h.kind, h.request, ERROR_INVALID_THREAD_ID, {});
        return;
    }
    host_.Send(client, h.kind, h.request, ERROR_SUCCESS, {});
    // erase returns 0 for a thread that is not waiting. That covers one that already answered, any
    // answer after the asking phase ended, and any answer to a forced query, whose waiting set is
    // empty so it cannot be vetoed.
    if (!active_ || active_->id != query || active_->waiting.erase(thread) == 0) {
        return;  // late, repeated or not asked: it changes nothing
    }
    if (!consent) {
        Veto(clients_[client].uid);
        return;
    }
    // A consent may be the last awaited answer, so the query can move to ending now rather than at
    // the next look.
    Advance();
}

// Payload: force flag (U32) and the account name. The lifecycle log may refuse the request first
// with its own error. Otherwise the caller becomes the waiter, answered ERROR_SUCCESS when the
// query finishes or ERROR_CANCELLED when it is vetoed.
void EndSessionQueries::LogOffAccount(ClientId client, const KvWsHeader& h,
                                      const std::vector<uint8_t>& payload) {
    wire::WireReader r(payload);
    bool force = r.U32() != 0;
    std::string account = Narrow(r.Str());
    if (r.Failed() || account.empty()) {
        host_.Send(client, h.kind, h.request, ERROR_INVALID_PARAMETER, {});
        return;
    }
    Request request;
    request.action = ShutdownAction::LogOff;
    request.flags = kLogoffFlags | (force ? EWX_FORCE : 0);
    if (!AccountSession(root_, account, &request.logon, &request.account)) {
        host_.Send(client, h.kind, h.request, ERROR_NO_SUCH_LOGON_SESSION, {});
        return;
    }
    // A user cannot end another account's session.
    const uid_t caller = clients_[client].uid;
    // uid 0 may log off any account's session.
    if (caller != 0 && caller != request.account) {
        host_.Send(client, h.kind, h.request, ERROR_ACCESS_DENIED, {});
        return;
    }
    kv::machine::ShutdownRequest recorded;
    recorded.flags = request.flags;
    ShutdownAction action = ShutdownAction::None;
    if (uint32_t e = lifecycle_.Request(caller, recorded, &action); e != ERROR_SUCCESS) {
        host_.Send(client, h.kind, h.request, e, {});
        return;
    }
    request.waiter = client;
    request.waiterKind = h.kind;
    request.waiterRequest = h.request;
    Enqueue(std::move(request));
}

// clients_ keeps uid and pid per connection for vetoes, permission checks and the caller lookup;
// requests_ gets the same events once set.
void EndSessionQueries::OnConnect(ClientId client, uid_t uid, pid_t pid) {
    clients_[client] = Client{uid, pid};
    if (requests_ != nullptr) {
        requests_->Connect(client, uid, pid);
    }
}

void EndSessionQueries::OnDisconnect(ClientId client) {
    clients_.erase(client);
    if (requests_ != nullptr) {
        requests_->Disconnect(client);
    }
}

void EndSessionQueries::OnRequest(ClientId client, const KvWsHeader& header,
                                  const std::vector<uint8_t>& payload) {
    switch (header.kind) {
        case KV_WS_SYS_END_SESSION_ANSWER:
            Answer(client, header, payload);
            return;
        case KV_WS_SYS_LOGOFF_ACCOUNT:
            LogOffAccount(client, header, payload);
            return;
        default:
            if (requests_ != nullptr) {
                // A log-off ends the caller's session, which is known only
                // while the caller lives: find it now, while the caller waits
                // for its answer (ShutdownRequests answers before it hands an
                // accepted request on, and the caller may end at once).
                if (header.kind == KV_WS_SYS_SHUTDOWN && clients_.count(client) != 0) {
                    // asking_ is set only around Handle, so Accepted finds it only when called
                    // during that Handle.
                    CallerLogon caller;
                    caller.pid = clients_[client].pid;
                    caller.inSession =
                        CallerSession(root_, caller.pid, &caller.logon, &caller.account);
                    asking_ = caller;
                }
                requests_->Handle(client, header.kind, header.request, payload);
                asking_.reset();
            } else {
                // Until SetRequests has run, these requests are answered ERROR_NOT_READY.
                host_.Send(client, header.kind, header.request, ERROR_NOT_READY, {});
            }
    }
}

// Example: with no GUI thread, the forced query queued here finishes inside Enqueue, sets
// shutdownAsked_ and calls shutdown_, so this first call already returns true. Otherwise it
// returns false until that query, or any earlier query that is not a log-off, has run to its end.
bool EndSessionQueries::ReadyToShutDown() {
    if (shutdownAsked_) {
        return true;
    }
    if (!ownQueued_) {
        ownQueued_ = true;
        Request own;
        own.action = ShutdownAction::Shutdown;
        own.flags = EWX_SHUTDOWN | EWX_FORCE;
        Enqueue(std::move(own));
    }
    return shutdownAsked_;
}

// nextLookNs_ stays fixed until OnWakeup clears it, so repeated calls do not push the look later;
// with no open query, -1 asks for no wakeup.
int64_t EndSessionQueries::NextWakeupNs() {
    if (!active_) {
        return -1;
    }
    if (nextLookNs_ < 0) {
        nextLookNs_ = HostServer::MonotonicNowNs() + kLookNs;
    }
    return nextLookNs_;
}

void EndSessionQueries::OnWakeup() {
    nextLookNs_ = -1;
    Advance();
}

}  // namespace kv::winsim
