#include "agent_logon_fixture.h"

namespace kvagent_testing {
namespace {

// argv: a file, then a program and its arguments. Once the file exists, runs
// the program (in this program's session) and writes its exit status to
// <file>.rc; then stays, a program of the session until it ends.
KV_TEST_CHILD(agent_asker) {
    while (access(argv[0], F_OK) != 0) {
        usleep(20000);
    }
    std::u16string line;
    for (int i = 1; i < argc; ++i) {
        line += (i > 1 ? u" \"" : u"\"") + kv::ToUtf16(argv[i]) + u"\"";
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    DWORD code = 255;
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi)) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    const std::string rc = std::string(argv[0]) + ".rc";
    std::ofstream(rc + ".tmp") << code << "\n";
    rename((rc + ".tmp").c_str(), rc.c_str());
    for (;;) {
        pause();
    }
}

}  // namespace
}  // namespace kvagent_testing
