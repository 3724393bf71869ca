// The text tables of the fixture disks, written by hand from the text
// format: the MBR disk (NTFS C: with serial 1234ABCD, an extended partition
// with the FAT32 logical drives E: (serial 0A0B0C0D) and one without a letter)
// as disk 0 and the GPT disk (its data volume without a letter) as disk 1.
#pragma once

#include <string>

namespace kvprobe::test {

// The text files are written with CR LF line ends; the tables below are
// written with "\n" for reading.
inline std::string WithCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

inline constexpr char kMbrDiskBlocks[] =
    "[Disk0]\n"
    "name:d0000-mbrec.img\nsig:1A2B3C4D\nlba:0\nnsect:1\nlgc:NIL\nfs:NIL\n\n"
    "name:d0000-p0001.bkp\nsig:1234-ABCD\nlba:2048\nnsect:65536\nlgc:C\nfs:0x07\n\n"
    "name:d0000-b0002.img\nsig:0000-0000\nlba:67584\nnsect:1\nlgc:NIL\nfs:NIL\n\n"
    "name:d0000-p0003.bkp\nsig:0A0B-0C0D\nlba:69632\nnsect:69632\nlgc:E\nfs:0x0c\n\n"
    "name:d0000-b0004.img\nsig:0000-0000\nlba:139264\nnsect:1\nlgc:NIL\nfs:NIL\n\n"
    "name:d0000-p0005.bkp\nsig:0000-0000\nlba:141312\nnsect:116736\nlgc:nonwindows\nfs:0x0c\n\n"
    "lastlba:258048\n";

inline constexpr char kGptDiskBlocks[] =
    "[Disk1]\n"
    "name:d0001-mbrec.img\nsig:11223344-5566-7788-99AA-BBCCDDEEFF00\nlba:0\nnsect:1\nlgc:NIL\n"
    "fs:NIL\n\n"
    "name:d0001-p0001.bkp\nsig:0000-0000\nlba:2048\nnsect:32768\nlgc:NIL\nfs:NIL\n\n"
    "name:d0001-p0002.bkp\nsig:0000-0000\nlba:34816\nnsect:32768\nlgc:NIL\nfs:NIL\n\n"
    "name:d0001-p0003.bkp\nsig:0000-0000\nlba:67584\nnsect:63455\nlgc:nonwindows\nfs:0x07\n\n"
    "lastlba:131039\n";

// Mode 2 of a machine whose disk 3 is the FAT16 superfloppy on USB.
inline constexpr char kRemovableOnlyTable[] =
    "[Head]\nClient:windows\nPhyDisks:1\nBkpDisks:0\n[End]\n\n[Disk3]\n"
    "name:d0000-p0000.bkp\nsig:0000-0000\nlba:0\nnsect:65536\nlgc:NIL\nfs:NIL\n\n"
    "lastlba:65536\n[End]\n\n";

}  // namespace kvprobe::test
