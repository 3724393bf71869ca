// The machine's registry: HKEY_LOCAL_MACHINE and one HKEY_CURRENT_USER per
// account (by uid). Key and value names keep the case they were created with
// and are found without regard to case. Every change is written to the hive's
// file in the registry folder before the call returns, so that it survives a
// reboot and a power cut never leaves a torn hive.
//
// Access: every account reads HKLM; only an administrator writes it. HKCU is
// always the caller's own hive. Results are Windows error numbers.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts.h"

namespace kv::machine {

enum class RegHive { LocalMachine, CurrentUser };

struct RegValue {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

class RegistryStore {
public:
    RegistryStore(std::string registryFolder, AccountPolicy policy = {});
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // Creates the folder when missing and loads HKLM. ERROR_REGISTRY_CORRUPT
    // for a damaged hive file.
    uint32_t Open();

    // Whether `caller` may open the key for reading (write false) or writing.
    // ERROR_FILE_NOT_FOUND when the key does not exist.
    uint32_t OpenKey(uid_t caller, RegHive hive, std::u16string_view path, bool write);
    // Creates the key and any missing parents (needs write access). An
    // existing key is opened instead, for reading or (`write`) writing.
    uint32_t CreateKey(uid_t caller, RegHive hive, std::u16string_view path, bool write,
                       bool* created);
    // The same, opening an existing key for writing.
    uint32_t CreateKey(uid_t caller, RegHive hive, std::u16string_view path, bool* created) {
        return CreateKey(caller, hive, path, true, created);
    }
    // Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some).
    uint32_t DeleteKey(uid_t caller, RegHive hive, std::u16string_view path);
    // Deletes a key with everything below it.
    uint32_t DeleteTree(uid_t caller, RegHive hive, std::u16string_view path);

    uint32_t SetValue(uid_t caller, RegHive hive, std::u16string_view path,
                      std::u16string_view name, uint32_t type, const std::vector<uint8_t>& data);
    uint32_t QueryValue(uid_t caller, RegHive hive, std::u16string_view path,
                        std::u16string_view name, RegValue* value);
    uint32_t DeleteValue(uid_t caller, RegHive hive, std::u16string_view path,
                         std::u16string_view name);

    // Subkey names and values of a key, in name order.
    uint32_t ListSubKeys(uid_t caller, RegHive hive, std::u16string_view path,
                         std::vector<std::u16string>* names);
    uint32_t ListValues(uid_t caller, RegHive hive, std::u16string_view path,
                        std::vector<RegValue>* values);

    // Convenience for the host's own services (run as LocalSystem).
    uint32_t SetString(std::u16string_view path, std::u16string_view name, uint32_t type,
                       std::u16string_view text);
    uint32_t SetDword(std::u16string_view path, std::u16string_view name, uint32_t value);
    std::u16string GetString(std::u16string_view path, std::u16string_view name);
    uint32_t GetDword(std::u16string_view path, std::u16string_view name, uint32_t fallback);

    const AccountPolicy& Policy() const { return policy_; }

private:
    struct Key;
    struct Hive;
    Hive* HiveFor(uid_t caller, RegHive hive, uint32_t* error);
    uint32_t Persist(Hive* hive);
    uint32_t LoadHive(const std::string& file, std::unique_ptr<Hive>* hive);

    std::string folder_;
    AccountPolicy policy_;
    std::recursive_mutex mutex_;
    std::unique_ptr<Hive> machine_;
    std::map<uid_t, std::unique_ptr<Hive>> users_;
};

// Text of a REG_SZ / REG_EXPAND_SZ value's data (up to its first terminator).
std::u16string RegDataText(const std::vector<uint8_t>& data);
// Data of a text value: the UTF-16 units and one terminator.
std::vector<uint8_t> RegTextData(std::u16string_view text);
std::vector<uint8_t> RegDwordData(uint32_t value);

}  // namespace kv::machine
