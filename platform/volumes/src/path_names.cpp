/*
 * Turns volume-relative paths into lists of components and tests names against search masks.
 * SplitPath checks each character with ForbiddenInName and collects components into PathParts.
 * MaskMatches hands the work to MatchFrom, a wildcard matcher that can step back to the last star,
 * and retries without a trailing ".*". CopyName writes a name into a fixed field.
 */
#include "path_names.h"

#include <win32/wtext.h>

namespace kv::volumes {

namespace {

// SplitPath tests for backslash and slash as separators before it calls this, so those two never
// reach here. Control characters below 32 and the seven listed characters are refused.
bool ForbiddenInName(char16_t c) {
    if (c < 32) {
        return true;
    }
    switch (c) {
        case u'<':
        case u'>':
        case u':':
        case u'"':
        case u'|':
        case u'?':
        case u'*':
            return true;
        default:
            return false;
    }
}

bool MatchFrom(std::u16string_view mask, std::u16string_view name) {
    size_t m = 0;
    size_t n = 0;
    // npos means no star has been seen yet, so a mismatch fails at once. starName is where in the
    // name the last star began absorbing characters.
    size_t starMask = std::u16string_view::npos;
    size_t starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == u'*') {
            starMask = m++;
            starName = n;
        } else if (m < mask.size() &&
                   (mask[m] == u'?' || KvWcharUpper(mask[m]) == KvWcharUpper(name[n]))) {
            ++m;
            ++n;
        } else if (starMask != std::u16string_view::npos) {
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest of the name. Any other mask character left over means no
    // match.
    while (m < mask.size() && mask[m] == u'*') {
        ++m;
    }
    return m == mask.size();
}

}  // namespace

DWORD SplitPath(const WCHAR* path, PathParts* parts) {
    // Cleared first, so after an error parts holds the components collected before the failing
    // one.
    parts->clear();
    if (path == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string current;
    // Ends the component in current. Empty ones (from leading or doubled separators) and "." are
    // dropped, and ".." pops the last kept one or does nothing at the root. Example: "\a\.\b\..\c"
    // gives {a, c}.
    auto finish = [&]() -> DWORD {
        if (current.empty() || current == u".") {
            current.clear();
            return ERROR_SUCCESS;
        }
        if (current == u"..") {
            if (!parts->empty()) {
                parts->pop_back();
            }
            current.clear();
            return ERROR_SUCCESS;
        }
        if (current.size() > 255) {
            return ERROR_FILENAME_EXCED_RANGE;
        }
        parts->push_back(std::move(current));
        current.clear();
        return ERROR_SUCCESS;
    };
    for (const WCHAR* p = path; *p != 0; ++p) {
        if (*p == u'\\' || *p == u'/') {
            if (DWORD error = finish(); error != ERROR_SUCCESS) {
                return error;
            }
            continue;
        }
        if (ForbiddenInName(*p)) {
            return ERROR_INVALID_NAME;
        }
        current.push_back(*p);
    }
    // The last component has no separator after it, so it is finished here.
    return finish();
}

bool MaskMatches(std::u16string_view mask, std::u16string_view name) {
    // Both full masks short-cut, which is how "*.*" also matches a name without a dot.
    if (mask == u"*" || mask == u"*.*") {
        return true;
    }
    if (MatchFrom(mask, name)) {
        return true;
    }
    // "name.*" also matches "name" (a mask's trailing ".*" allows no extension).
    if (mask.size() >= 2 && mask.substr(mask.size() - 2) == u".*") {
        // Example: "readme.*" is retried as "readme", which matches "README".
        return MatchFrom(mask.substr(0, mask.size() - 2), name);
    }
    return false;
}

void CopyName(std::u16string_view name, WCHAR* field, size_t capacity) {
    if (capacity == 0) {
        return;
    }
    // One place is kept for the terminator. With capacity 4, "abcdef" becomes "abc" and a 0; a
    // capacity of 0 writes nothing.
    size_t count = name.size() < capacity - 1 ? name.size() : capacity - 1;
    for (size_t i = 0; i < count; ++i) {
        field[i] = name[i];
    }
    field[count] = 0;
}

}  // namespace kv::volumes
