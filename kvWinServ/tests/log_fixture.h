// A temporary data folder with the service log pointed into it, on a fixed clock.
#pragma once

#include "service_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <win32/wtext.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kvws::testing {

// Every field not set below stays zero, including wMilliseconds and wDayOfWeek; kStamp at the end
// of this file is the stamp the tests expect each log line to begin with.
inline void FixedLocalTime(SYSTEMTIME* time) {
    *time = SYSTEMTIME{};
    time->wYear = 2026;
    time->wMonth = 7;
    time->wDay = 3;
    time->wHour = 4;
    time->wMinute = 5;
    time->wSecond = 6;
}

class LogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kvwinserv-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of pattern's own buffer, so pattern then names the new
        // folder; if it fails, the assertion ends SetUp before any hook or log path is set.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        log_ = kv::ToUtf16((folder_ / "kvWinServ.log").string());
        old_ = kv::ToUtf16((folder_ / "kvWinServ.old").string());
        // The clock hook goes in before the paths and the reset, so every line written during the
        // test carries the fixed stamp.
        SetLogHooks({FixedLocalTime, nullptr});
        SetLogPaths(log_.c_str(), old_.c_str());
        ResetLog();
    }
    // TearDown undoes SetUp in reverse order, so the log's paths are cleared before the folder
    // they point into is deleted.
    void TearDown() override {
        ResetLog();
        SetLogHooks({nullptr, nullptr});
        SetLogPaths(nullptr, nullptr);
        std::filesystem::remove_all(folder_);
    }

    std::string ReadFile(const std::filesystem::path& path) const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The log as lines ending in "\n"; every line of the file ends in CR LF.
    std::string LogText() const {
        // A CR directly before an LF is dropped, so "a\r\nb\r\n" becomes "a\nb\n"; a lone LF is
        // kept and fails the check below, and a lone CR is kept unflagged.
        std::string bytes = ReadFile(folder_ / "kvWinServ.log");
        std::string text;
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                continue;
            }
            EXPECT_NE(bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'), true)
                << "a line end without CR at byte " << i;
            text.push_back(bytes[i]);
        }
        return text;
    }

    std::filesystem::path folder_;
    // Both strings stay alive for the whole fixture because SetLogPaths receives only their c_str
    // pointers.
    std::u16string log_;
    std::u16string old_;
};

constexpr const char* kStamp = "03/07/2026 04:05:06 ";

}  // namespace kvws::testing
