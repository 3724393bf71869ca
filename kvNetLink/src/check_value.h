// The check value that ends every remote command naming a client: SHA-1 over
// the byte sums of four texts, the shared text standing in for "@@".
#pragma once

#include <kv/win_types.h>

#include <string>
#include <string_view>

namespace kvnet {

// The four texts as narrow text (each at most 511 bytes, as the conversion
// leaves them). A text equal to "@@" is replaced by the shared text.
UINT32 CheckValue(const std::string (&texts)[4], std::string_view sharedText);

// The same from wide texts (null counts as empty), converted byte for code.
UINT32 CheckValueOfWide(const WCHAR* a, const WCHAR* b, const WCHAR* c, const WCHAR* d,
                        std::string_view sharedText);

}  // namespace kvnet
