#include "password_hash.h"

#include <win32/wtext.h>

#include <crypt.h>

#include <memory>

namespace kvnet {
namespace {

constexpr size_t kDesHashLength = 13;
constexpr size_t kKeyBytes = 8;

bool IsSaltCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '/';
}

}  // namespace

std::string HashPassword(const WCHAR* password, std::string_view sharedText) {
    if (password == nullptr || sharedText.size() < 2 || !IsSaltCharacter(sharedText[0]) ||
        !IsSaltCharacter(sharedText[1])) {
        return {};
    }
    char narrow[512];
    int converted = KvWideToNarrow(narrow, sizeof narrow, password);
    // Only the first 8 bytes count, so a password cut at 511 bytes hashes the same.
    if (converted != 0 && converted != 80) {
        return {};
    }
    char key[kKeyBytes + 1] = {};  // a shorter password is padded with zero bytes
    for (size_t i = 0; i < kKeyBytes && narrow[i] != 0; ++i) {
        key[i] = narrow[i];
    }
    const char salt[3] = {sharedText[0], sharedText[1], 0};

    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(key, salt, data.get());
    std::string result = hash != nullptr ? hash : "";
    if (result.size() != kDesHashLength || result[0] != salt[0] || result[1] != salt[1]) {
        return {};
    }
    return result;
}

}  // namespace kvnet
