// The machine's password store: a file only root may read or write
// ("passwords" in the machine folder), one account a line with its crypt(3)
// hash and its flags (the right to log on as a service, disabled). The host
// checks logons against it; `winsim passwd` and `winsim account` change it.
// Passwords themselves are never stored, logged or passed on.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace kv::winsim {

struct AccountEntry {
    std::string account;  // as first written; compared regardless of case
    std::string hash;     // crypt(3), empty: no password set
    bool serviceLogon = false;
    bool disabled = false;
};

class PasswordStore {
public:
    explicit PasswordStore(std::string machineRoot);

    // The store's path in the machine folder.
    std::string Path() const;
    // Reads the store; false (with errno) when it exists but cannot be read.
    bool Load(std::vector<AccountEntry>& entries) const;
    // Replaces the store at once, mode 0600; false (with errno) on failure.
    bool Save(const std::vector<AccountEntry>& entries) const;

    // Sets an account's password (hashed with a fresh salt), keeping its flags.
    // 0 or a Windows error number.
    uint32_t SetPassword(const std::string& account, const std::string& password) const;
    // Sets the flags of an account (a new one gets no password); a flag left
    // null stays as it is.
    uint32_t SetFlags(const std::string& account, const bool* serviceLogon,
                      const bool* disabled) const;
    // Checks a service logon: 0, ERROR_LOGON_FAILURE (unknown account, no
    // password set, wrong password), ERROR_ACCOUNT_DISABLED (right password),
    // ERROR_LOGON_TYPE_NOT_GRANTED (no right to log on as a service).
    uint32_t CheckServiceLogon(const std::string& account, const std::string& password) const;

private:
    std::string root_;
};

}  // namespace kv::winsim
