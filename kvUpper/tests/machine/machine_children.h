// What the processes of the kvUpper machine tests share: the map file placed
// through the library, the 64 KB blocks a file's clusters cover, the live map
// read back, and small files in the machine's ProgramData to talk to the test.
#pragma once

#include <kv/filter_ioctl.h>
#include <kvUpper.h>
#include <stdlib.h>
#include <win32/windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_helpers.h"
#include "storage_machine.h"

namespace kvupper_machine {

using kv::storage::testing::Extent;
using kv::storage::testing::FileExtents;

constexpr uint64_t kClusterBytes = 4096;  // mkntfs -c 4096
constexpr uint32_t kBlocks = kv::storage::testing::kVolumeBytes / ZQFLTR_BLOCK_SIZE;
constexpr uint32_t kMapBytes = kBlocks / 8;

// A file of the machine's ProgramData, as this (Linux) process names it.
inline std::string DataPath(const std::string& name) {
    return std::string(getenv("KV_MACHINE_ROOT")) + "/ProgramData/" + name;
}

inline std::vector<Extent> ExtentsOf(LPCWSTR path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::vector<Extent> extents = FileExtents(file);
    CloseHandle(file);
    return extents;
}

// The blocks lying wholly inside the extents (a block shared with other data
// may be marked by writes that are not the file's).
inline std::vector<uint32_t> InnerBlocks(const std::vector<Extent>& extents) {
    std::vector<uint32_t> blocks;
    for (const Extent& extent : extents) {
        uint64_t start = static_cast<uint64_t>(extent.lcn) * kClusterBytes;
        uint64_t end = start + static_cast<uint64_t>(extent.clusters) * kClusterBytes;
        for (uint64_t block = (start + ZQFLTR_BLOCK_SIZE - 1) / ZQFLTR_BLOCK_SIZE;
             (block + 1) * ZQFLTR_BLOCK_SIZE <= end; ++block) {
            blocks.push_back(static_cast<uint32_t>(block));
        }
    }
    return blocks;
}

inline void SaveBlocks(const std::string& name, const std::vector<uint32_t>& blocks) {
    std::ofstream out(DataPath(name));
    for (uint32_t block : blocks) {
        out << block << "\n";
    }
}

inline std::vector<uint32_t> LoadBlocks(const std::string& name) {
    std::vector<uint32_t> blocks;
    std::ifstream in(DataPath(name));
    for (uint32_t block; in >> block;) {
        blocks.push_back(block);
    }
    return blocks;
}

inline bool BitSet(const std::vector<uint8_t>& map, uint32_t block) {
    return block / 8 < map.size() && ((map[block / 8] >> (block % 8)) & 1) != 0;
}

// Writes a file of `bytes` (a pattern) and flushes the file system, so that
// its clusters have passed the volume's stack.
inline bool WriteAndFlush(LPCWSTR path, size_t bytes) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    if (!kv::storage::testing::WriteWholeFile(path, data.data(), static_cast<DWORD>(bytes))) {
        return false;
    }
    HANDLE volume =
        CreateFileW(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool flushed = FlushFileBuffers(volume) != 0;
    CloseHandle(volume);
    return flushed;
}

// The snapshot map as the library copies it (ZQFLTR_mapgetmalloc).
inline bool SnapshotMap(std::vector<uint8_t>* map) {
    UINT32 bytes = 0;
    UINT64 blocks = 0;
    void* copy = nullptr;
    if (ZQFLTR_mapgetmalloc(u'C', INVALID_HANDLE_VALUE, &bytes, &blocks, &copy) != 0) {
        return false;
    }
    const auto* first = static_cast<const uint8_t*>(copy);
    map->assign(first, first + bytes);
    ZQFLTR_mapgetfree(&copy);
    return bytes == kMapBytes && blocks == kBlocks;
}

// The live map: the snapshot map is cleared and the live map split into it.
inline bool LiveMap(std::vector<uint8_t>* map) {
    return ZQFLTR_vsscancel(u'C', INVALID_HANDLE_VALUE) == 0 &&
           ZQFLTR_snapforward(u'C', INVALID_HANDLE_VALUE) == 0 && SnapshotMap(map);
}

// Creates C:\diskmap.cib through the library and tells the driver where its
// data starts (its first cluster), as volume `number`; the offset goes to
// ProgramData/mapoffset.
inline UINT32 PlaceMapFile(UINT32 number, UINT64* offset) {
    UINT32 rc = ZQFLTR_createmapfile(u'C', INVALID_HANDLE_VALUE);
    if (rc != 0) {
        return rc;
    }
    std::vector<Extent> extents = ExtentsOf(u"C:\\diskmap.cib");
    if (extents.size() != 1 || extents[0].lcn <= 0) {
        return ZQFLTR_ERR_MAPFILE_INVALID_HANDLE;
    }
    *offset = static_cast<UINT64>(extents[0].lcn) * kClusterBytes;
    std::ofstream(DataPath("mapoffset")) << *offset;
    return ZQFLTR_mapset(u'C', INVALID_HANDLE_VALUE, number, *offset);
}

inline UINT64 SavedMapOffset() {
    UINT64 offset = 0;
    std::ifstream(DataPath("mapoffset")) >> offset;
    return offset;
}

}  // namespace kvupper_machine
