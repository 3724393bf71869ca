// The image stream's throughput against plink's own over the same path: a
// testbed instance on a loopback address of its own, the library's stream
// (identity mode over sshd, raw mode to port 5451) of compressible and
// incompressible 64 KB blocks, and plink alone carrying the same bytes to the
// same instance: the very stream the library sends for those blocks (so the
// server does the same work), and an upload of as many bytes (the server only
// stores them). Identity mode gives plink the remote command; raw mode pipes
// the command line and the bytes into the raw port. Interleaved rounds.
//
// Two times per run: the data, from the stream's start (raw mode: from the
// header going out after the connection's fixed pause) until the server has
// the complete image (its file appears when the end block is handled), and the
// whole run, until the end call returns (the fixed linger of a stream end and
// the client's exit included). plink alone: from its start until the server
// has the data, and until plink exits. The fixed waits run on the machine
// clock, which runs fast (KV_BENCH_CLOCK_RATE, 10): the whole run is also given
// as it would last on a real clock (the waits in full).
#include "../common/sample_data.h"
#include "../common/side_by_side.h"
#include "../common/temp_folder.h"
#include "../common/plink_stream.h"
#include "../common/road_settings.h"

#include <image_stream.h>

#include <kvNetLink.h>
#include <kvtest/installation_setting.h>
#include <kvtest/test_machine.h>
#include <kvtest/testbed_instance.h>
#include <win32/windows.h>
#include <zlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kv::bench {
namespace {

using kv::testing::SetInstallationSetting;
using kv::testing::TestbedInstance;

using Clock = BenchClock;

constexpr size_t kBlockBytes = 65536;
constexpr size_t kStreamHeaderBytes = 36;
constexpr size_t kBlockRecordBytes = 12 + 3;  // block head and separator

double Seconds(Clock::time_point from, Clock::time_point to) {
    return SecondsBetween(from, to);
}

// The blocks of one kind of volume data, compressed as the service sends them.
struct StreamData {
    std::string name;
    std::vector<std::vector<unsigned char>> blocks;
    uint64_t wireBytes = 0;  // header, block records and end block
    uint64_t plainBytes = 0;
};

StreamData MakeData(DataKind kind, size_t blockCount) {
    StreamData data;
    data.name = kind == DataKind::Random ? "incompressible" : "compressible";
    std::vector<unsigned char> plain(kBlockBytes);
    data.wireBytes = kStreamHeaderBytes + kBlockRecordBytes;
    for (size_t i = 0; i < blockCount; ++i) {
        FillSample(kind, i, plain.data(), plain.size());
        uLongf size = compressBound(plain.size());
        std::vector<unsigned char> packed(size);
        compress2(packed.data(), &size, plain.data(), plain.size(), Z_DEFAULT_COMPRESSION);
        packed.resize(size);
        data.wireBytes += kBlockRecordBytes + packed.size();
        data.blocks.push_back(std::move(packed));
    }
    data.plainBytes = blockCount * kBlockBytes;
    return data;
}

// plink's input for an upload: `firstLine`, then exactly `bytes` bytes.
void WriteUploadInput(const std::string& path, const std::string& firstLine, uint64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << firstLine;
    std::vector<unsigned char> fill(kBlockBytes);
    for (uint64_t done = 0; done < bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(fill.size(), bytes - done));
        FillSample(DataKind::Random, done / kBlockBytes, fill.data(), n);
        out.write(reinterpret_cast<const char*>(fill.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// plink's input for a stream: `firstLine`, then the bytes the library sends
// for the same blocks (header, block records, end block).
void WriteStreamInput(const std::string& path, const std::string& firstLine,
                      const StreamData& data) {
    StreamInputFile input(path, firstLine, data.blocks.size() * kvnet::kSectorsPerBlock);
    for (size_t i = 0; i < data.blocks.size(); ++i) {
        input.Add(i + 1, data.blocks[i].data(), static_cast<uint32_t>(data.blocks[i].size()));
    }
    input.Finish();
}

struct RunTimes {
    double stream = 0;  // the data alone
    double whole = 0;   // with the fixed waits and the client's end
};

struct Variant {
    std::string name;
    const StreamData* data = nullptr;
    double fixedWaits = 0;  // seconds of the real clock's fixed waits
    std::function<RunTimes()> run;
    std::vector<RunTimes> times;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Fail(const std::string& what) {
    fprintf(stderr, "kvbench_stream: %s\n", what.c_str());
    exit(1);
}

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

class StreamBench {
public:
    StreamBench(TestbedInstance& testbed, std::string folder, std::string clientId)
        : testbed_(testbed),
          folder_(std::move(folder)),
          clientId_(std::move(clientId)),
          identity_(Wide(folder_ + "/kvWinServ.ppk")),
          server_(Wide(testbed.address())) {}

    // One stream of every block; identityMode false streams over the raw port.
    RunTimes Stream(const StreamData& data, bool identityMode) {
        const std::string image = identityMode ? "I.img" : "R.img";
        const std::string arrival = testbed_.state() + "/clients/" + kClient + "/images/" + image;
        const WCHAR* identity = identityMode ? identity_.c_str() : nullptr;
        HANDLE read = INVALID_HANDLE_VALUE;
        HANDLE write = INVALID_HANDLE_VALUE;
        PROCESS_INFORMATION process = {};
        ArrivalWatch watch(arrival);
        const Clock::time_point start = Clock::now();
        UINT32 result =
            ZQNET_qmeupd_head(identity, server_.c_str(), Wide(kClient).c_str(),
                              Wide(clientId_).c_str(), Wide(image).c_str(),
                              data.blocks.size() * 128, &read, &write, &process, ZQNET_STREAM_FULL);
        if (result != 0) {
            Fail("stream header: " + std::to_string(result));
        }
        const Clock::time_point headerSent = Clock::now();
        for (size_t i = 0; i < data.blocks.size() && result == 0; ++i) {
            result = ZQNET_qmeupd_block(write, i, static_cast<UINT32>(data.blocks[i].size()),
                                        data.blocks[i].data());
        }
        UINT32 endResult = ZQNET_qmeupd_end(identity, &read, &write, &process);
        const Clock::time_point ended = Clock::now();
        if (result != 0 || endResult != 0 || !watch.Finish()) {
            Fail("stream failed: " + std::to_string(result) + " / " + std::to_string(endResult));
        }
        std::filesystem::remove(arrival);
        // In identity mode the SSH connection is made while the stream starts,
        // as plink alone makes it; the raw connection is made in the fixed pause.
        return {Seconds(identityMode ? start : headerSent, watch.arrived()), Seconds(start, ended)};
    }

    // plink alone carrying the same bytes to the same instance: the library's
    // stream of the same blocks (the server handles it as it handles the
    // library's), or an upload of as many bytes (the server only stores them).
    RunTimes Plink(const StreamData& data, bool identityMode, bool sameStream) {
        const std::string name =
            std::string(identityMode ? "I" : "R") + (sameStream ? ".img" : ".up");
        const std::string remoteName = sameStream ? "P" + name : name;
        const std::string arrival = testbed_.state() + "/clients/" + kClient +
                                    (sameStream ? "/images/" : "/files/") + remoteName;
        const std::string check =
            testbed_.CheckValue({kClient, remoteName, clientId_, testbed_.address()});
        const std::string command = std::string(sameStream ? "qmeupd " : "mkimg ") + kClient + " " +
                                    remoteName + " " + clientId_ + " " + check;
        const std::string input = folder_ + "/" + name + ".input";
        const std::string firstLine = identityMode ? "" : command + "\n";
        std::string& written = inputs_[input];
        if (written != data.name) {
            if (sameStream) {
                WriteStreamInput(input, firstLine, data);
            } else {
                WriteUploadInput(input, firstLine, data.wireBytes);
            }
            written = data.name;
        }
        std::vector<std::string> args =
            identityMode
                ? std::vector<std::string>{"-i", testbed_.keyFile(), testbed_.address(), command}
                : std::vector<std::string>{"-raw", "-P", "5451", testbed_.address()};
        ArrivalWatch watch(arrival);
        const Clock::time_point start = Clock::now();
        int status = RunPlink(args, input);
        const Clock::time_point ended = Clock::now();
        const uint64_t expected = sameStream ? data.plainBytes : data.wireBytes;
        if (!watch.Finish() || std::filesystem::file_size(arrival) != expected) {
            Fail("plink's " + name + " did not arrive whole (exit status " +
                 std::to_string(status) + ")");
        }
        std::filesystem::remove(arrival);
        return {Seconds(start, watch.arrived()), Seconds(start, ended)};
    }

private:
    TestbedInstance& testbed_;
    std::string folder_;
    std::string clientId_;
    std::u16string identity_;
    std::u16string server_;
    std::map<std::string, std::string> inputs_;  // input file -> data it holds
};

void RunRounds(std::vector<Variant>& variants, int rounds) {
    const size_t n = variants.size();
    for (int round = -1; round < rounds; ++round) {  // round -1 warms up, unmeasured
        for (size_t k = 0; k < n; ++k) {
            size_t at = (k + static_cast<size_t>(std::max(round, 0))) % n;
            if (round % 2 == 1) {
                at = n - 1 - at;
            }
            RunTimes times = variants[at].run();
            if (round >= 0) {
                variants[at].times.push_back(times);
            }
        }
    }
}

int Main() {
    const double clockRate = [] {
        const char* text = getenv("KV_BENCH_CLOCK_RATE");
        double rate = text != nullptr ? atof(text) : 10.0;
        return rate > 0 ? rate : 10.0;
    }();
    const int rounds = RoundsFromEnvironment(3);
    const uint64_t mib = MiBFromEnvironment("KV_BENCH_STREAM_MIB", 64);

    kv::testing::MachineOptions options;
    options.clockRate = clockRate;
    kv::testing::TestMachine machine(options);
    TempFolder temp;
    const std::string folder = temp.Path("stream");
    std::filesystem::create_directories(folder);
    TestbedInstance testbed;
    std::string reason;
    if (!testbed.Start(folder, reason)) {
        printf("kvbench_stream: skipped, %s\n", reason.c_str());
        return 0;
    }
    setenv("PUTTYDIR", testbed.puttyDir().c_str(), 1);
    if (!SetInstallationSetting(u"SharedText", testbed.sharedText()) ||
        !SetInstallationSetting(u"KeyFile", testbed.keyFile()) ||
        !testbed.AddClient(kClient, kPassword)) {
        Fail("the installation's settings or the client account could not be made");
    }
    const std::u16string identity = Wide(folder + "/kvWinServ.ppk");
    WCHAR clientId[ZQNET_TEXT_CHARS] = {};
    UINT32 login =
        ZQNET_net_cltpwdcid(identity.c_str(), Wide(testbed.address()).c_str(),
                            Wide(kClient).c_str(), Wide(kPassword).c_str(), u"0", clientId);
    if (login != 0) {
        Fail("first login: " + std::to_string(login));
    }
    std::string cid(clientId, clientId + std::char_traits<WCHAR>::length(clientId));

    const size_t blockCount = static_cast<size_t>(mib * 1024 * 1024 / kBlockBytes);
    const StreamData kinds[] = {MakeData(DataKind::Text, blockCount),
                                MakeData(DataKind::Random, blockCount)};
    StreamBench bench(testbed, folder, cid);
    std::vector<Variant> variants;
    for (const StreamData& data : kinds) {
        const StreamData* d = &data;
        for (bool identityMode : {true, false}) {
            const std::string mode = identityMode ? "identity " : "raw ";
            const double waits = identityMode ? kLingerSeconds : kLingerSeconds + kRawPauseSeconds;
            variants.push_back(
                {"stream " + mode + data.name,
                 d,
                 waits,
                 [&bench, d, identityMode] { return bench.Stream(*d, identityMode); },
                 {}});
            variants.push_back(
                {"plink same stream " + mode + data.name,
                 d,
                 0,
                 [&bench, d, identityMode] { return bench.Plink(*d, identityMode, true); },
                 {}});
            variants.push_back(
                {"plink upload " + mode + data.name,
                 d,
                 0,
                 [&bench, d, identityMode] { return bench.Plink(*d, identityMode, false); },
                 {}});
        }
    }

    printf(
        "image stream against plink alone: %zu blocks of 64 KB per kind, %d rounds, machine "
        "clock %.3gx\n",
        blockCount, rounds, clockRate);
    for (const StreamData& data : kinds) {
        printf("  %s: %.1f MiB of image, %.1f MiB on the wire\n", data.name.c_str(),
               data.plainBytes / 1048576.0, data.wireBytes / 1048576.0);
    }
    RunRounds(variants, rounds);

    printf("%-42s %10s %10s %10s %10s %12s\n", "variant (medians)", "data s", "wire MiB/s",
           "whole s", "best data", "whole, real");
    std::vector<double> streamMedian(variants.size());
    std::vector<double> wholeMedian(variants.size());
    std::vector<double> wholeReal(variants.size());
    for (size_t i = 0; i < variants.size(); ++i) {
        const Variant& v = variants[i];
        std::vector<double> data;
        std::vector<double> whole;
        for (const RunTimes& t : v.times) {
            data.push_back(t.stream);
            whole.push_back(t.whole);
        }
        streamMedian[i] = Median(data);
        wholeMedian[i] = Median(whole);
        // On a real clock the fixed waits last their full time.
        wholeReal[i] = wholeMedian[i] + v.fixedWaits * (1.0 - 1.0 / clockRate);
        printf("%-42s %10.3f %10.1f %10.3f %10.3f %12.3f\n", v.name.c_str(), streamMedian[i],
               v.data->wireBytes / 1048576.0 / streamMedian[i], wholeMedian[i],
               *std::min_element(data.begin(), data.end()), wholeReal[i]);
    }
    // Variants come in threes: the library's stream, plink with the same
    // stream, plink uploading as many bytes.
    for (size_t i = 0; i + 2 < variants.size(); i += 3) {
        const std::string what = variants[i].name;
        PrintRatio(what + ", data rate / plink same stream", streamMedian[i + 1] / streamMedian[i]);
        PrintRatio(what + ", data rate / plink upload", streamMedian[i + 2] / streamMedian[i]);
        PrintRatio(what + ", whole run, fast clock / plink same stream",
                   wholeMedian[i] / wholeMedian[i + 1]);
        PrintRatio(what + ", whole run, real clock / plink same stream",
                   wholeReal[i] / wholeReal[i + 1]);
    }
    testbed.Stop();
    return 0;
}

}  // namespace
}  // namespace kv::bench

int main() {
    return kv::bench::Main();
}
