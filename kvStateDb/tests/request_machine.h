// Named objects are machine-wide: each test runs on a machine of its own.
#pragma once

#include <kvtest/test_machine.h>

namespace kv::statedb::testing {

class RequestMachine {
public:
    bool Started() const { return machine_.HostRunning(); }
    pid_t SpawnAs(const std::string& account, const std::vector<std::string>& argv) const {
        return machine_.SpawnAs(account, argv);
    }

private:
    kv::testing::TestMachine machine_;
};

}  // namespace kv::statedb::testing
