// Percent-encoding of a text as one URL component: every byte but the unreserved
// characters of RFC 3986 (letters, digits, "-", ".", "_", "~") becomes "%" and two
// upper-case hexadecimal digits, so the text can never add a "/", "?", "#" or "&".
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string percent_encode(std::string_view text);

}  // namespace base
