/*
 * Keeps a registry in memory, one machine hive plus one hive per user id, and writes each hive to
 * its own text file after every change. Paths are split into key names. Each key's subkeys and
 * values are found by folded name but keep the spelling first given. The key and value calls take
 * the recursive mutex before touching a tree. Open must run first, since it loads the machine
 * hive; user hives load on first use and stay cached, and writes to the machine hive need the
 * account policy to call the caller an administrator.
 */
#include <winsim_machine/registry_store.h>

#include <kv/win_errors.h>
#include <win32/registry.h>
#include <win32/wtext.h>
#include <winsim_machine/machine_text.h>
#include <winsim_machine/store_file.h>

namespace kv::machine {

namespace {

// Longest key name component, in UTF-16 units; SplitPath refuses a longer one.
constexpr size_t kMaxKeyNameUnits = 255;
// Longest value name SetValue accepts, in UTF-16 units.
constexpr size_t kMaxValueNameUnits = 16383;
// First line of every hive file; LoadHive refuses a file that starts with anything else.
constexpr char kHiveHeader[] = "KVREGISTRY 1";

uint32_t SplitPath(std::u16string_view path, std::vector<std::u16string>* parts) {
    parts->clear();
    if (!path.empty() && path.back() == u'\\') {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return ERROR_SUCCESS;
    }
    if (path.front() == u'\\') {
        return ERROR_BAD_PATHNAME;
    }
    size_t start = 0;
    for (;;) {
        size_t at = path.find(u'\\', start);
        std::u16string_view part = path.substr(
            start, at == std::u16string_view::npos ? std::u16string_view::npos : at - start);
        if (part.empty()) {
            return ERROR_BAD_PATHNAME;
        }
        if (part.size() > kMaxKeyNameUnits) {
            return ERROR_INVALID_PARAMETER;
        }
        parts->emplace_back(part);
        if (at == std::u16string_view::npos) {
            return ERROR_SUCCESS;
        }
        start = at + 1;
    }
}

}  // namespace

// One registry key. Subkeys and values are keyed by FoldName of their names, so lookups ignore
// whatever folding removes, while name keeps the spelling used when the key was made.
struct RegistryStore::Key {
    std::u16string name;
    std::map<std::u16string, std::unique_ptr<Key>> subkeys;  // by folded name
    std::map<std::u16string, RegValue> values;               // by folded name

    // Walks only the first count names, so passing parts.size() - 1 yields the parent of the last
    // name; returns null at the first missing name.
    Key* Find(const std::vector<std::u16string>& parts, size_t count) {
        Key* key = this;
        for (size_t i = 0; i < count; ++i) {
            auto it = key->subkeys.find(FoldName(parts[i]));
            if (it == key->subkeys.end()) {
                return nullptr;
            }
            key = it->second.get();
        }
        return key;
    }

    // The key at the path below this one, made (with the names as given) where
    // it or a key above it is missing.
    Key* Make(const std::vector<std::u16string>& parts) {
        Key* key = this;
        for (const std::u16string& part : parts) {
            // operator[] leaves an empty slot for a new name, which is filled at once; an existing
            // key keeps its first spelling.
            auto& slot = key->subkeys[FoldName(part)];
            if (!slot) {
                slot = std::make_unique<Key>();
                slot->name = part;
            }
            key = slot.get();
        }
        return key;
    }
};

// A loaded hive: the file it is written back to and its key tree.
struct RegistryStore::Hive {
    std::string file;
    Key root;
};

RegistryStore::RegistryStore(std::string registryFolder, AccountPolicy policy)
    : folder_(std::move(registryFolder)), policy_(std::move(policy)) {}

RegistryStore::~RegistryStore() = default;

uint32_t RegistryStore::Open() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The users folder below the registry folder is made before loading; cached user hives are
    // dropped so they reload from disk.
    if (MakeFolders(folder_ + "/users") != ERROR_SUCCESS) {
        return ERROR_CANNOT_MAKE;
    }
    users_.clear();
    return LoadHive(folder_ + "/HKLM.reg", &machine_);
}

// On success *result holds the new hive; on any error it is left untouched. A missing file is not
// an error: it yields an empty hive that is written out on its first change.
uint32_t RegistryStore::LoadHive(const std::string& file, std::unique_ptr<Hive>* result) {
    auto hive = std::make_unique<Hive>();
    hive->file = file;
    std::string text;
    uint32_t error = ReadWholeFile(file, &text);
    if (error == ERROR_FILE_NOT_FOUND) {
        *result = std::move(hive);
        return ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::vector<std::string_view> lines = SplitText(text, '\n');
    if (lines.empty() || lines[0] != kHiveHeader) {
        return ERROR_REGISTRY_CORRUPT;
    }
    Key* current = &hive->root;
    // A key line makes that key, merging with any earlier line for the same path, and becomes the
    // target of the value lines after it. Value lines before any key line go to the root.
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty()) {
            continue;
        }
        std::vector<std::string_view> fields = SplitText(line, ' ');
        if (fields[0] == "key" && fields.size() == 2) {
            std::u16string path;
            std::vector<std::u16string> parts;
            if (!UnescapeField(fields[1], &path) || SplitPath(path, &parts) != ERROR_SUCCESS) {
                return ERROR_REGISTRY_CORRUPT;
            }
            current = hive->root.Make(parts);
        } else if (fields[0] == "value" && fields.size() == 4) {
            RegValue value;
            char* end = nullptr;
            std::string typeText(fields[2]);
            // The type is read as decimal and must be consumed to its end, so trailing characters
            // such as 4x make the file corrupt.
            value.type = static_cast<uint32_t>(strtoul(typeText.c_str(), &end, 10));
            if (!UnescapeField(fields[1], &value.name) || end == nullptr || *end != '\0' ||
                !ParseHexBytes(fields[3], &value.data)) {
                return ERROR_REGISTRY_CORRUPT;
            }
            // A repeated value name under the same key replaces the earlier one.
            current->values[FoldName(value.name)] = std::move(value);
        } else {
            return ERROR_REGISTRY_CORRUPT;
        }
    }
    *result = std::move(hive);
    return ERROR_SUCCESS;
}

// Rewrites the whole hive on every change. The root is written first as a key line with an empty
// path, then each key's values and its subkeys in folded-name order, so LoadHive can rebuild the
// tree reading top to bottom.
uint32_t RegistryStore::Persist(Hive* hive) {
    std::string text = kHiveHeader;
    text += '\n';
    struct Walker {
        static void Write(const Key& key, const std::u16string& path, std::string* out) {
            *out += "key ";
            *out += EscapeField(path);
            *out += '\n';
            for (const auto& [folded, value] : key.values) {
                *out += "value ";
                *out += EscapeField(value.name);
                *out += ' ';
                *out += std::to_string(value.type);
                *out += ' ';
                *out += HexBytes(value.data);
                *out += '\n';
            }
            for (const auto& [folded, sub] : key.subkeys) {
                Write(*sub, path.empty() ? sub->name : path + u"\\" + sub->name, out);
            }
        }
    };
    Walker::Write(hive->root, u"", &text);
    return ReplaceFileAtomically(hive->file, text);
}

// Puts any failure in *error. The machine hive exists only after a successful Open. A user hive is
// chosen by the caller's uid and loaded from users/<uid>.reg on first use; a failed load is not
// cached, so the next call tries the file again.
RegistryStore::Hive* RegistryStore::HiveFor(uid_t caller, RegHive hive, uint32_t* error) {
    *error = ERROR_SUCCESS;
    if (hive == RegHive::LocalMachine) {
        if (!machine_) {
            *error = ERROR_INVALID_HANDLE;
        }
        return machine_.get();
    }
    auto it = users_.find(caller);
    if (it != users_.end()) {
        return it->second.get();
    }
    std::unique_ptr<Hive> loaded;
    *error = LoadHive(folder_ + "/users/" + std::to_string(caller) + ".reg", &loaded);
    if (*error != ERROR_SUCCESS) {
        return nullptr;
    }
    Hive* result = loaded.get();
    users_[caller] = std::move(loaded);
    return result;
}

// Shared start of the key and value calls. It takes the lock and splits the path, refuses a write
// to the machine hive from a non-administrator before any hive is touched, then resolves the hive.
// It declares lock, parts, error and store for the code after it.
#define KV_REG_RESOLVE(write)                                                           \
    std::lock_guard<std::recursive_mutex> lock(mutex_);                                 \
    std::vector<std::u16string> parts;                                                  \
    uint32_t error = SplitPath(path, &parts);                                           \
    if (error != ERROR_SUCCESS) {                                                       \
        return error;                                                                   \
    }                                                                                   \
    if ((write) && hive == RegHive::LocalMachine && !policy_.isAdministrator(caller)) { \
        return ERROR_ACCESS_DENIED;                                                     \
    }                                                                                   \
    Hive* store = HiveFor(caller, hive, &error);                                        \
    if (store == nullptr) {                                                             \
        return error;                                                                   \
    }

uint32_t RegistryStore::OpenKey(uid_t caller, RegHive hive, std::u16string_view path, bool write) {
    KV_REG_RESOLVE(false);
    // Existence is checked before the write right, so a missing key reports not found even to a
    // caller who could not write it.
    if (store->root.Find(parts, parts.size()) == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (write && hive == RegHive::LocalMachine && !policy_.isAdministrator(caller)) {
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

uint32_t RegistryStore::CreateKey(uid_t caller, RegHive hive, std::u16string_view path, bool write,
                                  bool* created) {
    if (created != nullptr) {
        *created = false;
    }
    // The macro is not used here because the write check depends on whether the key already
    // exists.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::u16string> parts;
    uint32_t error = SplitPath(path, &parts);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    Hive* store = HiveFor(caller, hive, &error);
    if (store == nullptr) {
        return error;
    }
    bool isAdmin = policy_.isAdministrator(caller);
    // An existing key opens for anyone who may read it; creating needs write access.
    if (store->root.Find(parts, parts.size()) != nullptr) {
        // An existing key is not written again, and created stays false.
        return write && hive == RegHive::LocalMachine && !isAdmin ? ERROR_ACCESS_DENIED
                                                                  : ERROR_SUCCESS;
    }
    if (hive == RegHive::LocalMachine && !isAdmin) {
        return ERROR_ACCESS_DENIED;
    }
    // Make adds every missing key along the path, so creating A\B\C where only A exists makes B
    // and C.
    store->root.Make(parts);
    error = Persist(store);
    // created is set only once the hive file has been written.
    if (error == ERROR_SUCCESS && created != nullptr) {
        *created = true;
    }
    return error;
}

uint32_t RegistryStore::DeleteKey(uid_t caller, RegHive hive, std::u16string_view path) {
    KV_REG_RESOLVE(true);
    // The hive root itself cannot be deleted.
    if (parts.empty()) {
        return ERROR_ACCESS_DENIED;
    }
    Key* parent = store->root.Find(parts, parts.size() - 1);
    if (parent == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    auto it = parent->subkeys.find(FoldName(parts.back()));
    if (it == parent->subkeys.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    // Only a key with no subkeys may go; its values go with it. DeleteTree removes a whole subtree
    // instead.
    if (!it->second->subkeys.empty()) {
        return ERROR_ACCESS_DENIED;
    }
    parent->subkeys.erase(it);
    return Persist(store);
}

uint32_t RegistryStore::DeleteTree(uid_t caller, RegHive hive, std::u16string_view path) {
    KV_REG_RESOLVE(true);
    if (parts.empty()) {
        return ERROR_ACCESS_DENIED;
    }
    Key* parent = store->root.Find(parts, parts.size() - 1);
    // Erasing the unique_ptr frees the key and everything below it in one step.
    if (parent == nullptr || parent->subkeys.erase(FoldName(parts.back())) == 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    return Persist(store);
}

uint32_t RegistryStore::SetValue(uid_t caller, RegHive hive, std::u16string_view path,
                                 std::u16string_view name, uint32_t type,
                                 const std::vector<uint8_t>& data) {
    KV_REG_RESOLVE(true);
    if (name.size() > kMaxValueNameUnits) {
        return ERROR_INVALID_PARAMETER;
    }
    // A REG_DWORD must carry exactly four bytes, which GetDword relies on.
    if (type == REG_DWORD && data.size() != 4) {
        return ERROR_INVALID_PARAMETER;
    }
    Key* key = store->root.Find(parts, parts.size());
    if (key == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    // operator[] makes a new value with an empty name, which then takes the name as given; an
    // existing value keeps its first spelling and only its type and data change.
    RegValue& value = key->values[FoldName(name)];
    if (value.name.empty()) {
        value.name = std::u16string(name);
    }
    value.type = type;
    value.data = data;
    return Persist(store);
}

uint32_t RegistryStore::QueryValue(uid_t caller, RegHive hive, std::u16string_view path,
                                   std::u16string_view name, RegValue* value) {
    KV_REG_RESOLVE(false);
    Key* key = store->root.Find(parts, parts.size());
    if (key == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    auto it = key->values.find(FoldName(name));
    if (it == key->values.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    *value = it->second;
    return ERROR_SUCCESS;
}

uint32_t RegistryStore::DeleteValue(uid_t caller, RegHive hive, std::u16string_view path,
                                    std::u16string_view name) {
    KV_REG_RESOLVE(true);
    Key* key = store->root.Find(parts, parts.size());
    if (key == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (key->values.erase(FoldName(name)) == 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    return Persist(store);
}

uint32_t RegistryStore::ListSubKeys(uid_t caller, RegHive hive, std::u16string_view path,
                                    std::vector<std::u16string>* names) {
    KV_REG_RESOLVE(false);
    Key* key = store->root.Find(parts, parts.size());
    if (key == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    names->clear();
    // Names come out in folded-name order, each in its stored spelling.
    for (const auto& [folded, sub] : key->subkeys) {
        names->push_back(sub->name);
    }
    return ERROR_SUCCESS;
}

uint32_t RegistryStore::ListValues(uid_t caller, RegHive hive, std::u16string_view path,
                                   std::vector<RegValue>* values) {
    KV_REG_RESOLVE(false);
    Key* key = store->root.Find(parts, parts.size());
    if (key == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    values->clear();
    for (const auto& [folded, value] : key->values) {
        values->push_back(value);
    }
    return ERROR_SUCCESS;
}

#undef KV_REG_RESOLVE

// This and the three helpers below act on the machine hive as kLocalSystemUid.
uint32_t RegistryStore::SetString(std::u16string_view path, std::u16string_view name, uint32_t type,
                                  std::u16string_view text) {
    return SetValue(kLocalSystemUid, RegHive::LocalMachine, path, name, type, RegTextData(text));
}

uint32_t RegistryStore::SetDword(std::u16string_view path, std::u16string_view name,
                                 uint32_t value) {
    return SetValue(kLocalSystemUid, RegHive::LocalMachine, path, name, REG_DWORD,
                    RegDwordData(value));
}

std::u16string RegistryStore::GetString(std::u16string_view path, std::u16string_view name) {
    RegValue value;
    // Any failure, missing key or missing value alike, yields an empty string, the same as an
    // empty stored string.
    if (QueryValue(kLocalSystemUid, RegHive::LocalMachine, path, name, &value) != 0) {
        return {};
    }
    return RegDataText(value.data);
}

uint32_t RegistryStore::GetDword(std::u16string_view path, std::u16string_view name,
                                 uint32_t fallback) {
    RegValue value;
    if (QueryValue(kLocalSystemUid, RegHive::LocalMachine, path, name, &value) != 0 ||
        value.data.size() != 4) {
        return fallback;
    }
    // Little-endian, as RegDwordData writes it: bytes 10 27 00 00 in hex give 10000.
    return static_cast<uint32_t>(value.data[0]) | (static_cast<uint32_t>(value.data[1]) << 8) |
           (static_cast<uint32_t>(value.data[2]) << 16) |
           (static_cast<uint32_t>(value.data[3]) << 24);
}

// Reads the bytes as little-endian UTF-16 pairs, drops an odd last byte and cuts at the first NUL,
// so a terminated string loses its terminator.
std::u16string RegDataText(const std::vector<uint8_t>& data) {
    std::u16string text(data.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    size_t end = text.find(u'\0');
    if (end != std::u16string::npos) {
        text.resize(end);
    }
    return text;
}

// Writes each unit low byte first and ends with a NUL unit: ab becomes 61 00 62 00 00 00.
std::vector<uint8_t> RegTextData(std::u16string_view text) {
    std::vector<uint8_t> data;
    data.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        data.push_back(static_cast<uint8_t>(c & 0xFF));
        data.push_back(static_cast<uint8_t>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

// Low byte first, the order GetDword reads back.
std::vector<uint8_t> RegDwordData(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

}  // namespace kv::machine
