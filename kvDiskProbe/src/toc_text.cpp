// Text table layout: a head, one "[DiskN]" section per admitted disk with one
// block per volume and its last LBA, and the tail "[End]". Sectors are counted
// in 512-byte units, as the image streams count them, on disks of any sector size.
#include "toc_text.h"

#include <stdarg.h>

#include <win32/wformat.h>
#include <win32/wtext.h>

namespace kvprobe {

namespace {

// The partition-type codes IsWindowsFsid accepts, searched in order. The static_assert fails the
// build if an entry is added or lost.
constexpr BYTE kWindowsFsids[] = {
    0x01, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x0F, 0x11, 0x14, 0x16, 0x17, 0x18, 0x1B, 0x1C,
    0x1E, 0x24, 0x42, 0x84, 0x86, 0x87, 0x8B, 0x8C, 0x8D, 0x90, 0x91, 0x92, 0x97, 0x98, 0x9A, 0x9B,
    0xAA, 0xB6, 0xB7, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD,
    0xCE, 0xCF, 0xD0, 0xD1, 0xD4, 0xD5, 0xD6, 0xDB, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xF2, 0xFD, 0xFE,
};
static_assert(sizeof kWindowsFsids == 64);

// Appends one formatted piece; the pieces are short, the names bounded.
void Append(std::string& out, const char* format, ...) {
    // Each piece is limited to 1,024 bytes. Longer output is cut to 1,023 bytes, and a zero or
    // negative length appends nothing.
    char piece[1024];
    va_list args;
    va_start(args, format);
    int length = KvVFormatA(piece, sizeof piece, format, args);
    va_end(args);
    if (length > 0) {
        out.append(piece, static_cast<size_t>(length) < sizeof piece ? length : sizeof piece - 1);
    }
}

// Mode 0 keeps only selected disks, mode 1 drops empty and dynamic disks, and any other mode keeps
// all of them.
bool AdmittedInText(const TocDisk& disk, UINT32 mode) {
    if (mode == 0) {
        return disk.Selected == 1;
    }
    if (mode == 1) {
        return disk.DiskStatus != KV_DISK_STATUS_EMPTY && disk.DiskStatus != KV_DISK_STATUS_DYNAMIC;
    }
    return true;
}

// A text field of the record, bounded even when its terminator is missing.
std::u16string Field(const WCHAR (&text)[KV_TOC_TEXT_UNITS]) {
    return std::u16string(text, KvWcsNLen(text, KV_TOC_TEXT_UNITS));
}

void AppendVolume(std::string& out, const TocDisk& disk, const TocVolume& v) {
    std::u16string name = Field(v.Name);
    unsigned high = v.VolumeSerial >> 16;
    unsigned low = v.VolumeSerial & 0xFFFF;
    // Converted to 512-byte units: Lba 256 on a 4,096-byte-sector disk is written as 2048.
    unsigned long long lba = SectorsAs512(v.Lba, disk.SectorSize);
    unsigned long long nsect = SectorsAs512(v.NSect, disk.SectorSize);
    // Four block shapes are written. A Windows type with a drive letter gets "lgc" set to the
    // letter. Any other nonzero FSID, including a Windows type without a letter, gets
    // "nonwindows". A zero FSID whose name holds "mbrec.img" gets the disk signature and one
    // sector. Everything else gets NIL.
    if (IsWindowsFsid(v.FSID) && v.DriveLetter != 0) {
        Append(
            out,
            "name:%S\r\nsig:%04X-%04X\r\nlba:%I64u\r\nnsect:%I64u\r\nlgc:%C\r\nfs:0x%02x\r\n\r\n",
            name.c_str(), high, low, lba, nsect, v.DriveLetter, v.FSID);
    } else if (v.FSID != 0) {
        Append(out,
               "name:%S\r\nsig:%04X-%04X\r\nlba:%I64u\r\nnsect:%I64u\r\nlgc:nonwindows\r\nfs:0x%02x"
               "\r\n\r\n",
               name.c_str(), high, low, lba, nsect, v.FSID);
    } else if (name.find(u"mbrec.img") != std::u16string::npos) {
        std::u16string signature = Field(disk.Signature);
        Append(out, "name:%S\r\nsig:%S\r\nlba:%I64u\r\nnsect:1\r\nlgc:NIL\r\nfs:NIL\r\n\r\n",
               name.c_str(), signature.c_str(), lba);
    } else {
        Append(out,
               "name:%S\r\nsig:%04X-%04X\r\nlba:%I64u\r\nnsect:%I64u\r\nlgc:NIL\r\nfs:NIL\r\n\r\n",
               name.c_str(), high, low, lba, nsect);
    }
}

}  // namespace

bool IsWindowsFsid(UINT32 fsid) {
    for (BYTE code : kWindowsFsids) {
        if (code == fsid) {
            return true;
        }
    }
    return false;
}

std::string TocText(const TocDataStruct& toc, UINT32 mode) {
    std::string out;
    UINT32 diskCount = toc.DiskCount < KV_TOC_MAX_DISKS ? toc.DiskCount : KV_TOC_MAX_DISKS;
    if (mode == 1) {
        // Mode 1 writes the literal "QM" instead of a backup count. PhyDisks prints the stored
        // DiskCount, not the clamped one.
        Append(out, "[Head]\r\nClient:windows\r\nPhyDisks:%d\r\nBkpDisks:QM\r\n", toc.DiskCount);
    } else {
        int selected = 0;
        for (UINT32 i = 0; i < diskCount; ++i) {
            selected += toc.Disks[i].Selected == 1 ? 1 : 0;
        }
        Append(out, "[Head]\r\nClient:windows\r\nPhyDisks:%d\r\nBkpDisks:%d\r\n", toc.DiskCount,
               selected);
    }
    for (UINT32 i = 0; i < diskCount; ++i) {
        const TocDisk& disk = toc.Disks[i];
        if (!AdmittedInText(disk, mode)) {
            continue;
        }
        // Each section first closes the one before it, the first closing the head. With no
        // admitted disk the text is the head plus the final "[End]".
        Append(out, "[End]\r\n\r\n[Disk%d]\r\n", disk.WinDiskNo);
        UINT32 volumeCount =
            disk.VolumeCount < KV_TOC_MAX_VOLUMES ? disk.VolumeCount : KV_TOC_MAX_VOLUMES;
        unsigned long long lastLba = 0;
        for (UINT32 k = 0; k < volumeCount; ++k) {
            const TocVolume& v = disk.Volumes[k];
            AppendVolume(out, disk, v);
            // lastlba is the largest volume end in 512-byte units. Lba 2048 with NSect 1,000,000
            // on a 512-byte disk ends at 1,002,048.
            const unsigned long long end = SectorsAs512(v.Lba + v.NSect, disk.SectorSize);
            if (end > lastLba) {
                lastLba = end;
            }
        }
        Append(out, "lastlba:%I64u\r\n", lastLba);
    }
    out += "[End]\r\n\r\n";
    return out;
}

}  // namespace kvprobe
