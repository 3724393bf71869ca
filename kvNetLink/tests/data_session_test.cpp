// Uploads and the image stream through a stand-in client that keeps what it
// receives: the bytes on the client's input are exactly the wire format.
#include "session_fixture.h"

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kvnettest {
namespace {

// Emits the low `bytes` bytes of value, most significant first; BigEndian(1000, 4) gives 00 00 03
// E8.
std::string BigEndian(UINT64 value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
    return out;
}

// The explicit length keeps the trailing NUL, which a plain literal constructor would drop.
std::string Separator() {
    return std::string("VQ\0", 3);
}

TEST_F(SessionTest, UploadSendsTheWholeFileAfterTheCommand) {
    KVNET_NEED_SETTINGS();
    // In sink mode the client program copies everything on its input into the file "input".
    UseFakeClient("sink");
    std::string content;
    for (int i = 0; i < 150000; ++i) {
        // Varied byte values, so a lost or reordered chunk changes the comparison.
        content.push_back(static_cast<char>(i * 7 + i / 256));
    }
    {
        std::ofstream file(Path("toc.toc"), std::ios::binary);
        file << content;
    }
    ASSERT_EQ(
        ZQNET_mkimg(nullptr, u"127.0.0.1", u"client1", u"cid42", WidePath("").c_str(), u"toc.toc"),
        0u);
    UINT32 check = ZQNET_hashcalc(u"client1", u"toc.toc", u"cid42", u"127.0.0.1");
    // The input is the command, a newline, then the file's bytes exactly, with no framing.
    EXPECT_EQ(ReadFileText("input"),
              "mkimg client1 toc.toc cid42 " + std::to_string(check) + "\n" + content);
}

TEST_F(SessionTest, StreamCarriesHeaderNumberedBlocksAndEndBlock) {
    KVNET_NEED_SETTINGS();
    UseFakeClient("sink");
    HANDLE read = INVALID_HANDLE_VALUE;
    HANDLE write = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process = {};
    ASSERT_EQ(ZQNET_qmeupd_head(nullptr, u"127.0.0.1", u"client1", u"cid42", u"C.img", 1000, &read,
                                &write, &process, ZQNET_STREAM_PROTECTION),
              0u);
    const std::string first(1000, 'a');
    const std::string third(70000, 'c');
    EXPECT_EQ(ZQNET_qmeupd_block(write, 0, 1000, first.data()), 0u);
    EXPECT_EQ(ZQNET_qmeupd_block(write, 2, 70000, third.data()), 0u);
    EXPECT_EQ(ZQNET_qmeupd_end(nullptr, &read, &write, &process), 0u);
    EXPECT_EQ(write, INVALID_HANDLE_VALUE);

    UINT32 check = ZQNET_hashcalc(u"client1", u"C.img", u"cid42", u"127.0.0.1");
    std::string expected = "qmeupdc client1 C.img cid42 " + std::to_string(check) + "\n";
    // 1000 sectors round up to 8 blocks of 128 sectors, so the header holds the text, a NUL, count
    // 8, then 1000 sectors and the separator. With ZQNET_STREAM_PROTECTION the verb is qmeupdc.
    expected += "KeLpIx StReAm V2" + std::string(1, '\0') + BigEndian(8, 8) + BigEndian(1000, 8) +
                Separator();
    // Indices 0 and 2 appear on the wire as numbers 1 and 3, leaving number 0 for the end block.
    // Index 1 is never sent, so blocks may be skipped.
    expected += BigEndian(1, 8) + BigEndian(1000, 4) + first + Separator();
    expected += BigEndian(3, 8) + BigEndian(70000, 4) + third + Separator();
    // The end block is 12 zero bytes, followed by the separator.
    expected += std::string(12, '\0') + Separator();
    EXPECT_EQ(ReadFileText("input"), expected);
}

TEST_F(SessionTest, BlocksWithNoSessionFail) {
    const char data[4] = {1, 2, 3, 4};
    // Both an invalid and a null handle fail with the header code before anything is written.
    EXPECT_EQ(ZQNET_qmeupd_block(INVALID_HANDLE_VALUE, 0, 4, data), ZQNET_ERR_QMEUPD_BLKHEAD_ERR);
    EXPECT_EQ(ZQNET_qmeupd_block(nullptr, ~0ull, 4, data), ZQNET_ERR_QMEUPD_BLKHEAD_ERR);
    HANDLE read = INVALID_HANDLE_VALUE;
    HANDLE write = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process = {};
    // Ending a session that was never started also fails with the header code.
    EXPECT_EQ(ZQNET_qmeupd_end(nullptr, &read, &write, &process), ZQNET_ERR_QMEUPD_BLKHEAD_ERR);
}

// A block whose pipe breaks: the code names the part of the block the write
// failed in, whether the reader was gone before it or went away in its data.
TEST_F(SessionTest, ABlockCutByABrokenPipeFailsAtThePartItReached) {
    struct Case {
        DWORD readBeforeClosing;
        UINT32 expected;
    };
    // The 1 MiB block is far larger than the 65536-byte pipe, so the write has to wait on the
    // reader.
    const std::string data(1 << 20, 'd');  // more than the pipe holds
    // With 0 bytes read, the reader is gone before the 12-byte header is written. With 1000 bytes
    // read, the header gets through and the write fails inside the data.
    for (const Case c :
         {Case{0, ZQNET_ERR_QMEUPD_BLKHEAD_ERR}, Case{1000, ZQNET_ERR_QMEUPD_BLKDATA_ERR}}) {
        HANDLE read = INVALID_HANDLE_VALUE;
        HANDLE write = INVALID_HANDLE_VALUE;
        ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 65536));
        std::thread reader([&] {
            std::vector<char> taken(c.readBeforeClosing);
            DWORD got = 0;
            for (DWORD total = 0; total < c.readBeforeClosing; total += got) {
                if (!ReadFile(read, taken.data() + total, c.readBeforeClosing - total, &got,
                              nullptr) ||
                    got == 0) {
                    break;
                }
            }
            CloseHandle(read);
        });
        if (c.readBeforeClosing == 0) {
            // Joining first makes sure the read end is closed before the block is written.
            reader.join();  // gone before the block
        }
        EXPECT_EQ(ZQNET_qmeupd_block(write, 5, static_cast<UINT32>(data.size()), data.data()),
                  c.expected)
            << c.readBeforeClosing;
        if (reader.joinable()) {
            // In the 1000-byte case the reader is joined only after the write has failed.
            reader.join();
        }
        CloseHandle(write);
    }
}

}  // namespace
}  // namespace kvnettest
