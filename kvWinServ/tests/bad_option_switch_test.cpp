// Administration switches that cannot do what they are asked: the database reset
// while the service runs, and a flag-file toggle whose file cannot be changed.
// Each is refused with a non-zero exit code and leaves things as they were.
#include "service_control_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <kvStateDb.h>
#include <unistd.h>
#include <win32/windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kvws {
namespace {

constexpr int kExitFailCode = 254;

class BadOptionSwitch : public ServiceControl {
protected:
    // Runs the program's command line with its standard output in a file.
    int RunCapturing(const std::vector<std::string>& arguments, std::string& console) const {
        const std::string capture = machine_.Root() + "/console.txt";
        fflush(stdout);
        int saved = dup(STDOUT_FILENO);
        int file = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (saved < 0 || file < 0) {
            ADD_FAILURE() << "cannot capture standard output";
            return -1;
        }
        dup2(file, STDOUT_FILENO);
        close(file);
        int status = Run(arguments);
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        console = ReadText(capture);
        return status;
    }

    std::u16string DatabasePath() const {
        return kv::ToUtf16((DataFolder() / "KVAgent.db").string());
    }
    // The configured server address, the mark a database made anew loses.
    std::u16string ConfiguredServer() const {
        ZQSDB_DBHANDLE db = nullptr;
        DbConfigRow config{};
        if (ZQSDB_openDB(DatabasePath().c_str(), &db) != 0u) {
            return u"(no database)";
        }
        ZQSDB_getconfig(db, &config);
        ZQSDB_closeDB(&db);
        return config.server;
    }
    void ConfigureServer(const char16_t* server) const {
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        DbConfigRow config{};
        ASSERT_EQ(ZQSDB_getconfig(db, &config), 0u);
        KvWcsCopy(config.server, ZQSDB_TEXT_CHARS, server);
        EXPECT_EQ(ZQSDB_setconfig(db, &config), 0u);
        ZQSDB_closeDB(&db);
    }
};

TEST_F(BadOptionSwitch, DatabaseResetIsRefusedWhileTheServiceRuns) {
    ASSERT_EQ(Run({"-i"}), 0);
    ASSERT_EQ(Run({"-r"}), 0);
    SC_HANDLE service = OpenService(SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_TRUE(WaitFor([&] { return Status(service).dwCurrentState == SERVICE_RUNNING; }));
    ASSERT_TRUE(WaitFor([&] { return Logged("KVWINSERVE_READY"); })) << Log();
    ConfigureServer(u"10.1.2.3");

    std::string console;
    EXPECT_EQ(RunCapturing({"-x"}, console), kExitFailCode);
    EXPECT_EQ(console, "FAIL - Service Not Stopped: stop the service first\n");
    EXPECT_TRUE(Logged("SRVMGR_resetdb: Service Not Stopped")) << Log();
    EXPECT_EQ(ConfiguredServer(), u"10.1.2.3");
    EXPECT_EQ(Status(service).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

    // Stopped, the reset runs as it always did: a database made anew, no question.
    ASSERT_EQ(Run({"-k"}), 0);
    ASSERT_TRUE(WaitFor([&] { return Status(service).dwCurrentState == SERVICE_STOPPED; }));
    EXPECT_EQ(RunCapturing({"-x"}, console), 0);
    EXPECT_EQ(console, "");
    EXPECT_NE(ConfiguredServer(), u"10.1.2.3");
    CloseServiceHandle(service);
}

TEST_F(BadOptionSwitch, DatabaseResetRunsWhenTheServiceIsNotInstalled) {
    std::filesystem::create_directories(DataFolder());
    std::string console;
    EXPECT_EQ(RunCapturing({"-x"}, console), 0);
    EXPECT_EQ(console, "");
    EXPECT_TRUE(std::filesystem::exists(DataFolder() / "KVAgent.db"));
}

// Each flag-file switch toggles its file, and exits 254 with the console as
// quiet as ever when the file cannot be changed (here a folder stands in its
// place, which a file deletion cannot remove).
TEST_F(BadOptionSwitch, FlagFileThatCannotBeChangedExits254) {
    struct Case {
        const char* flagSwitch;
        const char* file;
    };
    const Case cases[] = {
        {"-togwinevt", "allow.winevt"},
        {"-togiscsi", "allow.iscsi"},
        {"-togasrbcd", "block.asrbcd"},
    };
    std::filesystem::create_directories(DataFolder());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flagSwitch);
        const std::filesystem::path flag = DataFolder() / c.file;
        std::string console;
        EXPECT_EQ(RunCapturing({c.flagSwitch}, console), 0);
        EXPECT_TRUE(std::filesystem::is_regular_file(flag));
        EXPECT_EQ(RunCapturing({c.flagSwitch}, console), 0);
        EXPECT_FALSE(std::filesystem::exists(flag));

        std::filesystem::create_directory(flag);
        std::ofstream(flag / "kept") << "x";
        EXPECT_EQ(RunCapturing({c.flagSwitch}, console), kExitFailCode);
        EXPECT_EQ(console, "");
        EXPECT_TRUE(std::filesystem::is_directory(flag));
        std::filesystem::remove_all(flag);
    }
}

}  // namespace
}  // namespace kvws
