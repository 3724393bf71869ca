/*
 * Runs several variants of a benchmark job in interleaved rounds and reduces each variant's round
 * times to a median and a best time, then prints them. RunSideBySide first runs every variant once
 * without timing it. It then runs `rounds` rounds, each in a rotated or reversed order, and keeps
 * one list of seconds per variant. Each list is sorted to pick its median and minimum. The Print
 * functions write fixed-width lines and flush stdout after each call. The environment helpers read
 * round counts and MiB sizes, falling back when a value is absent or not positive.
 */
#include "side_by_side.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace kv::bench {

double Timing::MiBPerSecond() const {
    // A job with no byte count, or a median that is zero or negative, gives a rate of 0 instead of
    // a division by zero.
    if (bytes == 0 || medianSeconds <= 0)
        return 0;
    // Example: 64 MiB handled in a median of 0.5 s gives 128 MiB/s.
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / medianSeconds;
}

std::vector<Timing> RunSideBySide(const std::vector<Variant>& variants, int rounds) {
    using Clock = std::chrono::steady_clock;
    const size_t n = variants.size();
    std::vector<std::vector<double>> seconds(n);
    // This warm-up run is not timed, so its seconds never reach the median.
    for (const Variant& variant : variants)
        variant.run();
    for (int round = 0; round < rounds; ++round) {
        // Rotated by every second round and reversed in the others, so that each
        // variant runs as often before as after each other one (a variant can
        // leave caches warm or dirty for the next).
        const size_t shift = static_cast<size_t>(round / 2);
        const bool reversed = round % 2 == 1;
        for (size_t k = 0; k < n; ++k) {
            // Example with three variants: round 0 runs 0,1,2; round 1 runs 2,1,0; round 2 (shift
            // 1) runs 1,2,0; round 3 (reversed, shift 1) runs 0,2,1.
            const size_t i = ((reversed ? n - 1 - k : k) + shift) % n;
            const auto start = Clock::now();
            variants[i].run();
            seconds[i].push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    std::vector<Timing> timings;
    for (size_t i = 0; i < n; ++i) {
        std::vector<double>& s = seconds[i];
        std::sort(s.begin(), s.end());
        Timing timing;
        timing.name = variants[i].name;
        timing.bytes = variants[i].bytes;
        // When rounds is 0 or negative, no times are kept, so both times stay 0 and MiBPerSecond
        // gives 0.
        if (!s.empty()) {
            const size_t mid = s.size() / 2;
            // For an odd count the middle value is taken; for an even count the two middle values
            // are averaged, e.g. {1,2,3,9} gives 2.5.
            timing.medianSeconds = s.size() % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
            timing.minSeconds = s.front();
        }
        timings.push_back(timing);
    }
    return timings;
}

void PrintTimings(const std::string& title, const std::vector<Timing>& timings) {
    std::printf("\n%s\n", title.c_str());
    std::printf("  %-44s %12s %12s %12s\n", "variant", "median s", "best s", "MiB/s");
    for (const Timing& t : timings)
        std::printf("  %-44s %12.6f %12.6f %12.1f\n", t.name.c_str(), t.medianSeconds, t.minSeconds,
                    t.MiBPerSecond());
    // Flushing sends the table straight to a pipe or file instead of leaving it in the stdio
    // buffer.
    std::fflush(stdout);
}

void PrintRatio(const std::string& what, double value) {
    std::printf("ratio  %-64s %8.3f\n", what.c_str(), value);
    std::fflush(stdout);
}

void PrintRate(const std::string& what, double mibPerSecond) {
    std::printf("rate   %-64s %8.1f\n", what.c_str(), mibPerSecond);
    std::fflush(stdout);
}

int RoundsFromEnvironment(int fallback) {
    const char* text = std::getenv("KV_BENCH_ROUNDS");
    // atoi gives 0 for non-numeric text, and any value of 0 or below falls back; "12abc" reads as
    // 12.
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

uint64_t MiBFromEnvironment(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    // As in RoundsFromEnvironment: text that is missing, unparsable, zero or negative falls back.
    const long long value = text != nullptr ? std::atoll(text) : 0;
    return value > 0 ? static_cast<uint64_t>(value) : fallback;
}

}  // namespace kv::bench
