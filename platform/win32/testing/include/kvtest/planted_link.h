// Links that the machine's user account plants in the shared data folder, and
// the files they lead to. The folder is made as the installation makes it
// (every account may create files there); the user account ("User", a real
// Linux user) plants a symbolic link or a hard link under a name that one of
// the programs writes or reads; the file it leads to is watched, so that a
// case can tell that it was neither read nor changed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <kvtest/test_machine.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/security.h>
#include <win32/windows.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace kv::testing {

// What the installation gives the data folder: LocalSystem and the
// administrators full control, Users modify rights, all inherited.
inline constexpr const char16_t* kInstalledDataFolderRights =
    u"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301BF;;;BU)";

// Makes "<ProgramData>/Korvane" with the installation's rights; its path, or
// empty when it could not be made.
inline std::string MakeInstalledDataFolder(const TestMachine& machine) {
    const std::string folder = machine.ProgramData() + "/Korvane";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kInstalledDataFolderRights, SDDL_REVISION_1, &descriptor, nullptr)) {
        return {};
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const std::u16string wide(folder.begin(), folder.end());
    const bool made = CreateDirectoryW(wide.c_str(), &attributes) != FALSE;
    LocalFree(descriptor);
    return made ? folder : std::string();
}

enum class LinkKind { kSymbolic, kHard };

inline const char* LinkKindName(LinkKind kind) {
    return kind == LinkKind::kSymbolic ? "symbolic link" : "hard link";
}

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file outside the data folder that a planted link leads to. A symbolic
// link may lead anywhere: the target is LocalSystem's own, unreadable to the
// user account. A hard link can only be made to a file the planting account
// owns (the kernel's rule), so that target is the user account's.
class PlantedTarget {
public:
    // content: the target's bytes (a first line that must not show up
    // anywhere, or as many bytes as a rotation needs).
    PlantedTarget(const TestMachine& machine, const std::string& name, LinkKind kind,
                  const std::string& content)
        : path_(machine.ProgramData() + "/Elsewhere/" + name), content_(content) {
        mkdir((machine.ProgramData() + "/Elsewhere").c_str(), 0755);
        {
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            out << content_;
        }
        chmod(path_.c_str(), 0600);
        if (kind == LinkKind::kHard) {
            if (const passwd* user = getpwnam(TestUserName())) {
                chown(path_.c_str(), user->pw_uid, user->pw_gid);
            }
        }
        stat(path_.c_str(), &before_);
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ >= 0) {
            inotify_add_watch(watch_, path_.c_str(), IN_ACCESS | IN_MODIFY);
        }
    }
    ~PlantedTarget() {
        if (watch_ >= 0) {
            close(watch_);
        }
        unlink(path_.c_str());
    }
    PlantedTarget(const PlantedTarget&) = delete;
    PlantedTarget& operator=(const PlantedTarget&) = delete;

    const std::string& Path() const { return path_; }

    // Starts the watch afresh once the link is planted. Removing a planted
    // name is no change to the target.
    void StartWatching() {
        Drain();
        stat(path_.c_str(), &before_);
        reads_ = 0;
        changes_ = 0;
    }
    // True when nothing read the target or changed it since StartWatching.
    bool Untouched() {
        Drain();
        struct stat now {};
        return reads_ == 0 && changes_ == 0 && stat(path_.c_str(), &now) == 0 &&
               now.st_size == before_.st_size && now.st_mode == before_.st_mode &&
               now.st_uid == before_.st_uid && now.st_mtim.tv_sec == before_.st_mtim.tv_sec &&
               now.st_mtim.tv_nsec == before_.st_mtim.tv_nsec && ReadWholeFile(path_) == content_;
    }
    int Reads() {
        Drain();
        return reads_;
    }
    int Changes() {
        Drain();
        return changes_;
    }

private:
    void Drain() {
        if (watch_ < 0) {
            return;
        }
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = read(watch_, buffer, sizeof buffer);
            if (got <= 0) {
                return;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_ACCESS) {
                    ++reads_;
                }
                if (event->mask & IN_MODIFY) {
                    ++changes_;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::string path_;
    std::string content_;
    struct stat before_ {};
    int watch_ = -1;
    int reads_ = 0;
    int changes_ = 0;
};

// Plants, as the machine's user account, a link of the kind at linkPath that
// leads to the target; then the target's watch starts. False when the user
// account could not plant it.
inline bool PlantAsUser(const TestMachine& machine, LinkKind kind, PlantedTarget& target,
                        const std::string& linkPath) {
    const std::string flag = kind == LinkKind::kSymbolic ? "-s" : "-P";
    const bool planted = machine.RunAs("User", {"/bin/ln", flag, target.Path(), linkPath}) == 0;
    target.StartWatching();
    return planted;
}

// The installed data folder on a fresh machine, for tests in which the user
// account plants links there. Skips without root or the test user account.
class PlantedLinkFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || !EnsureTestUser()) {
            GTEST_SKIP() << "the user account needs root";
        }
        folder_ = MakeInstalledDataFolder(machine_);
        ASSERT_FALSE(folder_.empty());
    }

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }

    // Plants a link of the kind at the folder's `name`, leading to a new target
    // `targetName` that holds `content`, and runs the step: it must do what it
    // must (run returns true) without reading, changing or otherwise touching
    // the target. `checkPlanted`, when given, makes the caller's own checks on
    // the planted path before the planted name is removed. Call it inside
    // ASSERT_NO_FATAL_FAILURE: a link that cannot be planted ends the test.
    void ExpectTargetUntouched(LinkKind kind, const std::string& targetName,
                               const std::string& content, const std::string& name,
                               const std::function<bool()>& run,
                               const std::function<void(const std::string&)>& checkPlanted = {}) {
        PlantedTarget target(machine_, targetName, kind, content);
        const std::string planted = Path(name);
        ASSERT_TRUE(PlantAsUser(machine_, kind, target, planted));
        EXPECT_TRUE(run());
        EXPECT_EQ(target.Reads(), 0);
        EXPECT_EQ(target.Changes(), 0);
        EXPECT_TRUE(target.Untouched());
        if (checkPlanted) {
            checkPlanted(planted);
        }
        unlink(planted.c_str());
    }

    TestMachine machine_;
    std::string folder_;
};

}  // namespace kv::testing
