/*
 * Makes block contents that come out the same for the same kind, seed and length on every run.
 * Random data comes from a seeded generator, text is built from a fixed made-up vocabulary, and
 * zeros are zeros. MakeSample only allocates the vector and hands it to FillSample.
 */
#include "sample_data.h"

#include <array>
#include <cstring>
#include <random>

namespace kv::bench {

namespace {

// A fixed vocabulary of made-up words of 2 to 11 letters: text compresses as
// prose and logs do (repeated words, spaces, line ends), not as random letters.
const std::vector<std::string>& Vocabulary() {
    // Built once, on first use, from a fixed seed, so every run and every call sees the same 2000
    // words, each 2 + (0..9) letters long.
    static const std::vector<std::string> words = [] {
        std::mt19937_64 generator(0x7e47);
        std::vector<std::string> made;
        for (int i = 0; i < 2000; ++i) {
            const size_t length = 2 + generator() % 10;
            std::string word;
            for (size_t c = 0; c < length; ++c)
                word.push_back(static_cast<char>('a' + generator() % 26));
            made.push_back(word);
        }
        return made;
    }();
    return words;
}

void FillText(std::mt19937_64& generator, unsigned char* bytes, size_t length) {
    const auto& words = Vocabulary();
    size_t at = 0, lineLength = 0;
    while (at < length) {
        // Frequent words come up more often, as in real text.
        const uint64_t pick = generator();
        // With odds of 48 in 64 the word is one of the first 100; otherwise it can be any of the
        // 2000.
        const size_t index = (pick % 64 < 48) ? pick % 100 : pick % words.size();
        const std::string& word = words[index];
        const size_t n = std::min(word.size(), length - at);
        std::memcpy(bytes + at, word.data(), n);
        at += n;
        lineLength += n;
        if (at < length) {
            // lineLength counts only the letters of words. A word that takes it past 72 (say 70 +
            // 5) is followed by a line end, and the count restarts. Nothing is written after a
            // word that reaches the end, and that last word may be cut short.
            bytes[at++] = lineLength > 72 ? '\n' : ' ';
            if (lineLength > 72)
                lineLength = 0;
        }
    }
}

}  // namespace

std::string DataKindName(DataKind kind) {
    switch (kind) {
        case DataKind::Random:
            return "random";
        case DataKind::Text:
            return "text";
        case DataKind::Zeros:
            return "zeros";
    }
    return "?";
}

void FillSample(DataKind kind, uint64_t seed, unsigned char* bytes, size_t length) {
    // The kind is mixed into the seed, so one seed gives a different stream for each kind.
    std::mt19937_64 generator(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(kind));
    switch (kind) {
        case DataKind::Random: {
            size_t at = 0;
            for (; at + 8 <= length; at += 8) {
                const uint64_t value = generator();
                // Whole 8-byte values are copied in native byte order; the last length % 8 bytes
                // take the low byte of one generator value each.
                std::memcpy(bytes + at, &value, 8);
            }
            for (; at < length; ++at)
                bytes[at] = static_cast<unsigned char>(generator());
            break;
        }
        case DataKind::Text:
            FillText(generator, bytes, length);
            break;
        case DataKind::Zeros:
            std::memset(bytes, 0, length);
            break;
    }
}

std::vector<unsigned char> MakeSample(DataKind kind, uint64_t seed, size_t length) {
    std::vector<unsigned char> bytes(length);
    FillSample(kind, seed, bytes.data(), length);
    return bytes;
}

}  // namespace kv::bench
