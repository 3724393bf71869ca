/*
 * Keeps one process record per slot in a table that is built on first use and never freed, and
 * starts or stops the program that the slot's numbered .ini section names. StartProcess reads the
 * section and checks the file's trust through CheckIniTrust. It then creates the process either
 * under a logon token or as the service's own account, and keeps the handles in the slot.
 * StopProcess posts WM_QUIT to the program's thread, waits a short pause, terminates the program
 * and closes its handles through EmptySlot. None of these functions lock anything; callers hold
 * the SlotLock, whose mutex sits in the same Slot entry as the record.
 */
#include "process_slots.h"

#include "task_log.h"
#include "task_settings.h"

#include <win32/message_queue.h>
#include <win32/session.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace kvts {

namespace {

// The mutex guards the process record beside it. An all-zero PROCESS_INFORMATION marks an empty
// slot.
struct Slot {
    std::mutex lock;
    PROCESS_INFORMATION process{};
};

// Never destroyed: the watcher thread may still hold a slot while the
// program exits.
std::array<Slot, kSlotCount>& Slots() {
    static auto* slots = new std::array<Slot, kSlotCount>;
    return *slots;
}

// Slot 3 reads the section "Process3". The 32-byte buffer has room for any int.
std::string SectionOf(int slot) {
    char section[32];
    std::snprintf(section, sizeof section, "Process%d", slot);
    return section;
}

// The name of the calling thread's desktop, without its window station.
std::string OwnDesktopName() {
    // One byte is held back from the call, so the zeroed array always ends in a terminator. Any
    // failure gives an empty name.
    char name[261] = {};
    DWORD needed = 0;
    HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    if (desktop == nullptr ||
        !GetUserObjectInformationA(desktop, UOI_NAME, name, sizeof name - 1, &needed)) {
        return {};
    }
    return name;
}

// Waits for the program to end, at most the given milliseconds.
void WaitForEnd(HANDLE process, int milliseconds) {
    // The result of the wait is ignored, because the caller terminates the program in every case.
    WaitForSingleObject(process, static_cast<DWORD>(milliseconds));
}

}  // namespace

// The slot number indexes the table without a check, so it must lie in 0..kSlotCount-1.
SlotLock::SlotLock(int slot) : hold_(Slots()[static_cast<size_t>(slot)].lock) {}

bool SlotIsLive(int slot) {
    return Slots()[static_cast<size_t>(slot)].process.hProcess != nullptr;
}

HANDLE SlotProcess(int slot) {
    return Slots()[static_cast<size_t>(slot)].process.hProcess;
}

void EmptySlot(int slot) {
    PROCESS_INFORMATION& process = Slots()[static_cast<size_t>(slot)].process;
    if (process.hThread != nullptr) {
        CloseHandle(process.hThread);
    }
    if (process.hProcess != nullptr) {
        CloseHandle(process.hProcess);
    }
    // Zeroing the record makes SlotIsLive return false and makes StopProcess skip the slot.
    process = PROCESS_INFORMATION{};
}

int StartProcess(int slot) {
    const std::string section = SectionOf(slot);
    const char* name = section.c_str();
    std::string commandLine = ReadSetting(name, "CommandLine", "");
    // A command line of four characters or fewer counts as unset. An absent section reads as
    // empty, so that slot stays empty and the function returns 0.
    if (commandLine.size() <= 4) {
        return 0;
    }
    // Trust is checked at every start, so a change to the file's owner or rights takes effect at
    // the next start.
    const IniTrust trust = CheckIniTrust();
    if (!trust.programs) {
        WriteTaskLog("Refused to start process %d: the .ini file may be changed by other accounts",
                     slot);
        return 0;
    }
    const std::string workingDir = ReadSetting(name, "WorkingDir", "");
    const std::string userName = ReadSetting(name, "UserName", "");
    std::string password = ReadSetting(name, "Password", "");
    std::string domain = ReadSetting(name, "Domain", "");
    // An empty domain becomes ".", which LogonUserA takes to mean the local machine's accounts.
    if (domain.empty()) {
        domain = ".";
    }
    // A user name without a password, or a password without a user name, runs the program as the
    // service's own account.
    const bool asAccount = !userName.empty() && !password.empty();
    if (asAccount && !trust.passwords) {
        // The password is overwritten with zeros before this refusal returns.
        password.assign(password.size(), '\0');
        WriteTaskLog(
            "Refused to start process %d as user '%s': the .ini file may be read by other accounts",
            slot, userName.c_str());
        return 0;
    }
    // Only a program run as the service's own account with UserInterface set to yes gets a shown
    // window. A program run as another account is always hidden.
    const bool shown = !asAccount && ReadYes(name, "UserInterface", "N");

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    std::string desktop;
    std::vector<char> desktopText;
    if (shown) {
        startup.wShowWindow = SW_SHOW;
    } else {
        startup.wShowWindow = SW_HIDE;
        // A hidden program of the service's account gets the service thread's desktop name. A
        // program run as another account gets an empty desktop name.
        desktop = asAccount ? std::string() : OwnDesktopName();
        // lpDesktop takes a writable pointer that must stay valid through the create call, so the
        // name is copied into a vector.
        desktopText.assign(desktop.begin(), desktop.end());
        desktopText.push_back('\0');
        startup.lpDesktop = desktopText.data();
    }
    const char* folder = workingDir.empty() ? nullptr : workingDir.c_str();
    PROCESS_INFORMATION& process = Slots()[static_cast<size_t>(slot)].process;
    PROCESS_INFORMATION started{};
    // CreateProcess may write into its command line, so it gets a writable copy with a terminator.
    std::vector<char> command(commandLine.begin(), commandLine.end());
    command.push_back('\0');

    if (asAccount) {
        HANDLE token = nullptr;
        const BOOL loggedOn = LogonUserA(userName.c_str(), domain.c_str(), password.c_str(),
                                         LOGON32_LOGON_SERVICE, LOGON32_PROVIDER_DEFAULT, &token);
        // The password is overwritten with zeros right after the logon, whether or not the logon
        // succeeded.
        password.assign(password.size(), '\0');
        if (!loggedOn) {
            WriteTaskLog("Failed to logon as user '%s', error code = %u", userName.c_str(),
                         GetLastError());
            return 0;
        }
        const BOOL created =
            CreateProcessAsUserA(token, nullptr, command.data(), nullptr, nullptr, TRUE,
                                 NORMAL_PRIORITY_CLASS, nullptr, folder, &startup, &started);
        // The error is read before CloseHandle, which can change the last error.
        const DWORD error = GetLastError();
        CloseHandle(token);
        if (!created) {
            WriteTaskLog("Failed to start program '%s' as user '%s', error code = %u",
                         commandLine.c_str(), userName.c_str(), error);
            return 0;
        }
    } else if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                               NORMAL_PRIORITY_CLASS, nullptr, folder, &startup, &started)) {
        WriteTaskLog("Failed to start program '%s', error code = %u", commandLine.c_str(),
                     GetLastError());
        return 0;
    }
    // The slot is filled only after a successful create, so a failed start leaves the slot empty.
    process = started;
    // The pause defaults to 100 ms. It is spent while the caller still holds the slot's lock, so
    // every other step on that slot waits for it.
    const int pause = ReadNumber(name, "PauseStart", "100");
    if (pause > 0) {
        Sleep(static_cast<DWORD>(pause));
    }
    return 1;
}

void StopProcess(int slot) {
    PROCESS_INFORMATION& process = Slots()[static_cast<size_t>(slot)].process;
    if (process.hProcess == nullptr) {
        return;
    }
    // A PauseEnd that is zero, negative or has no digits becomes 50 ms.
    int pause = ReadNumber(SectionOf(slot).c_str(), "PauseEnd", "100");
    if (pause <= 0) {
        pause = 50;
    }
    // WM_QUIT goes to the thread that CreateProcess started. Only a program with a message queue
    // on that thread receives it.
    PostThreadMessageA(process.dwThreadId, WM_QUIT, 0, 0);
    // A program that takes the message ends within the pause; no longer wait
    // for one that has.
    WaitForEnd(process.hProcess, pause);
    // The stop does not wait for the end: a program that a kill does not
    // end at once (held by a debugger, say) would hold every slot after it.
    TerminateProcess(process.hProcess, 0);
    EmptySlot(slot);
}

}  // namespace kvts
