// Splitting and reading the fields of the runner's one-line schedule files.
#pragma once

#include <string>
#include <vector>

namespace kvta {

// Splits at every colon; an empty field between two colons or before the first
// one counts, colons at the end of the line add no field.
std::vector<std::string> SplitFields(const std::string& line);

// The field read as strtol does: leading blanks and a sign accepted, reading
// stops at the first non-digit, no digits give 0; a value beyond the range of
// long reads as the nearest limit.
long ReadNumber(const std::string& field);

}  // namespace kvta
