// A machine of the platform whose disks are image files made by the fixture
// builders: the machine host (winsim) serves them as physical disks and their
// volumes as drive letters, so the library's exports run on the real devices,
// in this test process (which belongs to the machine and plays LocalSystem).
#pragma once

#include <kvtest/test_machine.h>

#include <memory>
#include <string>
#include <vector>

namespace kvprobe::test {

// One [diskN] section of machine.ini; the image lives in the machine's disks/.
struct MachineDisk {
    std::string image;  // file name under disks/
    std::string bus = "sata";
    bool removable = false;
    std::string badSectors;            // "2048-2055, 9000"
    std::vector<std::string> letters;  // "1=C", "3=none"
    std::string extra;                 // more lines of the section
};

class ProbeMachine {
public:
    ProbeMachine();
    const std::string& Root() const { return machine_->Root(); }
    std::string DiskPath(const std::string& image) const { return Root() + "/disks/" + image; }
    // The data folder of the library: ProgramData\Korvane.
    std::string DataFolder() const { return machine_->ProgramData() + "/Korvane"; }
    kv::testing::TestMachine& Machine() { return *machine_; }

    // Writes the disk sections and starts the host; false when it did not start.
    bool Boot(const std::vector<MachineDisk>& disks);
    // Stops the host at once (nothing is written after that).
    void PowerOff();

private:
    std::unique_ptr<kv::testing::TestMachine> machine_;
    std::string baseIni_;
};

}  // namespace kvprobe::test
