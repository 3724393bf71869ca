// The NTFS volume the pipeline benchmark backs up: a partition image made with
// mkntfs in a temporary folder and filled through platform/volumes with files
// of random, text-like and zero data in equal shares.
#pragma once

#include "../common/temp_folder.h"

#include <cstdint>
#include <string>

namespace kv::bench {

struct NtfsImage {
    std::string path;
    uint64_t bytes = 0;
};

// A partition image with 4 KiB clusters holding about `dataMiB` MiB of files.
// Exits the program with a message when a step fails.
NtfsImage MakeFilledNtfsImage(const TempFolder& folder, uint64_t dataMiB);

}  // namespace kv::bench
