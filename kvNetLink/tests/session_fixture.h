// A fixture for session tests: a folder of its own, the installation's
// settings in the registry, and a stand-in SSH client program "plink" placed
// first in the search path. The stand-in records its arguments and input in
// the folder and behaves as the variable KVNET_FAKE_MODE tells it.
#pragma once

#include <kvNetLink.h>
#include <win32/windows.h>

#include <gtest/gtest.h>

#include <string>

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
    //   identity  keep a copy of the identity file and its mode, print "CLT"
    void UseFakeClient(const std::string& mode, const std::string& answer = "");
    void SetSetting(const WCHAR* name, const std::string& value);

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::u16string WidePath(const std::string& name) const;
    std::string ReadFileText(const std::string& name) const;
    bool Exists(const std::string& name) const;

    std::string dir_;
    std::string keyText_ = "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: test\n";

private:
    std::string savedPath_;
};

}  // namespace kvnettest
