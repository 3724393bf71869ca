// The image stream as the workers build it (zlib blocks at the configured
// level, numbered from 0, only some of them for a sync) through the real SSH
// client or the raw port to the backup-server stand-in, which must store the
// volume byte for byte.
#include "block_compress.h"
#include "image_stream.h"
#include "probe_blocks.h"

#include <gtest/gtest.h>
#include <kvNetLink.h>
#include <kvtest/installation_setting.h>
#include <kvtest/test_machine.h>
#include <kvtest/testbed_instance.h>
#include <stdlib.h>
#include <win32/registry.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvws {
namespace {

using kv::testing::SetInstallationSetting;
using kv::testing::TestbedInstance;

constexpr UINT64 kBlocks = 6;

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Block `index` of the volume in its `version`.
std::string BlockContent(UINT64 index, int version) {
    std::string data(kBlockBytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i / 512 + index * 31 + i % 7 + version * 5) & 0xFF);
    }
    return data;
}

// Identity mode (through sshd) and raw mode (the stand-in's own port).
class StreamToTestbed : public ::testing::TestWithParam<bool> {
protected:
    static kv::testing::MachineOptions Options() {
        kv::testing::MachineOptions options;
        options.clockRate = 3;  // sessions keep time enough to end on a busy machine
        return options;
    }

    void SetUp() override {
        std::string reason;
        if (!testbed_.Start(machine_.Root(), reason)) {
            GTEST_SKIP() << reason;
        }
        setenv("PUTTYDIR", testbed_.puttyDir().c_str(), 1);
        ASSERT_TRUE(testbed_.AddClient("pc01", "agent-password", "5550001234"));
        ASSERT_TRUE(SetInstallationSetting(u"SharedText", testbed_.sharedText()));
        ASSERT_TRUE(SetInstallationSetting(u"KeyFile", testbed_.keyFile()));
        identity_ = Wide(machine_.Root() + "/kvWinServ.ppk");
        std::u16string address = Wide(testbed_.address());
        std::u16string client = u"pc01";
        std::u16string cid = u"5550001234";
        config_ = DbConfigRow{};
        KvWcsCopy(config_.server, ZQSDB_TEXT_CHARS, address.c_str());
        KvWcsCopy(config_.client, ZQSDB_TEXT_CHARS, client.c_str());
        KvWcsCopy(config_.cid, ZQSDB_TEXT_CHARS, cid.c_str());
    }

    const WCHAR* TransferKey() const { return GetParam() ? identity_.c_str() : nullptr; }

    // Streams the given blocks of version `version`; the first failure or the end's result.
    DWORD Stream(UINT32 kind, const std::vector<UINT64>& blocks, int version, int level) {
        ImageStream stream;
        DWORD code =
            OpenImageStream(stream, TransferKey(), config_, u"c0p1.vol", kBlocks * 128, kind);
        if (code != 0) {
            return code;
        }
        std::vector<BYTE> packed(kCompressedRoom);
        for (UINT64 index : blocks) {
            std::string data = BlockContent(index, version);
            UINT32 length = 0;
            EXPECT_EQ(CompressBlock(reinterpret_cast<const BYTE*>(data.data()), packed.data(),
                                    &length, level),
                      0);
            code = SendImageBlock(stream, index, length, packed.data());
            if (code != 0) {
                DropImageStream(stream);
                return code;
            }
        }
        code = CloseImageStream(stream, TransferKey());
        EXPECT_FALSE(stream.open);
        return code;
    }

    std::string Image() const { return ReadWhole(testbed_.ImagePath("pc01", "c0p1.vol")); }

    kv::testing::TestMachine machine_{Options()};
    TestbedInstance testbed_;
    std::u16string identity_;
    DbConfigRow config_{};
};

TEST_P(StreamToTestbed, AFullImageAndThenASyncOfSomeBlocks) {
    // The full backup sends only blocks with used clusters: 2 and 4 stay empty.
    ASSERT_EQ(Stream(ZQNET_STREAM_FULL, {0, 1, 3, 5}, 0, 6), 0u) << testbed_.CommandLog();
    std::string expected(kBlocks * kBlockBytes, '\0');
    for (UINT64 index : {0, 1, 3, 5}) {
        expected.replace(index * kBlockBytes, kBlockBytes, BlockContent(index, 0));
    }
    EXPECT_TRUE(Image() == expected);

    // A sync sends the changed blocks only, at another level.
    ASSERT_EQ(Stream(ZQNET_STREAM_PROTECTION, {1, 4}, 1, 1), 0u) << testbed_.CommandLog();
    for (UINT64 index : {1, 4}) {
        expected.replace(index * kBlockBytes, kBlockBytes, BlockContent(index, 1));
    }
    EXPECT_TRUE(Image() == expected);
}

TEST_P(StreamToTestbed, ASyncCutShortLeavesTheImageAsItWas) {
    ASSERT_EQ(Stream(ZQNET_STREAM_FULL, {0, 1, 2, 3, 4, 5}, 0, 6), 0u) << testbed_.CommandLog();
    std::string before = Image();
    testbed_.Control(R"({"drop": {"qmeupdc": {"after_blocks": 1, "times": 1}}})");
    EXPECT_NE(Stream(ZQNET_STREAM_PROTECTION, {2, 3, 4}, 1, 6), 0u);
    EXPECT_TRUE(Image() == before);
}

INSTANTIATE_TEST_SUITE_P(BothModes, StreamToTestbed, ::testing::Values(true, false));

}  // namespace
}  // namespace kvws
