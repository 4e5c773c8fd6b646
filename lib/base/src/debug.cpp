#include "base/debug.h"

#include <cmath>

#include "base/quoted.h"

namespace base {

void DebugFormatter::write(std::string_view text) {
  if (!pretty_) {
    out_.append(text);
    return;
  }
  // Indentation is inserted lazily at the start of each line, so a nested value that
  // begins after "name: " continues its inner lines at its own depth.
  while (!text.empty()) {
    if (at_line_start_) {
      out_.append(static_cast<size_t>(depth_) * 4, ' ');
      at_line_start_ = false;
    }
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out_.append(text);
      return;
    }
    out_.append(text.substr(0, nl + 1));
    at_line_start_ = true;
    text.remove_prefix(nl + 1);
  }
}

DebugFormatter::Struct::Struct(DebugFormatter& f, std::string_view name) : f_(f) { f_.write(name); }

void DebugFormatter::Struct::begin_field(std::string_view name) {
  if (f_.pretty_) {
    if (!has_fields_) {
      f_.write(" {\n");
      ++f_.depth_;
    }
  } else {
    f_.write(has_fields_ ? ", " : " { ");
  }
  has_fields_ = true;
  f_.write(name);
  f_.write(": ");
}

void DebugFormatter::Struct::end_field() {
  if (f_.pretty_) f_.write(",\n");
}

void DebugFormatter::Struct::finish() {
  if (!has_fields_) return;
  if (f_.pretty_) {
    --f_.depth_;
    f_.write("}");
  } else {
    f_.write(" }");
  }
}

DebugFormatter::Tuple::Tuple(DebugFormatter& f, std::string_view name)
    : f_(f), named_(!name.empty()) {
  f_.write(name);
}

void DebugFormatter::Tuple::begin_item() {
  if (f_.pretty_) {
    if (!has_items_) {
      f_.write("(\n");
      ++f_.depth_;
    }
  } else {
    f_.write(has_items_ ? ", " : "(");
  }
  has_items_ = true;
}

void DebugFormatter::Tuple::end_item() {
  if (f_.pretty_) f_.write(",\n");
}

void DebugFormatter::Tuple::finish() {
  if (!has_items_) {
    // A unit case prints as its bare name; an unnamed empty tuple as "()".
    if (!named_) f_.write("()");
    return;
  }
  if (f_.pretty_) --f_.depth_;
  f_.write(")");
}

DebugFormatter::List::List(DebugFormatter& f) : f_(f) { f_.write("["); }

void DebugFormatter::List::begin_item() {
  if (f_.pretty_) {
    if (!has_items_) {
      f_.write("\n");
      ++f_.depth_;
    }
  } else if (has_items_) {
    f_.write(", ");
  }
  has_items_ = true;
}

void DebugFormatter::List::end_item() {
  if (f_.pretty_) f_.write(",\n");
}

void DebugFormatter::List::finish() {
  if (f_.pretty_ && has_items_) --f_.depth_;
  f_.write("]");
}

void debug_fmt(DebugFormatter& f, std::string_view text) { f.write(base::quoted(text)); }
void debug_fmt(DebugFormatter& f, const std::string& text) { f.write(base::quoted(text)); }
void debug_fmt(DebugFormatter& f, const char* text) { f.write(base::quoted(text)); }
void debug_fmt(DebugFormatter& f, bool value) { f.write(value ? "true" : "false"); }

void debug_fmt(DebugFormatter& f, double value) {
  // Whole numbers keep a ".0" so that a float never reads as an integer.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e16) {
    f.write(fmt::format("{:.1f}", value));
  } else if (std::isnan(value)) {
    f.write("NaN");
  } else if (std::isinf(value)) {
    f.write(value > 0 ? "inf" : "-inf");
  } else {
    // Shortest round-trip digits; the exponent without "+" and leading zeros ("1e16",
    // "1.5e-7"), not fmt's "1e+16" and "1.5e-07".
    std::string text = fmt::format("{}", value);
    const auto e = text.find('e');
    if (e != std::string::npos) {
      std::size_t digits = e + 1;
      if (text[digits] == '+') {
        text.erase(digits, 1);
      } else if (text[digits] == '-') {
        ++digits;
      }
      while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
    }
    f.write(text);
  }
}

}  // namespace base
