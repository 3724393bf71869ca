// The program the tests put into the task service's slots: it appends one
// line to a report file telling who runs it, where and how, then ends, waits
// for WM_QUIT on a message queue, or runs on until it is killed ("debuggable"
// as "plain", but any process of the machine's account may attach to it as
// a debugger does).
//
//   slot_program REPORT TAG MODE [ARG...]   MODE: exit | queue | plain | debuggable
#include <fcntl.h>
#include <sys/prctl.h>
#include <kvtest/test_machine.h>
#include <unistd.h>
#include <win32/message_queue.h>
#include <win32/session.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <cstring>
#include <string>

namespace {

void Append(const std::string& report, const std::string& line) {
    const int fd = open(report.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd >= 0) {
        const std::string text = line + "\n";
        [[maybe_unused]] ssize_t written = write(fd, text.data(), text.size());
        close(fd);
    }
}

std::string DesktopName() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    return startup.lpDesktop != nullptr ? kv::ToUtf8(startup.lpDesktop) : std::string("(none)");
}

// When the system created this process (clock ticks since boot): the order of
// creation, whenever the program gets to report.
std::string CreationTicks() {
    const std::string stat = [] {
        char text[1024] = {};
        const int fd = open("/proc/self/stat", O_RDONLY);
        if (fd >= 0) {
            [[maybe_unused]] ssize_t length = read(fd, text, sizeof text - 1);
            close(fd);
        }
        return std::string(text);
    }();
    // The fields after the command name (in parentheses): field 22 is the start.
    size_t at = stat.rfind(')');
    for (int field = 2; field < 22 && at != std::string::npos; ++field) {
        at = stat.find(' ', at + 1);
    }
    return at == std::string::npos ? "0" : stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

int ShowState() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    return (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? startup.wShowWindow : -1;
}

}  // namespace

KV_TEST_CHILD(slot_program) {
    if (argc < 3) {
        return 2;
    }
    const std::string report = argv[0];
    const std::string tag = argv[1];
    const std::string mode = argv[2];
    if (mode == "queue") {
        MSG message{};
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
    }
    if (mode == "debuggable") {
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    }
    char folder[1024] = {};
    if (getcwd(folder, sizeof folder) == nullptr) {
        std::strcpy(folder, "?");
    }
    std::string line = "start " + tag + " pid=" + std::to_string(getpid()) +
                       " began=" + CreationTicks() + " uid=" + std::to_string(getuid()) +
                       " cwd=" + folder + " desktop=" + DesktopName() +
                       " show=" + std::to_string(ShowState()) + " args=";
    for (int i = 3; i < argc; ++i) {
        line += std::string(i > 3 ? "|" : "") + argv[i];
    }
    Append(report, line);
    if (mode == "queue") {
        MSG message{};
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        }
        Append(report, "quit " + tag + " pid=" + std::to_string(getpid()));
        return 7;
    }
    if (mode == "plain" || mode == "debuggable") {
        for (;;) {
            pause();
        }
    }
    return 3;
}
