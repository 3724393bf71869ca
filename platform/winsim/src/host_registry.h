// The registry of a running machine, reached through its host's socket as the
// account running the tool: the host keeps the live registry (the programs of
// the machine read it there) and writes its hives itself.
#pragma once

#include <machine_cli.h>

#include <string>

namespace kv::winsim {

class HostRegistry : public kv::machine::cli::RegistryAccess {
public:
    // `root`: the machine folder (its host's socket).
    explicit HostRegistry(const std::string& root);
    uint32_t Query(kv::machine::RegHive hive, const std::u16string& key, const std::u16string& name,
                   kv::machine::RegValue* value) override;
    uint32_t List(kv::machine::RegHive hive, const std::u16string& key,
                  std::vector<kv::machine::RegValue>* values) override;
    uint32_t Set(kv::machine::RegHive hive, const std::u16string& key, const std::u16string& name,
                 uint32_t type, const std::vector<uint8_t>& data) override;
};

}  // namespace kv::winsim
