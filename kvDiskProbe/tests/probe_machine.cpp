/*
 * Runs the test machine with its host stopped at first, so that the disk sections can be written
 * before anything boots. The constructor saves the starting machine.ini, and Boot appends one
 * [diskN] section per disk to that saved text, rewrites the file and then starts the host. Since
 * Boot always starts from the saved text, a second Boot replaces the disk sections instead of
 * adding more.
 */
#include "probe_machine.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace kvprobe::test {

ProbeMachine::ProbeMachine() {
    kv::testing::MachineOptions options;
    options.startHost = false;
    machine_ = std::make_unique<kv::testing::TestMachine>(options);
    mkdir((Root() + "/disks").c_str(), 0755);
    std::ifstream in(Root() + "/machine.ini", std::ios::binary);
    baseIni_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ProbeMachine::Boot(const std::vector<MachineDisk>& disks) {
    std::string ini = baseIni_;
    for (size_t i = 0; i < disks.size(); ++i) {
        const MachineDisk& disk = disks[i];
        // For example, disk 0 with image "a.img" and the default fields gives "[disk0]\nimage =
        // disks/a.img\nbus = sata\nremovable = 0\n".
        ini += "[disk" + std::to_string(i) + "]\nimage = disks/" + disk.image +
               "\nbus = " + disk.bus + "\nremovable = " + (disk.removable ? "1" : "0") + "\n";
        if (!disk.badSectors.empty()) {
            ini += "bad_sectors = " + disk.badSectors + "\n";
        }
        for (const std::string& letter : disk.letters) {
            ini += "partition" + letter + "\n";
        }
        ini += disk.extra;
    }
    {
        // The inner scope closes the stream, so the file is complete before StartHost reads it.
        std::ofstream out(Root() + "/machine.ini", std::ios::binary | std::ios::trunc);
        out << ini;
    }
    return machine_->StartHost();
}

void ProbeMachine::PowerOff() {
    machine_->KillHost();
}

}  // namespace kvprobe::test
