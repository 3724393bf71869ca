// Thread message queues of the machine (PostThreadMessage, PeekMessage,
// GetMessage). A thread's queue is made by its own first GET and lives on its
// process's connection: it is gone when the connection closes or the thread's
// end is told. Posting needs a queue (else ERROR_INVALID_THREAD_ID) and the
// right account: LocalSystem posts anywhere, another account only to queues of
// its own. A waiting GET is answered when a message it takes arrives.
#pragma once

#include <kv/winsim_protocol.h>
#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace kv::winsim {

using ClientId = uint64_t;

class MessageQueues {
public:
    using Sender = std::function<void(ClientId client, uint32_t kind, uint32_t request,
                                      uint32_t status, std::vector<uint8_t> payload)>;
    // Whether `thread` is a thread of process `pid` (a queue is made only for
    // the caller's own threads).
    using ThreadCheck = std::function<bool(pid_t pid, uint32_t thread)>;
    // Most messages a queue holds, as on Windows.
    static constexpr size_t kMaxMessages = 10000;

    MessageQueues(Sender send, ThreadCheck isThreadOf);

    void Post(ClientId client, uid_t uid, const KvWsHeader& h, wire::WireReader& r);
    void Get(ClientId client, uid_t uid, pid_t pid, const KvWsHeader& h, wire::WireReader& r);
    void ThreadEnded(ClientId client, uint32_t thread);
    // A queue's thread and the process that owns it.
    struct QueueOwner {
        uint32_t thread = 0;
        ClientId client = 0;
        uid_t uid = 0;
        pid_t pid = 0;
    };
    std::vector<QueueOwner> Owners() const;
    // Posts from the machine itself (the end-of-session query); false when the
    // thread has no queue or it is full.
    bool PostFromMachine(uint32_t thread, uint32_t message, uint64_t wParam, uint64_t lParam);
    void Disconnect(ClientId client);

    size_t QueueCount() const { return queues_.size(); }

private:
    struct Message {
        uint32_t message = 0;
        uint64_t wParam = 0;
        uint64_t lParam = 0;
        uint32_t time = 0;
    };
    struct PendingGet {
        uint32_t request = 0;
        bool remove = false;
        uint32_t filterMin = 0;
        uint32_t filterMax = 0;
    };
    struct Queue {
        ClientId owner = 0;
        uid_t uid = 0;
        pid_t pid = 0;
        std::deque<Message> messages;
        bool waiting = false;
        PendingGet pending;
    };

    static bool Matches(const Message& m, uint32_t filterMin, uint32_t filterMax);
    // Answers a GET with the first message it takes (found = false: none).
    void Deliver(ClientId client, uint32_t kind, uint32_t request, const Message* m);
    // The first message of the queue that the filter takes; removes it when asked.
    bool Take(Queue& q, uint32_t filterMin, uint32_t filterMax, bool remove, Message& out);
    // Queues `m` (or hands it to a waiting GET); false when the queue is full.
    bool Enqueue(Queue& q, const Message& m);

    Sender send_;
    ThreadCheck isThreadOf_;
    std::map<uint32_t, Queue> queues_;  // by thread id
};

// The default ThreadCheck: /proc/<pid>/task/<thread> exists.
bool IsThreadOfProcess(pid_t pid, uint32_t thread);

}  // namespace kv::winsim
