#include "script_rules.h"

#include <sys/stat.h>

namespace kvws {

ScriptVerdict CheckScriptFile(const std::string& nativePath, uid_t serviceUid) {
    struct stat info {};
    if (lstat(nativePath.c_str(), &info) != 0) {
        return ScriptVerdict::kMissing;
    }
    if (!S_ISREG(info.st_mode)) {
        return ScriptVerdict::kNotRegular;
    }
    if (info.st_uid != serviceUid && info.st_uid != 0) {
        return ScriptVerdict::kWrongOwner;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return ScriptVerdict::kOpenToWrite;
    }
    return ScriptVerdict::kRunnable;
}

}  // namespace kvws
