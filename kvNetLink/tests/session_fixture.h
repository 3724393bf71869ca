// A fixture for session tests: a machine of its own (its clock runs fast, so
// the sessions' waits of seconds pass quickly), a folder of its own, the
// installation's settings in the machine's registry, and a stand-in SSH client program "plink"
// placed first in the search path. The stand-in records its arguments and input in the folder and
// behaves as the variable KVNET_FAKE_MODE tells it.
#pragma once

#include <kvNetLink.h>
#include <win32/windows.h>

#include <gtest/gtest.h>
#include <kvtest/test_machine.h>

#include <memory>
#include <string>

// For a test that needs the installation's settings.
#define KVNET_NEED_SETTINGS()                                                 \
    do {                                                                      \
        if (!settingsKept_) {                                                 \
            GTEST_SKIP() << "the machine host does not keep registry values"; \
        }                                                                     \
    } while (0)

namespace kvnettest {

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // How the stand-in client behaves in the next session:
    //   answer  print KVNET_FAKE_ANSWER and a CR LF, exit 0
    //   silent  print nothing, exit 0
    //   fail    exit 1
    //   sink    copy the input to "input" until end of file, then write "eof", exit 0
    //   flood   like sink, then print 300 KB before exiting 0
    //   hang    like sink, then never end
    //   identity  keep a copy of the identity file and its mode, print "CLT"
    void UseFakeClient(const std::string& mode, const std::string& answer = "");
    // False when the machine does not keep the value.
    bool SetSetting(const WCHAR* name, const std::string& value);

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::u16string WidePath(const std::string& name) const;
    std::string ReadFileText(const std::string& name) const;
    bool Exists(const std::string& name) const;

    std::string dir_;
    bool settingsKept_ = false;
    // The machine clock's rate: the sessions' 15 s waits last 15 / rate s.
    double clockRate_ = 10.0;
    std::string keyText_ = "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: test\n";

private:
    std::unique_ptr<kv::testing::TestMachine> machine_;
    std::string savedPath_;
};

}  // namespace kvnettest
