// wx asserts in tests: Debian's wx shows an assert as a modal box, which
// would hang a test under the harness. In a test process an assert fails the
// current test; in a child program it is reported on standard error and the
// child ends with exit status 3, which the test that waits for it sees.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>
#include <wx/debug.h>
#include <wx/string.h>

namespace kv::testing {

inline void WxAssertFailsTest(const wxString& file, int line, const wxString& func,
                              const wxString& cond, const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wx assert in " << func.utf8_str().data() << ": " << cond.utf8_str().data() << " "
        << msg.utf8_str().data();
}

inline void WxAssertEndsChild(const wxString& file, int line, const wxString& func,
                              const wxString& cond, const wxString& msg) {
    fprintf(stderr, "wx assert %s:%d in %s: %s %s\n", file.utf8_str().data(), line,
            func.utf8_str().data(), cond.utf8_str().data(), msg.utf8_str().data());
    fflush(stderr);
    _exit(3);
}

// In the test process (the default) or in a child program.
inline void InstallWxAssertHandler(bool child = false) {
    wxSetAssertHandler(child ? &WxAssertEndsChild : &WxAssertFailsTest);
}

}  // namespace kv::testing
