// The diagnostics archive built on real files in a folder of its own: its
// entries follow the fixed order whatever the folder holds, each the file's
// bytes unchanged; a file or link already named tmp.zip is replaced, never
// written through; and the name the save dialog offers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/wtext.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics_zip.h"
#include "zip_entries.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes that tell the files apart: binary, with NULs and line ends.
std::string Content(const std::string& name, size_t size) {
    std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(name)));
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

using Entries = kvagent_testing::ZipEntries;
using kvagent_testing::ReadZip;

class AgentDiagnosticsZip : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kvagent-diag-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf " + folder_).c_str()), 0); }

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }

    std::string folder_;
};

// Which files of the table are present; each case writes them in the reverse
// of the table's order, so the folder's own order is not the archive's.
struct Present {
    const char* what;
    std::vector<std::string> files;  // empty: every file of the table
};

void PrintTo(const Present& present, std::ostream* out) {
    *out << present.what;
}

class AgentDiagnosticsZipOrder : public AgentDiagnosticsZip,
                                 public ::testing::WithParamInterface<Present> {};

TEST_P(AgentDiagnosticsZipOrder, AgentDiagnosticsZipEntriesInTableOrderByteIdentical) {
    std::vector<std::string> present = GetParam().files;
    if (present.empty()) {
        for (const char* name : kvagent::DiagnosticsFiles()) {
            present.emplace_back(name);
        }
    }
    Entries expected;
    for (const char* name : kvagent::DiagnosticsFiles()) {
        if (std::find(present.begin(), present.end(), name) != present.end()) {
            // Sizes from empty to several of the builder's 64 KB reads.
            size_t size = expected.size() * expected.size() * 1500;
            expected.emplace_back(name, Content(name, size));
        }
    }
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
        WriteAll(Path(it->first), it->second);
    }
    // Files of the folder that are not in the table stay out.
    WriteAll(Path("kvagent.log.bak"), "not listed");
    mkdir(Path("glimr.log.d").c_str(), 0755);

    ASSERT_TRUE(kvagent::BuildDiagnosticsZip(folder_));
    Entries entries = ReadZip(Path(kvagent::kDiagnosticsTempName));
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].first, expected[i].first) << "entry " << i;
        EXPECT_TRUE(entries[i].second == expected[i].second)
            << expected[i].first << ": " << entries[i].second.size() << " bytes, "
            << expected[i].second.size() << " written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Present, AgentDiagnosticsZipOrder,
    ::testing::Values(Present{"all", {}}, Present{"log", {"kvagent.log"}},
                      Present{"some", {"NextRunPPSched", "kvagent.old", "KVAgent.db", "toc.toc"}},
                      Present{"none", {"none"}}),
    [](const ::testing::TestParamInfo<Present>& param) { return std::string(param.param.what); });

// A link named tmp.zip (another user may plant one in the shared folder) is
// removed, not followed: what it points at keeps its bytes. A stale archive
// is replaced by a new one.
TEST_F(AgentDiagnosticsZip, AgentDiagnosticsZipReplacesLinkAndStaleFile) {
    const std::string victim = Path("victim");
    WriteAll(victim, "keep me");
    WriteAll(Path("kvagent.log"), "the log\r\n");
    ASSERT_EQ(symlink(victim.c_str(), Path(kvagent::kDiagnosticsTempName).c_str()), 0);

    ASSERT_TRUE(kvagent::BuildDiagnosticsZip(folder_));
    EXPECT_EQ(ReadAll(victim), "keep me");
    struct stat st {};
    ASSERT_EQ(lstat(Path(kvagent::kDiagnosticsTempName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadZip(Path(kvagent::kDiagnosticsTempName)),
              (Entries{{"kvagent.log", "the log\r\n"}}));

    // A stale archive longer than the new one leaves no tail behind.
    WriteAll(Path(kvagent::kDiagnosticsTempName), std::string(200000, 'z'));
    ASSERT_TRUE(kvagent::BuildDiagnosticsZip(folder_));
    EXPECT_LT(ReadAll(Path(kvagent::kDiagnosticsTempName)).size(), 1000u);
    EXPECT_EQ(ReadZip(Path(kvagent::kDiagnosticsTempName)),
              (Entries{{"kvagent.log", "the log\r\n"}}));
}

// No archive can be created in a folder that is not there.
TEST_F(AgentDiagnosticsZip, AgentDiagnosticsZipFailsWithoutFolder) {
    EXPECT_FALSE(kvagent::BuildDiagnosticsZip(folder_ + "/missing"));
}

TEST(AgentDiagnosticsName, AgentDiagnosticsNameFromAgentName) {
    const std::pair<std::u16string, std::string> cases[] = {
        {u"pc-office", "Diagnostics_pc-office.zip"},
        {u"QM", "Diagnostics.zip"},
        {u"", "Diagnostics.zip"},
        {u"qm", "Diagnostics_qm.zip"},
        {u"qmqmqmqmqmqmqmqmqmqm", "Diagnostics_qmqmqmqmqmqmqmqmqmqm.zip"},
    };
    for (const auto& [client, expected] : cases) {
        DbConfigRow config{};
        std::copy(client.begin(), client.end(), config.client);
        EXPECT_EQ(std::string(kvagent::DiagnosticsFileName(config).utf8_str()), expected)
            << kv::ToUtf8(client);
    }
}

}  // namespace
