/*
 * Serves the account requests of the host's clients; only the service logon is handled. Logon
 * reads an account, a domain, a password blob and a logon type. It maps the account to a Linux
 * user only when the domain is this machine, then checks the password with the store. Success is
 * answered with the user's uid, primary gid and group list. Both copies of the password are zeroed
 * before any answer goes out.
 */
#include "account_facility.h"

#include <grp.h>
#include <kv/win_errors.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>
#include <win32/machine.h>
#include <win32/wtext.h>

namespace kv::winsim {

namespace {

constexpr uint32_t kLogonService = 5;  // LOGON32_LOGON_SERVICE

// Only ASCII letters are lowered, which is enough for comparing machine names.
std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return s;
}

// "", "." and the machine's own name are this machine; it knows no other.
bool IsThisMachine(const std::string& domain) {
    if (domain.empty() || domain == ".") {
        return true;
    }
    // The configured ComputerName wins; without one the host name is used. Reading one byte short
    // of the buffer keeps the zero end.
    std::string name = KvMachineSetting("Machine", "ComputerName");
    if (name.empty()) {
        char host[256] = {};
        gethostname(host, sizeof(host) - 1);
        name = host;
    }
    return Lower(domain) == Lower(name);
}

}  // namespace

AccountFacility::AccountFacility(HostServer& host, const std::string& root)
    : host_(host), store_(root) {}

void AccountFacility::OnRequest(ClientId client, const KvWsHeader& header,
                                const std::vector<uint8_t>& payload) {
    if (header.kind == KV_WS_ACC_LOGON) {
        Logon(client, header, payload);
        return;
    }
    // Every other kind is answered ERROR_INVALID_FUNCTION.
    host_.Send(client, header.kind, header.request, ERROR_INVALID_FUNCTION, {});
}

void AccountFacility::Logon(ClientId client, const KvWsHeader& header,
                            const std::vector<uint8_t>& payload) {
    wire::WireReader r(payload);
    std::string account = kv::ToUtf8(r.Str());
    std::string domain = kv::ToUtf8(r.Str());
    std::vector<uint8_t> secret = r.Blob();
    uint32_t type = r.U32();
    std::string password(secret.begin(), secret.end());
    // The blob is wiped once copied. The answer lambda wipes the string, and every path below ends
    // by calling it.
    if (!secret.empty()) {
        explicit_bzero(secret.data(), secret.size());
    }
    auto answer = [&](uint32_t status, std::vector<uint8_t> out) {
        explicit_bzero(password.data(), password.size());
        host_.Send(client, header.kind, header.request, status, std::move(out));
    };
    // A read failure or any logon type other than service is refused before any lookup.
    if (r.Failed() || type != kLogonService) {
        answer(ERROR_INVALID_PARAMETER, {});
        return;
    }
    char user[256];
    passwd* pw = nullptr;
    // Another domain, or an account with no mapped user, leaves pw null.
    if (IsThisMachine(domain) && KvMachineAccountUser(account.c_str(), user, sizeof(user)) == 0) {
        pw = getpwnam(user);
    }
    // The password is checked even for an account no Linux user plays, so
    // that the answer does not tell which accounts exist.
    uint32_t status = store_.CheckServiceLogon(account, password);
    // An unknown user always gets ERROR_LOGON_FAILURE, whatever the store's result. The store's
    // own status is returned only for a known user.
    if (pw == nullptr) {
        answer(ERROR_LOGON_FAILURE, {});
        return;
    }
    if (status != 0) {
        answer(status, {});
        return;
    }
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    // With too small a buffer, getgrouplist returns -1 and sets count to the number needed, so it
    // is called again with a buffer of that size.
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(count));
    wire::WireWriter w;
    // The answer holds the uid, the gid, the group count and then each group id, all as U32s.
    w.U32(pw->pw_uid);
    w.U32(pw->pw_gid);
    w.U32(static_cast<uint32_t>(groups.size()));
    for (gid_t g : groups) {
        w.U32(g);
    }
    answer(0, w.Bytes());
}

}  // namespace kv::winsim
