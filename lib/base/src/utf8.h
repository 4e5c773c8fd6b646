// UTF-8 decoding and the quoted form's escape table, shared inside the base library.
#pragma once

#include <cstddef>
#include <string_view>

namespace base::detail {

// Decodes the well-formed UTF-8 sequence at the start of `text` (which must not be
// empty): returns its length in bytes and stores its code point, or returns 0 when the
// first byte does not begin a well-formed sequence (stray continuation byte, truncated
// or overlong sequence, encoded surrogate, value above U+10FFFF).
std::size_t decode_utf8(std::string_view text, char32_t& code_point);

// Whether the quoted form writes the code point as a "\u{...}" escape.
bool is_escaped_in_quoted(char32_t code_point);

}  // namespace base::detail
