/*
 * Judges an open script file or run folder by its handle: GetFileInformationByHandle gives the
 * attributes, and OwnedByServiceAlone asks KvGetFileOwnership whether the owner is known and not
 * KV_OWNER_OTHER and whether others may write. CheckScriptFile reports the first failing step as
 * its own ScriptVerdict, in order: missing, not regular, wrong owner, open to write.
 */
#include "script_rules.h"

#include <win32/file.h>
#include <win32/security.h>

namespace kvws {

namespace {

constexpr DWORD kNotAPlainFile =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

bool OwnedByServiceAlone(HANDLE object, bool* ownerKnown) {
    KV_FILE_OWNERSHIP ownership{};
    *ownerKnown =
        KvGetFileOwnership(object, &ownership) != FALSE && ownership.Owner != KV_OWNER_OTHER;
    return *ownerKnown && ownership.OthersMayWrite == FALSE;
}

}  // namespace

ScriptVerdict CheckScriptFile(HANDLE script) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (script == nullptr || script == INVALID_HANDLE_VALUE ||
        !GetFileInformationByHandle(script, &info)) {
        return ScriptVerdict::kMissing;
    }
    if ((info.dwFileAttributes & kNotAPlainFile) != 0) {
        return ScriptVerdict::kNotRegular;
    }
    bool ownerKnown = false;
    if (!OwnedByServiceAlone(script, &ownerKnown)) {
        // An unknown or foreign owner gives kWrongOwner; an acceptable owner whose file others may
        // write gives kOpenToWrite.
        return ownerKnown ? ScriptVerdict::kOpenToWrite : ScriptVerdict::kWrongOwner;
    }
    return ScriptVerdict::kRunnable;
}

bool IsServiceOnlyFolder(HANDLE folder) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (folder == nullptr || folder == INVALID_HANDLE_VALUE ||
        !GetFileInformationByHandle(folder, &info)) {
        return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return false;
    }
    bool ownerKnown = false;
    return OwnedByServiceAlone(folder, &ownerKnown);
}

}  // namespace kvws
