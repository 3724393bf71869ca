// What plink alone needs to carry an image stream without the library: its
// input file (the command line for the raw port, then the very bytes the
// library sends, encoded by the library's own encoder) and a watch that notes
// when the server has the data (its file appears).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kv::bench {

using BenchClock = std::chrono::steady_clock;

double SecondsBetween(BenchClock::time_point from, BenchClock::time_point to);

// How plink gets its input: the file itself, or a pipe of 65,536 bytes that this
// program fills from the file in pieces of 64 KiB, as the service feeds plink.
enum class PlinkInput { File, Pipe };

// Runs plink with the given arguments, its input read from inputPath and its
// output thrown away (PUTTYDIR as the caller set it); returns its exit status.
int RunPlink(const std::vector<std::string>& args, const std::string& inputPath,
             PlinkInput input = PlinkInput::File);

// plink's input for a stream: `firstLine`, the stream header for a volume of
// `sectors` sectors, the block records added, and the end block at Finish().
class StreamInputFile {
public:
    StreamInputFile(const std::string& path, const std::string& firstLine, uint64_t sectors);
    // Block `number` (1 ..) holding `length` bytes of one zlib stream.
    void Add(uint64_t number, const unsigned char* data, uint32_t length);
    void Finish();
    // Bytes written after the first line (what goes on the wire).
    uint64_t wireBytes() const { return wireBytes_; }

private:
    std::ofstream out_;
    uint64_t wireBytes_ = 0;
};

// Notes the moment a file appears (the server renames its work file when the
// data is complete), or any condition becomes true, polled every 0.2 ms from a
// thread of its own.
class ArrivalWatch {
public:
    explicit ArrivalWatch(const std::string& path);
    explicit ArrivalWatch(std::function<bool()> arrived);
    ~ArrivalWatch();
    ArrivalWatch(const ArrivalWatch&) = delete;
    ArrivalWatch& operator=(const ArrivalWatch&) = delete;
    // Stops watching; false when the file never appeared.
    bool Finish();
    BenchClock::time_point arrived() const { return arrived_; }

private:
    std::function<bool()> condition_;
    std::atomic<bool> stop_{false};
    bool seen_ = false;
    BenchClock::time_point arrived_;
    std::thread thread_;
};

}  // namespace kv::bench
