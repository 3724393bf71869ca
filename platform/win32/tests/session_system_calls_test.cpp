// The smaller system calls of the GUI programs on a test machine: the power
// status from machine.ini, the machine's own loopback address and the TCP
// table with each socket's process, the program path of a child started with
// CreateProcessA, and the run time's _fsopen and _beginthread.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kvtest/test_machine.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <string>
#include <vector>

namespace {

using kv::testing::ChildCommandLine;
using kv::testing::MachineOptions;
using kv::testing::ReadText;
using kv::testing::TestMachine;

// The records that callers size and index themselves keep the Windows layout.
TEST(SessionSystemCalls, PowerAndTcpRecordsKeepTheirWindowsLayout) {
    // A caller that copies SYSTEM_POWER_STATUS byte for byte expects 12 bytes, with the one-byte
    // status fields ahead of BatteryLifeTime at offset 4.
    EXPECT_EQ(sizeof(SYSTEM_POWER_STATUS), 12u);
    EXPECT_EQ(offsetof(SYSTEM_POWER_STATUS, BatteryLifeTime), 4u);
    // Six DWORDs make a row: state, local address and port, remote address and port, then the
    // owning process at 5 × 4 = 20.
    EXPECT_EQ(sizeof(MIB_TCPROW_OWNER_PID), 24u);
    EXPECT_EQ(offsetof(MIB_TCPROW_OWNER_PID, dwOwningPid), 20u);
    // Only the DWORD dwNumEntries comes before the row array, so TcpRows finds the first row at
    // byte 4 of its buffer.
    EXPECT_EQ(offsetof(MIB_TCPTABLE_OWNER_PID, table), 4u);
}

// --- Power ---

TEST(SessionSystemCalls, PowerStatusFollowsTheMachinesAcLine) {
    // Each case pairs text added to machine.ini with the ACLineStatus that GetSystemPowerStatus
    // must report for it.
    struct Case {
        const char* ini;
        BYTE acLine;
    };
    const Case cases[] = {
        {"[Power]\nACLine=online\n", AC_LINE_ONLINE},
        {"[Power]\nACLine=offline\n", AC_LINE_OFFLINE},
        {"[Power]\nACLine=unknown\n", AC_LINE_UNKNOWN},
        {"[power]\nacline=Offline\n", AC_LINE_OFFLINE},  // names and value ignore case
        {"[Power]\nACLine=battery\n", AC_LINE_UNKNOWN},  // a value it does not know
        {"", AC_LINE_ONLINE},                            // none: a machine on the mains
    };
    for (const Case& c : cases) {
        // A fresh machine per case, with no host started: the power status is read from the
        // machine's settings alone.
        TestMachine machine(MachineOptions{.extraIni = c.ini, .startHost = false});
        SYSTEM_POWER_STATUS status;
        // Filling the record with 0x5A first means a field the call leaves unwritten cannot pass
        // by being zero.
        memset(&status, 0x5A, sizeof status);
        ASSERT_TRUE(GetSystemPowerStatus(&status)) << c.ini;
        EXPECT_EQ(status.ACLineStatus, c.acLine) << c.ini;
        // The battery fields are unknown in every case; only the AC line follows the settings.
        EXPECT_EQ(status.BatteryFlag, BATTERY_FLAG_UNKNOWN) << c.ini;
        EXPECT_EQ(status.BatteryLifePercent, BATTERY_PERCENTAGE_UNKNOWN) << c.ini;
        EXPECT_EQ(status.BatteryLifeTime, BATTERY_LIFE_UNKNOWN) << c.ini;
    }
    // A null record is refused with FALSE.
    EXPECT_FALSE(GetSystemPowerStatus(nullptr));
}

// --- The loopback address and the TCP table ---

TEST(SessionSystemCalls, TheMachinesLoopbackAddressComesFromItsSettings) {
    struct Case {
        const char* ini;
        const char* address;  // null: the setting is refused
    };
    const Case cases[] = {
        {"", "127.0.0.1"},
        {"[Network]\nLoopback=127.0.3.9\n", "127.0.3.9"},
        {"[Network]\nLoopback=10.0.0.1\n", nullptr},
        {"[Network]\nLoopback=localhost\n", nullptr},
    };
    for (const Case& c : cases) {
        TestMachine machine(MachineOptions{.extraIni = c.ini, .startHost = false});
        char text[32] = {};
        DWORD address = 0;
        // A refused setting fails both the text and the numeric form, and the text form sets
        // ERROR_INVALID_DATA.
        if (c.address == nullptr) {
            EXPECT_FALSE(KvGetLoopbackAddressA(text, sizeof text)) << c.ini;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA)) << c.ini;
            EXPECT_FALSE(KvGetLoopbackAddress(&address)) << c.ini;
            continue;
        }
        ASSERT_TRUE(KvGetLoopbackAddressA(text, sizeof text)) << c.ini;
        EXPECT_STREQ(text, c.address);
        ASSERT_TRUE(KvGetLoopbackAddress(&address));
        // The numeric form is in network byte order, as inet_addr gives it.
        EXPECT_EQ(address, inet_addr(c.address));
        EXPECT_FALSE(KvGetLoopbackAddressA(text, static_cast<DWORD>(strlen(c.address))));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    }
}

// Learns the size from a call with no buffer, then gives each attempt room for 16 more rows (16 ×
// 24 = 384 bytes) than the size last reported, so sockets opened between calls still fit.
std::vector<MIB_TCPROW_OWNER_PID> TcpRows(TCP_TABLE_CLASS tableClass) {
    DWORD size = 0;
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, TRUE, AF_INET, tableClass, 0),
              static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Sockets may come and go between the calls: ask until the table fits.
    for (int attempt = 0; attempt < 10; ++attempt) {
        size += 16 * sizeof(MIB_TCPROW_OWNER_PID);
        std::vector<uint8_t> buffer(size);
        DWORD error = GetExtendedTcpTable(buffer.data(), &size, TRUE, AF_INET, tableClass, 0);
        if (error == NO_ERROR) {
            const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
            // The rows are copied out, so they outlive the byte buffer.
            return {table->table, table->table + table->dwNumEntries};
        }
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    }
    // After ten misses the result is empty; Find then returns -1 and the callers' assertions fail.
    ADD_FAILURE() << "the table never fitted";
    return {};
}

// Returns the index of the first row with this local address and port, or -1; the port is compared
// in network order, as the rows hold it.
int Find(const std::vector<MIB_TCPROW_OWNER_PID>& rows, DWORD address, uint16_t port) {
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].dwLocalAddr == address && rows[i].dwLocalPort == htons(port)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST(SessionSystemCalls, TheTcpTableFindsTheTestsListenerAndConnectionWithItsProcess) {
    // An address of this machine's own, as parallel machines each have one.
    std::string loopback = "127.0." + std::to_string(1 + getpid() % 250) + ".7";
    TestMachine machine(
        MachineOptions{.extraIni = "[Network]\nLoopback=" + loopback + "\n", .startHost = false});
    DWORD address = 0;
    ASSERT_TRUE(KvGetLoopbackAddress(&address));

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = address;
    // The port in where is still zero, so bind takes a free port; getsockname then reads back
    // which one.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where), 0) << errno;
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof where;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length), 0);
    uint16_t port = ntohs(where.sin_port);

    std::vector<MIB_TCPROW_OWNER_PID> listeners = TcpRows(TCP_TABLE_OWNER_PID_LISTENER);
    int at = Find(listeners, address, port);
    ASSERT_GE(at, 0) << loopback << ":" << port;
    EXPECT_EQ(listeners[at].dwState, MIB_TCP_STATE_LISTEN);
    // This process opened the socket, so its pid must be the owner.
    EXPECT_EQ(listeners[at].dwOwningPid, static_cast<DWORD>(getpid()));
    // Only listeners, sorted by local address and port.
    for (size_t i = 0; i < listeners.size(); ++i) {
        EXPECT_EQ(listeners[i].dwState, MIB_TCP_STATE_LISTEN);
        // Every listener must be on 127.x.x.x, with addresses in ascending order; ports are not
        // compared.
        EXPECT_EQ(ntohl(listeners[i].dwLocalAddr) >> 24, 127u);
        if (i > 0) {
            EXPECT_LE(ntohl(listeners[i - 1].dwLocalAddr), ntohl(listeners[i].dwLocalAddr));
        }
    }

    // A connection to it: both ends are this process's, established.
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where), 0) << errno;
    // SOCK_CLOEXEC keeps these descriptors out of any program this process starts.
    int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    std::vector<MIB_TCPROW_OWNER_PID> connections = TcpRows(TCP_TABLE_OWNER_PID_CONNECTIONS);
    // The server end is the accepted socket, whose local address and port are the listener's.
    int serverEnd = Find(connections, address, port);
    ASSERT_GE(serverEnd, 0);
    EXPECT_EQ(connections[serverEnd].dwState, MIB_TCP_STATE_ESTAB);
    EXPECT_EQ(connections[serverEnd].dwOwningPid, static_cast<DWORD>(getpid()));
    // The client's end has the address the kernel chose for it (127.0.0.1
    // unless the program bound its socket first) and the port the server's
    // end names.
    int clientEnd = -1;
    // The client end is the row whose local address and port are the server end's remote ones; the
    // last such row wins.
    for (size_t i = 0; i < connections.size(); ++i) {
        if (connections[i].dwLocalAddr == connections[serverEnd].dwRemoteAddr &&
            connections[i].dwLocalPort == connections[serverEnd].dwRemotePort) {
            clientEnd = static_cast<int>(i);
        }
    }
    ASSERT_GE(clientEnd, 0);
    EXPECT_EQ(connections[clientEnd].dwState, MIB_TCP_STATE_ESTAB);
    EXPECT_EQ(connections[clientEnd].dwRemoteAddr, address);
    EXPECT_EQ(connections[clientEnd].dwRemotePort, htons(port));
    EXPECT_EQ(connections[clientEnd].dwOwningPid, static_cast<DWORD>(getpid()));
    // The combined class lists listeners and connections alike, so the listener's address and port
    // are found there too.
    EXPECT_GE(Find(TcpRows(TCP_TABLE_OWNER_PID_ALL), address, port), 0);
    close(accepted);
    close(client);
    close(listener);

    // Only IPv4 and the owner-pid classes are served, and a null size pointer is an invalid
    // parameter.
    DWORD size = 0;
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_ALL, 0),
              static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_BASIC_ALL, 0),
              static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(GetExtendedTcpTable(nullptr, nullptr, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// --- Processes ---

// Waits until its standard input ends, then exits with 7.
KV_TEST_CHILD(wait_for_input) {
    // read returns 0 at the end of input or -1 on error, and either ends the loop; 7 marks an exit
    // through this path.
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 7;
}

// readlink does not terminate its text, so the length n builds the string; a failed read gives an
// empty string.
std::string OwnProgram() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(SessionSystemCalls, AChildStartedWithCreateProcessAHasItsProgramsFullPath) {
    TestMachine machine(MachineOptions{.startHost = false});
    // The pipe's handles are inheritable, so the child can be given the read end as its standard
    // input.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    // The write end must not reach the child: if it did, the child's input would never end and the
    // wait below would never return.
    SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    std::string line = kv::ToUtf8(ChildCommandLine("wait_for_input"));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = readEnd;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &child))
        << GetLastError();
    // Once the child holds the read end, the parent's copy is closed.
    CloseHandle(readEnd);

    WCHAR name[4096];
    DWORD size = 4096;
    ASSERT_TRUE(QueryFullProcessImageNameW(child.hProcess, 0, name, &size)) << GetLastError();
    EXPECT_EQ(kv::ToUtf8(name), OwnProgram());
    // The size written back counts characters without the terminator, so it equals the path's
    // length.
    EXPECT_EQ(size, static_cast<DWORD>(OwnProgram().size()));
    DWORD tooSmall = 4;
    EXPECT_FALSE(QueryFullProcessImageNameW(child.hProcess, 0, name, &tooSmall));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // A handle value this process never opened is refused.
    EXPECT_FALSE(QueryFullProcessImageNameW(reinterpret_cast<HANDLE>(0x7FF0), 0, name, &size));

    // Closing the last write end ends the child's input, so it exits with 7.
    CloseHandle(writeEnd);  // the child's input ends
    ASSERT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);

    // A missing program fails at the call, as with CreateProcessW.
    std::string missing = "no-such-program-here.exe";
    EXPECT_FALSE(CreateProcessA(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &child));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // The narrow module name: whole, or cut to the buffer and terminated.
    char narrow[4096];
    // The return value is the path's length without the terminator.
    DWORD n = GetModuleFileNameA(nullptr, narrow, sizeof narrow);
    EXPECT_EQ(std::string(narrow, n), OwnProgram());
    char shortBuffer[5];
    // With 5 characters of room the call copies 4 and a terminator, returns the buffer's size 5
    // and sets ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(GetModuleFileNameA(nullptr, shortBuffer, sizeof shortBuffer), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(shortBuffer), OwnProgram().substr(0, 4));
}

// --- The run time ---

TEST(SessionSystemCalls, FsopenOpensInTextModeAndChecksItsShareFlag) {
    TestMachine machine(MachineOptions{.startHost = false});
    std::string path = machine.ProgramData() + "/Notes.txt";
    // Text mode writes each "\n" as "\r\n", as the check of the raw bytes shows.
    FILE* out = _fsopen(path.c_str(), "w", _SH_DENYWR);
    ASSERT_NE(out, nullptr) << errno;
    fputs("one\ntwo\n", out);
    fclose(out);
    EXPECT_EQ(ReadText(path), "one\r\ntwo\r\n");
    // Found regardless of case; read back in text mode.
    std::string other = machine.ProgramData() + "\\NOTES.TXT";
    FILE* in = _fsopen(other.c_str(), "rt", _SH_DENYNO);
    ASSERT_NE(in, nullptr) << errno;
    char line[32];
    ASSERT_NE(fgets(line, sizeof line, in), nullptr);
    // Reading in text mode turns "\r\n" back into "\n".
    EXPECT_STREQ(line, "one\n");
    fclose(in);
    errno = 0;
    // 0x99 is no share flag, so the call fails with EINVAL.
    EXPECT_EQ(_fsopen(path.c_str(), "r", 0x99), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// The routine writes threadId and value and then signals done, so once done is set the test may
// read both.
struct ThreadProbe {
    HANDLE done;
    DWORD threadId;
    int value;
};

void ProbeThread(void* argument) {
    auto* probe = static_cast<ThreadProbe*>(argument);
    probe->threadId = GetCurrentThreadId();
    probe->value *= 2;
    SetEvent(probe->done);
}

TEST(SessionSystemCalls, BeginthreadRunsItsRoutineAndClosesItsOwnHandle) {
    // Manual reset and not signalled: the wait below returns only once the routine calls SetEvent.
    ThreadProbe probe{CreateEventW(nullptr, TRUE, FALSE, nullptr), 0, 21};
    uintptr_t thread = _beginthread(ProbeThread, 0, &probe);
    // _beginthread returns -1 when it fails.
    ASSERT_NE(thread, static_cast<uintptr_t>(-1));
    ASSERT_EQ(WaitForSingleObject(probe.done, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(probe.value, 42);
    EXPECT_NE(probe.threadId, GetCurrentThreadId());
    // The thread closes its handle once its routine has returned.
    DWORD flags = 0;
    // The test never closes the handle itself; polling until GetHandleInformation fails on it
    // shows the thread closed it.
    EXPECT_TRUE(kv::testing::WaitFor(
        [&] { return !GetHandleInformation(reinterpret_cast<HANDLE>(thread), &flags); }));
    CloseHandle(probe.done);

    errno = 0;
    // A null routine is refused with -1 and EINVAL.
    EXPECT_EQ(_beginthread(nullptr, 0, nullptr), static_cast<uintptr_t>(-1));
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
