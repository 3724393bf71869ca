// wx asserts to the program's log (asserts.h).
#include "wxwin/asserts.h"

#include <wx/debug.h>
#include <wx/string.h>

#include <cstdio>

namespace kv::wxwin {

namespace {

// Set by any call of RouteAssertsToLog, even one with no log, so RouteAssertsUnlessRouted keeps
// whatever routing the program chose first.
bool routed = false;

std::function<void(const std::string&)>& AssertLog() {
    // Function-local, so the sink is built on first use rather than in the order global objects
    // are made.
    static std::function<void(const std::string&)> log;
    return log;
}

void LogAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
               const wxString& msg) {
    wxString text = wxString::Format("wx assert %s:%d in %s: %s", file, line, func, cond);
    if (!msg.empty()) {
        text << " " << msg;
    }
    std::string utf8(text.utf8_str().data());
    if (AssertLog()) {
        AssertLog()(utf8);
    } else {
        fprintf(stderr, "%s\n", utf8.c_str());
    }
}

}  // namespace

void RouteAssertsToLog(std::function<void(const std::string& line)> log) {
    AssertLog() = std::move(log);
    wxSetAssertHandler(&LogAssert);
    routed = true;
}

void RouteAssertsUnlessRouted() {
    if (!routed) {
        RouteAssertsToLog();
    }
}

}  // namespace kv::wxwin
