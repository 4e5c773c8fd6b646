/*
 * Decodes one UTF-8 sequence at a time by hand, rejecting overlong forms, surrogates and code
 * points above U+10FFFF. On that it builds a whole-text check and a copy that replaces each
 * undecodable byte with U+FFFD.
 */
#include "base/utf8.h"

namespace base {

// text must not be empty. Returns the sequence length from 1 to 4, or 0 with code_point untouched.
std::size_t decode_utf8(std::string_view text, char32_t& code_point) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  // The smallest code point of each length rules out overlong forms.
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // For example, E0 80 80 decodes to 0, below 0x800, so it is rejected as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  code_point = cp;
  return len;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t code_point = 0;
    std::size_t length = decode_utf8(bytes, code_point);
    if (length == 0) {
      // One U+FFFD replaces each bad byte, and decoding resumes at the next byte: a truncated
      // "\xE2\x82" becomes two replacements.
      out += "\xEF\xBF\xBD";
      length = 1;
    } else {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    char32_t code_point = 0;
    std::size_t length = decode_utf8(bytes, code_point);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

}  // namespace base
