/*
 * Builds and runs the peer's shell pipeline. PeerPipeline picks the compressor stage after
 * partclone, PeerCommand wraps it in bash with its output discarded, and RunPeer ends the program
 * when the command fails.
 */
#include "peer_clone.h"

#include "ntfs_image.h"

#include <cstdio>
#include <cstdlib>

namespace kv::bench {

bool PeerToolsPresent() {
    return RunShell(
               "command -v partclone.ntfs >/dev/null && command -v gzip >/dev/null && "
               "command -v pigz >/dev/null") == 0;
}

std::string PeerPipeline(const std::string& imagePath, int level) {
    const std::string clone = "partclone.ntfs -c -q -f 0 -s '" + imagePath + "' -o - 2>/dev/null";
    std::string compressor;
    // cat passes the clone through unchanged, so only partclone's work is timed.
    if (level == kPeerReadOnly)
        compressor = "cat";
    else if (level == 0)
        compressor = "pigz -0 -p 1";
    else
        compressor = "gzip -" + std::to_string(level < 0 ? 6 : level);  // zlib's default is 6
    return clone + " | " + compressor;
}

std::string PeerCommand(const std::string& imagePath, int level) {
    // With pipefail, a failing partclone fails the whole command even when the compressor
    // succeeds.
    return "bash -o pipefail -c \"" + PeerPipeline(imagePath, level) + " >/dev/null\"";
}

void RunPeer(const std::string& command) {
    if (RunShell(command) != 0) {
        std::fprintf(stderr, "peer failed: %s\n", command.c_str());
        std::exit(1);
    }
}

}  // namespace kv::bench
