// The task service's log beside its program: one entry per message, the date
// and time on one line and the message indented on the next.
#pragma once

namespace kvts {

// Appends one entry (printf format); an entry that cannot be written is lost.
void WriteTaskLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kvts
