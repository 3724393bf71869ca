// The named-object server's rules, driven directly with requests.
#include <gtest/gtest.h>
#include <kv/win_errors.h>
#include <object_server.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

using namespace kv::winsim;
using kv::wire::WireReader;
using kv::wire::WireWriter;

namespace {

struct Answer {
    ClientId client;
    uint32_t kind;
    uint32_t request;
    uint32_t status;
    std::vector<uint8_t> payload;
};

class Server : public ::testing::Test {
protected:
    Server()
        : server_([this](ClientId c, uint32_t kind, uint32_t request, uint32_t status,
                         std::vector<uint8_t> payload) {
              answers_.push_back({c, kind, request, status, std::move(payload)});
          }) {}

    Answer Call(ClientId c, uint32_t kind, const WireWriter& w) {
        KvWsHeader h{kind, ++request_, 0, static_cast<uint32_t>(w.Bytes().size())};
        server_.Handle(c, h, w.Bytes());
        for (auto it = answers_.begin(); it != answers_.end(); ++it) {
            if (it->request == request_ && it->kind == kind) {
                Answer a = *it;
                answers_.erase(it);
                return a;
            }
        }
        ADD_FAILURE() << "no answer";
        return Answer{};
    }
    uint32_t CreateEvent(ClientId c, const std::u16string& name, bool manual, bool initial,
                         std::vector<uint8_t> security = {}) {
        WireWriter w;
        w.U32(manual);
        w.U32(initial);
        w.U32(kEventAllAccess);
        w.Str(name);
        w.Blob(security);
        Answer a = Call(c, KV_WS_OBJ_CREATE_EVENT, w);
        EXPECT_EQ(a.status, 0u);
        return WireReader(a.payload).U32();
    }
    uint32_t Simple(ClientId c, uint32_t kind, uint32_t handle) {
        WireWriter w;
        w.U32(handle);
        return Call(c, kind, w).status;
    }
    // Sends a wait; returns its request number (the answer may come later).
    uint32_t Wait(ClientId c, std::vector<uint32_t> handles, bool all, uint32_t thread = 1) {
        WireWriter w;
        w.U32(all);
        w.U32(thread);
        w.U32(static_cast<uint32_t>(handles.size()));
        for (uint32_t h : handles) {
            w.U32(h);
        }
        KvWsHeader h{KV_WS_OBJ_WAIT, ++request_, 0, static_cast<uint32_t>(w.Bytes().size())};
        server_.Handle(c, h, w.Bytes());
        return request_;
    }
    // The wait answers given since the last look, by request number.
    std::map<uint32_t, uint32_t> TakeWaitAnswers() {
        std::map<uint32_t, uint32_t> out;
        for (const Answer& a : answers_) {
            if (a.kind == KV_WS_OBJ_WAIT) {
                out[a.request] =
                    a.status == 0 ? WireReader(a.payload).U32() : 0xFFFF0000u | a.status;
            }
        }
        answers_.clear();
        return out;
    }

    ObjectServer server_;
    std::deque<Answer> answers_;
    uint32_t request_ = 0;
};

}  // namespace

TEST_F(Server, AnAutoResetEventSetTwiceWithoutWaitersIsTakenOnce) {
    server_.Connect(1, 0, 100);
    uint32_t e = CreateEvent(1, u"Global\\E", false, false);
    EXPECT_EQ(Simple(1, KV_WS_OBJ_SET_EVENT, e), 0u);
    EXPECT_EQ(Simple(1, KV_WS_OBJ_SET_EVENT, e), 0u);
    uint32_t first = Wait(1, {e}, false);
    uint32_t second = Wait(1, {e}, false);
    auto answers = TakeWaitAnswers();
    EXPECT_EQ(answers.count(first), 1u);
    EXPECT_EQ(answers.count(second), 0u);
    EXPECT_EQ(server_.PendingWaitCount(), 1u);
}

TEST_F(Server, EachSetReleasesOneWaiterOldestFirst) {
    for (ClientId c = 1; c <= 3; ++c) {
        server_.Connect(c, 1000, static_cast<pid_t>(100 + c));
    }
    uint32_t e1 = CreateEvent(1, u"E", false, false);
    uint32_t e2 = CreateEvent(2, u"E", false, false);
    uint32_t e3 = CreateEvent(3, u"E", false, false);
    uint32_t w2 = Wait(2, {e2}, false);
    uint32_t w3 = Wait(3, {e3}, false);
    Simple(1, KV_WS_OBJ_SET_EVENT, e1);
    auto answers = TakeWaitAnswers();
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.count(w2), 1u);
    Simple(1, KV_WS_OBJ_SET_EVENT, e1);
    answers = TakeWaitAnswers();
    EXPECT_EQ(answers.count(w3), 1u);
}

TEST_F(Server, AWaitForAllTakesEverythingAtOnceOrNothing) {
    server_.Connect(1, 0, 100);
    uint32_t a = CreateEvent(1, u"A", false, false);
    uint32_t b = CreateEvent(1, u"B", false, false);
    uint32_t all = Wait(1, {a, b}, true);
    Simple(1, KV_WS_OBJ_SET_EVENT, a);
    EXPECT_TRUE(TakeWaitAnswers().empty());
    uint32_t any = Wait(1, {a}, false, 2);  // a is still signaled: not taken by the all-wait
    EXPECT_EQ(TakeWaitAnswers().count(any), 1u);
    Simple(1, KV_WS_OBJ_SET_EVENT, a);
    Simple(1, KV_WS_OBJ_SET_EVENT, b);
    auto answers = TakeWaitAnswers();
    ASSERT_EQ(answers.count(all), 1u);
    EXPECT_EQ(answers[all], 0u);
}

TEST_F(Server, ACancelledWaitIsAnsweredAbortedAndALateCancelFindsNothing) {
    server_.Connect(1, 0, 100);
    uint32_t e = CreateEvent(1, u"E", false, false);
    uint32_t w = Wait(1, {e}, false);
    WireWriter cancel;
    cancel.U32(w);
    KvWsHeader h{KV_WS_OBJ_CANCEL_WAIT, ++request_, 0, 4};
    server_.Handle(1, h, cancel.Bytes());
    ASSERT_EQ(answers_.size(), 2u);
    EXPECT_EQ(answers_[0].request, w);  // the wait's own answer comes first
    EXPECT_EQ(answers_[0].status, static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(answers_[1].status, 0u);
    answers_.clear();
    // A wait that was already answered cannot be cancelled.
    Simple(1, KV_WS_OBJ_SET_EVENT, e);
    uint32_t done = Wait(1, {e}, false);
    answers_.clear();
    WireWriter late;
    late.U32(done);
    EXPECT_EQ(Call(1, KV_WS_OBJ_CANCEL_WAIT, late).status, static_cast<uint32_t>(ERROR_NOT_FOUND));
}

TEST_F(Server, ADisconnectDropsHandlesAndAbandonsOwnedMutexes) {
    server_.Connect(1, 0, 100);
    server_.Connect(2, 0, 200);
    WireWriter m;
    m.U32(1);  // initial owner
    m.U32(7);  // thread
    m.U32(kMutexAllAccess);
    m.Str(u"Global\\M");
    m.Blob(nullptr, 0);
    uint32_t owned = WireReader(Call(1, KV_WS_OBJ_CREATE_MUTEX, m).payload).U32();
    (void)owned;
    WireWriter open;
    open.U32(KV_WS_OBJECT_MUTEX);
    open.U32(kSynchronize);
    open.Str(u"M");
    uint32_t other = WireReader(Call(2, KV_WS_OBJ_OPEN, open).payload).U32();
    uint32_t w = Wait(2, {other}, false, 9);
    EXPECT_TRUE(TakeWaitAnswers().empty());
    CreateEvent(1, u"OnlyOne", true, false);
    EXPECT_EQ(server_.ObjectCount(), 2u);
    server_.Disconnect(1);
    auto answers = TakeWaitAnswers();
    ASSERT_EQ(answers.count(w), 1u);
    EXPECT_EQ(answers[w], 0x80u);          // WAIT_ABANDONED_0
    EXPECT_EQ(server_.ObjectCount(), 1u);  // "OnlyOne" went with its last handle
    WireWriter gone;
    gone.U32(KV_WS_OBJECT_EVENT);
    gone.U32(kSynchronize);
    gone.Str(u"OnlyOne");
    EXPECT_EQ(Call(2, KV_WS_OBJ_OPEN, gone).status, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Server, RightsAreCheckedOnOpenAndOnUse) {
    server_.Connect(1, 0, 100);     // LocalSystem
    server_.Connect(2, 1000, 200);  // a user
    WireWriter sd;                  // SYNCHRONIZE only, for authenticated users
    sd.U32(KV_WS_SD_DACL_PRESENT);
    sd.U32(1);
    sd.U32(KV_WS_ACE_ALLOW);
    sd.U32(kSynchronize);
    sd.U32(KV_WS_TRUSTEE_AUTHENTICATED);
    sd.U32(0);
    CreateEvent(1, u"Guarded", false, false, sd.Bytes());
    WireWriter open;
    open.U32(KV_WS_OBJECT_EVENT);
    open.U32(kSynchronize);
    open.Str(u"Guarded");
    Answer a = Call(2, KV_WS_OBJ_OPEN, open);
    ASSERT_EQ(a.status, 0u);
    uint32_t h = WireReader(a.payload).U32();
    EXPECT_EQ(Simple(2, KV_WS_OBJ_SET_EVENT, h), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    // Creating it again asks for full access, which the user lacks.
    WireWriter again;
    again.U32(0);
    again.U32(0);
    again.U32(kEventAllAccess);
    again.Str(u"Guarded");
    again.Blob(nullptr, 0);
    EXPECT_EQ(Call(2, KV_WS_OBJ_CREATE_EVENT, again).status,
              static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Simple(2, KV_WS_OBJ_SET_EVENT, 4000), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
}

// "Local\" and plain names are the session's of the process that gives them;
// "Global\" names, and every name of session 0 (the services'), the
// machine's. A lock a program holds in its session so keeps out a second
// copy in that session only, and goes with the last process that holds it.
TEST_F(Server, LocalAndPlainNamesAreTheSessionsOwnGlobalNamesTheMachines) {
    const uid_t user = 1000;
    server_.Connect(1, user, 101, 1);  // a program of session 1
    server_.Connect(2, user, 102, 1);  // another program of session 1
    server_.Connect(3, user, 103, 2);  // a program of session 2
    server_.Connect(4, user, 104, 0);  // in no session: counted with the services
    struct Created {
        uint32_t status = 0;
        uint32_t handle = 0;
        bool existed = false;
    };
    const auto createMutex = [&](ClientId c, const std::u16string& name) {
        WireWriter w;
        w.U32(0);  // no initial owner
        w.U32(1);  // thread
        w.U32(kMutexAllAccess);
        w.Str(name);
        w.Blob(nullptr, 0);
        const Answer a = Call(c, KV_WS_OBJ_CREATE_MUTEX, w);
        WireReader r(a.payload);
        Created made;
        made.status = a.status;
        if (a.status == 0) {
            made.handle = r.U32();
            made.existed = r.U32() != 0;
        }
        return made;
    };
    const auto opens = [&](ClientId c, const std::u16string& name) {
        WireWriter w;
        w.U32(KV_WS_OBJECT_MUTEX);
        w.U32(kSynchronize);
        w.Str(name);
        return Call(c, KV_WS_OBJ_OPEN, w).status == 0;
    };

    const Created held = createMutex(1, u"Pellark-Korvane");
    ASSERT_EQ(held.status, 0u);
    EXPECT_FALSE(held.existed);
    const struct {
        ClientId client;
        const char16_t* name;
        bool existed;
    } rows[] = {
        {2, u"Pellark-Korvane", true},          // the same session: another copy
        {2, u"Local\\Pellark-Korvane", true},   // "Local\" is the session's too
        {3, u"Pellark-Korvane", false},         // another session: its own
        {4, u"Pellark-Korvane", false},         // session 0's are the machine's
        {1, u"Global\\Pellark-Korvane", true},  // session 0's plain name is global
    };
    std::vector<std::pair<ClientId, uint32_t>> handles;
    for (const auto& row : rows) {
        const Created made = createMutex(row.client, row.name);
        ASSERT_EQ(made.status, 0u) << row.client;
        EXPECT_EQ(made.existed, row.existed) << row.client;
        handles.emplace_back(row.client, made.handle);
    }
    for (const auto& [client, handle] : handles) {
        Simple(client, KV_WS_OBJ_CLOSE, handle);
    }
    const Created global = createMutex(3, u"Global\\Shared");
    EXPECT_TRUE(opens(1, u"Global\\Shared"));
    EXPECT_TRUE(opens(4, u"Shared"));
    EXPECT_FALSE(opens(1, u"Shared"));
    Simple(3, KV_WS_OBJ_CLOSE, global.handle);
    // A name cannot reach into another session's namespace.
    EXPECT_FALSE(opens(4, u"\\Sessions\\1\\Pellark-Korvane"));
    EXPECT_FALSE(opens(3, u"Local\\\\Sessions\\1\\Pellark-Korvane"));

    // The holder ends: the next copy in its session creates the lock anew.
    server_.Disconnect(1);
    const Created next = createMutex(2, u"Pellark-Korvane");
    ASSERT_EQ(next.status, 0u);
    EXPECT_FALSE(next.existed);
}
