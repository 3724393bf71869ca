// The host paths user processes name: "X:\dir\file", "\\?\X:\dir\file",
// "\\.\X:\dir\file",
// device paths ("\\.\X:", "\\.\PhysicalDriveN", "\\?\Volume{...}") and
// shadow-copy devices ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN",
// optionally followed by a path inside the snapshot).
#include "storage_clients.h"

namespace kv::storage {

namespace {

bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        char16_t a = text[i];
        char16_t b = prefix[i];
        if (a >= u'a' && a <= u'z') {
            a = static_cast<char16_t>(a - u'a' + u'A');
        }
        if (b >= u'a' && b <= u'z') {
            b = static_cast<char16_t>(b - u'a' + u'A');
        }
        if (a != b) {
            return false;
        }
    }
    return true;
}

bool IsLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

std::u16string Backslashes(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    return out;
}

}  // namespace

ParsedPath ParseHostPath(std::u16string_view path) {
    ParsedPath parsed;
    constexpr std::u16string_view kShadow = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
    if (StartsWithFolded(path, kShadow)) {
        size_t end = kShadow.size();
        while (end < path.size() && path[end] >= u'0' && path[end] <= u'9') {
            ++end;
        }
        if (end == kShadow.size()) {
            return parsed;
        }
        parsed.kind = ParsedPath::Kind::Snapshot;
        parsed.device = std::u16string(path.substr(0, end));
        std::u16string rest = Backslashes(path.substr(end));
        parsed.rest = rest == u"\\" ? u"" : rest;
        return parsed;
    }
    // "\\?\X:..." is a file path; so is "\\.\X:\..." (the volume device
    // followed by a path in its file system), while "\\.\X:" alone is the device.
    bool fileOfDevice = StartsWithFolded(path, u"\\\\.\\") && path.size() >= 7 &&
                        IsLetter(path[4]) && path[5] == u':' &&
                        (path[6] == u'\\' || path[6] == u'/');
    if ((StartsWithFolded(path, u"\\\\?\\") && path.size() >= 6 && IsLetter(path[4]) &&
         path[5] == u':') ||
        fileOfDevice) {
        path.remove_prefix(4);
    } else if (StartsWithFolded(path, u"\\\\.\\") || StartsWithFolded(path, u"\\\\?\\")) {
        parsed.kind = ParsedPath::Kind::Device;
        parsed.device = std::u16string(path);
        return parsed;
    }
    if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':') {
        parsed.kind = ParsedPath::Kind::File;
        parsed.letter = path[0];
        parsed.rest = Backslashes(path.substr(2));
        if (parsed.rest.empty() || parsed.rest[0] != u'\\') {
            parsed.rest.insert(parsed.rest.begin(), u'\\');
        }
    }
    return parsed;
}

}  // namespace kv::storage
