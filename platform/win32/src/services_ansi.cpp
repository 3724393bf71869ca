// The ANSI forms of the SCM calls: their texts (UTF-8, the machine's ANSI code
// page here) converted to the wide calls.
#include <string.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/ansi_text.h"

using kvw::AnsiToWide;
using kvw::WideArg;

namespace {

// The ANSI ServiceMain of each service of this process's dispatcher table,
// by name (as the SCM names it, regardless of case).
// (It lives as long as the process: service threads may still start while
// the process ends.)
struct AnsiMains {
    std::mutex mutex;
    std::vector<std::pair<std::u16string, LPSERVICE_MAIN_FUNCTIONA>> mains;
};

AnsiMains& TheAnsiMains() {
    static auto* mains = new AnsiMains;
    return *mains;
}

LPSERVICE_MAIN_FUNCTIONA AnsiMainOf(LPCWSTR name) {
    AnsiMains& m = TheAnsiMains();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (const auto& [key, main] : m.mains) {
        if (KvWcsICmp(key.c_str(), name) == 0) {
            return main;
        }
    }
    return nullptr;
}

// The wide ServiceMain the dispatcher runs: the arguments in UTF-8 for the
// service's own ServiceMain, kept while it runs.
void WINAPI AnsiServiceMain(DWORD argc, LPWSTR* argv) {
    LPSERVICE_MAIN_FUNCTIONA main = argc > 0 ? AnsiMainOf(argv[0]) : nullptr;
    if (main == nullptr) {
        return;
    }
    std::vector<std::string> arguments;
    for (DWORD i = 0; i < argc; ++i) {
        arguments.push_back(kv::ToUtf8(argv[i]));
    }
    std::vector<LPSTR> narrow;
    for (std::string& argument : arguments) {
        narrow.push_back(argument.data());
    }
    narrow.push_back(nullptr);
    main(argc, narrow.data());
}

}  // namespace

extern "C" {

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD access) {
    WideArg machine(machineName), database(databaseName);
    return OpenSCManagerW(machine.Get(), database.Get(), access);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD access) {
    WideArg name(serviceName);
    return OpenServiceW(manager, name.Get(), access);
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl,
                         LPCSTR binaryPathName, LPCSTR loadOrderGroup, LPDWORD tagId,
                         LPCSTR dependencies, LPCSTR serviceStartName, LPCSTR password) {
    WideArg name(serviceName), display(displayName), image(binaryPathName), group(loadOrderGroup),
        account(serviceStartName), secret(password);
    // The dependencies are a list of texts, each ended by a terminator, the
    // list by one more.
    std::u16string list;
    if (dependencies != nullptr) {
        for (LPCSTR p = dependencies; *p != 0; p += strlen(p) + 1) {
            list += AnsiToWide(p);
            list.push_back(u'\0');
        }
        list.push_back(u'\0');
    }
    return CreateServiceW(manager, name.Get(), display.Get(), access, serviceType, startType,
                          errorControl, image.Get(), group.Get(), tagId,
                          dependencies != nullptr ? list.c_str() : nullptr, account.Get(),
                          secret.Get());
}

BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
    if (info == nullptr) {
        return ChangeServiceConfig2W(service, infoLevel, info);
    }
    if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
        WideArg text(static_cast<const SERVICE_DESCRIPTIONA*>(info)->lpDescription);
        SERVICE_DESCRIPTIONW wide{text.Mutable()};
        return ChangeServiceConfig2W(service, infoLevel, &wide);
    }
    if (infoLevel == SERVICE_CONFIG_FAILURE_ACTIONS) {
        const auto* a = static_cast<const SERVICE_FAILURE_ACTIONSA*>(info);
        WideArg reboot(a->lpRebootMsg), command(a->lpCommand);
        SERVICE_FAILURE_ACTIONSW wide{a->dwResetPeriod, reboot.Mutable(), command.Mutable(),
                                      a->cActions, a->lpsaActions};
        return ChangeServiceConfig2W(service, infoLevel, &wide);
    }
    return ChangeServiceConfig2W(service, infoLevel, info);  // refuses the level
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv) {
    if (argc > 0 && argv == nullptr) {
        return StartServiceW(service, argc, nullptr);
    }
    std::vector<std::u16string> arguments;
    for (DWORD i = 0; i < argc; ++i) {
        arguments.push_back(AnsiToWide(argv[i]));
    }
    std::vector<LPCWSTR> wide;
    for (const std::u16string& argument : arguments) {
        wide.push_back(argument.c_str());
    }
    return StartServiceW(service, argc, argc > 0 ? wide.data() : nullptr);
}

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    std::vector<std::u16string> names;
    {
        AnsiMains& m = TheAnsiMains();
        std::lock_guard<std::mutex> lock(m.mutex);
        m.mains.clear();
        for (const SERVICE_TABLE_ENTRYA* e = table; e != nullptr && e->lpServiceName != nullptr;
             ++e) {
            names.push_back(AnsiToWide(e->lpServiceName));
            m.mains.emplace_back(names.back(), e->lpServiceProc);
        }
    }
    std::vector<SERVICE_TABLE_ENTRYW> wide;
    for (std::u16string& name : names) {
        wide.push_back({name.data(), AnsiServiceMain});
    }
    wide.push_back({nullptr, nullptr});
    return StartServiceCtrlDispatcherW(wide.data());
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler) {
    WideArg name(serviceName);
    return RegisterServiceCtrlHandlerW(name.Get(), handler);
}

}  // extern "C"
