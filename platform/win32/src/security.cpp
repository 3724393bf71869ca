// Security descriptors (the SDDL subset the system writes), tokens and
// privileges.
#include <kv/winsim_protocol.h>
#include <string.h>
#include <unistd.h>
#include <win32/file.h>
#include <win32/machine.h>
#include <win32/security.h>
#include <win32/wtext.h>

#include <mutex>
#include <set>
#include <string>

#include "internal/handles.h"
#include "internal/host_client.h"
#include "internal/security_blob.h"
#include "internal/token_object.h"

namespace kvw {

namespace {

// Parses the SDDL text into a descriptor block that starts with this magic and holds a header,
// then the wire-encoded blob, then one inheritance byte per entry. SecurityBlobOf hands only the
// blob to callers that send it to the host. DescriptorRightsOf reads the blob and the inheritance
// bytes back into the read and write rights given to broad groups of accounts. ParseSddl drives
// the parse and uses ParseAceFlags, ParseRights and ParseTrustee for each entry. Privileges turned
// on through AdjustTokenPrivileges go into one set for the whole process, guarded by a mutex, and
// KvPrivilegeEnabled reads that set.
constexpr char kMagic[4] = {'K', 'V', 'S', 'D'};

// The descriptor's memory: this header, the security blob (`size` bytes,
// what the host reads) and one byte of inheritance flags per entry, which
// only this process's file creation reads.
struct DescriptorHeader {
    // BlobIn and DescriptorRightsOf compare this with kMagic before they read anything else, so
    // any other memory is refused.
    char magic[4];
    // This counts the wire blob alone; the inheritance bytes begin right after it, at (h + 1) +
    // size.
    uint32_t size;
    // The converter sets this from a DACL flags text that begins with 'P', and DescriptorRightsOf
    // reads it back into isProtected.
    uint32_t control;  // kDaclProtected
    // This is the number of inheritance bytes after the blob; DescriptorRightsOf reads any entry
    // at or past this index with flags 0.
    uint32_t aceCount;
};

constexpr uint32_t kDaclProtected = 0x1u;

// The entry flags of the inheritance (their Windows values).
constexpr uint8_t kObjectInherit = 0x1u;
// An entry with OI or CI passes its rights on to children in DescriptorRightsOf.
constexpr uint8_t kContainerInherit = 0x2u;
constexpr uint8_t kNoPropagate = 0x4u;
// An IO entry gives its rights to children only, never to the object that carries it.
constexpr uint8_t kInheritOnly = 0x8u;
constexpr uint8_t kInherited = 0x10u;

// One DACL entry taken from the text: type, mask and trustee go into the blob, and inheritance
// goes into the byte array after it.
struct ParsedAce {
    uint32_t type;
    uint32_t mask;
    uint32_t trustee;
    // The OR of the kObjectInherit to kInherited flags named in the entry's flags field.
    uint8_t inheritance;
};

// The flags field of an entry ("OICI", "IO", ...); false for an unknown flag.
bool ParseAceFlags(const std::u16string& text, uint8_t& flags) {
    // SA and FA map to 0, so they are accepted but set no inheritance flag.
    static const struct {
        const char16_t* code;
        uint8_t flag;
    } kFlags[] = {
        {u"OI", kObjectInherit},
        {u"CI", kContainerInherit},
        {u"NP", kNoPropagate},
        {u"IO", kInheritOnly},
        {u"ID", kInherited},
        {u"SA", 0},
        {u"FA", 0},
    };
    flags = 0;
    // Every code is two characters, so text of odd length cannot split into codes. For example,
    // "OICI" is read as OI then CI, which gives 0x3.
    if (text.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::u16string code = text.substr(i, 2);
        bool found = false;
        for (const auto& f : kFlags) {
            if (code == f.code) {
                flags |= f.flag;
                found = true;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// Reads an entry's rights in one of three forms: hex after a 0x prefix, decimal when the text
// starts with a digit, and otherwise a run of two-letter codes ORed together. For example, "GRGW"
// gives GENERIC_READ | GENERIC_WRITE, and "16" gives 0x10.
bool ParseRights(const std::u16string& text, uint32_t& mask) {
    mask = 0;
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        std::string s = kv::ToUtf8(text);
        char* end = nullptr;
        unsigned long v = strtoul(s.c_str(), &end, 16);
        // The whole hex text must be consumed, so "0x1G" is refused.
        if (*end != 0) {
            return false;
        }
        mask = static_cast<uint32_t>(v);
        return true;
    }
    if (!text.empty() && text[0] >= u'0' && text[0] <= u'9') {
        std::string s = kv::ToUtf8(text);
        char* end = nullptr;
        unsigned long v = strtoul(s.c_str(), &end, 10);
        mask = static_cast<uint32_t>(v);
        return *end == 0;
    }
    // Each two-letter code takes the first matching row, because the loop below breaks on a match.
    static const struct {
        const char16_t* code;
        uint32_t mask;
    } kRights[] = {
        {u"GA", GENERIC_ALL},
        {u"GR", GENERIC_READ},
        {u"GW", GENERIC_WRITE},
        {u"GX", GENERIC_EXECUTE},
        {u"RC", READ_CONTROL},
        {u"SD", DELETE},
        {u"WD", WRITE_DAC},
        {u"WO", WRITE_OWNER},
        {u"FA", FILE_ALL_ACCESS},
        {u"FR", FILE_GENERIC_READ},
        {u"FW", FILE_GENERIC_WRITE},
        {u"FX", 0x001200A0u},
        {u"KA", 0x000F003Fu},
        {u"KR", 0x00020019u},
        {u"KW", 0x00020006u},
        {u"KX", 0x00020019u},
        {u"CC", 0x1u},
        {u"DC", 0x2u},
        {u"LC", 0x4u},
        {u"SW", 0x8u},
        {u"RP", 0x10u},
        {u"WP", 0x20u},
        {u"DT", 0x40u},
        {u"LO", 0x80u},
        {u"CR", 0x100u},
    };
    if (text.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        std::u16string code = text.substr(i, 2);
        bool found = false;
        for (const auto& r : kRights) {
            if (code == r.code) {
                mask |= r.mask;
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// The trustee of a SID string; 0 for an account no caller of this machine is.
uint32_t ParseTrustee(const std::u16string& sid) {
    // Each trustee matches either its two-letter alias or its full SID string, so "BA" and
    // "S-1-5-32-544" both give the administrators.
    static const struct {
        const char16_t* alias;
        const char16_t* sid;
        uint32_t trustee;
    } kSids[] = {
        {u"WD", u"S-1-1-0", KV_WS_TRUSTEE_EVERYONE},
        {u"AU", u"S-1-5-11", KV_WS_TRUSTEE_AUTHENTICATED},
        {u"BU", u"S-1-5-32-545", KV_WS_TRUSTEE_USERS},
        {u"BA", u"S-1-5-32-544", KV_WS_TRUSTEE_ADMINISTRATORS},
        {u"SY", u"S-1-5-18", KV_WS_TRUSTEE_LOCAL_SYSTEM},
        {u"CO", u"S-1-3-0", KV_WS_TRUSTEE_CREATOR_OWNER},
        {u"IU", u"S-1-5-4", KV_WS_TRUSTEE_INTERACTIVE},
    };
    for (const auto& s : kSids) {
        if (sid == s.alias || sid == s.sid) {
            return s.trustee;
        }
    }
    // ParseSddl keeps an entry with an unlisted SID, with this 0 as its trustee.
    return 0;
}

// Parses "D:" and its entries; owner, group and SACL parts are accepted and
// ignored. False for malformed text.
bool ParseSddl(const std::u16string& text, bool& daclPresent, bool& daclProtected,
               std::vector<ParsedAce>& aces) {
    // Both start cleared, so text with no D: part gives no DACL.
    daclPresent = false;
    daclProtected = false;
    size_t i = 0;
    // Each pass reads one part: a letter, a colon, then the part's contents.
    while (i < text.size()) {
        // A part letter must be followed by ':', so a trailing letter or text like "D(" fails.
        if (i + 1 >= text.size() || text[i + 1] != u':') {
            return false;
        }
        char16_t part = text[i];
        i += 2;
        // The owner and group SIDs are not checked; the loop skips ahead to the next letter D, S
        // or G that is followed by a colon.
        if (part == u'O' || part == u'G') {
            while (i < text.size() && !(i + 1 < text.size() && text[i + 1] == u':' &&
                                        (text[i] == u'D' || text[i] == u'S' || text[i] == u'G'))) {
                ++i;
            }
            continue;
        }
        if (part != u'D' && part != u'S') {
            return false;
        }
        bool isDacl = part == u'D';
        // Flags up to the first entry.
        size_t flagsEnd = text.find(u'(', i);
        std::u16string flags =
            text.substr(i, (flagsEnd == std::u16string::npos ? text.size() : flagsEnd) - i);
        if (isDacl) {
            // The flags "NO_ACCESS_CONTROL" mean there is no DACL, so "D:NO_ACCESS_CONTROL" gives
            // daclPresent false and no entries.
            daclPresent = flags.find(u"NO_ACCESS_CONTROL") == std::u16string::npos;
            // "P", "PAI", "PAR": the DACL takes nothing from its parent.
            daclProtected = daclPresent && !flags.empty() && flags[0] == u'P';
        }
        i = flagsEnd == std::u16string::npos ? text.size() : flagsEnd;
        // Entries follow one after another; any character other than '(' ends this part, and the
        // outer loop then reads that character as the next part letter.
        while (i < text.size() && text[i] == u'(') {
            size_t close = text.find(u')', i);
            if (close == std::u16string::npos) {
                return false;
            }
            // The text between the parentheses, for example "A;OICI;GA;;;BA".
            std::u16string ace = text.substr(i + 1, close - i - 1);
            i = close + 1;
            std::vector<std::u16string> fields;
            size_t start = 0;
            // The split on ';' keeps empty fields, so "A;OICI;GA;;;BA" gives six fields: A, OICI,
            // GA, "", "", BA.
            for (;;) {
                size_t semi = ace.find(u';', start);
                fields.push_back(ace.substr(
                    start, semi == std::u16string::npos ? std::u16string::npos : semi - start));
                if (semi == std::u16string::npos) {
                    break;
                }
                start = semi + 1;
            }
            // DACL and SACL entries alike must have exactly six fields.
            if (fields.size() != 6) {
                return false;
            }
            if (!isDacl) {
                continue;
            }
            ParsedAce parsed{};
            if (fields[0] == u"A") {
                parsed.type = KV_WS_ACE_ALLOW;
            } else if (fields[0] == u"D") {
                parsed.type = KV_WS_ACE_DENY;
            } else {
                return false;
            }
            if (!ParseAceFlags(fields[1], parsed.inheritance) ||
                !ParseRights(fields[2], parsed.mask)) {
                return false;
            }
            // Fields 3 and 4 are never read.
            parsed.trustee = ParseTrustee(fields[5]);
            if (fields[5].empty()) {
                return false;
            }
            aces.push_back(parsed);
        }
    }
    return true;
}

// Copies the wire blob of a descriptor made by the converter into storage and returns storage, or
// returns null when the magic does not match. The inheritance bytes that follow the blob are not
// copied.
const std::vector<uint8_t>* BlobIn(const void* descriptor, std::vector<uint8_t>& storage) {
    const auto* h = static_cast<const DescriptorHeader*>(descriptor);
    if (memcmp(h->magic, kMagic, 4) != 0) {
        return nullptr;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(h + 1);
    storage.assign(p, p + h->size);
    return &storage;
}

// Privileges every user account holds (the shut-down privilege unless the
// machine withholds it); LocalSystem and the administrators hold all of them.
bool UserHolds(const std::u16string& name) {
    // The machine's setting is read again on every call, so a change to it affects the next
    // AdjustTokenPrivileges.
    if (name == u"SeShutdownPrivilege") {
        return KvUsersHoldShutdownPrivilege() != FALSE;
    }
    return name == u"SeChangeNotifyPrivilege" || name == u"SeUndockPrivilege" ||
           name == u"SeIncreaseWorkingSetPrivilege" || name == u"SeTimeZonePrivilege";
}

// Maps each privilege name to the low part of its LUID. LookupPrivilegeValueW goes from name to
// value and AdjustTokenPrivileges goes from value to name; a name not in this table gives
// ERROR_NO_SUCH_PRIVILEGE.
const struct {
    const char16_t* name;
    DWORD value;
} kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2},
    {u"SeLockMemoryPrivilege", 4},
    {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},
    {u"SeTakeOwnershipPrivilege", 9},
    {u"SeLoadDriverPrivilege", 10},
    {u"SeSystemtimePrivilege", 12},
    {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},
    {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},
    {u"SeChangeNotifyPrivilege", 23},
    {u"SeRemoteShutdownPrivilege", 24},
    {u"SeUndockPrivilege", 25},
    {u"SeManageVolumePrivilege", 28},
    {u"SeImpersonatePrivilege", 29},
    {u"SeCreateGlobalPrivilege", 30},
    {u"SeIncreaseWorkingSetPrivilege", 33},
    {u"SeTimeZonePrivilege", 34},
};

// The mutex is allocated on the heap and never destroyed, so calls made while the process exits
// still find it.
std::mutex& PrivilegeLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
// Holds the LUID low parts this process has enabled; it is read and written only while
// PrivilegeLock is held.
std::set<DWORD>& EnabledPrivileges() {
    static auto* enabled = new std::set<DWORD>;
    return *enabled;
}

}  // namespace

// No attributes or no descriptor gives true with an empty blob; a descriptor without the magic
// gives false. SetServiceObjectSecurity treats the empty blob as invalid.
bool SecurityBlobOf(const SECURITY_ATTRIBUTES* security, std::vector<uint8_t>& blob) {
    blob.clear();
    if (security == nullptr || security->lpSecurityDescriptor == nullptr) {
        return true;
    }
    return BlobIn(security->lpSecurityDescriptor, blob) != nullptr;
}

// Sums a descriptor up as kOthersRead and kOthersWrite bits, in own for the object and in inherit
// for its children. Only allow entries for Everyone, Authenticated Users, Users or Interactive add
// rights, and deny entries are skipped rather than subtracted. For example, "D:(A;OICI;GR;;;WD)"
// gives own = inherit = kOthersRead, with passesOn set.
bool DescriptorRightsOf(const SECURITY_ATTRIBUTES* security, DescriptorRights& rights) {
    rights = DescriptorRights{};
    if (security == nullptr || security->lpSecurityDescriptor == nullptr) {
        return true;
    }
    const auto* h = static_cast<const DescriptorHeader*>(security->lpSecurityDescriptor);
    if (memcmp(h->magic, kMagic, 4) != 0) {
        return false;
    }
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(h + 1);
    const uint8_t* inheritance = blob + h->size;
    // Reads the blob in the layout the converter writes: flags, count, then four words for each
    // entry.
    wire::WireReader r(blob, h->size);
    const uint32_t flags = r.U32();
    const uint32_t count = r.U32();
    rights.given = true;
    rights.daclPresent = (flags & KV_WS_SD_DACL_PRESENT) != 0;
    rights.isProtected = (h->control & kDaclProtected) != 0;
    for (uint32_t i = 0; i < count && !r.Failed(); ++i) {
        const uint32_t type = r.U32();
        const uint32_t mask = r.U32();
        const uint32_t trustee = r.U32();
        // The converter always writes this fourth word as 0, so it is skipped.
        r.U32();
        const uint8_t aceFlags = i < h->aceCount ? inheritance[i] : 0;
        // Any OI or CI entry sets passesOn, including an entry whose rights are not counted below.
        const bool passesOn = (aceFlags & (kObjectInherit | kContainerInherit)) != 0;
        if (passesOn) {
            rights.passesOn = true;
        }
        if (type != KV_WS_ACE_ALLOW ||
            (trustee != KV_WS_TRUSTEE_EVERYONE && trustee != KV_WS_TRUSTEE_AUTHENTICATED &&
             trustee != KV_WS_TRUSTEE_USERS && trustee != KV_WS_TRUSTEE_INTERACTIVE)) {
            continue;
        }
        unsigned granted = 0;
        if (mask & (GENERIC_ALL | GENERIC_READ | FILE_READ_DATA)) {
            granted |= kOthersRead;
        }
        if (mask & (GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA)) {
            granted |= kOthersWrite;
        }
        // An inherit-only entry gives children rights but gives the object none.
        if ((aceFlags & kInheritOnly) == 0) {
            rights.own |= granted;
        }
        if (passesOn) {
            rights.inherit |= granted;
        }
    }
    // This is false when the blob is shorter than its count claims; rights may already hold the
    // entries read before that point.
    return !r.Failed();
}

}  // namespace kvw

using namespace kvw;

extern "C" {

// Parses the text, encodes the entries with WireWriter, and places the header, blob and
// inheritance bytes in one LocalAlloc block, so a single free of *descriptor releases all of it.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size) {
    if (text == nullptr || descriptor == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // Only SDDL_REVISION_1 is accepted.
    if (revision != SDDL_REVISION_1) {
        return Fail(ERROR_UNKNOWN_REVISION, FALSE);
    }
    bool daclPresent = false;
    bool daclProtected = false;
    std::vector<ParsedAce> aces;
    if (!ParseSddl(text, daclPresent, daclProtected, aces)) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    wire::WireWriter w;
    w.U32(daclPresent ? KV_WS_SD_DACL_PRESENT : 0);
    w.U32(static_cast<uint32_t>(aces.size()));
    for (const ParsedAce& a : aces) {
        w.U32(a.type);
        w.U32(a.mask);
        w.U32(a.trustee);
        w.U32(0);
    }
    const auto& bytes = w.Bytes();
    // Each entry adds one inheritance byte after the blob, matching aceCount.
    size_t total = sizeof(DescriptorHeader) + bytes.size() + aces.size();
    // LPTR returns memory filled with zeros.
    auto* h = static_cast<DescriptorHeader*>(LocalAlloc(LPTR, total));
    if (h == nullptr) {
        return FALSE;
    }
    memcpy(h->magic, kMagic, 4);
    h->size = static_cast<uint32_t>(bytes.size());
    h->control = daclProtected ? kDaclProtected : 0;
    h->aceCount = static_cast<uint32_t>(aces.size());
    auto* blob = reinterpret_cast<uint8_t*>(h + 1);
    memcpy(blob, bytes.data(), bytes.size());
    for (size_t i = 0; i < aces.size(); ++i) {
        // The bytes follow entry order, so byte i belongs to entry i of the blob;
        // DescriptorRightsOf relies on this.
        blob[bytes.size() + i] = aces[i].inheritance;
    }
    *descriptor = h;
    if (size != nullptr) {
        *size = static_cast<ULONG>(total);
    }
    return TRUE;
}

// Accepts the pseudo-handle for the current process or any handle of a Process object. Each call
// makes a new TokenObject handle with the requested access, and AdjustTokenPrivileges later checks
// that access for TOKEN_ADJUST_PRIVILEGES.
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    if (token == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (process != CurrentProcessPseudoHandle()) {
        HandleEntry e;
        if (!LookupHandle(process, e) || e.object->kind != Kind::Process) {
            return Fail(ERROR_INVALID_HANDLE, FALSE);
        }
    }
    *token = InsertHandle(std::make_shared<TokenObject>(), access, false);
    return TRUE;
}

// There are no thread tokens, so this always fails with ERROR_NO_TOKEN and sets *token to null.
BOOL OpenThreadToken(HANDLE, DWORD, BOOL, PHANDLE token) {
    if (token != nullptr) {
        *token = nullptr;
    }
    return Fail(ERROR_NO_TOKEN, FALSE);
}

// The system name is ignored. The privilege name is compared without regard to case, and HighPart
// is always 0.
BOOL LookupPrivilegeValueW(LPCWSTR, LPCWSTR name, PLUID luid) {
    if (name == nullptr || luid == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    for (const auto& p : kPrivileges) {
        if (KvWcsICmp(name, p.name) == 0) {
            luid->LowPart = p.value;
            luid->HighPart = 0;
            return TRUE;
        }
    }
    return Fail(ERROR_NO_SUCH_PRIVILEGE, FALSE);
}

// Enabled privileges are stored for the whole process, not for each token. The previous state is
// always reported as holding no privileges.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                           LPDWORD returnLength) {
    DWORD access = 0;
    if (!LookupAs<KernelObject>(token, Kind::Token, &access)) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if ((access & TOKEN_ADJUST_PRIVILEGES) == 0) {
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    }
    // The count is written only when the buffer can hold it, and *returnLength is always the size
    // of that one count.
    if (previousState != nullptr && bufferLength >= sizeof(DWORD)) {
        previousState->PrivilegeCount = 0;
    }
    if (returnLength != nullptr) {
        *returnLength = sizeof(DWORD);
    }
    std::lock_guard<std::mutex> lock(PrivilegeLock());
    // With disableAll, every privilege is cleared and newState is ignored.
    if (disableAll) {
        EnabledPrivileges().clear();
        SetLastError(0);
        return TRUE;
    }
    if (newState == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // A root process may set any listed privilege; other processes may set only those that
    // UserHolds accepts.
    bool privileged = getuid() == 0;
    bool notAll = false;
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
        const LUID_AND_ATTRIBUTES& p = newState->Privileges[i];
        const char16_t* name = nullptr;
        for (const auto& known : kPrivileges) {
            // Only LUIDs with HighPart 0 match, which is what LookupPrivilegeValueW produces.
            if (known.value == p.Luid.LowPart && p.Luid.HighPart == 0) {
                name = known.name;
            }
        }
        // An unknown privilege, or one the account does not hold, is skipped. The call still
        // returns TRUE, with ERROR_NOT_ALL_ASSIGNED left as the last error.
        if (name == nullptr || !(privileged || UserHolds(name))) {
            notAll = true;
            continue;
        }
        // Passing a privilege without SE_PRIVILEGE_ENABLED disables it.
        if (p.Attributes & SE_PRIVILEGE_ENABLED) {
            EnabledPrivileges().insert(p.Luid.LowPart);
        } else {
            EnabledPrivileges().erase(p.Luid.LowPart);
        }
    }
    SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : 0);
    return TRUE;
}

BOOL KvIsPrivilegedAccount(void) {
    return getuid() == 0;
}

// Whether this process has enabled a privilege (by its LUID value).
KV_EXPORT BOOL KvPrivilegeEnabled(DWORD luidLow) {
    std::lock_guard<std::mutex> lock(PrivilegeLock());
    return EnabledPrivileges().count(luidLow) != 0;
}

}  // extern "C"
