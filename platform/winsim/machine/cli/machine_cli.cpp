/*
 * Carries out the machine command line's work on a machine folder, which is marked by its
 * machine.ini file and holds disks, ProgramData, registry and eventlog folders. Disk images are
 * copied into disks/ and described by a new [diskN] section appended to machine.ini. Registry
 * reads and writes go through RegistryAccess, whose StoredRegistry form opens the folder's hive
 * files as one uid. The status and event log texts are rendered from the stored files. The
 * functions that return an error code put a readable message in problem when they fail.
 */
#include "machine_cli.h"

#include <kv/win_errors.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <win32/ioctl.h>
#include <win32/registry.h>
#include <win32/service.h>
#include <win32/wtext.h>
#include <winsim_machine/disk_set.h>
#include <winsim_machine/event_log.h>
#include <winsim_machine/ini_file.h>
#include <winsim_machine/machine_text.h>
#include <winsim_machine/registry_store.h>
#include <winsim_machine/service_manager.h>
#include <winsim_machine/store_file.h>

#include <filesystem>

namespace kv::machine::cli {

namespace {

// Indexed by a disk's bus type. Callers map any type of 16 or more to index 0, "unknown".
const char* const kBusNames[] = {"unknown", "scsi", "atapi",   "ata",       "1394", "ssa",
                                 "fibre",   "usb",  "raid",    "iscsi",     "sas",  "sata",
                                 "sd",      "mmc",  "virtual", "filebacked"};

// The buffer holds "0x", up to 16 hex digits and the terminator.
std::string Hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The root before the first backslash is matched without regard to case. For example,
// "HKLM\Software\Demo" gives LocalMachine and "Software\Demo", and "hkcu" alone gives CurrentUser
// with an empty subkey. Any other root returns false and leaves both outputs untouched.
bool SplitRegistryPath(const std::string& path, RegHive* hive, std::u16string* subKey) {
    size_t slash = path.find('\\');
    std::string root = LowerAscii(path.substr(0, slash));
    if (root == "hklm" || root == "hkey_local_machine") {
        *hive = RegHive::LocalMachine;
    } else if (root == "hkcu" || root == "hkey_current_user") {
        *hive = RegHive::CurrentUser;
    } else {
        return false;
    }
    *subKey = slash == std::string::npos ? u"" : ToUtf16(path.substr(slash + 1));
    return true;
}

// Types without a name here, REG_NONE among them, all print as REG_NONE.
const char* TypeName(uint32_t type) {
    switch (type) {
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_QWORD:
            return "REG_QWORD";
        default:
            return "REG_NONE";
    }
}

// Builds one indented line of name, type name and data, each separated by four spaces, with the
// unnamed value shown as "(Default)".
std::string ValueLine(const RegValue& value) {
    std::string data;
    if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
        data = ToUtf8(RegDataText(value.data));
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        data = Hex(static_cast<uint32_t>(value.data[0]) | (value.data[1] << 8) |
                   (value.data[2] << 16) | (static_cast<uint32_t>(value.data[3]) << 24));
    } else {
        data = HexBytes(value.data);
    }
    std::string name = value.name.empty() ? "(Default)" : ToUtf8(value.name);
    return "    " + name + "    " + TypeName(value.type) + "    " + data + "\n";
}

// Codes without a word here print as "error " followed by their decimal value.
std::string ErrorText(uint32_t error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            return "not found";
        case ERROR_ACCESS_DENIED:
            return "access denied";
        case ERROR_INVALID_PARAMETER:
            return "invalid parameter";
        case ERROR_BAD_PATHNAME:
            return "bad key path";
        default:
            return "error " + std::to_string(error);
    }
}

// The hive files of a machine folder, read and written as one account.
class StoredRegistry : public RegistryAccess {
public:
    // The store is opened once here and the result is kept. If opening failed, every later call
    // returns that error without touching the store.
    StoredRegistry(const std::string& folder, uid_t uid) : store_(folder + "/registry"), uid_(uid) {
        opened_ = store_.Open();
    }
    uint32_t Query(RegHive hive, const std::u16string& key, const std::u16string& name,
                   RegValue* value) override {
        return opened_ != ERROR_SUCCESS ? opened_ : store_.QueryValue(uid_, hive, key, name, value);
    }
    uint32_t List(RegHive hive, const std::u16string& key, std::vector<RegValue>* values) override {
        return opened_ != ERROR_SUCCESS ? opened_ : store_.ListValues(uid_, hive, key, values);
    }
    // The key path is created before the value is set, so setting a value under a key that doesn't
    // exist yet creates the key. The first failing step's error is returned.
    uint32_t Set(RegHive hive, const std::u16string& key, const std::u16string& name, uint32_t type,
                 const std::vector<uint8_t>& data) override {
        uint32_t error = opened_;
        if (error == ERROR_SUCCESS) {
            error = store_.CreateKey(uid_, hive, key, nullptr);
        }
        return error != ERROR_SUCCESS ? error : store_.SetValue(uid_, hive, key, name, type, data);
    }

private:
    RegistryStore store_;
    uid_t uid_;
    uint32_t opened_;
};

// Any start type not named here shows as disabled.
const char* StartTypeName(uint32_t start) {
    switch (start) {
        case SERVICE_BOOT_START:
            return "boot";
        case SERVICE_SYSTEM_START:
            return "system";
        case SERVICE_AUTO_START:
            return "auto";
        case SERVICE_DEMAND_START:
            return "demand";
        default:
            return "disabled";
    }
}

}  // namespace

std::string NoMachineText(const std::string& folder) {
    return "no machine in " + folder + " (machine.ini missing)";
}

// A folder counts as a machine only if machine.ini exists, and nothing else in it is checked.
uint32_t CheckMachineFolder(const std::string& folder, std::string* problem) {
    struct stat st {};
    if (::stat((folder + "/machine.ini").c_str(), &st) != 0) {
        *problem = NoMachineText(folder);
        return ERROR_FILE_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

// On an existing machine this only makes missing subfolders and leaves machine.ini as it is.
// Otherwise it writes machine.ini atomically with a single comment line.
uint32_t CreateMachineFolder(const std::string& folder, std::string* problem) {
    for (const char* sub : {"disks", "ProgramData", "registry", "eventlog"}) {
        if (MakeFolders(folder + "/" + sub) != ERROR_SUCCESS) {
            *problem = "cannot create " + folder + "/" + sub;
            return ERROR_CANNOT_MAKE;
        }
    }
    std::string ini = folder + "/machine.ini";
    struct stat st {};
    if (::stat(ini.c_str(), &st) == 0) {
        return ERROR_SUCCESS;
    }
    uint32_t error = ReplaceFileAtomically(ini, "; The machine's settings.\n");
    if (error != ERROR_SUCCESS) {
        *problem = "cannot write " + ini;
    }
    return error;
}

// The image keeps its file name under disks/, and an existing file of that name is refused before
// anything is copied.
uint32_t AddDiskImage(const std::string& folder, const std::string& image,
                      const DiskSettings& settings, uint32_t* number, std::string* problem) {
    IniFile ini;
    std::string iniPath = folder + "/machine.ini";
    uint32_t error = ini.Load(iniPath);
    if (error != ERROR_SUCCESS) {
        *problem = NoMachineText(folder);
        return error;
    }
    std::string name = std::filesystem::path(image).filename().string();
    std::string target = folder + "/disks/" + name;
    std::error_code failure;
    if (std::filesystem::exists(target, failure)) {
        *problem = "disks/" + name + " exists already";
        return ERROR_FILE_EXISTS;
    }
    // Takes the first disk number whose section has no image. With disk0 and disk1 set it gives 2,
    // and with only disk0 and disk2 it gives 1.
    uint32_t next = 0;
    while (ini.Has("disk" + std::to_string(next), "image")) {
        ++next;
    }
    // The copy is made before machine.ini changes. If the rewrite later fails, the copy is removed
    // again.
    if (!std::filesystem::copy_file(image, target, failure)) {
        *problem = "cannot copy " + image + ": " + failure.message();
        return ERROR_FILE_NOT_FOUND;
    }
    std::string section = "\n[disk" + std::to_string(next) + "]\nimage = disks/" + name + "\n";
    section +=
        "bus = " + std::string(kBusNames[settings.busType < 16 ? settings.busType : 0]) + "\n";
    if (settings.removable) {
        section += "removable = 1\n";
    }
    // Only settings that differ from the defaults are written: sector_size only when it is not
    // 512, and each flag only when it is set.
    if (settings.sectorSize != 512) {
        section += "sector_size = " + std::to_string(settings.sectorSize) + "\n";
    }
    if (settings.failStorageQuery) {
        section += "fail_storage_query = 1\n";
    }
    if (settings.failGeometryQuery) {
        section += "fail_geometry_query = 1\n";
    }
    // Ranges are joined with commas, and a single sector has no dash; ranges 5-5 and 10-20 give
    // "5, 10-20".
    if (!settings.badSectors.empty()) {
        section += "bad_sectors = ";
        for (size_t i = 0; i < settings.badSectors.size(); ++i) {
            const SectorRange& r = settings.badSectors[i];
            section += (i ? ", " : "") + std::to_string(r.first) +
                       (r.last != r.first ? "-" + std::to_string(r.last) : "");
        }
        section += "\n";
    }
    // Each partition gets its own line, where a letter of 0 writes "none".
    for (const auto& [partition, letter] : settings.letters) {
        section += "partition" + std::to_string(partition) + " = " +
                   (letter == 0 ? std::string("none") : std::string(1, static_cast<char>(letter))) +
                   "\n";
    }
    // The file is read again as plain text and the section is appended, so its existing lines and
    // comments are kept as written.
    std::string text;
    ReadWholeFile(iniPath, &text);
    error = ReplaceFileAtomically(iniPath, text + section);
    if (error != ERROR_SUCCESS) {
        std::filesystem::remove(target, failure);
        *problem = "cannot write " + iniPath;
        return error;
    }
    *number = next;
    return ERROR_SUCCESS;
}

// With allValues the valueName is ignored and every value of the key is listed under the key path.
// Otherwise only the one value is shown. The failure message names the value only when a single
// value was asked for.
uint32_t RegistryRead(RegistryAccess& registry, const std::string& keyPath,
                      const std::string& valueName, bool allValues, std::string* text,
                      std::string* problem) {
    RegHive hive;
    std::u16string subKey;
    if (!SplitRegistryPath(keyPath, &hive, &subKey)) {
        *problem = "a key path starts with HKLM or HKCU";
        return ERROR_INVALID_PARAMETER;
    }
    uint32_t error = ERROR_SUCCESS;
    if (allValues) {
        std::vector<RegValue> values;
        error = registry.List(hive, subKey, &values);
        if (error == ERROR_SUCCESS) {
            *text = keyPath + "\n";
            for (const RegValue& value : values) {
                *text += ValueLine(value);
            }
        }
    } else {
        RegValue value;
        error = registry.Query(hive, subKey, ToUtf16(valueName), &value);
        if (error == ERROR_SUCCESS) {
            *text = keyPath + "\n" + ValueLine(value);
        }
    }
    if (error != ERROR_SUCCESS) {
        *problem = keyPath + (allValues ? "" : " " + valueName) + ": " + ErrorText(error);
    }
    return error;
}

uint32_t RegistrySet(RegistryAccess& registry, const std::string& keyPath,
                     const std::string& valueName, const std::string& typeName,
                     const std::string& data, std::string* problem) {
    RegHive hive;
    std::u16string subKey;
    if (!SplitRegistryPath(keyPath, &hive, &subKey)) {
        *problem = "a key path starts with HKLM or HKCU";
        return ERROR_INVALID_PARAMETER;
    }
    // The type name is matched without regard to case. Only the four listed types can be set,
    // although ValueLine also prints others.
    std::string type = LowerAscii(typeName);
    uint32_t typeCode = 0;
    std::vector<uint8_t> bytes;
    if (type == "reg_sz" || type == "reg_expand_sz") {
        typeCode = type == "reg_sz" ? REG_SZ : REG_EXPAND_SZ;
        bytes = RegTextData(ToUtf16(data));
    } else if (type == "reg_dword") {
        char* end = nullptr;
        // strtoull with base 0 takes decimal, 0x-prefixed hex and 0-prefixed octal, so "0x10" and
        // "16" both give 16. Empty text, trailing characters, values above 0xFFFFFFFF and a
        // leading minus, which strtoull would otherwise accept and negate, are refused.
        unsigned long long value = strtoull(data.c_str(), &end, 0);
        if (data.empty() || *end != '\0' || value > 0xFFFFFFFFull || data[0] == '-') {
            *problem = "a REG_DWORD is a number from 0 to 0xFFFFFFFF";
            return ERROR_INVALID_PARAMETER;
        }
        typeCode = REG_DWORD;
        bytes = RegDwordData(static_cast<uint32_t>(value));
    } else if (type == "reg_binary") {
        typeCode = REG_BINARY;
        if (!ParseHexBytes(data, &bytes)) {
            *problem = "REG_BINARY data is hexadecimal bytes";
            return ERROR_INVALID_PARAMETER;
        }
    } else {
        *problem = "types: REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_BINARY";
        return ERROR_INVALID_PARAMETER;
    }
    uint32_t error = registry.Set(hive, subKey, ToUtf16(valueName), typeCode, bytes);
    if (error != ERROR_SUCCESS) {
        *problem = keyPath + " " + valueName + ": " + ErrorText(error);
    }
    return error;
}

// A failure to open the store is not reported here. It is returned by the first Query, List or
// Set.
std::unique_ptr<RegistryAccess> StoredRegistryOf(const std::string& folder, uid_t uid) {
    return std::make_unique<StoredRegistry>(folder, uid);
}

// Each call opens the folder's registry store afresh for that uid and drops it on return.
uint32_t RegistryRead(const std::string& folder, uid_t uid, const std::string& keyPath,
                      const std::string& valueName, bool allValues, std::string* text,
                      std::string* problem) {
    StoredRegistry registry(folder, uid);
    return RegistryRead(registry, keyPath, valueName, allValues, text, problem);
}

uint32_t RegistrySet(const std::string& folder, uid_t uid, const std::string& keyPath,
                     const std::string& valueName, const std::string& typeName,
                     const std::string& data, std::string* problem) {
    StoredRegistry registry(folder, uid);
    return RegistrySet(registry, keyPath, valueName, typeName, data, problem);
}

// Requires machine.ini first. The registry is opened before the log because the log is given a
// pointer to it, and both live only for this call. The clock handed to the log always returns 0,
// and the resolver is passed on unchanged.
uint32_t EventLogText(const std::string& folder, std::string* text, std::string* problem,
                      std::function<std::string(std::u16string_view)> resolver) {
    uint32_t error = CheckMachineFolder(folder, problem);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    RegistryStore registry(folder + "/registry");
    error = registry.Open();
    if (error != ERROR_SUCCESS) {
        *problem = "cannot read the registry: " + ErrorText(error);
        return error;
    }
    EventLog log(
        folder + "/eventlog", &registry, [] { return int64_t{0}; }, std::move(resolver));
    error = log.Open();
    if (error != ERROR_SUCCESS) {
        *problem = "cannot read the event log: " + ErrorText(error);
        return error;
    }
    *text = ToUtf8(log.RenderAll());
    return ERROR_SUCCESS;
}

// Builds three sections: disks, volumes and services. A disk loading error reports the first
// collected problem, or a generic text if there is none. Problems from a successful load are
// listed under the disks in parentheses.
uint32_t StatusText(const std::string& folder, std::string* text, std::string* problem) {
    IniFile ini;
    uint32_t error = ini.Load(folder + "/machine.ini");
    if (error != ERROR_SUCCESS) {
        *problem = NoMachineText(folder);
        return error;
    }
    DiskSet disks;
    std::vector<std::string> problems;
    error = disks.Load(folder, ini, &problems);
    if (error != ERROR_SUCCESS) {
        *problem = problems.empty() ? "cannot read the disks" : problems[0];
        return error;
    }
    std::string out = "Disks:\n";
    for (const auto& disk : disks.Disks()) {
        const DiskSettings& s = disk->Settings();
        // A superfloppy layout is named as such before its partition style is checked, and a style
        // that is neither GPT nor MBR shows as raw.
        const char* style = disk->Layout().superfloppy               ? "superfloppy"
                            : disk->Layout().style == DiskStyle::Gpt ? "GPT"
                            : disk->Layout().style == DiskStyle::Mbr ? "MBR"
                                                                     : "raw";
        out += "  PhysicalDrive" + std::to_string(s.number) + "  " +
               std::filesystem::path(s.imagePath).filename().string() + "  " +
               std::to_string(disk->Length()) + " bytes  " + style + "  bus " +
               kBusNames[s.busType < 16 ? s.busType : 0] +
               (s.removable ? "  removable" : "  fixed") + "  sector " +
               std::to_string(s.sectorSize) +
               (s.badSectors.empty()
                    ? ""
                    : "  bad sectors " + std::to_string(s.badSectors.size()) + " range(s)") +
               "\n";
    }
    for (const std::string& p : problems) {
        out += "  (" + p + ")\n";
    }
    out += "Volumes:\n";
    for (const auto& volume : disks.Volumes()) {
        const PartitionInfo& p = volume->Partition();
        // A volume without a drive letter shows "--".
        std::string letter =
            volume->Letter() ? std::string(1, static_cast<char>(volume->Letter())) + ":" : "--";
        out += "  " + letter + "  " + ToUtf8(volume->GuidPath()) + "  disk " +
               std::to_string(volume->Disk()->Number()) + " partition " + std::to_string(p.number) +
               "  offset " + std::to_string(p.offset) + "  length " + std::to_string(p.length) +
               "\n";
    }
    out += "Services:\n";
    RegistryStore registry(folder + "/registry");
    error = registry.Open();
    if (error == ERROR_SUCCESS) {
        // This service host refuses to start service processes or run commands and does nothing
        // for kill or reboot requests, so ServiceManager can be built here just to read the
        // configured services.
        struct NoHost : ServiceHost {
            uint32_t StartServiceProcess(const ServiceConfig&, pid_t*) override {
                return ERROR_ACCESS_DENIED;
            }
            uint32_t RunCommand(const std::u16string&) override { return ERROR_ACCESS_DENIED; }
            void KillProcess(pid_t) override {}
            void RequestReboot(const std::u16string&) override {}
        } noHost;
        // The clock given to the manager always returns 0.
        ServiceManager scm(&registry, &noHost, [] { return uint64_t{0}; });
        // The names are listed even when Load reports an error. That error is then returned after
        // the loop, and text is not set.
        error = scm.Load();
        for (const std::u16string& name : scm.Names()) {
            ServiceConfig c;
            scm.Find(name, &c);
            out += "  " + ToUtf8(c.name) + "  \"" + ToUtf8(c.displayName) + "\"  " +
                   StartTypeName(c.startType) + "  " + ToUtf8(c.account) + "  " +
                   ToUtf8(c.imagePath) + "\n";
        }
    }
    // This also catches a registry that could not be opened. In either case the text built so far
    // is discarded.
    if (error != ERROR_SUCCESS) {
        *problem = "cannot read the services: " + ErrorText(error);
        return error;
    }
    *text = out;
    return ERROR_SUCCESS;
}

}  // namespace kv::machine::cli
