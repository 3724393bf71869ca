// The state database in the shared data folder: the agent runs as a user
// account in a logon of its own, the service as LocalSystem. With the folder
// as the installation makes it, each side can create the database (and the
// agent its log) and both can go on reading and writing what the other made.
#include <gtest/gtest.h>
#include <kvStateDb.h>
#include <kvtest/test_machine.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <string>

namespace {

constexpr char kPassword[] = "Kv-agent-5e21";
// What the installation gives the data folder: LocalSystem and the
// administrators full control, Users modify rights, all inherited.
constexpr const char16_t* kInstalledFolder =
    u"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301BF;;;BU)";

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Writes `client` into the config row; 0 or the step that failed.
int WriteClient(const std::string& database, const std::string& client) {
    ZQSDB_DBHANDLE db = nullptr;
    if (ZQSDB_openDB(Wide(database).c_str(), &db) != 0) {
        return 11;
    }
    DbConfigRow config{};
    int result = ZQSDB_getconfig(db, &config) != 0 ? 12 : 0;
    if (result == 0) {
        KvWcsCopy(config.client, ZQSDB_TEXT_CHARS, Wide(client).c_str());
        result = ZQSDB_setconfig(db, &config) != 0 ? 13 : 0;
    }
    ZQSDB_closeDB(&db);
    return result;
}

// The client name of the config row ("(unreadable)" when the database is not).
std::string ReadClient(const std::string& database) {
    ZQSDB_DBHANDLE db = nullptr;
    if (ZQSDB_openDB(Wide(database).c_str(), &db) != 0) {
        return "(unreadable)";
    }
    DbConfigRow config{};
    std::string client = "(unreadable)";
    if (ZQSDB_getconfig(db, &config) == 0) {
        client = kv::ToUtf8(config.client);
    }
    ZQSDB_closeDB(&db);
    return client;
}

// Appends a line to a log through the layer; 0 or the step that failed.
int AppendLog(const std::string& path, const std::string& line) {
    HANDLE file = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 21;
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
        written == line.size();
    CloseHandle(file);
    return ok ? 0 : 22;
}

// Runs `winsim ARGS` with `input` on its standard input; its exit status.
int Winsim(const std::string& args, const std::string& input) {
    const std::string command = std::string(KV_WINSIM_PATH) + " " + args + " > /dev/null 2>&1";
    FILE* p = popen(command.c_str(), "w");
    if (p == nullptr) {
        return -1;
    }
    fwrite(input.data(), 1, input.size(), p);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

}  // namespace

// The agent's side. argv: database, expected client ("-": none), client to
// write, log. Exits 0, or the step that failed.
KV_TEST_CHILD(agent_side) {
    const std::string database = argv[0];
    if (std::string(argv[1]) != "-" && ReadClient(database) != argv[1]) {
        return 1;
    }
    if (const int written = WriteClient(database, argv[2]); written != 0) {
        return written;
    }
    return AppendLog(argv[3], std::string("agent wrote ") + argv[2] + "\n");
}

namespace {

class DataFolderAgentAccount : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || !kv::testing::EnsureTestUser()) {
            GTEST_SKIP() << "the user account's logon needs root and the test user";
        }
        machine_ = std::make_unique<kv::testing::TestMachine>();
        const std::string root = machine_->Root();
        ASSERT_EQ(Winsim("passwd " + root + " User", std::string(kPassword) + "\n"), 0);
        ASSERT_EQ(Winsim("account " + root + " User --service-logon=yes", ""), 0);
        folder_ = machine_->ProgramData() + "/Korvane";
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kInstalledFolder, SDDL_REVISION_1, &descriptor, nullptr));
        SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
        const BOOL made = CreateDirectoryW(Wide(folder_).c_str(), &security);
        LocalFree(descriptor);
        ASSERT_TRUE(made) << GetLastError();
    }

    // Runs the agent's side as the user account, started with its logon's token;
    // its exit code.
    DWORD RunAgent(const std::string& expected, const std::string& client) const {
        HANDLE token = nullptr;
        if (!LogonUserA("User", ".", kPassword, LOGON32_LOGON_SERVICE, LOGON32_PROVIDER_DEFAULT,
                        &token)) {
            ADD_FAILURE() << "LogonUserA: " << GetLastError();
            return 100;
        }
        std::string line = kv::ToUtf8(
            kv::testing::ChildCommandLine("agent_side", {Database(), expected, client, Log()}));
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        const BOOL started = CreateProcessAsUserA(token, nullptr, line.data(), nullptr, nullptr,
                                                  FALSE, 0, nullptr, nullptr, &startup, &process);
        CloseHandle(token);
        if (!started) {
            ADD_FAILURE() << "CreateProcessAsUserA: " << GetLastError();
            return 101;
        }
        DWORD code = 102;
        if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0) {
            GetExitCodeProcess(process.hProcess, &code);
        }
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        return code;
    }

    std::string Database() const { return folder_ + "/KVAgent.db"; }
    std::string Log() const { return folder_ + "/KorvaneAgent.log"; }

    std::unique_ptr<kv::testing::TestMachine> machine_;
    std::string folder_;
};

TEST_F(DataFolderAgentAccount, AgentCreatesTheDatabaseAndItsLogAndTheServiceSharesThem) {
    ASSERT_EQ(RunAgent("-", "agent-made"), 0u);
    EXPECT_EQ(ModeOf(Database()), 0666u);
    EXPECT_EQ(ModeOf(Log()), 0666u);
    // The service reads and writes the agent's database; the agent reads that.
    EXPECT_EQ(ReadClient(Database()), "agent-made");
    ASSERT_EQ(WriteClient(Database(), "service-wrote"), 0);
    EXPECT_EQ(RunAgent("service-wrote", "agent-again"), 0u);
    EXPECT_EQ(ReadClient(Database()), "agent-again");
}

TEST_F(DataFolderAgentAccount, ServiceDatabaseStaysReadableAndWritableToTheAgent) {
    // The service makes the database and the log first, as LocalSystem.
    ASSERT_EQ(WriteClient(Database(), "service-made"), 0);
    ASSERT_EQ(AppendLog(Log(), "service started\n"), 0);
    EXPECT_EQ(ModeOf(Database()), 0666u);
    EXPECT_EQ(RunAgent("service-made", "agent-wrote"), 0u);
    EXPECT_EQ(ReadClient(Database()), "agent-wrote");
    ASSERT_EQ(WriteClient(Database(), "service-again"), 0);
    EXPECT_EQ(RunAgent("service-again", "agent-again"), 0u);
}

}  // namespace
