/*
 * Keeps one message queue per thread id, owned by the client that last claimed it through a get,
 * and answers every request through the send callback. A post checks the payload, that the queue
 * exists, the poster's uid (uid 0 may post anywhere) and the kMaxMessages cap before answering and
 * enqueuing. A get creates or takes over the queue when the thread belongs to the caller's
 * process. It then returns a matching message, answers "none", or parks one waiting get that a
 * later Enqueue answers. A queue is dropped when its owner ends the thread or disconnects.
 */
#include "message_queues.h"

#include <kv/win_errors.h>
#include <unistd.h>

#include <string>

namespace kv::winsim {

MessageQueues::MessageQueues(Sender send, ThreadCheck isThreadOf)
    : send_(std::move(send)), isThreadOf_(std::move(isThreadOf)) {}

// Zero for both bounds means no filter. Otherwise the range is inclusive: min 10 and max 20 accept
// both 10 and 20.
bool MessageQueues::Matches(const Message& m, uint32_t filterMin, uint32_t filterMax) {
    return (filterMin == 0 && filterMax == 0) || (m.message >= filterMin && m.message <= filterMax);
}

// The payload is a found flag followed by message, wParam, lParam and time. With no message the
// flag and the fields are zero, and the status is still 0.
void MessageQueues::Deliver(ClientId client, uint32_t kind, uint32_t request, const Message* m) {
    wire::WireWriter w;
    w.U32(m != nullptr ? 1 : 0);
    w.U32(m != nullptr ? m->message : 0);
    w.U64(m != nullptr ? m->wParam : 0);
    w.U64(m != nullptr ? m->lParam : 0);
    w.U32(m != nullptr ? m->time : 0);
    send_(client, kind, request, 0, w.Bytes());
}

// Takes the first matching message in queue order. Without remove the message stays, so the call
// works as a peek.
bool MessageQueues::Take(Queue& q, uint32_t filterMin, uint32_t filterMax, bool remove,
                         Message& out) {
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
        if (Matches(*it, filterMin, filterMax)) {
            out = *it;
            if (remove) {
                // The function returns right after the erase, so the invalidated iterator is never
                // advanced.
                q.messages.erase(it);
            }
            return true;
        }
    }
    return false;
}

void MessageQueues::Post(ClientId client, uid_t uid, const KvWsHeader& h, wire::WireReader& r) {
    uint32_t thread = r.U32();
    Message m;
    m.message = r.U32();
    m.wParam = r.U64();
    m.lParam = r.U64();
    m.time = r.U32();
    if (r.Failed()) {
        send_(client, h.kind, h.request, ERROR_INVALID_PARAMETER, {});
        return;
    }
    auto it = queues_.find(thread);
    if (it == queues_.end()) {
        send_(client, h.kind, h.request, ERROR_INVALID_THREAD_ID, {});
        return;
    }
    Queue& q = it->second;
    if (uid != 0 && uid != q.uid) {
        send_(client, h.kind, h.request, ERROR_ACCESS_DENIED, {});
        return;
    }
    if (q.messages.size() >= kMaxMessages) {
        send_(client, h.kind, h.request, ERROR_NOT_ENOUGH_QUOTA, {});
        return;
    }
    // The poster is answered before the enqueue, so its answer goes out ahead of any parked get
    // the message releases. The cap was checked just above, so Enqueue cannot refuse here.
    send_(client, h.kind, h.request, 0, {});
    Enqueue(q, m);
}

bool MessageQueues::Enqueue(Queue& q, const Message& m) {
    if (q.messages.size() >= kMaxMessages) {
        return false;
    }
    // A parked get is answered directly with its own request number. A peek also stores the
    // message, so it stays in the queue; a removing get never stores it.
    if (q.waiting && Matches(m, q.pending.filterMin, q.pending.filterMax)) {
        q.waiting = false;
        if (!q.pending.remove) {
            q.messages.push_back(m);
        }
        Deliver(q.owner, KV_WS_OBJ_QUEUE_GET, q.pending.request, &m);
        return true;
    }
    q.messages.push_back(m);
    return true;
}

std::vector<MessageQueues::QueueOwner> MessageQueues::Owners() const {
    std::vector<QueueOwner> owners;
    for (const auto& [thread, q] : queues_) {
        owners.push_back(QueueOwner{thread, q.owner, q.uid, q.pid});
    }
    return owners;
}

// Messages posted by the machine skip the uid check and carry time 0. Returns false when the
// thread has no queue or its queue is full.
bool MessageQueues::PostFromMachine(uint32_t thread, uint32_t message, uint64_t wParam,
                                    uint64_t lParam) {
    auto it = queues_.find(thread);
    return it != queues_.end() && Enqueue(it->second, Message{message, wParam, lParam, 0});
}

void MessageQueues::Get(ClientId client, uid_t uid, pid_t pid, const KvWsHeader& h,
                        wire::WireReader& r) {
    uint32_t thread = r.U32();
    bool remove = r.U32() != 0;
    bool wait = r.U32() != 0;
    uint32_t filterMin = r.U32();
    uint32_t filterMax = r.U32();
    if (r.Failed()) {
        send_(client, h.kind, h.request, ERROR_INVALID_PARAMETER, {});
        return;
    }
    auto it = queues_.find(thread);
    // The thread has no queue yet, or another client owns it.
    if (it == queues_.end() || it->second.owner != client) {
        // The caller's own thread gets its queue now; a thread id left by an
        // ended process's queue is taken over.
        if (!isThreadOf_(pid, thread)) {
            send_(client, h.kind, h.request, ERROR_INVALID_THREAD_ID, {});
            return;
        }
        Queue fresh;
        fresh.owner = client;
        fresh.uid = uid;
        fresh.pid = pid;
        // insert_or_assign replaces any existing queue, dropping its messages, its owner and any
        // parked get.
        it = queues_.insert_or_assign(thread, std::move(fresh)).first;
    }
    Queue& q = it->second;
    if (q.waiting) {
        // One thread reads its queue: a second waiting read is refused.
        send_(client, h.kind, h.request, ERROR_BUSY, {});
        return;
    }
    Message m;
    if (Take(q, filterMin, filterMax, remove, m)) {
        Deliver(client, h.kind, h.request, &m);
        return;
    }
    if (!wait) {
        Deliver(client, h.kind, h.request, nullptr);
        return;
    }
    // No answer is sent now; Enqueue answers this request when a matching message arrives.
    q.waiting = true;
    q.pending = PendingGet{h.request, remove, filterMin, filterMax};
}

void MessageQueues::ThreadEnded(ClientId client, uint32_t thread) {
    auto it = queues_.find(thread);
    // Only the owner's thread-end removes the queue. The same id sent by another client is
    // ignored.
    if (it != queues_.end() && it->second.owner == client) {
        queues_.erase(it);
    }
}

void MessageQueues::Disconnect(ClientId client) {
    for (auto it = queues_.begin(); it != queues_.end();) {
        it = it->second.owner == client ? queues_.erase(it) : std::next(it);
    }
}

// Uses Linux procfs: the thread belongs to the process when /proc/<pid>/task/<thread> exists, for
// example /proc/1234/task/1240.
bool IsThreadOfProcess(pid_t pid, uint32_t thread) {
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread);
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace kv::winsim
