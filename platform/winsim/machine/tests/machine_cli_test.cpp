/*
 * Tests the machine command-line layer end to end on real temporary folders. Disk images are built
 * with truncate, sfdisk and sgdisk. The registry and service manager are then written directly,
 * and the checks are on what the cli functions report. Each test creates its machine folder first;
 * the registry, disk and event log calls all work inside that folder. The last test drives the
 * same operations through RunMachineCommand's argument parsing and checks the exit codes: 0 for
 * success, 1 when a lookup fails, and 2 for the usage and add-disk cases shown.
 */
#include <gtest/gtest.h>
#include <kv/win_errors.h>
#include <machine_cli.h>
#include <machine_commands.h>
#include <win32/eventlog.h>
#include <win32/registry.h>
#include <win32/service.h>
#include <win32/wtext.h>
#include <winsim_machine/event_log.h>
#include <winsim_machine/service_manager.h>

#include <fstream>

#include "machine_folder.h"

namespace kv::machine {
namespace {

// A ServiceHost that refuses to start or run anything, so a ServiceManager can create and record
// services without a process being launched.
class NoProcesses : public ServiceHost {
public:
    uint32_t StartServiceProcess(const ServiceConfig&, pid_t*) override {
        return ERROR_ACCESS_DENIED;
    }
    uint32_t RunCommand(const std::u16string&) override { return ERROR_ACCESS_DENIED; }
    void KillProcess(pid_t) override {}
    void RequestReboot(const std::u16string&) override {}
};

TEST(MachineCliTest, AMachineBuiltFromImagesShowsItsDisksVolumesAndServices) {
    testing::TempFolder work;
    std::string machine = work.Join("pc01");
    std::string problem;
    // The second call on the same folder must also succeed, so creating a machine folder can be
    // repeated on one that already exists.
    ASSERT_EQ(cli::CreateMachineFolder(machine, &problem), ERROR_SUCCESS) << problem;
    ASSERT_EQ(cli::CreateMachineFolder(machine, &problem), ERROR_SUCCESS) << problem;
    // system.img gets an MBR table with two partitions: 4096 sectors from sector 2048, and the
    // rest from sector 6144. data.img gets a GPT table with one 2 MiB partition at sector 2048.
    // Both images are 8M, which is 8388608 bytes, as the status lines below expect.
    ASSERT_EQ(testing::RunShell("truncate -s 8M '" + work.Join("system.img") +
                                "' && printf 'label: dos\\nstart=2048, size=4096, type=7\\n"
                                "start=6144, type=7\\n' | sfdisk '" +
                                work.Join("system.img") + "' >/dev/null 2>&1 && truncate -s 8M '" +
                                work.Join("data.img") + "' && sgdisk -n 1:2048:+2M -t 1:0700 '" +
                                work.Join("data.img") + "' >/dev/null 2>&1"),
              0);
    // The output number is preset to 99, so the check below proves AddDiskImage writes 0 rather
    // than leaving it alone.
    uint32_t number = 99;
    DiskSettings system;
    ASSERT_EQ(cli::AddDiskImage(machine, work.Join("system.img"), system, &number, &problem),
              ERROR_SUCCESS)
        << problem;
    EXPECT_EQ(number, 0u);
    DiskSettings data;
    // busType 7 is the value the status text below reports as "bus usb". The letter entry gives
    // partition 1 the letter R instead of the next free one.
    data.busType = 7;
    data.removable = true;
    data.badSectors = {{4096, 4100}};
    data.letters[1] = u'R';
    ASSERT_EQ(cli::AddDiskImage(machine, work.Join("data.img"), data, &number, &problem),
              ERROR_SUCCESS)
        << problem;
    EXPECT_EQ(number, 1u);
    // Adding an image that is already attached is refused with ERROR_FILE_EXISTS, and the disk
    // count does not grow.
    EXPECT_EQ(cli::AddDiskImage(machine, work.Join("data.img"), data, &number, &problem),
              ERROR_FILE_EXISTS);

    {
        // The braces destroy the registry store and the service manager before StatusText reads
        // the folder on its own.
        RegistryStore registry(machine + "/registry");
        ASSERT_EQ(registry.Open(), ERROR_SUCCESS);
        NoProcesses host;
        // The clock always answers 0. Creating a service needs no time, and NoProcesses means
        // nothing is started.
        ServiceManager scm(&registry, &host, [] { return uint64_t{0}; });
        ASSERT_EQ(scm.Load(), ERROR_SUCCESS);
        ServiceConfig config;
        config.name = u"kvWinServ";
        config.imagePath = u"\"C:\\Program Files\\Korvane\\kvWinServ.exe\"";
        config.startType = SERVICE_AUTO_START;
        ASSERT_EQ(scm.CreateService(SC_MANAGER_ALL_ACCESS, config), ERROR_SUCCESS);
    }

    std::string text;
    ASSERT_EQ(cli::StatusText(machine, &text, &problem), ERROR_SUCCESS) << problem;
    // The MBR image is shown as a fixed SATA disk by default; the GPT image uses the usb bus and
    // removable flag set in its DiskSettings.
    EXPECT_NE(text.find("PhysicalDrive0  system.img  8388608 bytes  MBR  bus sata  fixed"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("PhysicalDrive1  data.img  8388608 bytes  GPT  bus usb  removable"),
              std::string::npos)
        << text;
    // C: and D: are the MBR disk's two partitions in order; R: is the letter chosen for the GPT
    // partition.
    EXPECT_NE(text.find("  C:  \\\\?\\Volume{"), std::string::npos) << text;
    EXPECT_NE(text.find("  D:  "), std::string::npos) << text;
    EXPECT_NE(text.find("  R:  "), std::string::npos) << text;
    // The GPT partition starts at sector 2048, so 2048 × 512 = 1048576. The +2M length gives
    // 2097152 bytes.
    EXPECT_NE(text.find("disk 1 partition 1  offset 1048576  length 2097152"), std::string::npos)
        << text;
    EXPECT_NE(text.find("kvWinServ  \"kvWinServ\"  auto  LocalSystem  \"C:\\Program "
                        "Files\\Korvane\\kvWinServ.exe\""),
              std::string::npos)
        << text;
}

TEST(MachineCliTest, RegistryValuesAreSetAndReadAsTheirAccount) {
    testing::TempFolder work;
    std::string problem;
    // The registry rows are set per account: uid 0 writes HKLM, while uid 1000 may write only its
    // own HKCU.
    ASSERT_EQ(cli::CreateMachineFolder(work.Path(), &problem), ERROR_SUCCESS);
    struct SetCase {
        uid_t uid;
        std::string key, name, type, data;
        uint32_t result;
    } sets[] = {
        {0, "HKLM\\SOFTWARE\\Korvane", "Mode", "REG_DWORD", "0x10", ERROR_SUCCESS},
        {0, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvane", "", "REG_SZ", "default text", ERROR_SUCCESS},
        {0, "HKLM\\SOFTWARE\\Korvane", "Path", "reg_expand_sz", "%ProgramData%\\Korvane",
         ERROR_SUCCESS},
        {0, "HKLM\\SOFTWARE\\Korvane", "Raw", "REG_BINARY", "00ff10", ERROR_SUCCESS},
        {1000, "HKCU\\Software\\Agent", "Lang", "REG_SZ", "de", ERROR_SUCCESS},
        {1000, "HKLM\\SOFTWARE\\Korvane", "Mode", "REG_DWORD", "1", ERROR_ACCESS_DENIED},
        {0, "HKLM\\SOFTWARE\\Korvane", "Mode", "REG_DWORD", "-1", ERROR_INVALID_PARAMETER},
        {0, "HKLM\\SOFTWARE\\Korvane", "Raw", "REG_BINARY", "0g", ERROR_INVALID_PARAMETER},
        {0, "HKLM\\SOFTWARE\\Korvane", "Multi", "REG_MULTI_SZ", "x", ERROR_INVALID_PARAMETER},
        {0, "HKU\\x", "v", "REG_SZ", "x", ERROR_INVALID_PARAMETER},
    };
    for (const SetCase& c : sets) {
        EXPECT_EQ(cli::RegistrySet(work.Path(), c.uid, c.key, c.name, c.type, c.data, &problem),
                  c.result)
            << c.key << " " << c.name;
    }
    std::string text;
    // A non-root account may read HKLM even though it may not write it. Reading with no value name
    // lists the whole key.
    ASSERT_EQ(
        cli::RegistryRead(work.Path(), 1000, "HKLM\\SOFTWARE\\Korvane", "", true, &text, &problem),
        ERROR_SUCCESS);
    // The default value is listed first as (Default), although it was set second. REG_BINARY comes
    // back as upper-case hex.
    EXPECT_EQ(text,
              "HKLM\\SOFTWARE\\Korvane\n"
              "    (Default)    REG_SZ    default text\n"
              "    Mode    REG_DWORD    0x10\n"
              "    Path    REG_EXPAND_SZ    %ProgramData%\\Korvane\n"
              "    Raw    REG_BINARY    00FF10\n");
    // The value name is looked up without regard to case, but the output uses the stored spelling
    // "Lang".
    ASSERT_EQ(cli::RegistryRead(work.Path(), 1000, "HKCU\\Software\\Agent", "lang", false, &text,
                                &problem),
              ERROR_SUCCESS);
    EXPECT_EQ(text, "HKCU\\Software\\Agent\n    Lang    REG_SZ    de\n");
    // HKCU is per account, so uid 0 does not see the key uid 1000 wrote. The problem text names
    // the key and the value.
    EXPECT_EQ(
        cli::RegistryRead(work.Path(), 0, "HKCU\\Software\\Agent", "Lang", false, &text, &problem),
        ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(problem, "HKCU\\Software\\Agent Lang: not found");
}

TEST(MachineCliTest, TheEventLogListsEntriesWithTheirMessages) {
    testing::TempFolder work;
    std::string problem;
    ASSERT_EQ(cli::CreateMachineFolder(work.Path(), &problem), ERROR_SUCCESS);
    // The registry below names a .dll, but only the .msg text file beside it exists, and the
    // listing still resolves its entries. Each line is "id=text" followed by a literal
    // backslash-r-backslash-n.
    std::ofstream(work.Join("kvNetLink.msg"))
        << "1=kvWinServ\\r\\n\n0x40000100=Message: %1\\r\\n\n";
    {
        RegistryStore registry(work.Join("registry"));
        ASSERT_EQ(registry.Open(), ERROR_SUCCESS);
        std::u16string key = std::u16string(kEventSourcesKey) + u"\\Korvane";
        // The event source needs its key under the sources key, with message and category files,
        // before Report can resolve texts for it.
        ASSERT_EQ(registry.CreateKey(0, RegHive::LocalMachine, key, nullptr), ERROR_SUCCESS);
        ASSERT_EQ(registry.SetString(key, u"EventMessageFile", REG_EXPAND_SZ,
                                     ToUtf16(work.Join("kvNetLink.dll"))),
                  ERROR_SUCCESS);
        ASSERT_EQ(registry.SetString(key, u"CategoryMessageFile", REG_EXPAND_SZ,
                                     ToUtf16(work.Join("kvNetLink.dll"))),
                  ERROR_SUCCESS);
        EventLog log(work.Join("eventlog"), &registry, [] { return int64_t{1797000000}; });
        ASSERT_EQ(log.Open(), ERROR_SUCCESS);
        // Category 1 resolves to the message file's entry 1. Event ID 256 is 0x100, the low 16
        // bits of 0x40000100. The insertion string replaces %1 in that entry's text.
        ASSERT_EQ(log.Report(0, u"Korvane", EVENTLOG_INFORMATION_TYPE, 1, 0x40000100,
                             {u"KVWINSERVE_READY"}, {}),
                  ERROR_SUCCESS);
    }
    std::string text;
    ASSERT_EQ(cli::EventLogText(work.Path(), &text, &problem), ERROR_SUCCESS) << problem;
    EXPECT_EQ(text,
              "Record 1 2026-12-11 14:40:00 Information Source: Korvane Category: kvWinServ "
              "Event ID: 256\nMessage: KVWINSERVE_READY\n");
}

// Runs a command line of the tool; returns its exit code and what it printed.
int RunTool(std::vector<std::string> arguments, std::string* output) {
    // argv holds pointers into the by-value arguments vector, which outlives the call. No program
    // name goes first: the command word is argv[0].
    std::vector<char*> argv;
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    char* text = nullptr;
    size_t size = 0;
    // open_memstream only makes text and size valid after a flush or close, so out is closed
    // before the string is built. Error text is discarded into /dev/null.
    FILE* out = open_memstream(&text, &size);
    FILE* err = fopen("/dev/null", "w");
    int code = cli::RunMachineCommand(static_cast<int>(argv.size()), argv.data(), out, err);
    fclose(out);
    fclose(err);
    *output = std::string(text, size);
    free(text);
    return code;
}

TEST(MachineCliTest, TheToolsCommandLinesRunTheCommands) {
    testing::TempFolder work;
    std::string machine = work.Join("pc02");
    ASSERT_EQ(testing::RunShell("truncate -s 8M '" + work.Join("usb.img") +
                                "' && printf 'label: dos\\nstart=2048, type=7\\n' | sfdisk '" +
                                work.Join("usb.img") + "' >/dev/null 2>&1"),
              0);
    std::string output;
    // Only the tool's machine command words are claimed; "serve" is left to other handlers.
    EXPECT_TRUE(cli::IsMachineCommand("status"));
    EXPECT_FALSE(cli::IsMachineCommand("serve"));
    EXPECT_EQ(RunTool({"create", machine}, &output), 0);
    // "1=U" gives partition 1 the letter U. "100-110" is one bad-sector range, which status
    // reports as "1 range(s)".
    EXPECT_EQ(RunTool({"add-disk", machine, work.Join("usb.img"), "--bus", "usb", "--removable",
                       "--bad-sectors", "100-110", "--letter", "1=U"},
                      &output),
              0);
    EXPECT_EQ(output, "disk 0\n");
    // Adding the same image again, here with bus floppy, ends with exit code 2.
    EXPECT_EQ(RunTool({"add-disk", machine, work.Join("usb.img"), "--bus", "floppy"}, &output), 2);
    EXPECT_EQ(RunTool({"status", machine}, &output), 0);
    EXPECT_NE(output.find("PhysicalDrive0  usb.img  8388608 bytes  MBR  bus usb  removable  sector "
                          "512  bad sectors 1 range(s)"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("  U:  "), std::string::npos) << output;
    EXPECT_EQ(
        RunTool({"reg", "set", machine, "HKCU\\Software\\Agent", "Lang", "REG_SZ", "fr"}, &output),
        0);
    EXPECT_EQ(RunTool({"reg", "get", machine, "HKCU\\Software\\Agent", "Lang"}, &output), 0);
    EXPECT_EQ(output, "HKCU\\Software\\Agent\n    Lang    REG_SZ    fr\n");
    // Reading a key that does not exist ends with 1, not with the usage code 2.
    EXPECT_EQ(RunTool({"reg", "get", machine, "HKCU\\Software\\Missing"}, &output), 1);
    EXPECT_EQ(RunTool({"eventlog", machine}, &output), 0);
    // A new machine's event log lists nothing.
    EXPECT_EQ(output, "");
    // "status" without a machine folder is a usage error.
    EXPECT_EQ(RunTool({"status"}, &output), 2);
}

}  // namespace
}  // namespace kv::machine
