/*
 * Turns the tool's command-line words into calls of the machine-folder functions and maps their
 * Windows error numbers onto exit codes. RunMachineCommand picks the command by argv[0] and its
 * argument count, parses add-disk's options into a DiskSettings, and for reg chooses between a
 * running host's registry and the folder's hive files. Each path ends in Finish, which prints the
 * command's text or its problem, or in BadArguments, which prints the usage.
 */
#include "machine_commands.h"

#include <kv/win_errors.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "machine_cli.h"

namespace kv::machine::cli {

namespace {

const char kUsage[] =
    "  create FOLDER\n"
    "  add-disk FOLDER IMAGE [--bus NAME] [--removable] [--sector-size N]\n"
    "           [--bad-sectors LIST] [--fail-storage-query] [--fail-geometry-query]\n"
    "           [--letter PARTITION=X|PARTITION=none]...\n"
    "  reg get FOLDER KEY [VALUE]\n"
    "  reg set FOLDER KEY VALUE TYPE DATA    (REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_BINARY)\n"
    "  eventlog FOLDER\n"
    "  status FOLDER\n";

int Finish(uint32_t error, const std::string& text, const std::string& problem, FILE* out,
           FILE* err) {
    // Any error other than ERROR_SUCCESS gives exit code 1 and suppresses the text; an empty
    // problem falls back to the word "failed".
    if (error != ERROR_SUCCESS) {
        fprintf(err, "winsim: %s\n", problem.empty() ? "failed" : problem.c_str());
        return 1;
    }
    fputs(text.c_str(), out);
    return 0;
}

int BadArguments(FILE* err) {
    fprintf(err, "winsim: bad arguments; usage:\n%s", kUsage);
    // Exit code 2 tells wrong arguments apart from a command that ran and failed (1).
    return 2;
}

// Parses add-disk's options into the settings; false on a bad option.
bool ParseDiskOptions(int argc, char** argv, int first, DiskSettings* settings) {
    // Options start at `first` (3 for add-disk, after command, folder and image); an option taking
    // a value consumes the next argument through ++i.
    for (int i = first; i < argc; ++i) {
        std::string option = argv[i];
        // A value option given last fails this test, reaches the final else and rejects the
        // arguments.
        bool hasValue = i + 1 < argc;
        if (option == "--removable") {
            settings->removable = true;
        } else if (option == "--fail-storage-query") {
            settings->failStorageQuery = true;
        } else if (option == "--fail-geometry-query") {
            settings->failGeometryQuery = true;
        } else if (option == "--bus" && hasValue) {
            if (!ParseBusType(argv[++i], &settings->busType)) {
                return false;
            }
        } else if (option == "--sector-size" && hasValue) {
            std::string size = argv[++i];
            // Only these four sizes pass, checked as text, so the stoul below always gets a valid
            // number.
            if (size != "512" && size != "1024" && size != "2048" && size != "4096") {
                return false;
            }
            settings->sectorSize = static_cast<uint32_t>(std::stoul(size));
        } else if (option == "--bad-sectors" && hasValue) {
            // The list is wrapped in a one-disk machine.ini text so ReadDiskSettings applies the
            // file's own rules; "--bad-sectors 2048-2055" becomes "bad_sectors = 2048-2055" under
            // [disk0], the image line only completing the section.
            IniFile ini;
            ini.Parse(std::string("[disk0]\nimage = x\nbad_sectors = ") + argv[++i] + "\n");
            std::vector<DiskSettings> parsed;
            std::string problem;
            if (ReadDiskSettings("/", ini, &parsed, &problem) != ERROR_SUCCESS) {
                return false;
            }
            settings->badSectors = parsed[0].badSectors;
        } else if (option == "--letter" && hasValue) {
            std::string spec = argv[++i];
            size_t eq = spec.find('=');
            // With '=' first, "partition" would get no number, so such a spec is rejected here.
            if (eq == std::string::npos || eq == 0) {
                return false;
            }
            IniFile ini;
            // "--letter 1=C" becomes "partition1 = C" in the one-disk section.
            ini.Parse("[disk0]\nimage = x\npartition" + spec.substr(0, eq) + " = " +
                      spec.substr(eq + 1) + "\n");
            std::vector<DiskSettings> parsed;
            std::string problem;
            if (ReadDiskSettings("/", ini, &parsed, &problem) != ERROR_SUCCESS ||
                parsed[0].letters.empty()) {
                return false;
            }
            // Map insert keeps the first letter given for a partition; a later --letter for the
            // same number does not replace it.
            settings->letters.insert(parsed[0].letters.begin(), parsed[0].letters.end());
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsMachineCommand(const char* command) {
    for (const char* name : {"create", "add-disk", "reg", "eventlog", "status"}) {
        if (strcmp(command, name) == 0) {
            return true;
        }
    }
    return false;
}

const char* MachineCommandUsage() {
    return kUsage;
}

int RunMachineCommand(int argc, char** argv, FILE* out, FILE* err,
                      RegistryAccess* runningRegistry) {
    // argv[0] is the command word, not the program name, so two words are the least any command
    // takes.
    if (argc < 2) {
        return BadArguments(err);
    }
    std::string command = argv[0];
    std::string folder = argv[1];
    std::string text;
    std::string problem;
    // Each command matches only with its exact argument count; anything else falls through to the
    // usage at the end.
    if (command == "create" && argc == 2) {
        uint32_t error = CreateMachineFolder(folder, &problem);
        return Finish(error, "created " + folder + "\n", problem, out, err);
    }
    if (command == "add-disk" && argc >= 3) {
        DiskSettings settings;
        if (!ParseDiskOptions(argc, argv, 3, &settings)) {
            return BadArguments(err);
        }
        uint32_t number = 0;
        uint32_t error = AddDiskImage(folder, argv[2], settings, &number, &problem);
        // AddDiskImage fills number with the free disk number it chose, printed as e.g. "disk 2".
        return Finish(error, "disk " + std::to_string(number) + "\n", problem, out, err);
    }
    if (command == "eventlog" && argc == 2) {
        return Finish(EventLogText(folder, &text, &problem), text, problem, out, err);
    }
    if (command == "status" && argc == 2) {
        return Finish(StatusText(folder, &text, &problem), text, problem, out, err);
    }
    // For reg, argv[1] is the verb, so folder is read again from argv[2] and the key from argv[3].
    if (command == "reg" && argc >= 4) {
        std::string verb = argv[1];
        folder = argv[2];
        std::string key = argv[3];
        if (verb != "get" && verb != "set") {
            fprintf(err, "winsim: unknown command reg %s\n", verb.c_str());
            return BadArguments(err);
        }
        std::unique_ptr<RegistryAccess> stored;
        // The hive files are opened only without a running host, as the account running the tool;
        // stored owns them until this call returns.
        if (runningRegistry == nullptr) {
            stored = StoredRegistryOf(folder, getuid());
        }
        RegistryAccess& registry = runningRegistry != nullptr ? *runningRegistry : *stored;
        // Four arguments mean no value name: the empty name with allValues true lists the whole
        // key; five read just the named value.
        if (verb == "get" && (argc == 4 || argc == 5)) {
            uint32_t error =
                RegistryRead(registry, key, argc == 5 ? argv[4] : "", argc == 4, &text, &problem);
            return Finish(error, text, problem, out, err);
        }
        if (verb == "set" && argc == 7) {
            // argv[4..6] are value name, type name and data; success prints nothing.
            uint32_t error = RegistrySet(registry, key, argv[4], argv[5], argv[6], &problem);
            return Finish(error, "", problem, out, err);
        }
    }
    return BadArguments(err);
}

}  // namespace kv::machine::cli
