// The write path of a machine's NTFS volume as the machine host builds it: a
// program's file writes go through the file system (NTFS over IRPs), volsnap,
// the lower filters and the volume device into the disk image. Two machines
// are booted in this process from machine folders of their own, one with kvLower
// in its [Drivers] LowerFilters and one without, each with one NTFS disk of the
// same size holding one file of the same size; the file is written in 4 KiB
// pieces at random places and in 1 MiB pieces from its start.
#include "../common/sample_data.h"
#include "../common/side_by_side.h"
#include "../common/temp_folder.h"
#include "write_workloads.h"

#include <kv/volumes.h>
#include <winsim_machine/ini_file.h>
#include <winsim_storage/machine_storage.h>
#include <winsim_storage/volume_stack.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace kv::bench;

[[noreturn]] void Fail(const std::string& what, uint32_t error = 0) {
    std::fprintf(stderr, "storage write path: %s failed (%u)\n", what.c_str(), error);
    std::exit(1);
}

// A disk image with one NTFS partition of `volumeMiB` MiB, 1 MiB in.
void MakeNtfsDisk(const std::string& folder, uint64_t volumeMiB) {
    const std::string disks = folder + "/disks", part = folder + "/part.img";
    const std::string image = disks + "/disk0.img";
    const std::string sectors = std::to_string(volumeMiB * 2048);
    if (RunShell("mkdir -p '" + disks + "' && truncate -s " + std::to_string(volumeMiB) + "M '" +
                 part + "' && mkntfs -F -Q -q -s 512 -c 4096 -p 2048 -H 255 -S 63 -L Bench '" +
                 part + "' >/dev/null 2>&1 && truncate -s " + std::to_string(volumeMiB + 2) +
                 "M '" + image + "' && echo 'start=2048, size=" + sectors +
                 ", type=7' | sfdisk -q '" + image + "' >/dev/null 2>&1 && dd if='" + part +
                 "' of='" + image + "' bs=1M seek=1 conv=notrunc,sparse status=none && rm -f '" +
                 part + "'") != 0)
        Fail("making a disk image");
}

// One booted machine's storage and a file open on its C: volume.
class BootedMachine {
public:
    BootedMachine(const std::string& folder, uint64_t volumeMiB, const std::string& lowerFilters,
                  uint64_t fileBytes) {
        MakeNtfsDisk(folder, volumeMiB);
        kv::machine::IniFile ini;
        ini.Parse("[Drivers]\nLowerFilters=" + lowerFilters + "\n");
        std::vector<std::string> problems;
        if (const uint32_t error = storage_.Boot(folder, ini, &problems); error != 0)
            Fail("booting the machine's storage", error);
        for (const std::string& problem : problems)
            std::fprintf(stderr, "storage write path: %s\n", problem.c_str());
        kv::storage::VolumeStack* stack = storage_.VolumeByLetter(u'C');
        if (stack == nullptr || stack->mounted == nullptr)
            Fail("mounting C:");
        // kvLower is on the stack exactly when it was asked for.
        if ((stack->belowVolsnap != stack->bottom) != !lowerFilters.empty())
            Fail("attaching the lower filters as asked");
        uint32_t error = KvFileOpen(stack->mounted, u"\\bench.bin", GENERIC_READ | GENERIC_WRITE, 0,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, &file_, nullptr);
        if (error != 0)
            Fail("creating the file", error);
        // The whole file written once, so that later writes rewrite its clusters.
        std::vector<unsigned char> zeros(1 << 20);
        for (uint64_t at = 0; at < fileBytes; at += zeros.size())
            Write(zeros.data(), static_cast<ULONG>(zeros.size()), at);
    }
    ~BootedMachine() {
        KvFileClose(file_);
        storage_.Shutdown();
    }
    BootedMachine(const BootedMachine&) = delete;
    BootedMachine& operator=(const BootedMachine&) = delete;

    // SetFilePointerEx, then WriteFile, as the host serves them for a program.
    void Write(const unsigned char* data, ULONG length, ULONGLONG offset) {
        uint32_t error = KvFileSeek(file_, static_cast<int64_t>(offset), FILE_BEGIN, nullptr);
        DWORD written = 0;
        if (error == 0)
            error = KvFileWrite(file_, data, length, &written);
        if (error != 0 || written != length)
            Fail("writing the file", error);
    }

private:
    kv::storage::MachineStorage storage_;
    KvFile* file_ = nullptr;
};

}  // namespace

int main() {
    const uint64_t fileMiB = MiBFromEnvironment("KV_BENCH_STORAGE_WRITE_MIB", 64);
    const uint64_t fileBytes = fileMiB << 20;
    const int rounds = RoundsFromEnvironment(15);
    TempFolder folder;
    RunShell("mkdir -p '" + folder.Path("with") + "' '" + folder.Path("without") + "'");
    BootedMachine with(folder.Path("with"), fileMiB * 2, KVLOWER_MODULE, fileBytes);
    BootedMachine without(folder.Path("without"), fileMiB * 2, "", fileBytes);

    std::vector<unsigned char> data = MakeSample(DataKind::Random, 1, 1 << 20);
    std::printf(
        "storage write path: a %llu MiB file on a %llu MiB NTFS volume per machine, %d "
        "rounds\n",
        static_cast<unsigned long long>(fileMiB), static_cast<unsigned long long>(fileMiB * 2),
        rounds);
    const WriteWorkload workloads[] = {RandomSmallWrites(fileBytes, 16384),
                                       SequentialLargeWrites(fileBytes, 8)};
    for (const WriteWorkload& w : workloads) {
        auto on = [&w, &data](BootedMachine& machine) {
            return [&w, &data, &machine] {
                for (ULONGLONG offset : w.offsets)
                    machine.Write(data.data(), w.length, offset);
            };
        };
        std::vector<Variant> variants = {{"file writes, without kvLower", on(without), w.Bytes()},
                                         {"file writes, with kvLower", on(with), w.Bytes()}};
        const auto t = RunSideBySide(variants, rounds);
        PrintTimings(
            "storage write path, " + w.name + " (" + std::to_string(w.offsets.size()) + " writes)",
            t);
        PrintRatio("NTFS volume " + w.name + ": file writes, with kvLower / without",
                   t[1].medianSeconds / t[0].medianSeconds);
        // The best rounds, where the computer's other work disturbed least.
        PrintRatio("NTFS volume " + w.name + ": file writes, best rounds",
                   t[1].minSeconds / t[0].minSeconds);
    }
    return 0;
}
