#include "program_paths.h"

#include <win32/windows.h>

#include <arpa/inet.h>

#include <vector>

namespace kvta {
namespace {

std::string Narrow(const char16_t* text) {
    std::string out;
    for (; *text; ++text) {
        const char16_t c = *text;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string Widen(const std::string& text) {
    std::u16string out;
    for (unsigned char c : text)
        out += static_cast<char16_t>(c);
    return out;
}

std::string Folder(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string OwnFolder() {
    char16_t path[4096] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, 4096);
    if (n == 0 || n >= 4096)
        return {};
    return Folder(Narrow(path));
}

bool StartBackupProgram(const char* mode) {
    const std::string folder = OwnFolder();
    if (folder.empty())
        return false;
    const std::u16string program = Widen(folder + "/kvWinServ.exe");
    std::u16string command = u"\"" + program + u"\" -s " + Widen(mode);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info))
        return false;
    if (info.hThread)
        CloseHandle(info.hThread);
    if (info.hProcess)
        CloseHandle(info.hProcess);
    return info.dwProcessId != 0;
}

std::string PeerProgram(unsigned peerPort, unsigned localPort) {
    DWORD size = 0;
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
    const BOOL ok = QueryFullProcessImageNameW(process, 0, name, &length);
    CloseHandle(process);
    return ok ? Narrow(name) : std::string();
}

bool IsOwnAgent(const std::string& image) {
    const std::string own = OwnFolder();
    if (own.empty() || image.empty() || Folder(image) != own)
        return false;
    const std::string name = image.substr(own.size() + 1);
    return name == "KorvaneAgent" || name == "KorvaneAgent.exe";
}

}  // namespace kvta
