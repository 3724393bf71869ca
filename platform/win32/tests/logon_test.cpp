// Logons against the machine's password store, processes started as an
// account, and where a password may never be seen.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kvtest/test_machine.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using kv::testing::ChildCommandLine;
using kv::testing::ReadText;
using kv::testing::TestMachine;
using kv::testing::WaitFor;

namespace {

// The table's fourth case is this password with its last two bytes removed and must fail, so a
// logon has to compare the whole byte string, not a prefix or only its ASCII part.
const char kPassword[] = "Kv-7f3a9c pass\xc3\xa9";  // a space and a non-ASCII letter
// The Disabled account's password and the one User changes to; NoRight fails with
// ERROR_LOGON_FAILURE for it but ERROR_LOGON_TYPE_NOT_GRANTED for kPassword, so the logon right is
// judged only after the password matches.
const char kOtherPassword[] = "Kv-second-91be";

// Accounts beside the fixture's User, all played by the test user.
const char kAccounts[] =
    "[Accounts]\nNoRight=korvane-user\nDisabled=korvane-user\nNoPassword=korvane-user\n"
    "Unstored=korvane-user\n";

// Runs `winsim ARGS` with `input` on its standard input; its exit status.
int Winsim(const std::string& args, const std::string& input) {
    // Both output streams go to /dev/null, so the exit status is the only report; args reach the
    // shell unquoted and must not need quoting.
    std::string command = std::string(KV_WINSIM_PATH) + " " + args + " > /dev/null 2>&1";
    // Mode "w" gives the child our write end as its standard input; pclose later closes it, so the
    // child sees end of input before it is waited for.
    FILE* p = popen(command.c_str(), "w");
    if (p == nullptr) {
        // -1 never equals the 0 that the fixture asserts, so a failed popen fails the setup.
        return -1;
    }
    // Empty input writes nothing, and the child reads end of input at once.
    fwrite(input.data(), 1, input.size(), p);
    int status = pclose(p);
    // A child killed by a signal also yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets a fresh machine and sets every account's password and rights again through
// winsim, so tests share no logon state.
class Logon : public ::testing::Test {
protected:
    void SetUp() override {
        // Writing the password store and running children as the test user both need root, so the
        // whole fixture is skipped without it.
        if (geteuid() != 0 || !kv::testing::EnsureTestUser()) {
            GTEST_SKIP() << "the password store and the test user need root";
        }
        machine_ =
            std::make_unique<TestMachine>(kv::testing::MachineOptions{.extraIni = kAccounts});
        const std::string root = machine_->Root();
        // Setup leaves one state per table row: User has kPassword and the right; NoRight has
        // kPassword but no right; Disabled has kOtherPassword, the right and is disabled;
        // NoPassword has the right but no password; Unstored gets no winsim call at all.
        ASSERT_EQ(Winsim("passwd " + root + " User", std::string(kPassword) + "\n"), 0);
        ASSERT_EQ(Winsim("account " + root + " User --service-logon=yes", ""), 0);
        ASSERT_EQ(Winsim("passwd " + root + " NoRight", std::string(kPassword) + "\n"), 0);
        ASSERT_EQ(Winsim("passwd " + root + " Disabled", std::string(kOtherPassword) + "\n"), 0);
        ASSERT_EQ(Winsim("account " + root + " Disabled --service-logon=yes --disabled=yes", ""),
                  0);
        ASSERT_EQ(Winsim("account " + root + " NoPassword --service-logon=yes", ""), 0);
        // Children run as the test account write their identity here, so the folder must be
        // writable by anyone; chmod follows mkdir because mkdir's mode is cut by the umask, and an
        // existing folder is kept.
        shared_ = root + "/shared";
        mkdir(shared_.c_str(), 0777);
        chmod(shared_.c_str(), 0777);
    }

    std::unique_ptr<TestMachine> machine_;
    std::string shared_;
};

// Sorting and removing duplicates lets parent and child build the same text whatever order the
// group calls return; for example uid 1001, gid 1001 and groups {27, 1001, 27} give "1001 1001 :
// 27 1001\n".
std::string Identity(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    std::string text = std::to_string(uid) + " " + std::to_string(gid) + " :";
    for (gid_t g : groups) {
        text += " " + std::to_string(g);
    }
    return text + "\n";
}

// Every file under `folder` whose content holds `secret`, but `except`.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& secret,
                                      const std::string& except) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Errors and non-regular files are skipped; `except` is the store, which the caller checks
        // separately for hashes.
        if (ec || !it->is_regular_file() || it->path() == except) {
            continue;
        }
        if (ReadText(it->path()).find(secret) != std::string::npos) {
            found.push_back(it->path());
        }
    }
    return found;
}

// Every /proc/<pid>/cmdline or environ that holds `secret`.
std::vector<std::string> ProcessesShowing(const std::string& secret) {
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    // When /proc cannot be opened the loop runs zero times and the scan reports nothing.
    while (dirent* d = proc != nullptr ? readdir(proc) : nullptr) {
        // Only entries whose names start with a digit are processes.
        if (d->d_name[0] < '0' || d->d_name[0] > '9') {
            continue;
        }
        // Both files are NUL-separated, but the password holds no NUL, so a plain find over the
        // raw bytes still matches it; a process that has exited reads as empty and is passed over.
        for (const char* part : {"cmdline", "environ"}) {
            std::string path = std::string("/proc/") + d->d_name + "/" + part;
            std::ifstream in(path, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find(secret) != std::string::npos) {
                found.push_back(path);
            }
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return found;
}

}  // namespace

// argv: file. Writes "uid gid : groups" (sorted), then waits until file.go
// exists (up to the bound of a poll) so that it can be looked at.
KV_TEST_CHILD(logon_identity) {
    // The first call only counts the groups; the resize keeps just the number the second call
    // filled in.
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    std::string text = Identity(getuid(), getgid(), groups);
    // Writing to a temporary name and renaming means a parent that waits for non-empty text never
    // reads half a line.
    std::string tmp = std::string(argv[0]) + ".tmp";
    std::ofstream(tmp) << text;
    rename(tmp.c_str(), argv[0]);
    // Holding here keeps the process alive while the parent scans /proc; when .go already exists
    // it returns at once.
    WaitFor([&] { return access((std::string(argv[0]) + ".go").c_str(), F_OK) == 0; });
    // Exit 9 if the effective uid still differs from the real one after the start.
    return geteuid() == getuid() ? 0 : 9;
}

// argv: password file. As a user account: a logon succeeds, starting a
// program with its token does not. Exits 0, or 1 + the step that went wrong.
KV_TEST_CHILD(logon_then_start) {
    // The password comes from a file so that it never appears in this child's own command line.
    std::string password = ReadText(argv[0]);
    HANDLE token = nullptr;
    if (!LogonUserA("User", ".", password.c_str(), LOGON32_LOGON_SERVICE, LOGON32_PROVIDER_DEFAULT,
                    &token)) {
        return 1;
    }
    char line[] = "/bin/true";
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // A start that succeeds is failure step 2: a user account's token must not start programs.
    if (CreateProcessAsUserA(token, nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi)) {
        return 2;
    }
    // The refusal must be exactly ERROR_PRIVILEGE_NOT_HELD; any other error is step 3.
    return GetLastError() == ERROR_PRIVILEGE_NOT_HELD ? 0 : 3;
}

TEST_F(Logon, LogonUserAnswersFromThePasswordStore) {
    struct Case {
        const char* user;
        const char* domain;
        const char* password;
        DWORD type;
        DWORD error;  // 0: a token
    } cases[] = {
        {"User", ".", kPassword, LOGON32_LOGON_SERVICE, 0},
        {"user", nullptr, kPassword, LOGON32_LOGON_SERVICE, 0},
        {"User", "kvtest-pc", kPassword, LOGON32_LOGON_SERVICE, 0},
        {"User", ".", "Kv-7f3a9c pass", LOGON32_LOGON_SERVICE, ERROR_LOGON_FAILURE},
        {"User", ".", "", LOGON32_LOGON_SERVICE, ERROR_LOGON_FAILURE},
        {"User", "OTHER-PC", kPassword, LOGON32_LOGON_SERVICE, ERROR_LOGON_FAILURE},
        {"Nobody", ".", kPassword, LOGON32_LOGON_SERVICE, ERROR_LOGON_FAILURE},
        {"Unstored", ".", kPassword, LOGON32_LOGON_SERVICE, ERROR_LOGON_FAILURE},
        {"NoPassword", ".", "", LOGON32_LOGON_SERVICE, ERROR_LOGON_FAILURE},
        {"NoRight", ".", kPassword, LOGON32_LOGON_SERVICE, ERROR_LOGON_TYPE_NOT_GRANTED},
        {"NoRight", ".", kOtherPassword, LOGON32_LOGON_SERVICE, ERROR_LOGON_FAILURE},
        {"Disabled", ".", kOtherPassword, LOGON32_LOGON_SERVICE, ERROR_ACCOUNT_DISABLED},
        {"Disabled", ".", kPassword, LOGON32_LOGON_SERVICE, ERROR_LOGON_FAILURE},
        {"User", ".", kPassword, LOGON32_LOGON_INTERACTIVE, ERROR_INVALID_PARAMETER},
    };
    // The rows show that names match without regard to case, a null domain or "kvtest-pc" is
    // accepted while "OTHER-PC" is not, and an interactive logon is refused as an invalid
    // parameter.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + (c.domain ? c.domain : "(null)") + " " +
                     std::to_string(c.type));
        HANDLE token = nullptr;
        BOOL ok =
            LogonUserA(c.user, c.domain, c.password, c.type, LOGON32_PROVIDER_DEFAULT, &token);
        if (c.error == 0) {
            ASSERT_TRUE(ok) << GetLastError();
            EXPECT_NE(token, nullptr);
            CloseHandle(token);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
            // A failed logon must leave the token null, not half-filled.
            EXPECT_EQ(token, nullptr);
        }
    }

    // A changed password and right take effect at the next logon, with the
    // host running; the old password no longer works.
    const std::string root = machine_->Root();
    // The password changes while the host keeps running, with no restart between.
    ASSERT_EQ(Winsim("passwd " + root + " User", std::string(kOtherPassword) + "\n"), 0);
    HANDLE token = nullptr;
    EXPECT_FALSE(LogonUserA("User", ".", kPassword, LOGON32_LOGON_SERVICE, 0, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
    ASSERT_TRUE(LogonUserA("User", ".", kOtherPassword, LOGON32_LOGON_SERVICE, 0, &token));
    CloseHandle(token);
    // Removing the right turns the now-correct password into ERROR_LOGON_TYPE_NOT_GRANTED.
    ASSERT_EQ(Winsim("account " + root + " User --service-logon=no", ""), 0);
    EXPECT_FALSE(LogonUserA("User", ".", kOtherPassword, LOGON32_LOGON_SERVICE, 0, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOGON_TYPE_NOT_GRANTED));
}

TEST_F(Logon, CreateProcessAsUserRunsTheChildAsTheAccountsUserAndGroups) {
    HANDLE token = nullptr;
    ASSERT_TRUE(LogonUserA("User", ".", kPassword, LOGON32_LOGON_SERVICE, 0, &token))
        << GetLastError();
    std::string out = shared_ + "/identity";
    std::string line = kv::ToUtf8(ChildCommandLine("logon_identity", {out}));
    // .go exists before the start, so the child writes its identity and exits without waiting.
    std::ofstream(out + ".go").close();
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // line.data() is passed because CreateProcessAsUserA takes a writable command-line buffer.
    ASSERT_TRUE(CreateProcessAsUserA(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                     nullptr, nullptr, &si, &pi))
        << GetLastError();
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    // 99 is a sentinel, so a GetExitCodeProcess that fails cannot pass for exit 0.
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);

    passwd* pw = getpwnam(kv::testing::TestUserName());
    ASSERT_NE(pw, nullptr);
    // Room for 64 groups; an account with more makes getgrouplist return -1, which fails the
    // assert.
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    ASSERT_GE(getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count), 0);
    groups.resize(static_cast<size_t>(count));
    // The account's own groups only: none of the caller's (root's) is kept.
    EXPECT_EQ(ReadText(out), Identity(pw->pw_uid, pw->pw_gid, groups));

    // Failures come at the call, as with CreateProcessW: a missing program, and
    // one the account may not run (found, but refused at the start).
    char missing[] = "/nonexistent/kv-program";
    EXPECT_FALSE(CreateProcessAsUserA(token, nullptr, missing, nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // The script is created by root with mode 0700, so the account finds it but may not run it.
    std::string secret = machine_->Root() + "/root-only.sh";
    std::ofstream(secret) << "#!/bin/sh\nexit 0\n";
    chmod(secret.c_str(), 0700);
    EXPECT_FALSE(CreateProcessAsUserA(token, nullptr, secret.data(), nullptr, nullptr, FALSE, 0,
                                      nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(token);
}

TEST_F(Logon, AUserAccountThatLogsOnCannotStartAProgramWithTheToken) {
    std::string passwordFile = shared_ + "/password";
    std::ofstream(passwordFile) << kPassword;
    // The file is owned by the test user and mode 0600, so the child running as User can read the
    // password and no other account can.
    ASSERT_EQ(chown(passwordFile.c_str(), getpwnam(kv::testing::TestUserName())->pw_uid, 0), 0);
    chmod(passwordFile.c_str(), 0600);
    EXPECT_EQ(machine_->RunAs("User", kv::testing::ChildArgv("logon_then_start", {passwordFile})),
              0);
    // The plaintext is removed as soon as the child has finished with it.
    unlink(passwordFile.c_str());
    // Nor can it set a password: the store is root's.
    std::string store = machine_->Root() + "/passwords";
    // The store must read back byte for byte unchanged after the refused write.
    std::string before = ReadText(store);
    EXPECT_NE(machine_->RunAs("User", {"/bin/sh", "-c",
                                       std::string("echo x | ") + KV_WINSIM_PATH + " passwd " +
                                           machine_->Root() + " User"}),
              0);
    EXPECT_EQ(ReadText(store), before);
}

TEST_F(Logon, ThePasswordIsNeverInACommandLineAnEnvironmentALogOrAnotherFile) {
    HANDLE token = nullptr;
    // A logon that succeeds and one that fails both run before the scans, so neither path may
    // leave the password behind.
    ASSERT_TRUE(LogonUserA("User", ".", kPassword, LOGON32_LOGON_SERVICE, 0, &token));
    // A failed logon is recorded nowhere with its password either.
    HANDLE none = nullptr;
    EXPECT_FALSE(LogonUserA("Disabled", ".", kOtherPassword, LOGON32_LOGON_SERVICE, 0, &none));
    std::string out = shared_ + "/identity";
    std::string line = kv::ToUtf8(ChildCommandLine("logon_identity", {out}));
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessAsUserA(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                     nullptr, nullptr, &si, &pi));
    // While the account's program runs (it waits for .go).
    ASSERT_TRUE(WaitFor([&] { return !ReadText(out).empty(); }));
    EXPECT_EQ(ProcessesShowing(kPassword), std::vector<std::string>{});
    EXPECT_EQ(ProcessesShowing(kOtherPassword), std::vector<std::string>{});
    // Releasing the child only after both scans.
    std::ofstream(out + ".go").close();
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(token);

    // The store holds hashes only, for root alone; no other file of the
    // machine (logs included) holds a password.
    std::string store = machine_->Root() + "/passwords";
    struct stat st {};
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    // Only root may read or write the store.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    std::string text = ReadText(store);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find(kOtherPassword), std::string::npos);
    // Each entry is expected as the name, a tab, then a hash beginning with "$".
    EXPECT_NE(text.find("User\t$"), std::string::npos) << "a crypt(3) hash";
    // The store is excluded here because it was checked above for hashes only.
    EXPECT_EQ(FilesHolding(machine_->Root(), kPassword, store), std::vector<std::string>{});
    EXPECT_EQ(FilesHolding(machine_->Root(), kOtherPassword, store), std::vector<std::string>{});
}
