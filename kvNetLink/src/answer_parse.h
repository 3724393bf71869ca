// The server's one-line answers and the result codes they stand for. Every
// comparison is case-sensitive on the answer with its line end removed.
#pragma once

#include <kv/win_types.h>

#include <string_view>

namespace kvnet {

constexpr size_t kAnswerLimit = 511;

// Turns the bytes the client wrote (each byte one character) into the answer
// text: cut at the last carriage return, then at the last line feed, at most
// 511 characters. answer holds ZQNET_TEXT_CHARS characters.
void AnswerFromBytes(const char* bytes, size_t count, WCHAR* answer);

UINT32 ApiverResult(std::u16string_view answer);
// Fills the feature list (ZQNET_TEXT_CHARS characters) and gives 0 or 17038.
UINT32 FeaturesResult(std::u16string_view answer, WCHAR* list);
UINT32 LoginResult(std::u16string_view answer);
// The client id the server assigned: what follows "PWDOK" and its separator.
// Copied only when the answer is longer than six characters; else out is empty.
void LoginClientId(std::u16string_view answer, WCHAR* out);
UINT32 LiveResult(std::u16string_view answer);

// What the server's answer says of a data session (an upload, a stream): a
// server that refuses one answers "FAIL ..." (or "NOCLIENT", "NOCID" for a
// client or client id it does not know), one that took it whole "OK ...".
// Any other answer, or none (a server that only ends the session), says
// nothing, and the session's end alone tells how it went.
enum class DataAnswer { kSilent, kTaken, kRefused };
DataAnswer DataSessionAnswer(std::u16string_view answer);

}  // namespace kvnet
