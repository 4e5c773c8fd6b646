// UTF-8 checks for texts read from files and written into them.
#pragma once

#include <cstddef>
#include <string_view>

namespace config::utf8 {

// Length of the well-formed sequence at the start of `text` (not empty) and its code
// point, or 0 when the first byte does not begin one (stray continuation, truncated or
// overlong sequence, surrogate, above U+10FFFF).
std::size_t decode(std::string_view text, char32_t& code_point);

bool is_valid(std::string_view text);

}  // namespace config::utf8
