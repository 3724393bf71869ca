#include "shadow_machine.h"

#include <win32/windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace shadowtest {

namespace {

std::string ReadWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::string ExchangeFile() {
    WCHAR folder[MAX_PATH] = {};
    EXPECT_EQ(0, SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, folder));
    EXPECT_TRUE(PathAppendW(folder, u"Korvane"));
    EXPECT_TRUE(PathAppendW(folder, u"Glimr.db"));
    char native[4096];
    EXPECT_EQ(0u, KvNativePath(folder, native, sizeof native));
    return native;
}

void SetHelperFaults(const std::string& words) {
    std::filesystem::path root = MachineRoot();
    std::filesystem::remove(root / "glimr.started");
    std::filesystem::remove(root / "glimr.request");
    std::filesystem::remove(root / "glimr.fds");
    if (words.empty()) {
        std::filesystem::remove(root / "glimr.faults");
        return;
    }
    std::ofstream(root / "glimr.faults", std::ios::trunc) << words << "\n";
}

std::string HelperCommandLine() {
    std::string line = ReadWhole(MachineRoot() + "/glimr.started");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

std::string HelperRequestBytes() {
    return ReadWhole(MachineRoot() + "/glimr.request");
}

std::string HelperDescriptors() {
    return ReadWhole(MachineRoot() + "/glimr.fds");
}

std::unique_ptr<VSSparams> NewRecord(std::initializer_list<const char16_t*> volumes) {
    auto params = std::make_unique<VSSparams>();
    EXPECT_EQ(0u, ZQVSS_initVSSparams(params.get(), 1));
    UINT32 count = 0;
    for (const char16_t* volume : volumes) {
        KvWcsCopy(params->Volumes[count++], ZQVSS_TEXT_CHARS, volume);
    }
    params->VolumeCount = count;
    return params;
}

}  // namespace shadowtest
