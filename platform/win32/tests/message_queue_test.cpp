// Thread message queues kept by the machine host: posts between real
// processes of a machine, filters, WM_QUIT, threads without a queue, and the
// accounts that may post.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kvtest/test_machine.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <win32/windows.h>

#include <string>
#include <thread>

using kv::testing::ChildArgv;
using kv::testing::ReadText;
using kv::testing::TestMachine;
using kv::testing::WaitFor;

namespace {

void WriteAtomically(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f != nullptr) {
        fputs(text.c_str(), f);
        fclose(f);
        rename(tmp.c_str(), path.c_str());
    }
}

// The thread id a reader announced in `folder`, or 0 until it has.
DWORD AnnouncedThread(const std::string& folder) {
    std::string text = ReadText(folder + "/thread");
    return text.empty() ? 0 : static_cast<DWORD>(strtoul(text.c_str(), nullptr, 10));
}

// A folder of the machine that every account may write.
std::string SharedFolder(const TestMachine& machine) {
    std::string folder = machine.Root() + "/queues";
    mkdir(folder.c_str(), 0777);
    chmod(folder.c_str(), 0777);
    return folder;
}

}  // namespace

// argv: folder. Makes its queue, announces its thread id in folder/thread,
// takes WM_APP first (a filtered wait), then every message until WM_QUIT, and
// writes what it got to folder/got.
KV_TEST_CHILD(queue_reader) {
    std::string folder = argv[0];
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
        return 3;  // a new queue is empty
    }
    WriteAtomically(folder + "/thread", std::to_string(GetCurrentThreadId()));
    std::string got;
    if (GetMessageW(&msg, nullptr, WM_APP, WM_APP) <= 0) {
        return 4;
    }
    got += std::to_string(msg.message) + " " + std::to_string(msg.wParam) + " " +
           std::to_string(msg.lParam) + "\n";
    BOOL r;
    while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        got += std::to_string(msg.message) + " " + std::to_string(msg.wParam) + " " +
               std::to_string(msg.lParam) + "\n";
    }
    if (r < 0) {
        return 5;
    }
    got += "quit " + std::to_string(msg.wParam) + "\n";
    WriteAtomically(folder + "/got", got);
    return 0;
}

// argv: thread id, message. Exits 0 when posted, else the error (1444 as 44).
KV_TEST_CHILD(queue_post) {
    DWORD thread = static_cast<DWORD>(strtoul(argv[0], nullptr, 10));
    UINT message = static_cast<UINT>(strtoul(argv[1], nullptr, 10));
    if (PostThreadMessageA(thread, message, 0, 0)) {
        return 0;
    }
    DWORD e = GetLastError();
    return e == ERROR_INVALID_THREAD_ID ? 44 : e == ERROR_ACCESS_DENIED ? 5 : 99;
}

TEST(MessageQueue, PostsFromAnotherProcessReachTheThreadInOrderUntilWmQuit) {
    TestMachine machine;
    std::string folder = SharedFolder(machine);
    pid_t reader = kv::testing::SpawnChild("queue_reader", {folder});
    ASSERT_GT(reader, 0);
    ASSERT_TRUE(WaitFor([&] { return AnnouncedThread(folder) != 0; }));
    DWORD thread = AnnouncedThread(folder);

    ASSERT_TRUE(PostThreadMessageW(thread, WM_USER + 1, 7, -3)) << GetLastError();
    ASSERT_TRUE(PostThreadMessageW(thread, WM_APP, 1, 2)) << GetLastError();
    ASSERT_TRUE(PostThreadMessageA(thread, WM_USER + 2, 8, 9)) << GetLastError();
    ASSERT_TRUE(PostThreadMessageW(thread, WM_QUIT, 42, 0)) << GetLastError();
    EXPECT_EQ(kv::testing::WaitChild(reader), 0);
    EXPECT_EQ(ReadText(folder + "/got"), std::to_string(WM_APP) + " 1 2\n" +
                                             std::to_string(WM_USER + 1) + " 7 -3\n" +
                                             std::to_string(WM_USER + 2) + " 8 9\nquit 42\n");

    // The queue went with the process.
    EXPECT_FALSE(PostThreadMessageW(thread, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST(MessageQueue, AThreadWithoutAQueueGivesInvalidThreadId) {
    TestMachine machine;
    // This thread never asked for messages; a thread that did has ended.
    EXPECT_FALSE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    DWORD ended = 0;
    std::thread worker([&ended] {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        ended = GetCurrentThreadId();
        // Its own queue takes its own posts, and only a removing peek takes them.
        PostThreadMessageW(ended, WM_USER + 5, 1, 0);
        EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
        EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 5, WM_USER + 5, PM_REMOVE));
        EXPECT_EQ(msg.message, WM_USER + 5);
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_FALSE(PeekMessageW(&msg, reinterpret_cast<HWND>(0x10), 0, 0, PM_REMOVE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    });
    worker.join();
    ASSERT_NE(ended, 0u);
    EXPECT_FALSE(PostThreadMessageW(ended, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    // A killed process's queue is gone too.
    std::string folder = SharedFolder(machine);
    pid_t reader = kv::testing::SpawnChild("queue_reader", {folder});
    ASSERT_TRUE(WaitFor([&] { return AnnouncedThread(folder) != 0; }));
    kill(reader, SIGKILL);
    kv::testing::WaitChild(reader);
    EXPECT_TRUE(WaitFor([&] {
        return !PostThreadMessageW(AnnouncedThread(folder), WM_USER, 0, 0) &&
               GetLastError() == ERROR_INVALID_THREAD_ID;
    }));
}

TEST(MessageQueue, AUserAccountCannotPostToLocalSystemButLocalSystemPostsToTheUser) {
    if (!kv::testing::EnsureTestUser()) {
        GTEST_SKIP() << "the test user cannot be created (not root)";
    }
    TestMachine machine;
    std::string systemFolder = SharedFolder(machine) + "/system";
    std::string userFolder = SharedFolder(machine) + "/user";
    mkdir(systemFolder.c_str(), 0777);
    mkdir(userFolder.c_str(), 0777);
    chmod(systemFolder.c_str(), 0777);
    chmod(userFolder.c_str(), 0777);
    pid_t system = machine.SpawnAs("LocalSystem", ChildArgv("queue_reader", {systemFolder}));
    pid_t user = machine.SpawnAs("User", ChildArgv("queue_reader", {userFolder}));
    ASSERT_TRUE(WaitFor([&] { return AnnouncedThread(systemFolder) != 0; }));
    ASSERT_TRUE(WaitFor([&] { return AnnouncedThread(userFolder) != 0; }));
    std::string systemThread = std::to_string(AnnouncedThread(systemFolder));
    std::string userThread = std::to_string(AnnouncedThread(userFolder));
    std::string quit = std::to_string(WM_QUIT);
    std::string app = std::to_string(WM_APP);

    // The user is refused LocalSystem's queue (which is there: 5, not 1444)
    // but reaches its own account's.
    EXPECT_EQ(machine.RunAs("User", ChildArgv("queue_post", {systemThread, app})), 5);
    EXPECT_EQ(machine.RunAs("User", ChildArgv("queue_post", {userThread, app})), 0);
    EXPECT_EQ(machine.RunAs("User", ChildArgv("queue_post", {"1", app})), 44);
    // LocalSystem posts to both.
    EXPECT_EQ(machine.RunAs("LocalSystem", ChildArgv("queue_post", {systemThread, app})), 0);
    EXPECT_EQ(machine.RunAs("LocalSystem", ChildArgv("queue_post", {systemThread, quit})), 0);
    EXPECT_EQ(machine.RunAs("LocalSystem", ChildArgv("queue_post", {userThread, quit})), 0);
    EXPECT_EQ(kv::testing::WaitChild(system), 0);
    EXPECT_EQ(kv::testing::WaitChild(user), 0);
    EXPECT_EQ(ReadText(systemFolder + "/got"), app + " 0 0\nquit 0\n");
    EXPECT_EQ(ReadText(userFolder + "/got"), app + " 0 0\nquit 0\n");
}
