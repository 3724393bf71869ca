// The text of the one-line schedule files as their readers decode it. The
// encoding is told once, from the file's first bytes; the agent and the
// runner then read the body by rules of their own that differ on purpose:
//
//   mark (first bytes)     the agent reads            the runner reads
//   FF FE 00 00            UTF-32 LE                  UTF-16 LE (a first U+0000)
//   00 00 FE FF            UTF-32 BE                  nothing (not UTF-8)
//   FF FE                  UTF-16 LE                  UTF-16 LE
//   FE FF                  UTF-16 BE                  UTF-16 BE
//   EF BB BF               UTF-8                      UTF-8
//   none                   UTF-8, else ANSI (Latin-1) strict UTF-8, else nothing
//   start of a mark only   nothing (an empty text)    "FF FE": UTF-16 LE; else no mark
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kvschedule {

enum class TextMark {
    None,
    Utf8,
    Utf16Le,
    Utf16Be,
    Utf32Le,
    Utf32Be,
    // The bytes are the start of a mark and too few to tell which (a lone
    // FF, "FF FE" alone, "EF BB" ...).
    Undecided,
};

// The mark the bytes start with.
TextMark DetectTextMark(const std::string& bytes);

// The length in bytes of the mark.
size_t TextMarkLength(TextMark mark);

// The text as the agent reads it: UTF-8 is taken as far as its lead bytes and
// continuation bytes go (a coded surrogate or a value past U+10FFFF passes),
// and bytes that are no UTF-8 are ANSI (Latin-1). Nothing when a marked body
// does not decode (odd length, broken surrogate pair, bad UTF-8 after its
// mark) or when the mark is undecided.
std::optional<std::u32string> DecodeAsAgentReads(const std::string& bytes);

// The text as the runner reads it, in UTF-8: a UTF-16 mark of either order
// or a UTF-8 mark is honoured, everything else must be valid UTF-8 (no
// surrogate, nothing past U+10FFFF, no overlong form). Nothing when the bytes
// are no valid text in their encoding.
std::optional<std::string> DecodeAsRunnerReads(const std::string& bytes);

// The lines of a text, split at "\r\n", "\r" or "\n". A last line without an
// ending counts; an empty text has no line.
std::vector<std::u32string> SplitTextLines(const std::u32string& text);

// The first line of a UTF-8 text without its ending; nothing for an empty text.
std::optional<std::string> FirstTextLine(const std::string& text);

// Any code point in UTF-8's form (a surrogate or a value past U+10FFFF is
// written in the same form, so that nothing is lost).
std::string Utf8Of(const std::u32string& text);

// The code points of a text in UTF-8's form as Utf8Of writes it (the reverse
// of Utf8Of); a byte that starts no sequence is taken as the character of its
// number.
std::u32string CodePointsOf(const std::string& text);

}  // namespace kvschedule
