/*
 * Writes scalars for YAML configuration files: append_scalar leaves a text plain only when
 * needs_quotes finds nothing a YAML reader would treat as syntax or as another type, and otherwise
 * hands it to append_double_quoted, which walks the text one UTF-8 character at a time and escapes
 * what cannot stand inside double quotes.
 */
#include "yaml_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/utf8.h"

namespace config::yaml {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Texts that a YAML 1.1 or 1.2 reader would take for something other than a text.
bool looks_like_other_type(std::string_view text) {
  static constexpr std::array<std::string_view, 22> kWords = {
      "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "yes",
      "Yes", "YES",  "no",   "No",   "NO",   "on",   "On",   "ON",    "off",   "Off",   "OFF"};
  if (std::find(kWords.begin(), kWords.end(), text) != kWords.end()) return true;
  // needs_quotes rules out an empty text before calling this, so text[0] below always exists.
  if (text == "y" || text == "Y" || text == "n" || text == "N" || text == "=") return true;
  // Numbers of any base, signs, fractions and exponents, .inf and .nan.
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // Any leading digit counts, so "+5", "0x1F" and "12:30" are all quoted.
  if (i < text.size() && is_digit(text[i])) return true;
  if (i < text.size() && text[i] == '.') {
    // A dot then a digit, as in ".5" or "-.5", reads as a fraction.
    if (i + 1 < text.size() && is_digit(text[i + 1])) return true;
    std::string_view rest = text.substr(i + 1);
    for (std::string_view special : {"inf", "Inf", "INF", "nan", "NaN", "NAN"}) {
      if (rest == special) return true;
    }
  }
  return false;
}

bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(text.front()) != std::string_view::npos) return true;
  // A trailing colon would make the text read as a mapping key.
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return true;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) {
    return true;
  }
  // A leading "..." could be taken for the end-of-document marker.
  if (text.rfind("...", 0) == 0) return true;
  // Only printable ASCII stands plain; the rest is written with escapes where needed.
  if (std::any_of(text.begin(), text.end(), [](char c) { return c < 0x20 || c > 0x7e; })) {
    return true;
  }
  return looks_like_other_type(text);
}

}  // namespace

void append_double_quoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char32_t c;
    std::size_t length = base::decode_utf8(text, c);
    if (length == 0) {  // not UTF-8: callers check first; keep the byte visible
      c = static_cast<unsigned char>(text[0]);
      length = 1;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xfeff || c == 0xfffe || c == 0xffff) {
          out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

void append_scalar(std::string& out, std::string_view text) {
  if (needs_quotes(text)) {
    append_double_quoted(out, text);
  } else {
    out.append(text);
  }
}

}  // namespace config::yaml
