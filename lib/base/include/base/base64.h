// URL-safe base64 (alphabet A-Z, a-z, 0-9, "-", "_"), as identifiers and registry
// credentials use it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Without "=" padding: 16 bytes give 22 characters.
std::string base64url_unpadded(std::span<const std::uint8_t> bytes);
std::string base64url_unpadded(std::string_view bytes);

// With "=" padding to a multiple of four characters.
std::string base64url_padded(std::string_view bytes);
std::string base64url_padded(std::span<const std::uint8_t> bytes);

}  // namespace base
