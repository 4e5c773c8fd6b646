// The quoted text form: a text in double quotes with backslash, double quote, tab,
// carriage return, line feed and NUL escaped by a backslash, and every other control
// character, combining mark (Grapheme_Extend) or non-printable character (general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than the space; Unicode 15.0)
// written as "\u{" + lower-case hexadecimal code point + "}". All other characters,
// single quotes and emoji among them, stay as they are.
//
// Texts are taken as UTF-8. A byte that is not part of a well-formed UTF-8 sequence
// (a stray continuation byte, a truncated or overlong sequence, an encoded surrogate or
// a value above U+10FFFF) is written as "\x" + two upper-case hexadecimal digits, one
// escape per byte: the reader sees the byte itself, and it cannot be mistaken for a
// real U+FFFD, which prints as it is.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The quoted form of a UTF-8 text.
std::string quoted(std::string_view text);

// Appends the quoted form of `text` to `out`.
void append_quoted(std::string& out, std::string_view text);

}  // namespace base
