/*
 * SetUp gives each session test a TestMachine running at clockRate_ and a private temporary
 * folder. It puts a shell script named plink first on PATH and writes keyText_ to key.ppk. It then
 * stores the SharedText and KeyFile installation settings, recording in settingsKept_ whether both
 * were kept. Tests choose the script's behaviour with UseFakeClient before calling the library.
 * TearDown restores PATH, drops PUTTYDIR and deletes the folder and the machine.
 */
#include "session_fixture.h"

#include <kvtest/installation_setting.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvnettest {
namespace {

// The script writes each argument on its own line into args, then acts by KVNET_FAKE_MODE. answer
// prints the answer with CRLF, fail exits 1, and sink stores its input and marks eof. flood also
// emits 300000 zero bytes, hang keeps running after storing its input, and identity copies its
// second argument and records that file's permissions.
constexpr const char* kFakeClient = R"(#!/bin/sh
dir="$KVNET_FAKE_DIR"
: > "$dir/args"
for a in "$@"; do printf '%s\n' "$a" >> "$dir/args"; done
case "$KVNET_FAKE_MODE" in
answer) printf '%s\r\n' "$KVNET_FAKE_ANSWER" ;;
silent) ;;
fail) exit 1 ;;
sink) cat > "$dir/input"; echo eof > "$dir/eof" ;;
flood) cat > "$dir/input"; head -c 300000 /dev/zero; echo eof > "$dir/eof" ;;
hang) cat > "$dir/input"; exec sleep 600 ;;
identity) cp "$2" "$dir/identity.seen"; stat -c %a "$2" > "$dir/identity.mode"; printf 'CLT\n' ;;
esac
exit 0
)";

}  // namespace

void SessionTest::SetUp() {
    kv::testing::MachineOptions options;
    options.clockRate = clockRate_;
    machine_ = std::make_unique<kv::testing::TestMachine>(options);
    char pattern[] = "/tmp/kvnetlink-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(Path("bin"));
    {
        std::ofstream script(Path("bin/plink"));
        script << kFakeClient;
    }
    // The script must be executable to be found and run through PATH.
    chmod(Path("bin/plink").c_str(), 0755);
    {
        std::ofstream key(Path("key.ppk"));
        key << keyText_;
    }
    const char* path = getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    // bin goes first so the script is found before any other plink.
    setenv("PATH", (Path("bin") + ":" + savedPath_).c_str(), 1);
    setenv("KVNET_FAKE_DIR", dir_.c_str(), 1);
    // Silent is the default until a test picks another mode.
    UseFakeClient("silent");
    settingsKept_ =
        SetSetting(u"SharedText", "Sh4r3dT3xtAbCdEf") && SetSetting(u"KeyFile", Path("key.ppk"));
}

void SessionTest::TearDown() {
    // Environment changes affect the whole process, so PATH is restored for the tests that follow.
    setenv("PATH", savedPath_.c_str(), 1);
    unsetenv("PUTTYDIR");  // the cases that use the real client set their own
    std::error_code ignored;
    // The error_code overload keeps TearDown from throwing if removal fails.
    std::filesystem::remove_all(dir_, ignored);
    machine_.reset();
}

void SessionTest::UseFakeClient(const std::string& mode, const std::string& answer) {
    setenv("KVNET_FAKE_MODE", mode.c_str(), 1);
    // Both variables are always set, so an answer left by an earlier call never carries over.
    setenv("KVNET_FAKE_ANSWER", answer.c_str(), 1);
}

bool SessionTest::SetSetting(const WCHAR* name, const std::string& value) {
    return kv::testing::SetInstallationSetting(name, value);
}

std::u16string SessionTest::WidePath(const std::string& name) const {
    std::string path = Path(name);
    return std::u16string(path.begin(), path.end());
}

std::string SessionTest::ReadFileText(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool SessionTest::Exists(const std::string& name) const {
    return std::filesystem::exists(Path(name));
}

}  // namespace kvnettest
