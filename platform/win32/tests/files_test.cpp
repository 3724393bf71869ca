// Local files: dispositions, the read-only attribute, names regardless of
// case, moves and copies, searches, and paths that belong to the machine host.
#include <gtest/gtest.h>
#include <kvtest/test_machine.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/full_path.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

// Each test gets a fresh folder under /tmp, removed with everything in it afterwards.
class LocalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/kvfiles-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The test folder joined with "\" as the system's code joins paths.
    std::u16string Path(const char* name) const { return kv::ToUtf16(dir_ + "\\" + name); }
    // The same file spelled with "/", for C library calls and for comparing with KvNativePath
    // results.
    std::string Native(const char* name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// Reads from the current pointer until ReadFile fails or returns 0 bytes, which is how end of file
// shows.
std::string ReadWhole(HANDLE file) {
    std::string text;
    char buf[256];
    DWORD n = 0;
    while (ReadFile(file, buf, sizeof(buf), &n, nullptr) && n > 0) {
        text.append(buf, n);
    }
    return text;
}

}  // namespace

// Full path names: relative ones from the current folder, "\" read as "/",
// "." and ".." resolved by their text, the last part pointed at.
TEST_F(LocalFiles, FullPathNamesFromTheCurrentFolder) {
    char previous[4096] = {};
    // The current folder is saved so it can be restored at the end, since chdir changes the folder
    // for the whole process and later tests.
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    struct Case {
        std::u16string path;
        std::string full;
        const char* lastPart;  // nullptr: none
    };
    // Examples: in ".\sub\..\agent.exe", "sub" and ".." cancel by their text alone, though sub
    // does not exist. In "/opt//Korvane/./bin/../KorvaneAgent" the doubled slash and "." go and
    // "bin/.." cancels. A trailing slash stays and leaves no last part. ".." above the root stays
    // at "/".
    const Case cases[] = {
        {u"agent.exe", dir_ + "/agent.exe", "agent.exe"},
        {u".\\sub\\..\\agent.exe", dir_ + "/agent.exe", "agent.exe"},
        {u"/opt//Korvane/./bin/../KorvaneAgent", "/opt/Korvane/KorvaneAgent", "KorvaneAgent"},
        {u"/opt/Korvan\u00e9/", "/opt/Korvan\u00e9/", nullptr},
        {u"/../..", "/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.full);
        WCHAR full[512] = {};
        WCHAR* lastPart = nullptr;
        const DWORD length = GetFullPathNameW(c.path.c_str(), 512, full, &lastPart);
        EXPECT_EQ(kv::ToUtf8(full), c.full);
        // The length excludes the terminator and counts UTF-16 units, so the é counts as one.
        EXPECT_EQ(length, kv::ToUtf16(c.full).size());
        if (c.lastPart == nullptr) {
            EXPECT_EQ(lastPart, nullptr);
        } else {
            ASSERT_NE(lastPart, nullptr);
            EXPECT_EQ(kv::ToUtf8(lastPart), c.lastPart);
        }
        // A buffer without room for the terminator: the size needed with it.
        EXPECT_EQ(GetFullPathNameW(c.path.c_str(), length, full, nullptr), length + 1);
    }
    ASSERT_EQ(chdir(previous), 0);
}

// The steps run in order on one path, so each depends on the one before: the file is missing for
// the first two steps and exists once CREATE_NEW succeeds.
TEST_F(LocalFiles, DispositionsCreateOpenAndTruncateAsOnWindows) {
    struct Step {
        DWORD disposition;
        bool succeeds;
        DWORD error;  // GetLastError after the call
    } steps[] = {
        {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {CREATE_NEW, true, 0},
        {CREATE_NEW, false, ERROR_FILE_EXISTS},
        {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {OPEN_EXISTING, true, 0},
        {TRUNCATE_EXISTING, true, 0},
    };
    std::u16string path = Path("state.db");
    for (const Step& s : steps) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               s.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        // The error is read at once, before the assertions run.
        DWORD error = GetLastError();
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, s.succeeds) << s.disposition;
        EXPECT_EQ(error, s.error) << s.disposition;
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
    // A missing folder in the path gives ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND.
    std::u16string missingFolder = Path("no-folder\\x.txt");
    EXPECT_EQ(
        CreateFileW(missingFolder.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Trace: 10 bytes are written; moving the pointer to 4 and SetEndOfFile cut the file to "0123"; 2
// back from the end is offset 2, so the read gives "23"; a seek of -100 from offset 4 would land
// at -96 and is refused.
TEST_F(LocalFiles, ReadWriteSeekAndSizeWork) {
    std::u16string path = Path("data.bin");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 10);
    LARGE_INTEGER to, pos;
    to.QuadPart = 4;
    ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(GetFileSize(h, nullptr), 4u);
    to.QuadPart = -2;
    ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_END));
    EXPECT_EQ(pos.QuadPart, 2);
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "23");
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));  // end of file: TRUE and 0 bytes
    EXPECT_EQ(n, 0u);
    to.QuadPart = -100;
    EXPECT_FALSE(SetFilePointerEx(h, to, &pos, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_TRUE(FlushFileBuffers(h));
    CloseHandle(h);
}

TEST_F(LocalFiles, AReadAtAGivenPlaceLeavesThePointerAfterItAndWritesTakeNoPlace) {
    std::u16string path = Path("placed.bin");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    OVERLAPPED at{};
    at.Offset = 3;
    char buf[8] = {};
    // After the write the pointer is at 10. A read placed at offset 3 gives "3456" and moves the
    // pointer to 7, so the next plain read gives "78".
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, &at));
    EXPECT_EQ(std::string(buf, n), "3456");
    ASSERT_TRUE(ReadFile(h, buf, 2, &n, nullptr));  // on from where the placed read ended
    EXPECT_EQ(std::string(buf, n), "78");
    at.OffsetHigh = 1;  // 4 GiB on: past the end, nothing read
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, &at));
    EXPECT_EQ(n, 0u);
    // The whole structure is reset so the refused write below is placed at offset 0, not 4 GiB on.
    at = OVERLAPPED{};
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, &at));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    CloseHandle(h);
}

// Read-only refuses opens for writing and deletes but not copies or reads. Resetting to
// FILE_ATTRIBUTE_NORMAL allows the delete, after which the attributes query fails with
// ERROR_FILE_NOT_FOUND.
TEST_F(LocalFiles, TheReadOnlyAttributeStopsWritesAndDeletesEvenForLocalSystem) {
    std::u16string path = Path("locked.txt");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::u16string copy = Path("copy.txt");
    // TRUE means fail if the target exists; copy.txt is new, so the copy succeeds.
    ASSERT_TRUE(CopyFileW(path.c_str(), copy.c_str(), TRUE));
    EXPECT_EQ(GetFileAttributesW(copy.c_str()), FILE_ATTRIBUTE_READONLY);  // copied along
    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(LocalFiles, NamesAreFoundRegardlessOfCaseAndEitherSeparator) {
    ASSERT_TRUE(CreateDirectoryW(Path("Logs").c_str(), nullptr));
    // "LOGS" names the folder just made as "Logs", so creating it again is refused.
    EXPECT_FALSE(CreateDirectoryW(Path("LOGS").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The "/" separator is accepted here, and the "\" spellings in other calls reach the same
    // file.
    HANDLE h = CreateFileW(Path("Logs/KVAgent.db").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    WriteFile(h, "abc", 3, nullptr, nullptr);
    CloseHandle(h);
    HANDLE again = CreateFileW(Path("logs\\kvagent.DB").c_str(), GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadWhole(again), "abc");
    CloseHandle(again);
    // Opening "always" under another case reaches the same file.
    HANDLE same = CreateFileW(Path("LOGS\\KVAGENT.DB").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(same);
    char native[4096];
    // KvNativePath returns 0 on success and gives the path as spelled on disk, "Logs/KVAgent.db",
    // whatever case the caller used. A 4-byte buffer gives ERROR_FILENAME_EXCED_RANGE.
    ASSERT_EQ(KvNativePath(Path("LOGS\\kvagent.db").c_str(), native, sizeof(native)), 0u);
    EXPECT_EQ(std::string(native), Native("Logs/KVAgent.db"));
    EXPECT_EQ(KvNativePath(Path("x").c_str(), native, 4),
              static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_TRUE(PathIsDirectoryW(Path("logs").c_str()));
    EXPECT_FALSE(PathIsDirectoryW(Path("logs\\kvagent.db").c_str()));
    // The folder still holds KVAgent.db, so removing it is refused.
    EXPECT_FALSE(RemoveDirectoryW(Path("logs").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
}

TEST_F(LocalFiles, MovesReplaceOnlyWhenAskedAndCopiesCanRefuseAnExistingTarget) {
    // CREATE_ALWAYS replaces any earlier file, so each name holds exactly the given text.
    auto make = [&](const char* name, const char* text) {
        HANDLE h =
            CreateFileW(Path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        WriteFile(h, text, static_cast<DWORD>(strlen(text)), nullptr, nullptr);
        CloseHandle(h);
    };
    make("a.txt", "A");
    make("b.txt", "B");
    // Without MOVEFILE_REPLACE_EXISTING, an existing target is refused. With the flag, b.txt then
    // holds "A" and a.txt is gone, so moving a.txt again fails as not found.
    EXPECT_FALSE(MoveFileExW(Path("a.txt").c_str(), Path("b.txt").c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(
        MoveFileExW(Path("a.txt").c_str(), Path("b.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(PathFileExistsW(Path("a.txt").c_str()));
    EXPECT_FALSE(MoveFileExW(Path("a.txt").c_str(), Path("c.txt").c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Copying a file onto itself with fail-if-exists set counts as an existing target.
    EXPECT_FALSE(CopyFileW(Path("b.txt").c_str(), Path("b.txt").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_TRUE(CopyFileW(Path("b.txt").c_str(), Path("c.txt").c_str(), TRUE));
    HANDLE c =
        CreateFileW(Path("c.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // c.txt was copied from b.txt after the replacing move, so it holds "A".
    EXPECT_EQ(ReadWhole(c), "A");
    CloseHandle(c);
}

TEST_F(LocalFiles, FindFirstFileMatchesWildcardsRegardlessOfCase) {
    for (const char* name : {"one.TOC", "two.toc", "three.log"}) {
        CloseHandle(
            CreateFileW(Path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    }
    CreateDirectoryW(Path("sub").c_str(), nullptr);
    // Names go into a set so their order does not matter. If the first call fails, the set comes
    // back empty and the caller can still read that call's error.
    auto find = [&](const char* pattern) {
        std::set<std::string> names;
        WIN32_FIND_DATAW data;
        HANDLE f = FindFirstFileW(Path(pattern).c_str(), &data);
        if (f == INVALID_HANDLE_VALUE) {
            return names;
        }
        do {
            names.insert(kv::ToUtf8(data.cFileName));
        } while (FindNextFileW(f, &data));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        FindClose(f);
        return names;
    };
    EXPECT_EQ(find("*.toc"), (std::set<std::string>{"one.TOC", "two.toc"}));
    EXPECT_EQ(find("t??.*"), (std::set<std::string>{"two.toc"}));
    // "*.*" matches every entry, including "sub", which has no dot, and the "." and ".." entries.
    EXPECT_EQ(find("*.*"),
              (std::set<std::string>{".", "..", "one.TOC", "two.toc", "three.log", "sub"}));
    EXPECT_TRUE(find("*.zip").empty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// What a caller checks through a handle is the object it opened: a link opened
// as itself is a reparse point, a pipe does not hold the open up, and the owner
// and the write rights of others are the opened file's.
TEST_F(LocalFiles, AHandleTellsTheKindAndOwnershipOfWhatWasOpened) {
    auto open = [this](const char* name, DWORD flags) {
        return CreateFileW(Path(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    };
    // The lambda closes the handle it is given, so each call uses up one open.
    auto attributes = [](HANDLE file) {
        BY_HANDLE_FILE_INFORMATION info{};
        EXPECT_TRUE(GetFileInformationByHandle(file, &info));
        CloseHandle(file);
        return info.dwFileAttributes;
    };
    FILE* made = fopen(Native("plain").c_str(), "w");
    ASSERT_NE(made, nullptr);
    fclose(made);
    ASSERT_EQ(symlink(Native("plain").c_str(), Native("link").c_str()), 0);
    ASSERT_EQ(mkfifo(Native("pipe").c_str(), 0600), 0);
    // With FILE_FLAG_OPEN_REPARSE_POINT the link itself is reported; without it the open follows
    // to the plain file. The fifo opens without a writer and reports as a device.
    EXPECT_EQ(attributes(open("link", FILE_FLAG_OPEN_REPARSE_POINT)),
              static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
    EXPECT_EQ(attributes(open("link", 0)), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(attributes(open("pipe", FILE_FLAG_OPEN_REPARSE_POINT)),
              static_cast<DWORD>(FILE_ATTRIBUTE_DEVICE));

    const struct {
        mode_t mode;
        uid_t owner;  // 0 root; 1 this process's account; 2 another account
        DWORD kind;
        BOOL othersMayWrite;
        BOOL othersMayRead;
    } cases[] = {
        {0600, 1, geteuid() == 0 ? KV_OWNER_ADMINISTRATORS : KV_OWNER_CALLER, FALSE, FALSE},
        {0620, 1, geteuid() == 0 ? KV_OWNER_ADMINISTRATORS : KV_OWNER_CALLER, TRUE, FALSE},
        {0602, 1, geteuid() == 0 ? KV_OWNER_ADMINISTRATORS : KV_OWNER_CALLER, TRUE, FALSE},
        {0640, 1, geteuid() == 0 ? KV_OWNER_ADMINISTRATORS : KV_OWNER_CALLER, FALSE, TRUE},
        {0604, 1, geteuid() == 0 ? KV_OWNER_ADMINISTRATORS : KV_OWNER_CALLER, FALSE, TRUE},
        {0644, 2, KV_OWNER_OTHER, FALSE, TRUE},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(Native("plain").c_str(), c.mode), 0);
        // The other-owner case runs only as root, and only if chown succeeds; otherwise it is
        // skipped.
        if (c.owner == 2 && (geteuid() != 0 || chown(Native("plain").c_str(), 4242, 4242) != 0)) {
            continue;  // giving a file away needs root
        }
        HANDLE file = open("plain", FILE_FLAG_OPEN_REPARSE_POINT);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        KV_FILE_OWNERSHIP ownership{};
        ASSERT_TRUE(KvGetFileOwnership(file, &ownership));
        EXPECT_EQ(ownership.Owner, c.kind) << c.mode;
        EXPECT_EQ(ownership.OthersMayWrite, c.othersMayWrite) << c.mode;
        EXPECT_EQ(ownership.OthersMayRead, c.othersMayRead) << c.mode;
        CloseHandle(file);
    }
    EXPECT_FALSE(KvGetFileOwnership(INVALID_HANDLE_VALUE, nullptr));
}

TEST(HostPaths, DriveAndDevicePathsGoToTheMachineHostAndFailCleanlyUntilItServesThem) {
    kv::testing::TestMachine machine;
    // With no host serving them, drive and device paths fail as not found, both for opening and
    // for attribute queries.
    for (const char16_t* path : {u"C:\\Korvane\\x.txt", u"\\\\.\\PhysicalDrive0", u"\\\\.\\C:"}) {
        EXPECT_EQ(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        DWORD error = GetLastError();
        EXPECT_TRUE(error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) << error;
        EXPECT_EQ(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);
    }
    char native[64];
    // KvNativePath refuses a drive path with ERROR_INVALID_NAME rather than mapping it to a local
    // path.
    EXPECT_EQ(KvNativePath(u"C:\\x", native, sizeof(native)),
              static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST(ShellFolders, CommonAppDataIsTheMachinesProgramDataFolder) {
    kv::testing::TestMachine machine(kv::testing::MachineOptions{.startHost = false});
    WCHAR path[MAX_PATH];
    // The common application data folder is the machine's ProgramData, spelled with "/" as
    // ProgramData() gives it.
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path),
              S_OK);
    EXPECT_EQ(kv::ToUtf8(path), machine.ProgramData());
    ASSERT_TRUE(PathAppendW(path, u"Korvane"));
    EXPECT_EQ(kv::ToUtf8(path), machine.ProgramData() + "/Korvane");
    // A leading "\" on the appended part does not double the separator.
    ASSERT_TRUE(PathAppendW(path, u"\\KVAgent.db"));
    EXPECT_EQ(kv::ToUtf8(path), machine.ProgramData() + "/Korvane/KVAgent.db");
    std::u16string longer(MAX_PATH, u'x');
    EXPECT_FALSE(PathAppendW(path, longer.c_str()));  // refused, never cut
    EXPECT_EQ(kv::ToUtf8(path), machine.ProgramData() + "/Korvane/KVAgent.db");
}

TEST_F(LocalFiles, TextModeStreamsWriteCrLfAndReadItBack) {
    std::u16string path = Path("kvWinServ.log");
    // "a+" creates the missing file. In text mode each "\n" is written as "\r\n", as the raw "rb"
    // read below shows.
    FILE* f = _wfopen(path.c_str(), u"a+");
    ASSERT_NE(f, nullptr);
    fprintf(f, "first line\nsecond %d\n", 2);
    fclose(f);
    f = _wfopen(path.c_str(), u"rb");
    ASSERT_NE(f, nullptr);
    char raw[64] = {};
    size_t n = fread(raw, 1, sizeof(raw) - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(raw, n), "first line\r\nsecond 2\r\n");
    // The file is reopened under an upper-case name; "rt" turns "\r\n" back into "\n".
    f = _wfopen(Path("KVWINSERV.LOG").c_str(), u"rt");
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
    EXPECT_EQ(std::string(line), "first line\n");
    fclose(f);
    EXPECT_EQ(_wfopen(Path("missing.txt").c_str(), u"r"), nullptr);
    EXPECT_EQ(_wremove(path.c_str()), 0);
}

TEST_F(LocalFiles, PrivateProfileValuesSectionsAndKeysAreRead) {
    std::u16string path = Path("kvTaskServ.ini");
    FILE* f = _wfopen(path.c_str(), u"w");
    ASSERT_NE(f, nullptr);
    fputs("[Settings]\nLogLevel = 3\nName=\"quoted value\"\n[Process0]\nCommandLine=a b c\n", f);
    fclose(f);
    // The file is named in upper case and with "/" to check it is found regardless of case.
    std::string file = Native("KVTASKSERV.INI");
    char out[64];
    // Section and key match regardless of case, and the spaces around "=" are dropped, giving "3"
    // and length 1.
    EXPECT_EQ(GetPrivateProfileStringA("settings", "loglevel", "x", out, 64, file.c_str()), 1u);
    EXPECT_EQ(std::string(out), "3");
    // The surrounding quotes are stripped: "quoted value" is 12 characters.
    EXPECT_EQ(GetPrivateProfileStringA("Settings", "Name", "", out, 64, file.c_str()), 12u);
    EXPECT_EQ(std::string(out), "quoted value");
    // The default is trimmed too: " fallback " becomes "fallback", 8 characters.
    EXPECT_EQ(GetPrivateProfileStringA("Settings", "Missing", " fallback ", out, 64, file.c_str()),
              8u);
    EXPECT_EQ(std::string(out), "fallback");
    // A 4-character buffer holds 3 characters plus the terminator, so "a b c" is cut to "a b" and
    // 3 is returned.
    EXPECT_EQ(GetPrivateProfileStringA("Process0", "CommandLine", "", out, 4, file.c_str()), 3u);
    EXPECT_EQ(std::string(out), "a b");
    // A null section lists the section names, each ending in NUL: 8 + 1 + 8 + 1 = 18 characters.
    DWORD n = GetPrivateProfileStringA(nullptr, nullptr, "", out, 64, file.c_str());
    EXPECT_EQ(std::string(out, n), std::string("Settings\0Process0\0", 18));
    EXPECT_EQ(GetPrivateProfileIntW(u"Settings", u"LogLevel", 9, path.c_str()), 3u);
    EXPECT_EQ(GetPrivateProfileIntW(u"Settings", u"Nothing", 9, path.c_str()), 9u);
}
