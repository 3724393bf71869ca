// Named objects are machine-wide: each test runs on a machine of its own.
#pragma once

#include <kvtest/test_machine.h>

namespace kv::statedb::testing {

class RequestMachine {
public:
    bool Started() const { return machine_.HostRunning(); }

private:
    kv::testing::TestMachine machine_;
};

}  // namespace kv::statedb::testing
