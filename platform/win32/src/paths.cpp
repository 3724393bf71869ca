/*
 * Turns Windows-style paths into native ones: backslashes become slashes, and each component that
 * exists is matched against its folder's entries regardless of case, so a path written in any case
 * finds the file on a case-sensitive file system. Components from the first missing one on are
 * kept as written. NotFoundError picks between file-not-found and path-not-found from whether the
 * parent folder exists.
 */
#include "internal/paths.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <win32/file.h>
#include <win32/wtext.h>

#include <vector>

namespace kvw {

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    // lstat, so a dangling link still counts as present.
    return lstat(path.c_str(), &st) == 0;
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    // Compares UTF-8 byte lengths first, so names whose case forms differ in length never match.
    if (a.size() != b.size()) {
        return false;
    }
    return KvWcsICmp(kv::ToUtf16(a).c_str(), kv::ToUtf16(b).c_str()) == 0;
}

// Finds `name` in folder `dir` regardless of case; the name as given otherwise.
std::string MatchInFolder(const std::string& dir, const std::string& name) {
    std::string exact = (dir == "/" ? "/" : dir + "/") + name;
    if (Exists(exact)) {
        return name;
    }
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) {
        return name;
    }
    std::string found = name;
    // The first case-insensitive match in readdir order wins.
    while (dirent* e = readdir(d)) {
        if (EqualIgnoringCase(e->d_name, name)) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

bool IsHostPath(const WCHAR* path) {
    if (path == nullptr) {
        return false;
    }
    if (((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
        path[1] == u':') {
        return true;
    }
    if ((path[0] == u'\\' || path[0] == u'/') && (path[1] == u'\\' || path[1] == u'/') &&
        (path[2] == u'.' || path[2] == u'?') && (path[3] == u'\\' || path[3] == u'/')) {
        return true;
    }
    return path[0] == u'\\' && path[1] == u'?' && path[2] == u'?' && path[3] == u'\\';
}

std::string NativePathUtf8(const std::string& path) {
    std::string p = path;
    for (char& c : p) {
        if (c == '\\') {
            c = '/';
        }
    }
    // Split into components and match each existing one regardless of case.
    std::string out = (!p.empty() && p[0] == '/') ? "/" : "";
    std::string dir = out.empty() ? "." : "/";
    size_t i = 0;
    bool missing = false;
    // The <= takes the last component too, after the final slash or with none; empty parts from
    // "//" or a trailing slash are dropped.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) {
            j = p.size();
        }
        std::string part = p.substr(i, j - i);
        i = j + 1;
        if (part.empty()) {
            continue;
        }
        std::string name =
            (missing || part == "." || part == "..") ? part : MatchInFolder(dir, part);
        if (!out.empty() && out.back() != '/') {
            out += '/';
        }
        out += name;
        dir = out;
        if (!missing && !Exists(out)) {
            missing = true;
        }
    }
    return out.empty() ? std::string(".") : out;
}

bool NativePath(const WCHAR* path, std::string& out) {
    if (path == nullptr) {
        return false;
    }
    size_t n = KvWcsLen(path);
    // Each UTF-16 unit becomes at most three UTF-8 bytes, plus one for the NUL.
    std::vector<char> buf(n * 3 + 1);
    if (KvUtf16ToUtf8(buf.data(), buf.size(), path) != KV_CRT_OK) {
        return false;
    }
    out = NativePathUtf8(buf.data());
    return true;
}

DWORD NotFoundError(const std::string& nativePath) {
    size_t slash = nativePath.find_last_of('/');
    // A bare name or one directly under "/" has no parent to test.
    if (slash == std::string::npos || slash == 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    struct stat st;
    if (stat(nativePath.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return ERROR_PATH_NOT_FOUND;
    }
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace kvw

extern "C" DWORD KvNativePath(LPCWSTR path, char* out, size_t outSize) {
    if (path == nullptr || out == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (kvw::IsHostPath(path)) {
        return ERROR_INVALID_NAME;
    }
    std::string native;
    if (!kvw::NativePath(path, native)) {
        return ERROR_INVALID_NAME;
    }
    if (native.size() + 1 > outSize) {
        if (outSize > 0) {
            out[0] = 0;
        }
        return ERROR_FILENAME_EXCED_RANGE;
    }
    memcpy(out, native.c_str(), native.size() + 1);
    return 0;
}
