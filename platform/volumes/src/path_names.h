// Paths and names on a volume: splitting "\dir\file" into components,
// comparing names without case, and matching the "*" and "?" masks of a search.
#pragma once

#include "file_system.h"

#include <win32/wtext.h>

#include <string>
#include <string_view>

namespace kv::volumes {

// Splits a path relative to the volume root. "." components are dropped and
// ".." goes up one level (never above the root). A name with a character that
// Windows forbids in file names gives ERROR_INVALID_NAME.
DWORD SplitPath(const WCHAR* path, PathParts* parts);

// Names are compared without case by kv::NamesEqualIgnoringCase (win32/wtext.h).
using kv::NamesEqualIgnoringCase;

// Windows search masks: "*" any run of characters, "?" one character, case
// ignored; "*.*" matches every name, also one without a dot.
bool MaskMatches(std::u16string_view mask, std::u16string_view name);

// Copies a name into a fixed WCHAR field, cut to fit and terminated.
void CopyName(std::u16string_view name, WCHAR* field, size_t capacity);

}  // namespace kv::volumes
