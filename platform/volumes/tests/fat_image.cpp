/*
 * Builds FAT images with mkfs.fat in a temporary folder and judges them from outside: fsck.fat for
 * consistency, and mcopy, mdir and mattrib for content, names and attributes. Each tool runs
 * through RunCommand on the image file itself, so the volume under test has to be closed first.
 * The free functions at the end open a file through KvFileOpen, seek, write or set the end, and
 * close the handle before returning the first error.
 */
#include "fat_image.h"

#include <filesystem>

namespace kv::volumes::test {

// Each UTF-16 unit is cut to its low byte, so only ASCII text survives; backslashes become
// slashes.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out.push_back(c == u'\\' ? '/' : static_cast<char>(c));
    }
    return out;
}

namespace {

// A path for mtools, whose names take "[" and "]" as patterns.
std::string MtoolsPath(const std::u16string& text) {
    std::string out;
    for (char c : Narrow(text)) {
        if (c == '[' || c == ']') {
            // A backslash before the bracket makes mtools take it literally, as for
            // a+b,c;d=e[f].txt.
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

FatImage::FatImage(int bits, uint64_t megabytes) {
    disk_.image = folder_.path("fat.img");
    // Size in bytes: 12 MiB is 12 << 20 = 12,582,912.
    disk_.length = megabytes << 20;
    // The file holds the partition alone, so the tools work on it directly.
    part_ = disk_.image;
    RunCommand("truncate -s " + std::to_string(disk_.length) + " '" + part_ + "' && mkfs.fat -F " +
               std::to_string(bits) + " -n TESTFAT '" + part_ + "' >/dev/null");
}

// fsck.fat -n only reports; the text is searched as well, so these messages count as unclean
// whatever the status.
bool FatImage::fsckClean(std::string* report) {
    std::string text;
    const int status = RunCommand("fsck.fat -n '" + part_ + "' 2>&1", &text);
    *report = text;
    return status == 0 && text.find("differ") == std::string::npos &&
           text.find("Free cluster summary wrong") == std::string::npos;
}

bool FatImage::mtoolsRead(const std::u16string& path, std::vector<unsigned char>* bytes) {
    const std::string out = folder_.path("mcopy.out");
    // MTOOLS_SKIP_CHECK=1 turns off mtools' disk checks; a nonzero mcopy status, as for a missing
    // file, gives false.
    if (RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + part_ + "' '::" + MtoolsPath(path) +
                   "' '" + out + "' 2>/dev/null") != 0) {
        return false;
    }
    *bytes = ReadImage(out, 0, static_cast<size_t>(std::filesystem::file_size(out)));
    return true;
}

std::string FatImage::mtools(const std::string& command) {
    std::string text;
    // The status is ignored; any error comes back in the text along with stderr.
    RunCommand("MTOOLS_SKIP_CHECK=1 " + command + " -i '" + part_ + "' 2>&1", &text);
    return text;
}

std::string FatImage::mtoolsOn(const std::string& command, const std::u16string& path) {
    std::string text;
    RunCommand(
        "MTOOLS_SKIP_CHECK=1 " + command + " -i '" + part_ + "' '::" + MtoolsPath(path) + "' 2>&1",
        &text);
    return text;
}

// Read and write access, no sharing, normal attributes; the disposition decides whether a missing
// file is made.
DWORD Create(KvVolume* volume, const std::u16string& path, KvFile** file, DWORD disposition) {
    return KvFileOpen(volume, path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, disposition,
                      FILE_ATTRIBUTE_NORMAL, file, nullptr);
}

DWORD WriteAt(KvVolume* volume, const std::u16string& path, uint64_t offset,
              const std::vector<unsigned char>& bytes) {
    KvFile* file = nullptr;
    // OPEN_ALWAYS makes a missing file; an offset past the end leaves a gap that the tests expect
    // to read as zeros.
    DWORD error = Create(volume, path, &file, OPEN_ALWAYS);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    DWORD written = 0;
    error = KvFileSeek(file, static_cast<int64_t>(offset), FILE_BEGIN, nullptr);
    if (error == ERROR_SUCCESS) {
        error = KvFileWrite(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written);
    }
    // The handle is closed whatever the seek or write returned.
    KvFileClose(file);
    return error;
}

DWORD SetEnd(KvVolume* volume, const std::u16string& path, uint64_t size) {
    KvFile* file = nullptr;
    // OPEN_EXISTING makes a missing file an error instead of creating it.
    DWORD error = Create(volume, path, &file, OPEN_EXISTING);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    error = KvFileSeek(file, static_cast<int64_t>(size), FILE_BEGIN, nullptr);
    if (error == ERROR_SUCCESS) {
        error = KvFileSetEnd(file);
    }
    KvFileClose(file);
    return error;
}

}  // namespace kv::volumes::test
