// The binary table file (struct.toc) is the record itself; what a writer puts
// in it and what a reader may trust of it.
#pragma once

#include <kvDiskProbe.h>

namespace kvprobe {

// A copy of the record as it goes into the file: the service's run-time fields
// (snapshot path, map-file offset, bitmap and change-map keys, used clusters)
// are zeroed and every reserved volume word is 0xFFFFFFFF.
void PrepareTocForFile(const TocDataStruct& live, TocDataStruct& file);

// Makes a record read from a file safe to use: counts clamped to the record's
// room, every text terminated, run-time fields reset.
void SanitizeTocFromFile(TocDataStruct& toc);

// A source of bytes read in order; Read returns fewer than asked only at the end.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    virtual size_t Read(void* buffer, size_t length) = 0;
};

// Compares two sources 5,000 bytes at a time, the bytes past the end of the
// shorter one counting as zeros.
bool ChunkedSourcesEqual(ChunkSource& a, ChunkSource& b);

// Marks the disks whose character in the selection is '1'.
void MarkSelected(TocDataStruct& toc, const WCHAR* selection);

}  // namespace kvprobe
