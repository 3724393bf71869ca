/*
 * Keeps accounts, their crypt(3) hashes and two flags in a tab-separated text file in the machine
 * folder, and checks service logons against it. Each public call reads the whole file with Load
 * and works on the entry that Find matches regardless of ASCII case. A call that changes something
 * writes the whole list back with Save, through a temporary file renamed over the store. A check
 * hashes the offered password with the stored hash as its setting and compares the two with
 * SameText. Nothing is held between calls but the machine root.
 */
#include "password_store.h"

#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <kv/win_errors.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace kv::winsim {

namespace {

// Folds only ASCII A–Z: adding 32 turns 'A' (65) into 'a' (97). Other bytes, UTF-8 included, stay
// as they are, so names match regardless of case only in ASCII.
std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return s;
}

// An account name that a line of the store can hold.
bool IsAccountName(const std::string& name) {
    // Tab, newline and CR would split the store's line format, so such names are refused; the
    // length is capped at 256 bytes.
    if (name.empty() || name.size() > 256) {
        return false;
    }
    for (char c : name) {
        if (c == '\t' || c == '\n' || c == '\r' || c == 0) {
            return false;
        }
    }
    return true;
}

// The hash of `password` with `setting` (a fresh salt, or a stored hash to
// check against); empty on failure.
std::string Hash(const std::string& password, const char* setting) {
    // crypt_data is large, so it lives on the heap. It is zeroed before crypt_r uses it and wiped
    // afterwards, so no password-derived state is left in the freed memory.
    auto data = std::make_unique<crypt_data>();
    memset(data.get(), 0, sizeof(crypt_data));
    const char* h = crypt_r(password.c_str(), setting, data.get());
    // A null result or one starting with '*' is crypt's failure answer. Both become "", so callers
    // test only for empty.
    std::string out = (h != nullptr && h[0] != '*') ? h : "";
    explicit_bzero(data.get(), sizeof(crypt_data));
    return out;
}

// Compares without stopping at the first difference.
bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Each byte pair is XORed and ORed into diff, so the loop visits every byte wherever the first
    // mismatch is. diff ends at 0 only when all pairs match.
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// Returns the first entry whose name matches after ASCII folding, or null. The pointer points into
// `entries` and is valid only until that vector next grows.
AccountEntry* Find(std::vector<AccountEntry>& entries, const std::string& account) {
    for (AccountEntry& e : entries) {
        if (Lower(e.account) == Lower(account)) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace

PasswordStore::PasswordStore(std::string machineRoot) : root_(std::move(machineRoot)) {}

std::string PasswordStore::Path() const {
    return root_ + "/passwords";
}

// Clears `entries` first, so any failure leaves it empty. A failed open with errno ENOENT counts
// as an empty store and returns true; any other failed open returns false.
bool PasswordStore::Load(std::vector<AccountEntry>& entries) const {
    entries.clear();
    std::ifstream in(Path());
    if (!in) {
        return errno == ENOENT;
    }
    // account <TAB> hash <TAB> flags ("service-logon", "disabled", comma-separated, or "-")
    std::string line;
    while (std::getline(in, line)) {
        // A line needs two tabs, or b is npos and the line is skipped. Example:
        // "Bob<TAB><hash><TAB>disabled" gives account "Bob", the hash between the tabs and flags
        // "disabled".
        size_t a = line.find('\t');
        size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) {
            continue;
        }
        AccountEntry e;
        e.account = line.substr(0, a);
        e.hash = line.substr(a + 1, b - a - 1);
        // Wrapping the field in commas makes each flag match only as a whole item.
        // ",service-logon,disabled," sets both flags; "-" becomes ",-," and sets neither.
        std::string flags = "," + line.substr(b + 1) + ",";
        e.serviceLogon = flags.find(",service-logon,") != std::string::npos;
        e.disabled = flags.find(",disabled,") != std::string::npos;
        entries.push_back(std::move(e));
    }
    return true;
}

// Flags are written as "service-logon", "disabled", both joined by a comma, or "-", which is the
// form Load parses back. The whole text is built before any file is touched.
bool PasswordStore::Save(const std::vector<AccountEntry>& entries) const {
    std::string text;
    for (const AccountEntry& e : entries) {
        std::string flags;
        if (e.serviceLogon) {
            flags += "service-logon";
        }
        if (e.disabled) {
            flags += flags.empty() ? "disabled" : ",disabled";
        }
        text += e.account + "\t" + e.hash + "\t" + (flags.empty() ? "-" : flags) + "\n";
    }
    // The temporary name carries this pid, and O_EXCL makes the open fail if that name exists.
    // fchmod fixes mode 0600 whatever the umask did, and fsync puts the data on disk before rename
    // makes it the store.
    std::string tmp = Path() + "." + std::to_string(getpid()) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    // close runs even after an earlier failure, so the descriptor is not leaked; its own failure
    // also fails the save.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), Path().c_str()) != 0) {
        // errno is kept across unlink, so the caller sees the error of the step that failed.
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

// Loads before hashing, so an unreadable store fails first. crypt_gensalt_rn with a null prefix,
// count 0 and no random bytes lets the library choose its default method and draw its own
// randomness.
uint32_t PasswordStore::SetPassword(const std::string& account, const std::string& password) const {
    if (!IsAccountName(account)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<AccountEntry> entries;
    if (!Load(entries)) {
        return ERROR_ACCESS_DENIED;
    }
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof(salt)) == nullptr) {
        return ERROR_GEN_FAILURE;
    }
    std::string hash = Hash(password, salt);
    if (hash.empty()) {
        return ERROR_GEN_FAILURE;
    }
    AccountEntry* e = Find(entries, account);
    if (e == nullptr) {
        // A new account starts with both flags false; for an existing entry only the hash changes.
        entries.push_back(AccountEntry{account, "", false, false});
        e = &entries.back();
    }
    e->hash = hash;
    return Save(entries) ? 0 : ERROR_ACCESS_DENIED;
}

// A new account made here keeps an empty hash, which CheckServiceLogon always refuses.
uint32_t PasswordStore::SetFlags(const std::string& account, const bool* serviceLogon,
                                 const bool* disabled) const {
    if (!IsAccountName(account)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<AccountEntry> entries;
    if (!Load(entries)) {
        return ERROR_ACCESS_DENIED;
    }
    AccountEntry* e = Find(entries, account);
    if (e == nullptr) {
        entries.push_back(AccountEntry{account, "", false, false});
        e = &entries.back();
    }
    if (serviceLogon != nullptr) {
        e->serviceLogon = *serviceLogon;
    }
    if (disabled != nullptr) {
        e->disabled = *disabled;
    }
    return Save(entries) ? 0 : ERROR_ACCESS_DENIED;
}

// An unknown account, an empty hash or a wrong password all give ERROR_LOGON_FAILURE before the
// disabled flag is looked at. So ERROR_ACCOUNT_DISABLED reaches only a caller who gave the right
// password. An unreadable store also fails the logon.
uint32_t PasswordStore::CheckServiceLogon(const std::string& account,
                                          const std::string& password) const {
    std::vector<AccountEntry> entries;
    if (!Load(entries)) {
        return ERROR_LOGON_FAILURE;
    }
    AccountEntry* e = Find(entries, account);
    // The stored hash as setting reuses its method and salt. A failed hash is "" and can never
    // equal the non-empty stored hash.
    if (e == nullptr || e->hash.empty() || !SameText(Hash(password, e->hash.c_str()), e->hash)) {
        return ERROR_LOGON_FAILURE;
    }
    if (e->disabled) {
        return ERROR_ACCOUNT_DISABLED;
    }
    return e->serviceLogon ? 0 : ERROR_LOGON_TYPE_NOT_GRANTED;
}

}  // namespace kv::winsim
