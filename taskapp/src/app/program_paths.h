// Programs the runner starts or trusts live beside it, never in the data
// folder (which users can write).
#pragma once

#include <string>

namespace kvta {

// The folder of the runner's own program.
std::string OwnFolder();

// Starts "<own folder>/kvWinServ.exe -s <mode>" without waiting. False when the
// process could not be created.
bool StartBackupProgram(const char* mode);

// The program image of the process on the other end of a loopback connection
// whose peer port is `peerPort` and local port `localPort`; empty when unknown.
std::string PeerProgram(unsigned peerPort, unsigned localPort);

// Whether the image is the agent of the runner's own folder.
bool IsOwnAgent(const std::string& image);

}  // namespace kvta
