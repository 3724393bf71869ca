// The table-of-contents files: text tables, the binary record, their
// comparison and the console dump.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include <win32/windows.h>

#include <kvDiskProbe.h>

#include "local_file.h"
#include "toc_binary.h"
#include "toc_text.h"

using namespace kvprobe;

namespace {

// Lets ChunkedSourcesEqual read a LocalFileReader. It holds a reference, so the reader must
// outlive it.
class FileChunkSource : public ChunkSource {
public:
    explicit FileChunkSource(LocalFileReader& reader) : reader_(reader) {}
    size_t Read(void* buffer, size_t length) override { return reader_.Read(buffer, length); }

private:
    LocalFileReader& reader_;
};

// Keeps each UTF-16 unit below 256 as one byte and turns any other unit into '?'. The length is
// bounded by maxUnits even without a terminator.
std::string Narrow(const WCHAR* text, size_t maxUnits) {
    std::u16string wide(text, KvWcsNLen(text, maxUnits));
    std::string out;
    for (char16_t unit : wide) {
        out.push_back(unit < 256 ? static_cast<char>(unit) : '?');
    }
    return out;
}

// The returned pointer stays valid only while storage is unchanged. A null name prints as
// "(null)", and names are cut at 64 units.
const char* NameOr(const WCHAR* name, std::string& storage) {
    storage = name != nullptr ? Narrow(name, 64) : std::string("(null)");
    return storage.c_str();
}

}  // namespace

// A null argument and any failure to replace the file both give the same open-write error.
KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_GenerateTocFile(const WCHAR* path, const TocDataStruct* toc,
                                                   UINT32 mode) {
    if (path == nullptr || toc == nullptr) {
        return ZQPRB_ERR_SAVETOC_FILETOC_OPENWERR;
    }
    std::string text = TocText(*toc, mode);
    return ReplaceFileWhole(path, text.data(), text.size()) == ReplaceResult::kDone
               ? ZQPRB_SUCCESS
               : ZQPRB_ERR_SAVETOC_FILETOC_OPENWERR;
}

KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_WriteTocDataStruct(const TocDataStruct* toc, const WCHAR* path) {
    if (toc == nullptr || path == nullptr) {
        return ZQPRB_ERR_WRITE_TOCSTRUCT_OPENERR;
    }
    // A failed allocation reports the write error, not the open error.
    std::unique_ptr<TocDataStruct> file(new (std::nothrow) TocDataStruct);
    if (!file) {
        return ZQPRB_ERR_WRITE_TOCSTRUCT_WRERR;
    }
    PrepareTocForFile(*toc, *file);
    // Only a create failure maps to the open error; every other result that is not done maps to
    // the write error.
    switch (ReplaceFileWhole(path, file.get(), sizeof *file)) {
        case ReplaceResult::kDone:
            return ZQPRB_SUCCESS;
        case ReplaceResult::kCreateFailed:
            return ZQPRB_ERR_WRITE_TOCSTRUCT_OPENERR;
        default:
            return ZQPRB_ERR_WRITE_TOCSTRUCT_WRERR;
    }
}

KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_ReadTocDataStruct(TocDataStruct* toc, const WCHAR* path) {
    if (toc == nullptr) {
        return ZQPRB_ERR_READ_TOCSTRUCT_OPENERR;
    }
    // Zeroed first, so a failed open leaves an all-zero record and a short read leaves the unread
    // tail zero.
    memset(toc, 0, sizeof *toc);
    LocalFileReader reader;
    if (path == nullptr || !reader.Open(path)) {
        return ZQPRB_ERR_READ_TOCSTRUCT_OPENERR;
    }
    size_t got = reader.Read(toc, sizeof *toc);
    SanitizeTocFromFile(*toc);
    // A short read is still sanitized, but it is reported as a read error. A 100-byte file leaves
    // the rest of the record zero and returns the read error.
    return got == sizeof *toc ? ZQPRB_SUCCESS : ZQPRB_ERR_READ_TOCSTRUCT_RDERR;
}

KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_TocCompare(const WCHAR* pathA, const WCHAR* pathB) {
    LocalFileReader readerA;
    LocalFileReader readerB;
    if (pathA == nullptr || pathB == nullptr || !readerA.Open(pathA) || !readerB.Open(pathB)) {
        return ZQPRB_ERR_COMPARETOC_OPENERR;
    }
    FileChunkSource a(readerA);
    FileChunkSource b(readerB);
    // Uses ChunkedSourcesEqual's rule, so a file equals a shorter one when its extra bytes are all
    // zero.
    return ChunkedSourcesEqual(a, b) ? ZQPRB_SUCCESS : ZQPRB_ERR_COMPARETOC_DIFFERENT;
}

KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_MarkTocSelected(TocDataStruct* toc, const WCHAR* selection) {
    if (toc != nullptr) {
        MarkSelected(*toc, selection);
    }
    // A null record is not an error here.
    return ZQPRB_SUCCESS;
}

KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_PrintTocStructure(const TocDataStruct* toc) {
    if (toc == nullptr) {
        return ZQPRB_SUCCESS;
    }
    std::string a;
    std::string b;
    // The stored DiskCount is printed as is, but only the clamped count of disks is walked.
    UINT32 disks = toc->DiskCount < KV_TOC_MAX_DISKS ? toc->DiskCount : KV_TOC_MAX_DISKS;
    printf("\nDisk Count: %u\n", toc->DiskCount);
    for (UINT32 i = 0; i < disks; ++i) {
        const TocDisk& d = toc->Disks[i];
        printf("\n==========================\n");
        printf("Disk No: %u\n", i);
        printf("WinDiskNo: %u\n", d.WinDiskNo);
        printf("Disk Type: %s\n", NameOr(ZQPRB_DiskTypeToStr(d.BusType), a));
        printf("Disk Status: %s\n", NameOr(ZQPRB_DiskStatToStr(d.DiskStatus), b));
        printf("Signature: %s\n", Narrow(d.Signature, KV_TOC_TEXT_UNITS).c_str());
        printf("Serial No: %s\n", Narrow(d.SerialNo, KV_TOC_TEXT_UNITS).c_str());
        printf("Sector Size: %u bytes\n", d.SectorSize);
        printf("Capacity: %llu bytes\n", static_cast<unsigned long long>(d.Capacity));
        printf("KV_Selected: %u\n", d.Selected);
        printf("Volume Count: %u\n", d.VolumeCount);
        UINT32 volumes = d.VolumeCount < KV_TOC_MAX_VOLUMES ? d.VolumeCount : KV_TOC_MAX_VOLUMES;
        for (UINT32 k = 0; k < volumes; ++k) {
            const TocVolume& v = d.Volumes[k];
            printf("--------------------------\n");
            printf("  Vol No: %u\n", v.VolNo);
            printf("  Drive Letter: %c\n",
                   v.DriveLetter < 256 ? static_cast<char>(v.DriveLetter) : '?');
            // Prints the serial as two four-digit hex halves: 0x1A2B3C4D prints as 1A2B-3C4D.
            printf("  Volume Serial: %04X-%04X\n", v.VolumeSerial >> 16, v.VolumeSerial & 0xFFFF);
            printf("  Volume Label: %s\n", Narrow(v.Label, KV_TOC_TEXT_UNITS).c_str());
            printf("  FSID: 0x%02x\n", v.FSID);
            // Converted to 512-byte units: Lba 256 on a 4,096-byte-sector disk prints as 2048.
            printf("  LBA: %llu 512-byte sectors\n",
                   static_cast<unsigned long long>(SectorsAs512(v.Lba, d.SectorSize)));
            printf("  nSect: %llu 512-byte sectors\n",
                   static_cast<unsigned long long>(SectorsAs512(v.NSect, d.SectorSize)));
            printf("  Cluster Size: %u bytes\n", v.ClusterSize);
            printf("  Total Clusters: %u Clusters\n", v.TotalClusters);
            printf("  Sector Size: %u bytes\n", v.SectorSize);
            printf("  Vol Byte Offset: %llu bytes\n",
                   static_cast<unsigned long long>(v.VolByteOffset));
            printf("  FreeSpace: %llu bytes\n", static_cast<unsigned long long>(v.FreeSpace));
            printf("  KV_Name: %s\n", Narrow(v.Name, KV_TOC_TEXT_UNITS).c_str());
            printf("  VSS_Snap: %s\n", Narrow(v.VssSnap, KV_TOC_TEXT_UNITS).c_str());
        }
    }
    printf("\n");
    // Flushed so the dump is out before control returns to the caller.
    fflush(stdout);
    return ZQPRB_SUCCESS;
}
