// wx asserts in a program of the machine: Debian's build shows them as modal
// boxes, which a service's child or an unattended agent cannot answer. They go
// to the program's log instead and the program goes on.
#pragma once

#include <functional>
#include <string>

namespace kv::wxwin {

// Each assert as one line ("file:line in function: condition message") to
// `log`; standard error when `log` is empty.
void RouteAssertsToLog(std::function<void(const std::string& line)> log = {});
// Start() routes them to standard error unless the program routed them first.
void RouteAssertsUnlessRouted();

}  // namespace kv::wxwin
