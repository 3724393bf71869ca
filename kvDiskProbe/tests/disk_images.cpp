/*
 * Builds the fixture disk images for the probe tests by running shell tools through RunQuiet, and
 * supplies the helpers the tests use around them. Each builder first truncates a sparse image file
 * and then writes its partition table. The MBR and GPT builders format NTFS in a side file, which
 * CopyInto splices in at the partition's byte offset before the side file is unlinked; FAT volumes
 * are formatted in place through mkfs.vfat offsets. ImageReader reads an image through the
 * DiskReader seam from a stored position, and TempDir gives each test a private folder. LogCapture
 * routes the disk log into one process-wide event list guarded by a single mutex.
 */
#include "disk_images.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace kvprobe::test {

namespace {

// The sink installed by LogCapture is a bare function with no context argument, so the events it
// records are kept here at namespace scope and shared by every capture.
std::mutex g_eventsLock;
std::vector<LoggedEvent> g_events;

// Installed as the disk-log sink. The text is copied into the event's u16string while the lock is
// held, so the caller's buffer need not outlive the call.
void CaptureEvent(UINT32 logCode, UINT32 internalCode, const WCHAR* text) {
    std::lock_guard<std::mutex> lock(g_eventsLock);
    g_events.push_back({logCode, internalCode, text});
}

// Wraps a path in single quotes so that a temporary folder path containing spaces stays one shell
// word.
std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

// The NTFS volume serial sits at byte 72 of the boot sector and of its copy
// in the volume's last sector.
bool SetNtfsSerial(const std::string& volume, uint64_t serial) {
    int fd = open(volume.c_str(), O_WRONLY);
    struct stat info;
    // Files under 1024 bytes are refused, so the backup copy's offset lands past the first copy's
    // eight bytes.
    bool ok = fd >= 0 && fstat(fd, &info) == 0 && info.st_size >= 1024;
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
        // Writes the serial little-endian, so 0x1234ABCD becomes the bytes CD AB 34 12 00 00 00
        // 00.
        bytes[i] = static_cast<unsigned char>(serial >> (8 * i));
    }
    // The backup boot sector is taken as the file's last 512 bytes, so the file must be exactly
    // the volume. For the 32 MiB side file the backup write goes to 33554432 - 512 + 72 =
    // 33553992.
    ok = ok && pwrite(fd, bytes, 8, 72) == 8 && pwrite(fd, bytes, 8, info.st_size - 512 + 72) == 8;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

}  // namespace

// mkdtemp fills in the trailing XXXXXX in place, so the pattern is copied into a writable,
// NUL-terminated buffer. On failure path_ stays empty and the destructor removes nothing.
TempDir::TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kvprobe-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) != nullptr) {
        path_ = buffer.data();
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) {
        std::filesystem::remove_all(path_, ignored);
    }
}

// Appends the sbin folders to PATH so sfdisk, mkntfs and mkfs.vfat are found when the caller's
// PATH lacks them, and discards all output. Success means the shell exited with status zero.
bool RunQuiet(const std::string& command) {
    std::string line = "PATH=\"$PATH:/usr/sbin:/sbin\"; " + command + " >/dev/null 2>&1";
    return system(line.c_str()) == 0;
}

// Reads the source in 64 KiB chunks and writes each chunk at offset plus the chunk's own position.
// All-zero chunks are skipped, so the target keeps whatever it held there, which is a zero hole in
// a freshly truncated image. The target is opened without O_CREAT, so it must already exist.
bool CopyInto(const std::string& from, const std::string& to, uint64_t offset) {
    int in = open(from.c_str(), O_RDONLY);
    int out = open(to.c_str(), O_WRONLY);
    bool ok = in >= 0 && out >= 0;
    std::vector<char> chunk(1 << 16);
    uint64_t at = 0;
    while (ok) {
        ssize_t got = pread(in, chunk.data(), chunk.size(), static_cast<off_t>(at));
        // A read of zero bytes is end of file and ends the copy as success; a negative result is a
        // read error and fails it.
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        bool zero = true;
        for (ssize_t i = 0; i < got && zero; ++i) {
            zero = chunk[i] == 0;
        }
        if (!zero) {
            ok = pwrite(out, chunk.data(), got, static_cast<off_t>(offset + at)) == got;
        }
        at += static_cast<uint64_t>(got);
    }
    if (in >= 0) {
        close(in);
    }
    if (out >= 0) {
        close(out);
    }
    return ok;
}

// size_ stays 0 when open or fstat fails. ok() reports only whether open succeeded.
ImageReader::ImageReader(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY);
    struct stat info;
    if (fd_ >= 0 && fstat(fd_, &info) == 0) {
        size_ = static_cast<uint64_t>(info.st_size);
    }
}

ImageReader::~ImageReader() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Only records the offset. Read uses pread at position_, so no kernel file offset is involved, and
// seeking past the end makes later reads return zero bytes.
bool ImageReader::Seek(UINT64 offset) {
    position_ = offset;
    return fd_ >= 0;
}

// A short read at the end of the image counts as success, with *done below length. Only a pread
// error returns false.
bool ImageReader::Read(void* buffer, UINT32 length, UINT32* done) {
    *done = 0;
    ssize_t got = pread(fd_, buffer, length, static_cast<off_t>(position_));
    if (got < 0) {
        return false;
    }
    *done = static_cast<UINT32>(got);
    position_ += static_cast<uint64_t>(got);
    return true;
}

// Clears events left by an earlier capture, then installs CaptureEvent. The sink it replaces is
// kept in previous_ and restored by the destructor, so captures nest in stack order.
LogCapture::LogCapture() {
    std::lock_guard<std::mutex> lock(g_eventsLock);
    g_events.clear();
    previous_ = SetDiskLogSink(&CaptureEvent);
}

LogCapture::~LogCapture() {
    SetDiskLogSink(previous_);
}

const std::vector<LoggedEvent>& LogCapture::events() const {
    return g_events;
}

// Compares all three fields exactly, so text must be the fully expanded message.
bool LogCapture::Has(UINT32 logCode, UINT32 internalCode, const std::u16string& text) const {
    std::lock_guard<std::mutex> lock(g_eventsLock);
    for (const LoggedEvent& event : g_events) {
        if (event.logCode == logCode && event.internalCode == internalCode && event.text == text) {
            return true;
        }
    }
    return false;
}

// The NTFS volume is built in a 32 MiB side file, which is 65536 sectors, the first partition's
// size, and is spliced in at 2048 × 512 bytes. The FAT32 drives are formatted in place. Their
// --offset is in sectors and the trailing count in KiB, so 34816 KiB equals the 69632 sectors of
// DATA1.
bool MakeMbrDisk(const std::string& image) {
    std::string ntfs = image + ".ntfs";
    bool ok = RunQuiet("truncate -s 128M " + Quote(image)) &&
              RunQuiet(
                  "printf 'label: dos\\nlabel-id: 0x1a2b3c4d\\nunit: sectors\\n\\n"
                  "start=2048, size=65536, type=7\\n"
                  "start=67584, size=190464, type=f\\n"
                  "start=69632, size=69632, type=c\\n"
                  "start=141312, size=116736, type=c\\n' | sfdisk -q " +
                  Quote(image)) &&
              RunQuiet("truncate -s 32M " + Quote(ntfs)) &&
              RunQuiet("mkntfs -F -Q -q -L SYSTEM -p 2048 -H 255 -S 63 " + Quote(ntfs)) &&
              SetNtfsSerial(ntfs, 0x1234ABCDu) && CopyInto(ntfs, image, 2048ull * 512) &&
              RunQuiet("mkfs.vfat -F 32 -s 1 -n DATA1 -i 0A0B0C0D --offset=69632 " + Quote(image) +
                       " 34816") &&
              RunQuiet("mkfs.vfat -F 32 -s 1 -n DATA2 --offset=141312 " + Quote(image) + " 58368");
    // Runs whether or not a step failed, because ok only gates the steps chained before it.
    unlink(ntfs.c_str());
    return ok;
}

// The side file is 32488960 bytes, which is 63455 sectors: the size of partition 3, which starts
// at 67584 and is given end 0. mkntfs -p records that start sector in the boot sector. No serial
// is set here.
bool MakeGptDisk(const std::string& image) {
    std::string ntfs = image + ".ntfs";
    bool ok = RunQuiet("truncate -s 64M " + Quote(image)) &&
              RunQuiet(
                  "sgdisk -o -U 11223344-5566-7788-99AA-BBCCDDEEFF00 "
                  "-n 1:2048:+16M -t 1:ef00 -c 1:EFI "
                  "-n 2:34816:+16M -t 2:0c01 -c 2:MSR "
                  "-n 3:67584:0 -t 3:0700 -c 3:Data " +
                  Quote(image)) &&
              RunQuiet("truncate -s 32488960 " + Quote(ntfs)) &&
              RunQuiet("mkntfs -F -Q -q -L DATA -p 67584 -H 255 -S 63 " + Quote(ntfs)) &&
              CopyInto(ntfs, image, 67584ull * 512);
    unlink(ntfs.c_str());
    return ok;
}

// Only the partition table is written, so the 0x42 partition's contents stay zero-filled.
bool MakeDynamicDisk(const std::string& image) {
    return RunQuiet("truncate -s 16M " + Quote(image)) &&
           RunQuiet(
               "printf 'label: dos\\nlabel-id: 0x0badcafe\\nunit: sectors\\n\\n"
               "start=2048, size=30720, type=42\\n' | sfdisk -q " +
               Quote(image));
}

// mkfs.vfat on the bare file puts its boot sector at sector 0, leaving no partition table.
bool MakeFatSuperfloppy(const std::string& image) {
    return RunQuiet("truncate -s 32M " + Quote(image)) &&
           RunQuiet("mkfs.vfat -F 16 -n FLOPPY " + Quote(image));
}

}  // namespace kvprobe::test
