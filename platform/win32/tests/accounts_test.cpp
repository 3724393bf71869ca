// Accounts are real: a program started as the machine's user account is a
// Linux user, checked by the named objects' descriptors and by file modes.
#include <gtest/gtest.h>
#include <kvtest/test_machine.h>
#include <sys/stat.h>
#include <win32/windows.h>

#include <string>

using kv::testing::ChildArgv;
using kv::testing::TestMachine;

namespace {

std::u16string Wide(const char* s) {
    return kv::ToUtf16(s);
}

// Exit codes of the child below.
constexpr int kOpened = 0;

class Accounts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kv::testing::EnsureTestUser()) {
            GTEST_SKIP() << "the test user cannot be created (not root)";
        }
    }
};

}  // namespace

// argv: event name, access mask in hex. Exits 0 when opened, else the error.
KV_TEST_CHILD(open_event_as) {
    // The mask arrives as hex text, so "00100002" becomes SYNCHRONIZE plus EVENT_MODIFY_STATE and
    // "001F0003" becomes EVENT_ALL_ACCESS.
    DWORD access = static_cast<DWORD>(strtoul(argv[1], nullptr, 16));
    HANDLE h = OpenEventW(access, FALSE, Wide(argv[0]).c_str());
    if (h == nullptr) {
        // Only the low byte of the error is returned, because an exit status carries 0 to 255;
        // ERROR_ACCESS_DENIED (5) comes through unchanged, and the tests compare against that
        // value.
        return static_cast<int>(GetLastError() & 0xFF);
    }
    // When the modify right was asked for, the child also sets the event. This proves the right
    // works and is not merely granted, and the parent later checks that the first event is
    // signalled.
    if ((access & EVENT_MODIFY_STATE) && !SetEvent(h)) {
        return 100;
    }
    return kOpened;
}

// argv: a file path. Exits 0 when it could be read, else the error.
KV_TEST_CHILD(read_file_as) {
    // OPEN_EXISTING means a missing file fails here instead of being created, so only an existing
    // file the account may read gives 0.
    HANDLE h = CreateFileW(Wide(argv[0]).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return static_cast<int>(GetLastError() & 0xFF);
    }
    CloseHandle(h);
    return 0;
}

// argv: privilege name. Exits with GetLastError after enabling it (0 or 1300 & 0xFF).
KV_TEST_CHILD(enable_privilege_as) {
    HANDLE token;
    // Exit codes 200 and 201 show which setup call failed, so they cannot be mistaken for the 0
    // and 13 the tests expect.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        return 200;
    }
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, Wide(argv[0]).c_str(), &tp.Privileges[0].Luid) ||
        !AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr)) {
        return 201;
    }
    // AdjustTokenPrivileges returns TRUE even when the token lacks the privilege;
    // ERROR_NOT_ALL_ASSIGNED in GetLastError is the only sign of that, and it is reported as 13.
    return GetLastError() == ERROR_NOT_ALL_ASSIGNED ? 13 : static_cast<int>(GetLastError());
}

// Each case creates a named event with its own descriptor, then opens it as User with the case's
// mask and as LocalSystem with all access.
TEST_F(Accounts, AUserOpensAnEventWithTheRightsItsDescriptorGrantsAndNoMore) {
    TestMachine machine;
    // The first two cases grant Authenticated Users only SYNCHRONIZE|EVENT_MODIFY_STATE, so that
    // exact mask opens and EVENT_ALL_ACCESS is refused. Everyone with GA opens. With the default
    // descriptor even SYNCHRONIZE is refused. In the last case the deny entry for AU comes before
    // the allow for WD, so the deny wins.
    struct Case {
        const char16_t* sddl;  // null: the default descriptor
        const char* name;
        const char* access;
        int expected;
    } cases[] = {
        {u"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;AU)", "Global\\KvPerRight", "00100002",
         kOpened},
        {u"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;AU)", "Global\\KvPerRight", "001F0003",
         ERROR_ACCESS_DENIED},
        {u"D:(A;OICI;GA;;;WD)", "Global\\KvEveryone", "001F0003", kOpened},
        {nullptr, "Global\\KvDefault", "00100000", ERROR_ACCESS_DENIED},
        {u"D:(A;;GA;;;SY)(D;;GA;;;AU)(A;;GA;;;WD)", "Global\\KvDenied", "00100000",
         ERROR_ACCESS_DENIED},
    };
    // The events stay open until the end so the named objects outlive each child run and the final
    // signalled check on keep[0].
    std::vector<HANDLE> keep;
    for (const Case& c : cases) {
        // lpSecurityDescriptor stays null when a case has no SDDL, so the LocalFree below receives
        // null in that case.
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
        if (c.sddl != nullptr) {
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
                c.sddl, SDDL_REVISION_1, &sa.lpSecurityDescriptor, nullptr));
        }
        HANDLE e =
            CreateEventW(c.sddl != nullptr ? &sa : nullptr, FALSE, FALSE, Wide(c.name).c_str());
        ASSERT_NE(e, nullptr);
        keep.push_back(e);
        LocalFree(sa.lpSecurityDescriptor);
        EXPECT_EQ(machine.RunAs("User", ChildArgv("open_event_as", {c.name, c.access})), c.expected)
            << c.name << " " << c.access;
        // LocalSystem opens everything.
        EXPECT_EQ(machine.RunAs("LocalSystem", ChildArgv("open_event_as", {c.name, "001F0003"})),
                  kOpened);
    }
    // The per-right grant let the user set the event.
    EXPECT_EQ(WaitForSingleObject(keep[0], 0), WAIT_OBJECT_0);
    for (HANDLE h : keep) {
        CloseHandle(h);
    }
}

// The private file gets a protected DACL naming only SY and BA; the shared file gets the default.
// User is refused the first and reads the second, and LocalSystem reads the first.
TEST_F(Accounts, AFileTheServiceCreatesForItselfCannotBeReadByTheUser) {
    TestMachine machine;
    std::string privateFile = machine.ProgramData() + "/service-only.dat";
    std::string sharedFile = machine.ProgramData() + "/shared.dat";
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    // CREATE_NEW fails if the file already exists, so the descriptor is always applied to a newly
    // created file.
    HANDLE h = CreateFileW(Wide(privateFile.c_str()).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    LocalFree(sd);
    h = CreateFileW(Wide(sharedFile.c_str()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                    nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    EXPECT_EQ(machine.RunAs("User", ChildArgv("read_file_as", {privateFile})), ERROR_ACCESS_DENIED);
    EXPECT_EQ(machine.RunAs("User", ChildArgv("read_file_as", {sharedFile})), 0);
    EXPECT_EQ(machine.RunAs("LocalSystem", ChildArgv("read_file_as", {privateFile})), 0);
}

TEST_F(Accounts, PrivilegesAreGrantedByAccount) {
    TestMachine machine;
    // User may enable SeShutdownPrivilege, which gives 0, but not SeBackupPrivilege, where the
    // child's ERROR_NOT_ALL_ASSIGNED mapping gives 13. LocalSystem holds both.
    EXPECT_EQ(machine.RunAs("User", ChildArgv("enable_privilege_as", {"SeShutdownPrivilege"})), 0);
    EXPECT_EQ(machine.RunAs("User", ChildArgv("enable_privilege_as", {"SeBackupPrivilege"})), 13);
    EXPECT_EQ(machine.RunAs("LocalSystem", ChildArgv("enable_privilege_as", {"SeBackupPrivilege"})),
              0);
    HANDLE token;
    // Nothing here impersonates, so the thread has no token of its own and the call fails with
    // ERROR_NO_TOKEN.
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
    LUID luid;
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeMadeUpPrivilege", &luid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
}

TEST(SecurityDescriptors, MalformedTextIsRefused) {
    // The malformed texts in order: an entry with five fields instead of six, an unknown entry
    // type X, an unknown right ZZ, an unknown section Q, and a missing closing parenthesis.
    for (const char16_t* text : {u"D:(A;;GA;;WD)", u"D:(X;;GA;;;WD)", u"D:(A;;ZZ;;;WD)",
                                 u"Q:(A;;GA;;;WD)", u"D:(A;;GA;;;WD"}) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1,
                                                                          &sd, nullptr))
            << kv::ToUtf8(text);
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    // This well-formed text has owner, group, a protected DACL with an inheritable entry and a
    // numeric SID. The size output must come back non-zero.
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        u"O:SYG:SYD:P(A;OICI;GA;;;SY)(A;;GRGW;;;S-1-5-32-545)", SDDL_REVISION_1, &sd, &size));
    EXPECT_GT(size, 0u);
    LocalFree(sd);
}
