// The machine services of the host (platform/winsim/machine) made for one
// machine folder: the machine clock, the service processes' programs and
// environment, answers through the host's socket.
#pragma once

#include <winsim_machine/machine_services.h>

#include <functional>
#include <memory>
#include <string>

#include "host_server.h"

namespace kv::winsim {

std::unique_ptr<kv::machine::MachineServices> MakeMachineServices(
    HostServer& host, const std::string& root,
    kv::machine::ShutdownRequests::Accepted shutdownAccepted);

// The Linux program a service's command line names: a path (with `\` or `/`,
// found regardless of case; "x.exe" also finds "x"), or a bare name searched
// in the machine's [Folders] System folders and PATH. Empty when none.
std::string ResolveServiceProgram(const std::u16string& program);

}  // namespace kv::winsim
