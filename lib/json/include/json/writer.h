// The compact JSON writer: no white space anywhere, entries in the order written.
// Texts are escaped as the server expects: `"` and `\` with a backslash; backspace,
// form feed, newline, carriage return and tab as \b \f \n \r \t; other control
// characters below 0x20 as \u00XX (lower-case hex); everything else, "/" and non-ASCII
// included, unchanged. Writing never fails.
//
//   json::Writer w;
//   w.begin_object(); w.key("version"); w.string("V018"); w.end_object();
//   std::string body = std::move(w).take();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

class Writer {
 public:
  // Room for the usual message at once, not grown character by character.
  Writer() { out_.reserve(256); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // An object key; the next call writes its value.
  void key(std::string_view name);
  void string(std::string_view text);
  void number(std::uint64_t n);
  void number(std::int64_t n);
  void number(std::uint32_t n) { number(static_cast<std::uint64_t>(n)); }
  void boolean(bool b);
  void null();

  const std::string& text() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    need_comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }

  std::string out_;
  bool need_comma_ = false;
};

// Appends `text` as a JSON string (with its quotes) to `out`.
void append_json_string(std::string& out, std::string_view text);

}  // namespace json
