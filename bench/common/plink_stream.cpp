#include "plink_stream.h"

#include <image_stream.h>

#include <time.h>

#include <filesystem>

namespace kv::bench {

double SecondsBetween(BenchClock::time_point from, BenchClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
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
