// KvOpenPlainFile on what another account may leave under a name of a shared
// folder: only a regular file with one name is opened, and whatever else holds
// the name (a symbolic link, a second name of a file, a folder, a pipe) is
// refused without being read, emptied or waited on.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kvtest/planted_link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/file.h>

#include <fstream>
#include <string>

namespace {

class PlantedLinkPlainFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kv-plain-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        Write(Path("target"), "the file a link leads to");
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + folder_ + "'").c_str()), 0); }

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    static void Write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    std::string folder_;
};

TEST_F(PlantedLinkPlainFile, RefusesEverythingButARegularFileWithOneName) {
    ASSERT_EQ(symlink(Path("target").c_str(), Path("symbolic").c_str()), 0);
    ASSERT_EQ(symlink(Path("absent").c_str(), Path("dangling").c_str()), 0);
    ASSERT_EQ(link(Path("target").c_str(), Path("hard").c_str()), 0);
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0666), 0);
    struct Case {
        const char* name;
        int flags;
        int error;  // 0: opened
    };
    const Case cases[] = {
        {"symbolic", O_RDONLY, ELOOP},
        {"symbolic", O_WRONLY | O_APPEND | O_CREAT, ELOOP},
        {"symbolic", O_WRONLY | O_TRUNC, ELOOP},
        {"dangling", O_WRONLY | O_CREAT, ELOOP},  // never creates the file it names
        {"hard", O_RDONLY, EMLINK},
        {"hard", O_RDWR | O_TRUNC, EMLINK},
        {"folder", O_RDONLY, EINVAL},
        {"pipe", O_RDONLY, EINVAL},
        {"pipe", O_WRONLY, ENXIO},  // no reader: refused at once, never waited on
        {"fresh", O_WRONLY | O_CREAT | O_EXCL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with flags " + std::to_string(c.flags));
        errno = 0;
        const int fd = KvOpenPlainFile(Path(c.name).c_str(), c.flags, 0666);
        if (c.error == 0) {
            EXPECT_GE(fd, 0);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    EXPECT_EQ(kv::testing::ReadWholeFile(Path("target")), "the file a link leads to");
    EXPECT_NE(access(Path("absent").c_str(), F_OK), 0);
}

TEST_F(PlantedLinkPlainFile, EmptiesARegularFileOnlyAfterTheChecks) {
    Write(Path("log"), "old lines");
    const int fd = KvOpenPlainFile(Path("log").c_str(), O_RDWR | O_TRUNC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    EXPECT_EQ(kv::testing::ReadWholeFile(Path("log")), "");
}

}  // namespace
