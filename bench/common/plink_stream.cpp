/*
 * Runs plink on a prepared input and notes when its data arrives. RunPlink spawns plink with its
 * standard input either opened straight from a file or fed through a one-way socket pair, and
 * waits for plink to exit; in the socket case this process fills the socket after the spawn and
 * then closes it. StreamInputFile writes that input in order: the first line, the stream header,
 * each block record added, then the end record at Finish. ArrivalWatch polls a condition on its
 * own thread until the condition holds or Finish stops it.
 */
#include "plink_stream.h"

#include <image_stream.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

extern char** environ;

namespace kv::bench {

double SecondsBetween(BenchClock::time_point from, BenchClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

namespace {

constexpr int kPipeBytes = 65536;  // the size the service asks for its pipe to plink

// Writes all of the bytes; false when the pipe fails.
bool WriteAll(int pipe, const char* data, size_t size) {
    // A short write moves past what was taken and tries again with the rest; a write of zero bytes
    // or an error ends it with false.
    while (size > 0) {
        const ssize_t put = write(pipe, data, size);
        if (put <= 0) {
            return false;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Writes the whole file into the pipe; false when the file or the pipe fails.
bool FeedPipe(const std::string& inputPath, int pipe) {
    const int file = open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    std::vector<char> piece(kPipeBytes);
    ssize_t got = 0;
    bool ok = true;
    while (ok && (got = read(file, piece.data(), piece.size())) > 0) {
        ok = WriteAll(pipe, piece.data(), static_cast<size_t>(got));
    }
    close(file);
    // True only when the whole file was read (got is 0, not a negative read error) and every piece
    // was written.
    return ok && got == 0;
}

}  // namespace

int RunPlink(const std::vector<std::string>& args, const std::string& inputPath, PlinkInput input) {
    int pipe[2] = {-1, -1};
    if (input == PlinkInput::Pipe) {
        // Made as the platform makes the service's pipe to plink: a local
        // stream socket pair whose writer holds kPipeBytes.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe) != 0) {
            return -1;
        }
        // Each end is made one-way: plink's end only reads, and this process's end only writes.
        shutdown(pipe[0], SHUT_WR);
        shutdown(pipe[1], SHUT_RD);
        int bytes = kPipeBytes;
        setsockopt(pipe[1], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == PlinkInput::Pipe) {
        // The copy that adddup2 makes onto descriptor 0 has no close-on-exec flag, so plink keeps
        // its input while both socket descriptors, made with SOCK_CLOEXEC, close at exec.
        posix_spawn_file_actions_adddup2(&actions, pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{"plink"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "plink", &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (input == PlinkInput::Pipe) {
        // The socket holds only about kPipeBytes, so it can be fed only once plink is running and
        // reading from it. Closing pipe[1] afterwards, whatever FeedPipe returned, gives plink the
        // end of its input.
        close(pipe[0]);
        if (spawned == 0) {
            FeedPipe(inputPath, pipe[1]);
        }
        close(pipe[1]);
    }
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // A spawn or wait that fails gives -1, and so does a plink ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

StreamInputFile::StreamInputFile(const std::string& path, const std::string& firstLine,
                                 uint64_t sectors)
    : out_(path, std::ios::binary | std::ios::trunc) {
    // The first line goes into the file but is not counted in wireBytes_.
    out_ << firstLine;
    BYTE header[kvnet::kStreamHeaderBytes];
    kvnet::EncodeStreamHeader(sectors, header);
    out_.write(reinterpret_cast<const char*>(header), sizeof header);
    wireBytes_ = sizeof header;
}

void StreamInputFile::Add(uint64_t number, const unsigned char* data, uint32_t length) {
    BYTE blockHeader[kvnet::kBlockHeaderBytes];
    kvnet::EncodeBlockHeader(number, length, blockHeader);
    out_.write(reinterpret_cast<const char*>(blockHeader), sizeof blockHeader);
    out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
    out_.write(reinterpret_cast<const char*>(kvnet::kBlockSeparator), kvnet::kSeparatorBytes);
    // A block of 1000 bytes adds kBlockHeaderBytes + 1000 + kSeparatorBytes.
    wireBytes_ += sizeof blockHeader + length + kvnet::kSeparatorBytes;
}

void StreamInputFile::Finish() {
    BYTE blockHeader[kvnet::kBlockHeaderBytes];
    // The end record is a block header with number 0 and length 0, no data, then the separator.
    // Closing flushes the file, so plink should read it only after Finish.
    kvnet::EncodeBlockHeader(0, 0, blockHeader);
    out_.write(reinterpret_cast<const char*>(blockHeader), sizeof blockHeader);
    out_.write(reinterpret_cast<const char*>(kvnet::kBlockSeparator), kvnet::kSeparatorBytes);
    wireBytes_ += sizeof blockHeader + kvnet::kSeparatorBytes;
    out_.close();
}

ArrivalWatch::ArrivalWatch(const std::string& path)
    : ArrivalWatch([path] { return std::filesystem::exists(path); }) {}

ArrivalWatch::ArrivalWatch(std::function<bool()> arrived) : condition_(std::move(arrived)) {
    thread_ = std::thread([this] {
        for (;;) {
            // One more look after the stop: what arrived just before it (plink
            // ends right after the server's answer) still counts.
            const bool stopping = stop_.load();
            if (condition_()) {
                // Only this thread writes arrived_ and seen_, and Finish joins it before they are
                // read, so arrived() is meaningful only after Finish returns true.
                arrived_ = BenchClock::now();
                seen_ = true;
                return;
            }
            if (stopping) {
                return;
            }
            timespec pause{0, 200000};
            nanosleep(&pause, nullptr);
        }
    });
}

ArrivalWatch::~ArrivalWatch() {
    Finish();
}

bool ArrivalWatch::Finish() {
    stop_.store(true);
    // The joinable check lets the destructor call Finish again after an earlier call.
    if (thread_.joinable()) {
        thread_.join();
    }
    return seen_;
}

}  // namespace kv::bench
