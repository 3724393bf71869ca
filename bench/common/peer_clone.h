// The peer that does the same job as a full backup of one volume: partclone.ntfs
// copies the used clusters of the image to its standard output, piped through
// gzip at the same zlib level (pigz for level 0, which gzip does not offer),
// one compressing thread like the backup's. partclone's progress display is
// told to refresh at once (-f 0): by default its last refresh waits out a fixed
// two seconds, which would swamp the data rate on a small image.
#pragma once

#include <string>

namespace kv::bench {

// True when partclone.ntfs, gzip and pigz can be run.
bool PeerToolsPresent();
// partclone.ntfs | compressor for `level`, writing to its standard output (a
// piece of a shell pipeline, quoted with single quotes only).
std::string PeerPipeline(const std::string& imagePath, int level);
// The shell pipeline for `level` (0, -1 or 9); level 100: partclone alone.
std::string PeerCommand(const std::string& imagePath, int level);
// Runs the command; exits the program when it fails.
void RunPeer(const std::string& command);

inline constexpr int kPeerReadOnly = 100;

}  // namespace kv::bench
