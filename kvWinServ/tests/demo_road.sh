#!/bin/sh
# Runs the backup service's main job end to end for a person to watch: a
# machine with an NTFS disk, the backup-server stand-in over the real SSH
# client and server, a one-time and a protection backup, syncs while files are
# written, and the server's image of C: listed against the volume's files.
#
#   kvWinServ/tests/demo_road.sh [build-folder]
#
# Run it as root from the top of the source tree (the stand-in's sshd needs
# root). It builds the service and its end-to-end tests in the build folder
# (default build/road) and runs them with the listings switched on: after each
# backup and each sync, the files of the server's image of C: (read with
# ntfs-3g's tools) and the files written to the volume.
set -eu

build=${1:-build/road}
if [ ! -f CMakeLists.txt ] || [ ! -d kvWinServ ]; then
    echo "run this from the top of the source tree" >&2
    exit 2
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_WINSERV_ROAD_TESTS=ON >/dev/null
cmake --build "$build" -j4 --target kvWinServ winserv_road_test cmd Glimr64 kvLower kvFSFilter

echo "=== one-time and protection backups, syncs while files are written ==="
KVWS_ROAD_SHOW=1 "$build/kvWinServ/tests/winserv_road_test" \
    --gtest_filter='BothModes/RoadMachine.AOneTime*:BothModes/RoadMachine.FilesWritten*' \
    --gtest_color=no
