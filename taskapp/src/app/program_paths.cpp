/*
 * Finds the folder of the running program and uses it in two ways: to start the backup program
 * that sits beside it, and to decide whether a loopback peer is the agent installed in that same
 * folder. PeerProgram looks up the process that owns the other end of a TCP connection in the
 * system's IPv4 connection table and returns its image path. IsOwnAgent then compares that path's
 * folder with the own folder, both in full form and ignoring case. StartBackupProgram launches the
 * program and does not wait for it.
 */
#include "program_paths.h"

#include <win32/full_path.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <arpa/inet.h>

#include <vector>

namespace kvta {
namespace {

// Everything before the last slash or backslash, so C:\a\b.exe gives C:\a; a path with neither
// gives an empty folder.
std::string Folder(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The full form of a path, as the system gives it; empty when it has none.
std::u16string FullPath(const std::string& path) {
    const std::u16string wide = kv::ToUtf16(path);
    std::vector<WCHAR> full(4096);
    const DWORD length =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // A length of 0 means failure, and a length at or above the buffer size means the buffer was
    // too small, so both give an empty path.
    if (length == 0 || length >= full.size())
        return {};
    return std::u16string(full.data(), length);
}

}  // namespace

std::string OwnFolder() {
    char16_t path[4096] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, 4096);
    // A count of 4096 means the name filled the buffer and may be cut short, so it is refused like
    // a failure.
    if (n == 0 || n >= 4096)
        return {};
    return Folder(kv::ToUtf8(path));
}

bool StartBackupProgram(const char* mode) {
    const std::string folder = OwnFolder();
    if (folder.empty())
        return false;
    const std::u16string program = kv::ToUtf16(folder + "/kvWinServ.exe");
    // The program path is quoted so a folder with spaces stays one argument. The string is kept
    // writable because CreateProcessW may change its command-line buffer, which is why data() of a
    // non-const string is passed.
    std::u16string command = u"\"" + program + u"\" -s " + kv::ToUtf16(mode);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info))
        return false;
    // Both handles are closed at once, so the runner never waits on or tracks the started program.
    if (info.hThread)
        CloseHandle(info.hThread);
    if (info.hProcess)
        CloseHandle(info.hProcess);
    return info.dwProcessId != 0;
}

std::string PeerProgram(unsigned peerPort, unsigned localPort) {
    DWORD size = 0;
    // This first call, with no buffer, only learns the size the table needs. Room for 64 extra
    // rows covers connections opened between the two calls.
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    std::vector<unsigned char> buffer(size + 64 * sizeof(MIB_TCPROW_OWNER_PID));
    size = static_cast<DWORD>(buffer.size());
    if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS,
                            0) != 0)
        return {};
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    DWORD owner = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        // The peer's own row: its local port is the peer port, its remote the runner's.
        if (ntohs(static_cast<uint16_t>(row.dwLocalPort)) == peerPort &&
            ntohs(static_cast<uint16_t>(row.dwRemotePort)) == localPort) {
            // The first row that matches wins; an owner of 0 afterwards means no row matched.
            owner = row.dwOwningPid;
            break;
        }
    }
    if (owner == 0)
        return {};
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner);
    if (!process)
        return {};
    char16_t name[4096] = {};
    DWORD length = 4096;
    // On entry length gives the buffer's capacity, and on success it holds the number of
    // characters written.
    const BOOL ok = QueryFullProcessImageNameW(process, 0, name, &length);
    CloseHandle(process);
    return ok ? kv::ToUtf8(name) : std::string();
}

bool IsOwnAgent(const std::string& image) {
    // Folders and names compared as the system compares them: both paths in
    // their full form, letters regardless of case.
    const std::string own = OwnFolder();
    if (own.empty() || image.empty())
        return false;
    const std::u16string ownFolder = FullPath(own);
    const std::u16string imagePath = FullPath(image);
    const size_t slash = imagePath.find_last_of(u'/');
    if (ownFolder.empty() || slash == std::u16string::npos ||
        !kv::NamesEqualIgnoringCase(imagePath.substr(0, slash), ownFolder))
        return false;
    const std::u16string name = imagePath.substr(slash + 1);
    // The bare name and the name with ".exe" are both accepted, and letter case is ignored for
    // each.
    return kv::NamesEqualIgnoringCase(name, u"KorvaneAgent") ||
           kv::NamesEqualIgnoringCase(name, u"KorvaneAgent.exe");
}

}  // namespace kvta
