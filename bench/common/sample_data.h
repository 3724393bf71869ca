// Sample contents of 64 KB volume blocks for the benchmarks: the three kinds of
// data a volume mixes (random, text-like, zeros), made the same way every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::bench {

enum class DataKind { Random, Text, Zeros };

inline constexpr DataKind kAllDataKinds[] = {DataKind::Random, DataKind::Text, DataKind::Zeros};

// "random", "text" or "zeros".
std::string DataKindName(DataKind kind);

// Fills `bytes` with data of `kind`; `seed` picks one of many different fills.
void FillSample(DataKind kind, uint64_t seed, unsigned char* bytes, size_t length);
std::vector<unsigned char> MakeSample(DataKind kind, uint64_t seed, size_t length);

}  // namespace kv::bench
