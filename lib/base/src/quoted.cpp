#include "base/quoted.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"
#include "utf8.h"

namespace base {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Code points escaped by the quoted form, as sorted inclusive ranges.
constexpr CodeRange kEscaped[] = {
#include "unicode_tables.inc"
};

void append_hex_escape(std::string& out, char32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[cp & 0xf];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

void append_byte_escape(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 0xf]);
}

}  // namespace

namespace detail {

bool is_escaped_in_quoted(char32_t cp) {
  if (cp > 0x10FFFF) return true;
  // upper_bound finds the first range starting after cp, so the range just before it is the only
  // one that can contain cp.
  auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  // If cp lies between two ranges, that previous range ends below cp and the result is false.
  return it != std::begin(kEscaped) && cp <= std::prev(it)->last;
}

}  // namespace detail

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    char32_t cp;
    const std::size_t len = decode_utf8(text, cp);
    // An undecodable byte is escaped on its own, and decoding starts again at the very next byte.
    if (len == 0) {
      append_byte_escape(out, static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (detail::is_escaped_in_quoted(cp)) {
          append_hex_escape(out, cp);
        } else {
          // Copies the original bytes of the sequence rather than encoding cp again.
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace base
