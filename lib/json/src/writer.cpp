/*
 * Builds JSON text into out_, one token per call. Each value-writing method calls separate()
 * before its token, and key() clears need_comma_ after the colon so the value that follows gets no
 * comma of its own. Strings go through append_json_string, which copies unescaped runs in bulk.
 */
#include "json/writer.h"

#include <charconv>

namespace json {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* chunk = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = chunk; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // Bytes at or above 0x20 other than quote and backslash, including every byte of a multibyte
    // UTF-8 sequence, stay in the current run and are copied together later.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flush the run before the escape; chunk then restarts just past the escaped byte.
    out.append(chunk, p);
    chunk = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Copies the run after the last escape, or the whole text when nothing needed escaping.
  out.append(chunk, end);
  out.push_back('"');
}

void Writer::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::string(std::string_view text) {
  separate();
  append_json_string(out_, text);
}

void Writer::number(std::uint64_t n) {
  separate();
  // 24 bytes hold the 20 digits of the u64 maximum, or a sign and 19 digits for the i64 minimum,
  // so to_chars cannot run out of room and r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::number(std::int64_t n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  separate();
  out_ += "null";
}

}  // namespace json
