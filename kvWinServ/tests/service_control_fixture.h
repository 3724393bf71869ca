// A fast machine for the service's runs through the service control manager:
// the program's command line as LocalSystem, the manager's view of the
// service, its registry key and its log.
#pragma once

#include "log_messages.h"

#include <gtest/gtest.h>
#include <kvtest/service_manager.h>
#include <kvtest/test_machine.h>
#include <unistd.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvws {

using kv::testing::AskMachineToShutDown;
using kv::testing::Reconnected;
using kv::testing::Status;

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls for up to two minutes of wall time: a bound for a fault, never a
// measure of speed (a loaded machine starts a service slowly).
template <typename Condition>
bool WaitFor(Condition condition) {
    for (int i = 0; i < 24000; ++i) {
        if (condition()) {
            return true;
        }
        usleep(5000);
    }
    return false;
}

// A process's exit status carries the low byte of its exit code.
inline int ExitCode(DWORD code) {
    return static_cast<int>(code & 0xFF);
}

// The installed service, opened by this process (root: an administrator); null
// with the manager's error.
inline SC_HANDLE OpenInstalledService(DWORD access) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return nullptr;
    }
    SC_HANDLE service = OpenServiceW(manager, u"kvWinServ", access);
    DWORD error = GetLastError();
    CloseServiceHandle(manager);
    SetLastError(error);
    return service;
}

// The service's key, HKLM\SYSTEM\CurrentControlSet\Services\kvWinServ.
class ServiceKey {
public:
    ServiceKey() = default;
    ~ServiceKey() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    ServiceKey(const ServiceKey&) = delete;
    ServiceKey& operator=(const ServiceKey&) = delete;

    bool Open() {
        return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\kvWinServ",
                             0, KEY_READ, &key_) == ERROR_SUCCESS;
    }
    std::u16string Text(const WCHAR* name) const {
        std::vector<BYTE> data = Value(name);
        std::u16string text(data.size() / sizeof(WCHAR), u'\0');
        if (!text.empty()) {
            std::memcpy(text.data(), data.data(), text.size() * sizeof(WCHAR));
        }
        while (!text.empty() && text.back() == u'\0') {
            text.pop_back();
        }
        return text;
    }
    DWORD Number(const WCHAR* name) const {
        std::vector<DWORD> numbers = Numbers(name);
        return numbers.size() == 1 ? numbers[0] : 0xFFFFFFFFu;
    }
    // A binary value read as little-endian 32-bit numbers.
    std::vector<DWORD> Numbers(const WCHAR* name) const {
        std::vector<BYTE> data = Value(name);
        std::vector<DWORD> numbers(data.size() / sizeof(DWORD));
        if (!numbers.empty()) {
            std::memcpy(numbers.data(), data.data(), numbers.size() * sizeof(DWORD));
        }
        return numbers;
    }

private:
    std::vector<BYTE> Value(const WCHAR* name) const {
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
            return {};
        }
        std::vector<BYTE> data(size);
        if (RegQueryValueExW(key_, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) {
            return {};
        }
        data.resize(size);
        return data;
    }

    HKEY key_ = nullptr;
};

class ServiceMachine : public ::testing::Test {
protected:
    std::filesystem::path DataFolder() const {
        return std::filesystem::path(machine_.ProgramData()) / "Korvane";
    }
    std::string Log() const { return ReadText(DataFolder() / "kvWinServ.log"); }
    // The messages of the log, without time stamps and line ends.
    std::vector<std::string> LogMessages() const { return kvws::LogMessages(Log()); }
    int CountLogged(const std::string& message) const { return CountMessages(Log(), message); }
    bool Logged(const std::string& message) const { return CountLogged(message) > 0; }

    // The program's command line as LocalSystem; returns its exit status.
    int Run(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {KV_WINSERV_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return machine_.RunAs("LocalSystem", argv);
    }

    // The service, opened by this process (root: an administrator); null with
    // the manager's error.
    SC_HANDLE OpenService(DWORD access) const { return OpenInstalledService(access); }

    explicit ServiceMachine(double clockRate) : machine_(Options(clockRate)) {}
    static kv::testing::MachineOptions Options(double clockRate) {
        kv::testing::MachineOptions options;
        options.clockRate = clockRate;
        return options;
    }
    kv::testing::TestMachine machine_;
};

// Ten times as fast: the threads' 7 s start limit passes in 0.7 s and the
// 18 s shut-down limit in 1.8 s.
class ServiceControl : public ServiceMachine {
protected:
    ServiceControl() : ServiceMachine(10) {}
};

}  // namespace kvws
