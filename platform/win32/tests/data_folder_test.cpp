// The shared data folder's rights: a folder made with inheritable entries
// passes them on to the files and folders the layer creates in it, unless a
// new object's own descriptor is protected; outside such a folder a new file
// keeps the process's default.
#include <gtest/gtest.h>
#include <kvtest/test_machine.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/windows.h>

#include <string>

namespace {

// What an installation gives the data folder: LocalSystem and the
// administrators full control, Users modify rights, all inherited.
constexpr const char16_t* kInstalledFolder =
    u"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301BF;;;BU)";
// The service's own files: LocalSystem and the administrators only.
constexpr const char16_t* kServiceOnlyFile = u"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

class Descriptor {
public:
    explicit Descriptor(const char16_t* text) {
        if (text != nullptr && ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                   text, SDDL_REVISION_1, &descriptor_, nullptr)) {
            attributes_ = {sizeof attributes_, descriptor_, FALSE};
        }
    }
    ~Descriptor() {
        if (descriptor_ != nullptr) {
            LocalFree(descriptor_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    LPSECURITY_ATTRIBUTES get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

bool MakeFolder(const std::string& path, const char16_t* descriptor) {
    Descriptor security(descriptor);
    return CreateDirectoryW(Wide(path).c_str(), security.get()) != FALSE;
}

bool MakeFile(const std::string& path, const char16_t* descriptor) {
    Descriptor security(descriptor);
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(file);
    return true;
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

class DataFolderRights : public ::testing::Test {
protected:
    void SetUp() override {
        savedMask_ = umask(022);
        ASSERT_TRUE(MakeFolder(folder_, kInstalledFolder)) << GetLastError();
    }
    void TearDown() override { umask(savedMask_); }

    kv::testing::TestMachine machine_;
    const std::string folder_ = machine_.ProgramData() + "/Korvane";
    mode_t savedMask_ = 0;
};

TEST_F(DataFolderRights, NewObjectsTakeWhatTheFolderPassesOnUnlessProtected) {
    EXPECT_EQ(ModeOf(folder_), 0777u);
    struct Case {
        const char* name;
        bool folder;
        const char16_t* descriptor;
        unsigned mode;
    } cases[] = {
        // No descriptor: the inherited entries alone, not the umask.
        {"KVAgent.db", false, nullptr, 0666},
        {"Logs", true, nullptr, 0777},
        {"Logs/agent.log", false, nullptr, 0666},
        // An own descriptor that is not protected gets the inherited entries too.
        {"kvWinServ.log", false, u"D:(A;;FA;;;SY)(A;;FA;;;BA)", 0666},
        // Protected: its own entries only.
        {"presync.cmd", false, kServiceOnlyFile, 0600},
        {"readers.txt", false, u"D:P(A;;FA;;;SY)(A;;FR;;;BU)", 0644},
        {"Private", true, u"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", 0700},
        // What a protected folder passes on is its own.
        {"Private/state.bin", false, nullptr, 0600},
        {"Private/Deeper", true, nullptr, 0700},
        {"Private/Deeper/more.bin", false, nullptr, 0600},
    };
    for (const Case& c : cases) {
        const std::string path = folder_ + "/" + c.name;
        ASSERT_TRUE(c.folder ? MakeFolder(path, c.descriptor) : MakeFile(path, c.descriptor))
            << c.name << ": " << GetLastError();
        EXPECT_EQ(ModeOf(path), c.mode) << c.name;
    }
}

TEST_F(DataFolderRights, NativeCreatesInTheFolderAreNotCutByTheUmask) {
    // SQLite's journals and C library streams are made by the kernel's rules:
    // the folder's inheritable entries stand in for the umask there too.
    const std::string path = folder_ + "/native.txt";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(ModeOf(path), 0666u);
}

TEST_F(DataFolderRights, OutsideAnInheritingFolderTheProcessDefaultHolds) {
    const std::string path = machine_.ProgramData() + "/plain.txt";
    ASSERT_TRUE(MakeFile(path, nullptr));
    EXPECT_EQ(ModeOf(path), 0644u);
}

TEST_F(DataFolderRights, ServiceOnlyFilesPassTheOwnershipCheck) {
    struct Case {
        const char* name;
        const char16_t* descriptor;
        BOOL othersMayWrite;
    } cases[] = {
        {"presync.cmd", kServiceOnlyFile, FALSE},
        {"inherited.cmd", nullptr, TRUE},
    };
    for (const Case& c : cases) {
        const std::string path = folder_ + "/" + c.name;
        ASSERT_TRUE(MakeFile(path, c.descriptor)) << c.name;
        HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << c.name;
        KV_FILE_OWNERSHIP ownership{};
        EXPECT_TRUE(KvGetFileOwnership(file, &ownership)) << c.name;
        EXPECT_EQ(ownership.Owner, KV_OWNER_ADMINISTRATORS) << c.name;
        EXPECT_EQ(ownership.OthersMayWrite, c.othersMayWrite) << c.name;
        CloseHandle(file);
    }
}

}  // namespace
