// The image stream in raw mode through the real SSH client program to a TCP
// server of the test's own on a loopback address: the server receives the
// command line and the stream byte for byte, and a server that drops the
// connection mid-stream makes the stream fail.
#include "session_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace kvnettest {
namespace {

// Accepts one connection on port 5451 and keeps what arrives until the end
// block, or drops the connection (reset) after dropAfter bytes.
class RawServer {
public:
    explicit RawServer(size_t dropAfter = 0) : dropAfter_(dropAfter) {
        // An address of this process's own (tests run side by side, and every
        // raw server listens on the one raw port): the low 19 bits of the pid.
        unsigned pid = static_cast<unsigned>(getpid());
        address_ = "127." + std::to_string(88 + ((pid >> 16) & 0x7)) + "." +
                   std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in where = {};
        where.sin_family = AF_INET;
        where.sin_port = htons(5451);
        inet_pton(AF_INET, address_.c_str(), &where.sin_addr);
        bound_ = bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                 listen(listener_, 1) == 0;
        if (bound_) {
            thread_ = std::thread([this] { Serve(); });
        }
    }
    ~RawServer() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool bound() const { return bound_; }
    std::u16string address() const { return std::u16string(address_.begin(), address_.end()); }
    // The bytes received; valid once the session is closed.
    std::string received() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return received_;
    }

private:
    void Serve() {
        int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            return;
        }
        const std::string endBlock = std::string(12, '\0') + std::string("VQ\0", 3);
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            received_.append(buffer, static_cast<size_t>(n));
            if (dropAfter_ != 0 && received_.size() >= dropAfter_) {
                linger reset = {1, 0};
                setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                break;
            }
            if (received_.size() >= endBlock.size() &&
                received_.compare(received_.size() - endBlock.size(), endBlock.size(), endBlock) ==
                    0) {
                break;
            }
        }
        close(peer);
    }

    size_t dropAfter_;
    std::string address_;
    int listener_ = -1;
    bool bound_ = false;
    std::thread thread_;
    std::string received_;
};

std::string BigEndian(UINT64 value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
    return out;
}

class RawStreamTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        std::filesystem::remove(Path("bin/plink"));  // the real client from here on
        setenv("PUTTYDIR", Path("putty").c_str(), 1);
        std::filesystem::create_directory(Path("putty"));
    }
};

TEST_F(RawStreamTest, StreamArrivesByteForByte) {
    KVNET_NEED_SETTINGS();
    RawServer server;
    ASSERT_TRUE(server.bound());
    HANDLE read = INVALID_HANDLE_VALUE;
    HANDLE write = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process = {};
    ASSERT_EQ(ZQNET_qmeupd_head(nullptr, server.address().c_str(), u"client1", u"cid42", u"C.img",
                                1024, &read, &write, &process, ZQNET_STREAM_FULL),
              0u);
    std::string expectedBlocks;
    for (UINT64 index : {0ull, 3ull, 4ull, 7ull}) {
        std::string data(40000 + index, static_cast<char>('a' + index));
        ASSERT_EQ(ZQNET_qmeupd_block(write, index, static_cast<UINT32>(data.size()), data.data()),
                  0u);
        expectedBlocks +=
            BigEndian(index + 1, 8) + BigEndian(data.size(), 4) + data + std::string("VQ\0", 3);
    }
    EXPECT_EQ(ZQNET_qmeupd_end(nullptr, &read, &write, &process), 0u);

    std::string check =
        std::to_string(ZQNET_hashcalc(u"client1", u"C.img", u"cid42", server.address().c_str()));
    std::string expected = "qmeupd client1 C.img cid42 " + check + "\n" + "KeLpIx StReAm V2" +
                           std::string(1, '\0') + BigEndian(8, 8) + BigEndian(1024, 8) +
                           std::string("VQ\0", 3) + expectedBlocks + std::string(12, '\0') +
                           std::string("VQ\0", 3);
    std::string received = server.received();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

TEST_F(RawStreamTest, ServerThatDropsTheConnectionMakesTheStreamFail) {
    KVNET_NEED_SETTINGS();
    RawServer server(100000);
    ASSERT_TRUE(server.bound());
    HANDLE read = INVALID_HANDLE_VALUE;
    HANDLE write = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process = {};
    ASSERT_EQ(ZQNET_qmeupd_head(nullptr, server.address().c_str(), u"client1", u"cid42", u"C.img",
                                1 << 20, &read, &write, &process, ZQNET_STREAM_FULL),
              0u);
    std::string data(65536, 'x');
    UINT32 result = 0;
    for (UINT64 index = 0; index < 8 && result == 0; ++index) {
        result = ZQNET_qmeupd_block(write, index, static_cast<UINT32>(data.size()), data.data());
    }
    UINT32 endResult = ZQNET_qmeupd_end(nullptr, &read, &write, &process);
    EXPECT_TRUE(result != 0 || endResult != 0);
    EXPECT_EQ(process.hProcess, nullptr);
}

}  // namespace
}  // namespace kvnettest
