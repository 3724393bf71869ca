// The session's identity file: a copy of the installation's SSH private key
// that exists only while a session that uses it is open.
#include "local_file.h"
#include "settings.h"

#include <kvNetLink.h>
#include <win32/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

constexpr size_t kKeyFileLimit = 64 * 1024;  // a key file is about 1.5 KB

// The key file's text with its line ends as read in text mode (CR LF -> LF).
bool ReadKeyText(std::string& text) {
    text.clear();
    std::u16string keyPath;
    if (!kvnet::ReadKeyFilePath(keyPath)) {
        return false;
    }
    std::string native = kvnet::NativePath(keyPath.c_str());
    int fd = native.empty() ? -1 : open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string raw;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && raw.size() <= kKeyFileLimit) {
        raw.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (n < 0 || raw.empty() || raw.size() > kKeyFileLimit) {
        return false;
    }
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            continue;
        }
        text.push_back(raw[i]);
    }
    return true;
}

// Written as a text-mode write would: every line feed becomes CR LF, and the
// key ends with a line feed.
std::string TextModeForm(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 2);
    for (char c : text) {
        if (c == '\n') {
            out.push_back('\r');
        }
        out.push_back(c);
    }
    if (text.empty() || text.back() != '\n') {
        out.append("\r\n");
    }
    return out;
}

}  // namespace

UINT32 ZQNET_createsshid(const WCHAR* identityPath) {
    if (identityPath == nullptr || identityPath[0] == 0) {
        return ZQNET_SUCCESS;
    }
    std::string key;
    if (!ReadKeyText(key)) {
        return ZQNET_ERR_SSHID_HANDLE;
    }
    int fd = kvnet::CreateFreshFile(identityPath, kvnet::kOwnerOnlyMode);
    if (fd < 0) {
        return ZQNET_ERR_SSHID_HANDLE;
    }
    std::string content = TextModeForm(key);
    bool written = KvWriteAll(fd, content.data(), content.size()) != 0;
    bool closed = close(fd) == 0;
    if (!written || !closed) {
        kvnet::RemoveLocalFile(identityPath);
        return ZQNET_ERR_SSHID_WRITE;
    }
    return ZQNET_SUCCESS;
}

UINT32 ZQNET_delsshid(const WCHAR* identityPath) {
    if (identityPath == nullptr || identityPath[0] == 0) {
        return ZQNET_SUCCESS;
    }
    return kvnet::RemoveLocalFile(identityPath) ? ZQNET_SUCCESS : ZQNET_ERR_SSHID_REMOVE;
}
