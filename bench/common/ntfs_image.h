// The NTFS volumes the benchmarks back up: partition images made with mkntfs
// (4 KiB clusters) in a temporary folder and filled through platform/volumes,
// e.g. with files of random, text-like and zero data in equal shares.
#pragma once

#include "sample_data.h"
#include "temp_folder.h"

#include <kv/volumes.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kv::bench {

struct NtfsImage {
    std::string path;
    uint64_t bytes = 0;
};

// An empty, sparse partition image of `bytes` bytes named `name` in the folder.
// Exits the program with a message when a step fails (as do the others here).
NtfsImage MakeNtfsImage(const TempFolder& folder, const std::string& name, uint64_t bytes);
// Mounts the image, hands the volume to `fill`, unmounts it.
void FillNtfsImage(const NtfsImage& image, const std::function<void(KvVolume*)>& fill);
// Writes a file of `bytes` bytes of `kind` (in 1 MiB pieces, seeds from `seed`).
void WriteVolumeFile(KvVolume* volume, const std::u16string& name, DataKind kind, uint64_t bytes,
                     uint64_t seed);

// A partition image with 4 KiB clusters holding about `dataMiB` MiB of files of
// the three kinds in turn (8 MiB each): `volumeBytes` large, or by default
// with a quarter of the data free besides.
NtfsImage MakeFilledNtfsImage(const TempFolder& folder, uint64_t dataMiB, uint64_t volumeBytes = 0);

}  // namespace kv::bench
