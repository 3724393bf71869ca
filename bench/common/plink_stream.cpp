#include "plink_stream.h"

#include <image_stream.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace kv::bench {

double SecondsBetween(BenchClock::time_point from, BenchClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

int RunPlink(const std::vector<std::string>& args, const std::string& inputPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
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
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

StreamInputFile::StreamInputFile(const std::string& path, const std::string& firstLine,
                                 uint64_t sectors)
    : out_(path, std::ios::binary | std::ios::trunc) {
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
    wireBytes_ += sizeof blockHeader + length + kvnet::kSeparatorBytes;
}

void StreamInputFile::Finish() {
    BYTE blockHeader[kvnet::kBlockHeaderBytes];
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
        while (!stop_.load()) {
            if (condition_()) {
                arrived_ = BenchClock::now();
                seen_ = true;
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
    if (thread_.joinable()) {
        thread_.join();
    }
    return seen_;
}

}  // namespace kv::bench
