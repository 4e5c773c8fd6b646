// The one check of well-formed UTF-8 (RFC 3629: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF), and turning bytes of unknown origin (host names,
// file names) into valid UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Decodes the well-formed UTF-8 sequence at the start of `text` (which must not be
// empty): returns its length in bytes and stores its code point, or returns 0 when the
// first byte does not begin a well-formed sequence (stray continuation byte, truncated
// or overlong sequence, encoded surrogate, value above U+10FFFF).
std::size_t decode_utf8(std::string_view text, char32_t& code_point);

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence replaced by
// U+FFFD, one replacement per byte.
std::string to_valid_utf8(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

}  // namespace base
