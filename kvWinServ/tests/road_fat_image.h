// What the road cases of FAT volumes share: paths on a volume of the machine,
// a file's one run, and the check of a server's FAT image with mtools and
// fsck.fat against the files the test wrote.
#pragma once

#include <gtest/gtest.h>
#include <kvtest/shell_command.h>
#include <win32/ioctl.h>
#include <win32/windows.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kvws {

// "X:\name" on the machine, with the test's "/" turned into "\".
inline std::u16string OnVolume(char letter, const std::string& name) {
    std::string path = std::string(1, letter) + ":\\" + name;
    std::replace(path.begin(), path.end(), '/', '\\');
    return std::u16string(path.begin(), path.end());
}

inline std::string Mtools(const std::string& command) {
    return "MTOOLS_SKIP_CHECK=1 " + command;
}

// The one run of a file of a volume (first cluster, clusters), through the machine.
inline bool FileRun(const std::u16string& path, UINT64* lcn, UINT64* clusters) {
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    STARTING_VCN_INPUT_BUFFER from{};
    BYTE reply[1024] = {0};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, &from, sizeof from, reply,
                                    sizeof reply, &returned, nullptr);
    CloseHandle(file);
    const auto* pointers = reinterpret_cast<const RETRIEVAL_POINTERS_BUFFER*>(reply);
    if (!ok || pointers->ExtentCount != 1) {
        return false;
    }
    *lcn = static_cast<UINT64>(pointers->Extents[0].Lcn.QuadPart);
    *clusters = static_cast<UINT64>(pointers->Extents[0].NextVcn.QuadPart);
    return true;
}

// Every path of a FAT image as mtools lists it, hidden ones too, folders
// with a trailing "/", sorted.
inline std::vector<std::string> FatListing(const std::string& image) {
    std::vector<std::string> names;
    std::stringstream listing(kv::testing::RunShell(
        Mtools("mdir -/ -a -b -i " + kv::testing::ShellQuoted(image) + " ::/ 2>/dev/null")));
    std::string name;
    while (std::getline(listing, name)) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A server's FAT image checks clean with fsck.fat, holds each of `files` byte
// for byte, and lists exactly those files and `others` (folders, the map
// file), as the volume's own copy `volumeCopy` lists them.
inline void ExpectFatImageHolds(const std::string& image,
                                const std::map<std::string, std::string>& files,
                                std::vector<std::string> others, const std::string& volumeCopy,
                                const std::string& label) {
    using kv::testing::RunShell;
    using kv::testing::ShellQuoted;
    int status = 0;
    const std::string check = RunShell("fsck.fat -n " + ShellQuoted(image) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << label << check;
    std::vector<std::string> expected = std::move(others);
    for (const auto& [name, content] : files) {
        expected.push_back("::/" + name);
        const std::string read = RunShell(Mtools("mcopy -n -i " + ShellQuoted(image) + " " +
                                                 ShellQuoted("::/" + name) + " - 2>/dev/null"),
                                          &status);
        EXPECT_EQ(status, 0) << label << name;
        EXPECT_TRUE(read == content) << label << name << ": " << read.size() << " bytes read";
    }
    std::sort(expected.begin(), expected.end());
    const std::vector<std::string> listed = FatListing(image);
    EXPECT_EQ(listed, expected) << label;
    EXPECT_EQ(listed, FatListing(volumeCopy)) << label;
}

}  // namespace kvws
