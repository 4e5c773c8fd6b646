// The quoted form's escape table, shared inside the base library.
#pragma once

namespace base::detail {

// Whether the quoted form writes the code point as a "\u{...}" escape.
bool is_escaped_in_quoted(char32_t code_point);

}  // namespace base::detail
