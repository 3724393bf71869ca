// Text helpers of the machine services: names compared without regard to case
// (registry keys and values, services, event sources, device names) and the
// escaping used by the services' text stores.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace kv::machine {

// The form of a name under which it is looked up: every letter upper case.
std::u16string FoldName(std::u16string_view name);

// Escapes text for one field of a store line: '%', blanks and control
// characters become "%XX" (UTF-8 bytes); the result holds no blank or line break.
std::string EscapeField(std::u16string_view text);
// Reverses EscapeField; false for a malformed escape.
bool UnescapeField(std::string_view field, std::u16string* text);

std::string HexBytes(const std::vector<uint8_t>& bytes);
bool ParseHexBytes(std::string_view hex, std::vector<uint8_t>* bytes);

// Splits on a separator, keeping empty pieces.
std::vector<std::string_view> SplitText(std::string_view text, char separator);
std::string_view TrimText(std::string_view text);

}  // namespace kv::machine
