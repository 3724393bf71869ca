// One copy of a program per session, as the toolkit's single-instance checker
// is on Windows: a named mutex in the session's namespace that the running
// copy holds open. The system drops it with its holder however the holder
// ends (killed, or the machine powered off), so nothing a dead copy leaves
// behind keeps the next one out. The toolkit's GTK checker is a lock file in
// the home folder naming its holder's process, which outlives a power cut and
// is taken for a running copy whenever a live process has that number.
#pragma once

#include <win32/base.h>
#include <wx/string.h>

namespace kv::wxwin {

class SingleInstanceChecker {
public:
    // Creates the lock of this name (a plain name: the session's).
    explicit SingleInstanceChecker(const wxString& name);
    ~SingleInstanceChecker();
    SingleInstanceChecker(const SingleInstanceChecker&) = delete;
    SingleInstanceChecker& operator=(const SingleInstanceChecker&) = delete;

    // Whether another copy in the session held the lock when it was created.
    // A lock that could not be made at all counts as none, as the toolkit's
    // Windows checker has it.
    bool IsAnotherRunning() const { return anotherRunning_; }

private:
    HANDLE mutex_ = nullptr;
    bool anotherRunning_ = false;
};

}  // namespace kv::wxwin
