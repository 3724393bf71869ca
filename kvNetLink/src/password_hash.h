// The agent password as the server sees it: the traditional DES crypt(3) hash,
// keyed with the password's first 8 bytes and salted with the shared text's
// first two characters.
#pragma once

#include <kv/win_types.h>

#include <string>
#include <string_view>

namespace kvnet {

// The 13-character hash, or an empty text when the password cannot be taken
// as narrow text, the salt is not usable or crypt fails (its failure text is
// never returned).
std::string HashPassword(const WCHAR* password, std::string_view sharedText);

}  // namespace kvnet
