/*
 * Loads the machine's settings from machine.ini under the folder named by the root environment
 * variable and serves them by section and key, case-insensitively, to C++ callers and through C
 * entry points. The parsed Config is published through an atomic pointer, and ReloadConfig swaps
 * in a fresh parse while keeping every earlier one alive, so references handed out earlier stay
 * valid. With no root set, the root is empty and every lookup finds nothing.
 */
#include "internal/machine_config.h"

#include <kv/winsim_protocol.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <win32/machine.h>
#include <win32/security.h>

#include <atomic>
#include <fstream>
#include <map>
#include <vector>
#include <mutex>

#include "internal/ini_text.h"

namespace kvw {

namespace {

std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return s;
}

struct Config {
    std::string root;
    std::map<std::string, std::string> values;  // "section\nkey" in lower case
};

// Returns a new heap Config; an unset or empty root, or an unreadable machine.ini, gives one with
// no values, and keys before any section go under the empty section.
Config* LoadConfig() {
    {
        auto* c = new Config;
        const char* root = getenv(KV_MACHINE_ROOT_ENV);
        if (root != nullptr && root[0] != 0) {
            c->root = root;
            // Trailing slashes go but a lone "/" stays, so "/m//" becomes "/m".
            while (c->root.size() > 1 && c->root.back() == '/') {
                c->root.pop_back();
            }
            std::ifstream in(c->root + "/machine.ini");
            std::string line;
            std::string section;
            while (std::getline(in, line)) {
                line = Trim(line);
                if (line.empty() || line[0] == ';' || line[0] == '#') {
                    continue;
                }
                if (line[0] == '[') {
                    // Without a closing bracket, find gives npos and the substring runs to the
                    // line's end, so "[Power" still names "power".
                    section = Lower(Trim(line.substr(1, line.find(']') - 1)));
                    continue;
                }
                size_t eq = line.find('=');
                if (eq == std::string::npos) {
                    continue;
                }
                c->values[section + "\n" + Lower(Trim(line.substr(0, eq)))] =
                    Trim(line.substr(eq + 1));
            }
        }
        return c;
    }
}

std::atomic<Config*>& ConfigSlot() {
    // Loaded on first use; the static's initialisation runs once even with concurrent callers.
    static std::atomic<Config*> slot{LoadConfig()};
    return slot;
}

const Config& TheConfig() {
    return *ConfigSlot().load();
}

}  // namespace

const std::string& MachineRoot() {
    return TheConfig().root;
}

void ReloadConfig() {
    // The previous configuration stays allocated: callers may hold its texts.
    static auto* previous = new std::vector<Config*>;
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    previous->push_back(ConfigSlot().exchange(LoadConfig()));
}

std::string Setting(const std::string& section, const std::string& key) {
    const Config& c = TheConfig();
    auto it = c.values.find(Lower(section) + "\n" + Lower(key));
    // A missing key and an empty value both give the empty string.
    return it == c.values.end() ? std::string() : it->second;
}

std::string Setting(const std::string& section, const std::string& key, const std::string& dflt) {
    std::string v = Setting(section, key);
    return v.empty() ? dflt : v;
}

double SettingNumber(const std::string& section, const std::string& key, double dflt) {
    std::string v = Setting(section, key);
    if (v.empty()) {
        return dflt;
    }
    char* end = nullptr;
    double d = strtod(v.c_str(), &end);
    // strtod takes the longest numeric prefix: "12abc" gives 12, "abc" gives dflt.
    return (end == v.c_str()) ? dflt : d;
}

std::string SettingFolder(const std::string& section, const std::string& key,
                          const std::string& dflt) {
    std::string v = Setting(section, key, dflt);
    // Relative folders, the default included, are joined to the root: root "/m" and "logs" give
    // "/m/logs".
    if (!v.empty() && v[0] != '/' && !MachineRoot().empty()) {
        v = MachineRoot() + "/" + v;
    }
    return v;
}

}  // namespace kvw

extern "C" {

const char* KvMachineRoot(void) {
    const std::string& root = kvw::MachineRoot();
    return root.empty() ? nullptr : root.c_str();
}

const char* KvMachineSetting(const char* section, const char* key) {
    static std::mutex lock;
    // Keeps the first value read for each exact, case-sensitive pair so the returned pointer lives
    // on; a later reload does not change it, and a missing setting gives "" rather than null.
    static std::map<std::string, std::string>* kept = new std::map<std::string, std::string>;
    std::lock_guard<std::mutex> guard(lock);
    std::string k = std::string(section) + "\n" + key;
    auto it = kept->find(k);
    if (it == kept->end()) {
        it = kept->emplace(k, kvw::Setting(section, key)).first;
    }
    return it->second.c_str();
}

BOOL KvUsersHoldShutdownPrivilege(void) {
    // Users hold the privilege unless the setting is "withheld" in any case; unset counts as
    // holding it.
    return strcasecmp(KvMachineSetting("Policy", "UserShutdownPrivilege"), "withheld") != 0;
}

DWORD KvMachineAccountUser(const char* account, char* user, size_t userSize) {
    std::string name = account;
    std::string mapped;
    std::string a;
    for (char c : name) {
        a += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    }
    if (a == "localsystem" || a == "system" || a == "administrator" || a == "root") {
        mapped = "root";
    } else {
        mapped = kvw::Setting("Accounts", name);
    }
    if (mapped.empty()) {
        return ERROR_NONE_MAPPED;
    }
    // userSize counts the terminating NUL: "root" needs 5.
    if (mapped.size() + 1 > userSize) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    memcpy(user, mapped.c_str(), mapped.size() + 1);
    return 0;
}

}  // extern "C"
