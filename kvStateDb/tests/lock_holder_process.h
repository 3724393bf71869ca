// Runs statedb_lock_holder: the database's write lock is held by another
// process until Release().
#pragma once

#include "child_process.h"

namespace kv::statedb::testing {

class LockHolderProcess {
public:
    explicit LockHolderProcess(const std::string& databaseFile)
        : child_({KV_LOCK_HOLDER, databaseFile}) {}

    // Waits until the child holds the lock.
    bool WaitLocked() { return child_.ReadLine() == "locked"; }
    // Asks the child to end its transaction and waits until it did.
    bool Release() {
        if (!released_) {
            released_ = child_.WriteLine() && child_.ReadLine() == "released";
        }
        return released_;
    }

private:
    ChildProcess child_;
    bool released_ = false;
};

}  // namespace kv::statedb::testing
