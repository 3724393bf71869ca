// Readings of the road's volume and of the server's image of it, to compare
// the image with the volume at a sync's snapshot block for block: the blocks
// each whole protection stream carried, the blocks the change filter marked
// since the last snapshot, the blocks of the filter's own map file, and a copy
// of the volume as its disk image holds it now.
#pragma once

#include <gtest/gtest.h>
#include <kvUpper.h>
#include <kvtest/shell_command.h>
#include <win32/windows.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kvws::road {

constexpr UINT64 kBlockBytes = 65536;
constexpr UINT64 kClusterBytes = 4096;           // the disk's NTFS is made with 4 KB clusters
constexpr UINT64 kPartitionOffset = 2048 * 512;  // where the disk's one partition starts

// "1-5,7,9-10" as the numbers it names.
inline std::set<UINT64> NumbersOfRanges(const std::string& text) {
    std::set<UINT64> numbers;
    std::stringstream in(text);
    std::string range;
    while (std::getline(in, range, ',')) {
        if (range.empty()) {
            continue;
        }
        size_t dash = range.find('-');
        UINT64 first = std::stoull(range.substr(0, dash));
        UINT64 last = dash == std::string::npos ? first : std::stoull(range.substr(dash + 1));
        for (UINT64 n = first; n <= last; ++n) {
            numbers.insert(n);
        }
    }
    return numbers;
}

// The blocks (0-based) of every protection stream the server took whole, in order.
inline std::vector<std::set<UINT64>> SyncStreams(const std::string& commandLog) {
    std::vector<std::set<UINT64>> streams;
    std::stringstream log(commandLog);
    std::string line;
    while (std::getline(log, line)) {
        if (line.find("qmeupdc ") == std::string::npos ||
            line.find("\"image complete\"") == std::string::npos) {
            continue;
        }
        std::set<UINT64> blocks;
        for (UINT64 number : NumbersOfRanges(kv::testing::JsonText(line, "blocks"))) {
            blocks.insert(number - 1);  // the wire numbers blocks from 1
        }
        streams.push_back(blocks);
    }
    return streams;
}

// The machine's volume as it lies in its disk image now, copied to `path`.
inline void CopyVolume(const std::string& diskImage, const std::string& path) {
    std::ifstream disk(diskImage, std::ios::binary);
    disk.seekg(static_cast<std::streamoff>(kPartitionOffset));
    std::string bytes((std::istreambuf_iterator<char>(disk)), std::istreambuf_iterator<char>());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The names in the root folder of an NTFS image (ntfsls), sorted.
inline std::vector<std::string> RootNames(const std::string& image) {
    std::vector<std::string> names;
    std::stringstream listing(
        kv::testing::RunShell("ntfsls " + kv::testing::ShellQuoted(image) + " 2>/dev/null"));
    for (std::string name; std::getline(listing, name);) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Blocks the change filter of C: has marked since the last snapshot split,
// taken by splitting the map once more (no service may run by then).
inline std::set<UINT64> BlocksMarkedSinceTheLastSnapshot() {
    std::set<UINT64> blocks;
    EXPECT_EQ(ZQFLTR_vsswatch(u'C', INVALID_HANDLE_VALUE), 0u);
    EXPECT_EQ(ZQFLTR_snapforward(u'C', INVALID_HANDLE_VALUE), 0u);
    UINT32 bytes = 0;
    UINT64 count = 0;
    void* map = nullptr;
    EXPECT_EQ(ZQFLTR_mapgetmalloc(u'C', INVALID_HANDLE_VALUE, &bytes, &count, &map), 0u);
    const auto* words = static_cast<const UINT32*>(map);
    for (UINT64 n = 0; map != nullptr && n < count && n / 32 < bytes / 4; ++n) {
        if ((words[n / 32] >> (n % 32)) & 1u) {
            blocks.insert(n);
        }
    }
    ZQFLTR_mapgetfree(&map);
    ZQFLTR_snaprollback(u'C', INVALID_HANDLE_VALUE);
    ZQFLTR_vsscancel(u'C', INVALID_HANDLE_VALUE);
    return blocks;
}

// The blocks that hold the change filter's own map file of C:, which the
// filter writes directly, below its change tracking, at every map save.
inline std::set<UINT64> BlocksOfTheMapFile() {
    std::set<UINT64> blocks;
    MapQueryInfo info{};
    EXPECT_EQ(ZQFLTR_mapquery(u'C', INVALID_HANDLE_VALUE, &info), 0u);
    UINT64 size = 0;
    HANDLE file = CreateFileW(u"C:\\diskmap.cib", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER length{};
    if (file != INVALID_HANDLE_VALUE && GetFileSizeEx(file, &length)) {
        size = static_cast<UINT64>(length.QuadPart);
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    EXPECT_NE(info.MapFileOffset, 0u);
    EXPECT_NE(size, 0u);
    for (UINT64 at = info.MapFileOffset; size != 0 && at < info.MapFileOffset + size;
         at += kClusterBytes) {
        blocks.insert(at / kBlockBytes);
    }
    return blocks;
}

// The blocks the system wrote itself after the last sync's snapshot, which the
// image cannot hold: the map saves, and whatever the filter marked since (a
// sync stopped part-way has its snapshot map merged back, so that is since the
// last complete sync). At most a few; `shown` lists them for a failure's
// message. The service is stopped by then.
inline std::set<UINT64> BlocksWrittenSinceTheLastSnapshot(std::string* shown) {
    std::set<UINT64> excluded = BlocksMarkedSinceTheLastSnapshot();
    const std::set<UINT64> mapFile = BlocksOfTheMapFile();
    excluded.insert(mapFile.begin(), mapFile.end());
    shown->clear();
    for (UINT64 block : excluded) {
        *shown += std::to_string(block) + " ";
    }
    EXPECT_LE(excluded.size(), 8u) << *shown;
    return excluded;
}

// The used clusters of an NTFS image by its own cluster bitmap ($Bitmap,
// record 6, read with ntfscat); the bits past the file system's clusters are padding.
class ImageClusters {
public:
    ImageClusters(const std::string& image, const std::string& bitmap) : bitmap_(bitmap) {
        UINT64 sectors = 0;
        if (image.size() >= 0x30) {
            std::memcpy(&sectors, image.data() + 0x28, sizeof sectors);  // boot sector field
        }
        clusters_ = sectors * 512 / kClusterBytes;
    }
    bool Used(UINT64 cluster) const {
        return cluster < clusters_ && cluster / 8 < bitmap_.size() &&
               ((bitmap_[cluster / 8] >> (cluster % 8)) & 1) != 0;
    }
    bool BlockUsed(UINT64 block) const {
        for (UINT64 c = block * (kBlockBytes / kClusterBytes);
             c < (block + 1) * (kBlockBytes / kClusterBytes); ++c) {
            if (Used(c)) {
                return true;
            }
        }
        return false;
    }

private:
    std::string bitmap_;
    UINT64 clusters_ = 0;
};

// The clusters of the image that differ from the volume ("block/cluster", c:
// carried by `carried`, f: free), outside `excluded`: every used cluster holds
// the volume's content, and the free clusters of a carried block hold zeros
// (only used ones are read). *compared counts the clusters looked at.
inline std::vector<std::string> DifferingClusters(
    const std::string& image, const std::string& volume, const ImageClusters& clusters,
    const std::set<UINT64>& carried, const std::set<UINT64>& excluded, size_t* compared) {
    std::vector<std::string> differing;
    *compared = 0;
    for (UINT64 block = 0; block * kBlockBytes < image.size(); ++block) {
        if (excluded.count(block) != 0) {
            continue;
        }
        for (UINT64 at = block * kBlockBytes;
             at < (block + 1) * kBlockBytes && at + kClusterBytes <= image.size();
             at += kClusterBytes) {
            const bool isUsed = clusters.Used(at / kClusterBytes);
            const bool isCarried = carried.count(block) != 0;
            bool same = true;
            if (isUsed) {
                same = at + kClusterBytes <= volume.size() &&
                       image.compare(at, kClusterBytes, volume, at, kClusterBytes) == 0;
            } else if (isCarried) {
                same = image.compare(at, kClusterBytes, std::string(kClusterBytes, '\0')) == 0;
            } else {
                continue;
            }
            ++*compared;
            if (!same) {
                differing.push_back(std::to_string(block) + "/" +
                                    std::to_string(at / kClusterBytes) + (isCarried ? "c" : "") +
                                    (isUsed ? "" : "f"));
            }
        }
    }
    return differing;
}

// Expects that no cluster differs, showing the first twenty that do and the
// blocks left out of the comparison.
inline void ExpectNoClusterDiffers(const std::vector<std::string>& differing,
                                   const std::string& excludedShown) {
    std::string differingText;
    for (size_t i = 0; i < differing.size() && i < 20; ++i) {
        differingText += differing[i] + " ";
    }
    EXPECT_TRUE(differing.empty())
        << differing.size()
        << " clusters differ (block/cluster, c: carried by the last sync, f: free): "
        << differingText << "; excluded blocks: " << excludedShown;
}

}  // namespace kvws::road
