// What the command-line switches ask of the service control manager; each
// logs its outcome.
#pragma once

#include <string>

namespace kvts {

// Sends the control code of a slot (127: all slots); 1 when delivered.
int BounceProcess(const std::string& serviceName, int slot);
// Asks a service to stop; 1 when delivered.
int KillService(const std::string& serviceName);
// Starts a service with the given arguments; 1 when started.
int RunService(const std::string& serviceName, int argc, char** argv);
// Stops the service and starts it again once it has stopped.
void RestartService(const std::string& serviceName);
void RemoveService(const std::string& serviceName);
void InstallService(const std::string& programPath, const std::string& serviceName);

}  // namespace kvts
