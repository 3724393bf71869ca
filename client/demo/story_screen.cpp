// What the story's steps share: the machine's clock start, the pictures kept
// and what the steps check in the machine's files.
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client_story.h"

namespace kvclient::demo {
namespace {

// How long before a half hour the machine's clock starts (minutes of machine
// time): the installation, the boot, the log-on, the settings and the
// schedule take about half of it, the log-off a little more.
constexpr UINT64 kClockStartBeforeHalfHour = 8;

}  // namespace

// The console as a person's desktop: a window manager draws each window's
// caption and frame.
kv::testing::GuiOptions ClientStory::Desktop() {
    kv::testing::GuiOptions desktop;
    desktop.windowManager = true;
    return desktop;
}

ClientStory::ClientStory() : ClientInstallation(Desktop()) {
    // The machine's clock start (UTC): a half hour less the lead above, the
    // first such moment after now (a start before now would not be kept: the
    // machine takes the later of its start and the time it recorded).
    constexpr UINT64 kLead = kClockStartBeforeHalfHour * 60;
    const std::string start =
        IniTime(HalfHourAfter(static_cast<UINT64>(time(nullptr)) + kLead) - kLead);
    // Read when the host starts (after this): the last value of a key wins.
    std::ofstream(machine_.Root() + "/machine.ini", std::ios::app)
        << "[Clock]\nStart=" << start << "\n";
    // A clock this process set going before the start was written would be
    // taken as the machine's last time at its first boot: it goes, and this
    // process's clock follows the start from now on.
    std::filesystem::remove(machine_.Root() + "/clock");
    KvMachineReload();
}

void ClientStory::KeepScreen(const std::string& name, const std::string& shows) {
    Shot(name);
    screensKept_.push_back(name);
    Tell("screenshot " + name + ": " + shows);
}

bool ClientStory::KeepScreenWhile(const std::string& name, const std::string& shows,
                                  const std::function<bool()>& shown,
                                  const std::function<bool()>& ready) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!WaitFor(shown, kPolls) || !ready()) {
            return false;
        }
        Shot(name);
        if (shown()) {
            screensKept_.push_back(name);
            Tell("screenshot " + name + ": " + shows);
            return true;
        }
    }
    return false;
}

int ClientStory::AgentLogged(const std::string& message) const {
    return static_cast<int>(kvws::CountOf(AgentLog(), " - " + message + "\r\n"));
}

DbConfigRow ClientStory::StoredConfig() const {
    DbConfigRow config{};
    ZQSDB_DBHANDLE db = nullptr;
    if (ZQSDB_openDB(DatabasePath().c_str(), &db) != 0) {
        return config;
    }
    ZQSDB_getconfig(db, &config);
    ZQSDB_closeDB(&db);
    return config;
}

std::string ClientStory::StoredPrivate(const WCHAR* name) const {
    ZQSDB_DBHANDLE db = nullptr;
    if (ZQSDB_openDB(DatabasePath().c_str(), &db) != ZQSDB_SUCCESS) {
        return "(unreadable)";
    }
    WCHAR value[ZQSDB_TEXT_CHARS] = {};
    const DWORD code = ZQSDB_getprivate(db, ZQSDB_TABLE_WINSERV, name, value);
    ZQSDB_closeDB(&db);
    return code == ZQSDB_SUCCESS ? Narrow(value) : "(unset)";
}

std::string ClientStory::Narrow(const WCHAR* text) {
    return kv::ToUtf8(reinterpret_cast<const char16_t*>(text));
}

std::vector<std::string> ClientStory::LifecycleRecords(const std::string& kind) const {
    std::istringstream lines(ReadText(machine_.Root() + "/lifecycle.log"));
    std::vector<std::string> records;
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, kind.size() + 1, kind + " ") == 0) {
            records.push_back(line);
        }
    }
    return records;
}

}  // namespace kvclient::demo
