// Turning bytes of unknown origin (host names, file names) into valid UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence replaced by
// U+FFFD, one replacement per byte.
std::string to_valid_utf8(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

}  // namespace base
