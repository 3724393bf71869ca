// Stopping a slot in this process, on a slow machine clock: the stop asks the
// program to quit, kills it after the slot's pause and empties the slot
// without waiting for the program to be gone, so a program that the kill
// does not end at once (one held at its end by a debugger) holds up neither
// its slot nor the slots after it.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "process_slots.h"
#include "task_machine_fixture.h"
#include "task_paths.h"

namespace kvts_test {

namespace {

// A hundredth of real time: the machine milliseconds of any wait in the stop
// last a hundred times longer, far beyond the polls' bound.
class TaskServStopNoWait : public TaskMachine {
protected:
    TaskServStopNoWait() : TaskMachine(0.01) {}
};

bool Alive(pid_t pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// A debugger stand-in: a process that attaches to the program, waits until
// a kill has stopped it at its end, tells so, and lets it end once told to.
class ExitHolder {
public:
    explicit ExitHolder(pid_t program) {
        if (pipe(toTest_) != 0 || pipe(toHolder_) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            Hold(program);
        }
        close(toTest_[1]);
        close(toHolder_[0]);
        attached_ = Next() == 'a';
    }
    ~ExitHolder() {
        Release();
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
        }
        close(toTest_[0]);
    }
    ExitHolder(const ExitHolder&) = delete;
    ExitHolder& operator=(const ExitHolder&) = delete;

    bool Attached() const { return attached_; }
    // True once the program has been killed and is held at its end.
    bool Held() { return Next() == 'h'; }
    void Release() {
        if (toHolder_[1] >= 0) {
            [[maybe_unused]] ssize_t written = write(toHolder_[1], "r", 1);
            close(toHolder_[1]);
            toHolder_[1] = -1;
        }
    }

private:
    // In the forked child: only calls that are safe after a fork.
    [[noreturn]] void Hold(pid_t program) {
        close(toTest_[0]);
        close(toHolder_[1]);
        if (ptrace(PTRACE_SEIZE, program, nullptr, PTRACE_O_TRACEEXIT) != 0) {
            [[maybe_unused]] ssize_t written = write(toTest_[1], "f", 1);
            _exit(1);
        }
        [[maybe_unused]] ssize_t written = write(toTest_[1], "a", 1);
        int status = 0;
        while (waitpid(program, &status, __WALL) == program) {
            if (WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                written = write(toTest_[1], "h", 1);
                char release = 0;
                written = read(toHolder_[0], &release, 1);
                ptrace(PTRACE_DETACH, program, nullptr, nullptr);
                _exit(0);
            }
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                break;
            }
            ptrace(PTRACE_CONT, program, nullptr, WIFSTOPPED(status) ? WSTOPSIG(status) : 0);
        }
        written = write(toTest_[1], "e", 1);
        _exit(2);
    }

    char Next() {
        char answer = 0;
        return read(toTest_[0], &answer, 1) == 1 ? answer : 0;
    }

    int toTest_[2] = {-1, -1};
    int toHolder_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool attached_ = false;
};

// The slot is empty and the stop has returned while a killed program is
// still held at its end; the program ends as soon as it is let go. Programs
// that end by the kill at once or have ended before the stop: the same.
TEST_F(TaskServStopNoWait, StopEmptiesTheSlotWithoutWaitingForTheKilledProgram) {
    struct Case {
        const char* tag;
        const char* mode;
        bool held;  // held at its end by a debugger
    };
    const Case cases[] = {
        {"held", "debuggable", true},
        {"killed", "plain", false},
        {"ended", "exit", false},
    };
    ASSERT_TRUE(kvts::DeriveTaskPaths(Program(), false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        WriteIni("[Process0]\nCommandLine=" + SlotCommand(c.tag, c.mode) +
                 "\nPauseStart=0\nPauseEnd=1\n");
        {
            kvts::SlotLock lock(0);
            ASSERT_EQ(kvts::StartProcess(0), 1) << ReadText(LogPath());
        }
        ASSERT_TRUE(WaitFor([&] { return StartsOf(c.tag).size() == 1; }));
        const pid_t program = StartsOf(c.tag)[0].pid;
        std::unique_ptr<ExitHolder> holder;
        if (c.held) {
            holder = std::make_unique<ExitHolder>(program);
            ASSERT_TRUE(holder->Attached());
        } else if (std::string(c.mode) == "exit") {
            ASSERT_TRUE(WaitFor([&] { return WaitForSingleObject(kvts::SlotProcess(0), 0) == 0; }));
        }

        std::atomic<bool> stopped{false};
        std::thread stop([&] {
            kvts::SlotLock lock(0);
            kvts::StopProcess(0);
            stopped = true;
        });
        const bool returned = WaitFor([&] { return stopped.load(); });
        EXPECT_TRUE(returned) << "the stop waits for the killed program";
        if (holder != nullptr) {
            if (returned) {
                EXPECT_TRUE(holder->Held());
                EXPECT_TRUE(Alive(program)) << "held at its end while the slot is already empty";
            }
            holder->Release();
        }
        stop.join();
        EXPECT_FALSE(kvts::SlotIsLive(0));
        EXPECT_TRUE(WaitFor([&] { return LiveSlotPrograms().empty(); }));
        holder.reset();
    }
}

}  // namespace

}  // namespace kvts_test
