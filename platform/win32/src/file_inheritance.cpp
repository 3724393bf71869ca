// Inheritance of rights in local folders, kept as POSIX default ACLs: the base
// entries only (owner, group, others), the group and others holding the
// rights of every other account, as a local file's mode does.
#include <errno.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <stdint.h>
#include <string.h>
#include <sys/xattr.h>

#include <vector>

#include "internal/file_inheritance.h"
#include "internal/security_blob.h"

namespace kvw {

namespace {

// The extended attribute that holds a folder's default ACL in the kernel's binary form.
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// The same layout as posix_acl_xattr_entry, checked below, so entries can be copied in and out
// with memcpy.
struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};
static_assert(sizeof(AclEntry) == sizeof(posix_acl_xattr_entry));

// The folder that holds `native` ("." for a bare name).
std::string ParentOf(const std::string& native) {
    // Examples: a/b gives a, a/b/ gives a, /x gives /, and x gives ".". A path of "/" alone stays
    // "/".
    size_t slash = native.find_last_of('/');
    while (slash != std::string::npos && slash + 1 == native.size() && slash > 0) {
        slash = native.find_last_of('/', slash - 1);  // "a/b/" names b
    }
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : native.substr(0, slash);
}

// What `folder` passes on to others (kOthers*); false when it passes nothing
// on (no default ACL).
bool InheritedBy(const std::string& folder, unsigned& others) {
    // Only the ACL_OTHER entry is read. A folder with no default ACL, an unreadable one, or one
    // with more than 32 entries (getxattr fails on the short buffer) counts as passing nothing on.
    others = 0;
    uint8_t buffer[sizeof(posix_acl_xattr_header) + 32 * sizeof(AclEntry)];
    const ssize_t size = getxattr(folder.c_str(), kDefaultAcl, buffer, sizeof buffer);
    if (size < static_cast<ssize_t>(sizeof(posix_acl_xattr_header))) {
        return false;
    }
    const size_t count =
        (static_cast<size_t>(size) - sizeof(posix_acl_xattr_header)) / sizeof(AclEntry);
    for (size_t i = 0; i < count; ++i) {
        AclEntry entry;
        memcpy(&entry, buffer + sizeof(posix_acl_xattr_header) + i * sizeof entry, sizeof entry);
        if (entry.tag == ACL_OTHER) {
            others |= (entry.perm & ACL_READ) ? kOthersRead : 0;
            others |= (entry.perm & ACL_WRITE) ? kOthersWrite : 0;
        }
    }
    return true;
}

mode_t ModeOf(unsigned others, bool directory) {
    // Folders get execute with read or write so they can be entered. Others with read and write
    // give 0666 for a file and 0777 for a folder.
    const mode_t read = directory ? 055 : 044;
    const mode_t write = directory ? 033 : 022;
    return (directory ? 0700 : 0600) | ((others & kOthersRead) ? read : 0) |
           ((others & kOthersWrite) ? write : 0);
}

}  // namespace

// Returns false only when the given descriptor cannot be read. It fills the mode for the new
// object and what a folder would pass on.
bool RightsForNewObject(const std::string& native, const SECURITY_ATTRIBUTES* security,
                        bool directory, NewObjectRights& rights) {
    rights = NewObjectRights{};
    DescriptorRights descriptor;
    if (!DescriptorRightsOf(security, descriptor)) {
        return false;
    }
    unsigned parentOthers = 0;
    const bool parentPassesOn = InheritedBy(ParentOf(native), parentOthers);
    if (!descriptor.given) {
        // The folder's inheritable entries alone; none: the process's default.
        rights.exact = parentPassesOn;
        // Without a descriptor, exact stays false when the parent passes nothing on, so the caller
        // leaves 0666 or 0777 to the umask.
        rights.mode = parentPassesOn ? ModeOf(parentOthers, directory) : (directory ? 0777 : 0666);
        rights.passesOn = parentPassesOn;
        rights.inherit = parentOthers;
        return true;
    }
    rights.exact = true;
    if (!descriptor.daclPresent) {
        rights.mode = directory ? 0777 : 0666;  // no DACL: everyone has access
        return true;
    }
    // A protected descriptor keeps the parent's inheritable rights out of both the mode and what
    // is passed on.
    const bool inherits = parentPassesOn && !descriptor.isProtected;
    rights.mode = ModeOf(descriptor.own | (inherits ? parentOthers : 0), directory);
    rights.passesOn = descriptor.passesOn || inherits;
    rights.inherit = descriptor.inherit | (inherits ? parentOthers : 0);
    return true;
}

int SetFolderInheritance(const std::string& native, const NewObjectRights& rights) {
    // A missing default ACL, or a file system without ACLs, counts as success when there is
    // nothing to pass on.
    if (!rights.passesOn) {
        if (removexattr(native.c_str(), kDefaultAcl) != 0 && errno != ENODATA &&
            errno != EOPNOTSUPP) {
            return errno;
        }
        return 0;
    }
    uint16_t others = 0;
    // Read passes on r-x and write passes on -wx. The owner always gets rwx, and the group and
    // others entries carry the same rights.
    others |= (rights.inherit & kOthersRead) ? (ACL_READ | ACL_EXECUTE) : 0;
    others |= (rights.inherit & kOthersWrite) ? (ACL_WRITE | ACL_EXECUTE) : 0;
    const AclEntry entries[] = {
        {ACL_USER_OBJ, ACL_READ | ACL_WRITE | ACL_EXECUTE, static_cast<uint32_t>(ACL_UNDEFINED_ID)},
        {ACL_GROUP_OBJ, others, static_cast<uint32_t>(ACL_UNDEFINED_ID)},
        {ACL_OTHER, others, static_cast<uint32_t>(ACL_UNDEFINED_ID)},
    };
    // The header holds only the version, copied at the front. The vector starts zeroed, so any
    // other header bytes stay 0.
    std::vector<uint8_t> value(sizeof(posix_acl_xattr_header) + sizeof entries);
    const uint32_t version = POSIX_ACL_XATTR_VERSION;
    memcpy(value.data(), &version, sizeof version);
    memcpy(value.data() + sizeof(posix_acl_xattr_header), entries, sizeof entries);
    // Returns 0 on success or the errno of the failure, for the caller to turn into a Windows
    // error.
    return setxattr(native.c_str(), kDefaultAcl, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

}  // namespace kvw
