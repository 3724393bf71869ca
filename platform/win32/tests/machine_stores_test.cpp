// The machine's stores through the real calls: registry values and event-log
// entries survive a restart of the machine, an account opens an existing
// machine key for reading when it asks to create it, and FormatMessageW reads a
// module's message table.
#include <gtest/gtest.h>
#include <kvtest/test_machine.h>
#include <stdarg.h>
#include <stdio.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <string>

namespace {

using kv::testing::ChildArgv;
using kv::testing::TestMachine;

// Created by root in the first test, then read by the account's child after the restart.
const char16_t kKey[] = u"SOFTWARE\\Korvane";
// Registering this key with an EventMessageFile makes KvTest a known event source.
const char16_t kSourceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KvTest";

std::u16string ThisProgram() {
    WCHAR path[4096];
    // A null module names this program; n is the count of characters copied, without a terminator.
    DWORD n = GetModuleFileNameW(nullptr, path, 4096);
    return std::u16string(path, n);
}

// FormatMessageW with its inserts as a va_list.
DWORD Format(DWORD flags, DWORD id, LPWSTR buffer, DWORD size, ...) {
    va_list args;
    va_start(args, size);
    // A null module handle is this program, whose message table the ids refer to; FormatMessageW
    // consumes the inserts through the va_list pointer.
    DWORD n = FormatMessageW(flags, GetModuleHandleW(nullptr), id, 0, buffer, size, &args);
    va_end(args);
    return n;
}

std::string Output(const std::string& command) {
    std::string text;
    FILE* p = popen(command.c_str(), "r");
    char buf[4096];
    size_t n;
    // A failed popen reads nothing and gives empty text, so the caller's find checks fail.
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    if (p != nullptr) {
        pclose(p);
    }
    return text;
}

std::u16string QueryText(HKEY root, const char16_t* path, const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        // Distinct markers for a missing key and a missing value show in a failed compare which
        // step went wrong.
        return u"(no key)";
    }
    // Zero-filled, so a string shorter than the buffer still ends in a terminator; size is in
    // bytes (512).
    WCHAR data[256] = {};
    DWORD size = sizeof data;
    LSTATUS status =
        RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::u16string(data) : u"(no value)";
}

// As a user: the machine key opens for reading through RegCreateKeyExW, and
// stays closed to writing.
KV_TEST_CHILD(read_machine_key) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_READ, nullptr, &key,
                        &disposition) != ERROR_SUCCESS) {
        return 1;
    }
    // The parent created the key before, so asking to create it must open the existing key
    // instead.
    if (disposition != REG_OPENED_EXISTING_KEY) {
        return 2;
    }
    if (QueryText(HKEY_LOCAL_MACHINE, kKey, u"ServerName") != u"backup01") {
        return 3;
    }
    const char16_t value[] = u"elsewhere";
    // A handle opened only for reading must be refused on write.
    if (RegSetValueExW(key, u"ServerName", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                       sizeof value) != ERROR_ACCESS_DENIED) {
        return 4;
    }
    RegCloseKey(key);
    HKEY writable = nullptr;
    // Asking for full access must be refused outright rather than reduced to reading.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &writable,
                        nullptr) != ERROR_ACCESS_DENIED) {
        return 5;
    }
    return 0;
}

TEST(MachineStores, RegistryValuesAndEventsSurviveARestartOfTheMachine) {
    TestMachine machine;
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    const char16_t server[] = u"backup01";
    // sizeof includes the terminator: 9 characters of 2 bytes give 18 bytes.
    ASSERT_EQ(RegSetValueExW(key, u"ServerName", 0, REG_SZ, reinterpret_cast<const BYTE*>(server),
                             sizeof server),
              ERROR_SUCCESS);
    RegCloseKey(key);

    HKEY source = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &source, nullptr),
              ERROR_SUCCESS);
    std::u16string library = ThisProgram();
    // The byte count adds one character for the terminator.
    ASSERT_EQ(RegSetValueExW(source, u"EventMessageFile", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(library.c_str()),
                             static_cast<DWORD>((library.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(source);
    HANDLE log = RegisterEventSourceW(nullptr, u"KvTest");
    ASSERT_NE(log, nullptr) << GetLastError();
    LPCWSTR strings[] = {u"INIT: Config: pc01@backup"};
    // Id 0x40000100 is the "Message: %1\r\n" entry used below, which is why the dump shows
    // "Message: " before the single insert string.
    ASSERT_TRUE(ReportEventW(log, EVENTLOG_INFORMATION_TYPE, 0, 0x40000100, nullptr, 1, 0, strings,
                             nullptr));
    DeregisterEventSource(log);

    // A power cut and a new boot: both stores come back from the folder.
    machine.KillHost();
    ASSERT_TRUE(machine.StartHost());
    EXPECT_EQ(QueryText(HKEY_LOCAL_MACHINE, kKey, u"ServerName"), u"backup01");
    if (kv::testing::EnsureTestUser()) {
        EXPECT_EQ(machine.RunAs("User", ChildArgv("read_machine_key")), 0);
    }
    // The host is stopped again so that winsim reads the event log straight from the folder.
    machine.KillHost();
    std::string events = Output(std::string(KV_WINSIM_PATH) + " eventlog " + machine.Root());
    EXPECT_NE(events.find("Source: KvTest"), std::string::npos) << events;
    EXPECT_NE(events.find("Message: INIT: Config: pc01@backup"), std::string::npos) << events;
}

TEST(MessageTables, FormatMessageReadsTheTableBesideTheModule) {
    WCHAR text[128];
    // 16 characters without the terminator: 9 for "Message: ", 5 for "ready" and 2 for "\r\n".
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, 0x40000100, text, 128, u"ready"), 16u);
    EXPECT_EQ(std::u16string(text), u"Message: ready\r\n");
    // The table's entry formats the second insert in decimal and the third in hex, so 255 shows as
    // ff.
    EXPECT_GT(Format(FORMAT_MESSAGE_FROM_HMODULE, 0x40000101, text, 128, u"agent", 42, 255), 0u);
    EXPECT_EQ(std::u16string(text), u"agent copied 42 files (ff)");
    EXPECT_GT(Format(FORMAT_MESSAGE_FROM_HMODULE, 0x40000102, text, 128), 0u);
    EXPECT_EQ(std::u16string(text), u"Line\r\nnext\t100% done");
    EXPECT_GT(Format(FORMAT_MESSAGE_FROM_HMODULE, 1, text, 128), 0u);
    EXPECT_EQ(std::u16string(text), u"kvWinServ\r\n");

    // Inserts from an array, and left as they stand when ignored.
    DWORD_PTR array[] = {reinterpret_cast<DWORD_PTR>(u"one")};
    // With an argument array the inserts are read from array slots in order, and a null module
    // still means this program.
    EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                             0x40000100, 0, text, 128, reinterpret_cast<va_list*>(array)),
              0u);
    EXPECT_EQ(std::u16string(text), u"Message: one\r\n");
    EXPECT_GT(
        Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, 0x40000100, text, 128),
        0u);
    EXPECT_EQ(std::u16string(text), u"Message: %1\r\n");

    LPWSTR allocated = nullptr;
    // With ALLOCATE_BUFFER the buffer argument receives a pointer the caller frees with LocalFree;
    // 12 is 9 for "Message: ", 1 for "x" and 2 for "\r\n".
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, 0x40000100,
                     reinterpret_cast<LPWSTR>(&allocated), 0, u"x"),
              12u);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::u16string(allocated), u"Message: x\r\n");
    LocalFree(allocated);

    // Failures: a missing id, a short buffer, a module without a table.
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, 0x4000FFFF, text, 128), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    // Four characters cannot hold the 16 of the formatted message.
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, 0x40000100, text, 4, u"ready"), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // A module with no message table fails with a missing-resource-type error, not a
    // missing-message one.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                             GetModuleHandleW(u"kernel32.dll"), 1, 0, text, 128, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
}

}  // namespace
