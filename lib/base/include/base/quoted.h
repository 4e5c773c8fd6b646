// The quoted text form: a text in double quotes with backslash, double quote, tab,
// carriage return, line feed and NUL escaped by a backslash, and every other control
// character, combining mark (Grapheme_Extend) or non-printable character (general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than the space) written as
// "\u{" + lower-case hexadecimal code point + "}". Bytes that are not valid UTF-8 are
// taken one by one as U+FFFD would be lost information, so each invalid byte is written
// as "\u{fffd}".
#pragma once

#include <string>
#include <string_view>

namespace base {

// The quoted form of a UTF-8 text.
std::string quoted(std::string_view text);

// Appends the quoted form of `text` to `out`.
void append_quoted(std::string& out, std::string_view text);

}  // namespace base
