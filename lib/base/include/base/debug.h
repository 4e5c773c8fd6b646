// The debug text of values, as log lines and error texts show them.
//
// Two forms: compact (`Name { a: 1, b: "x" }`) and pretty (one item a line, four spaces
// of indentation per level, every item followed by a comma). A type takes part by
// providing either a member `void debug_fmt(base::DebugFormatter&) const` or a free
// function `void debug_fmt(base::DebugFormatter&, const T&)` found by argument-dependent
// lookup. Texts print in the quoted form of base/quoted.h.
//
// With fmt, types that have a member `debug_fmt` (or that opt in through
// `base::enable_fmt<T>`) accept "{}" (their `display()` text), "{:?}" (compact) and
// "{:#?}" (pretty), so the system's message texts are format strings as they stand.
// Other values, such as a std::string shown quoted, go through `base::dbg(value)`.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

class DebugFormatter;

// Overloads for the standard types; declared before DebugFormatter::value so that
// its unqualified call finds them for std types, whose namespace ADL would not search.
void debug_fmt(DebugFormatter& f, std::string_view text);
void debug_fmt(DebugFormatter& f, const std::string& text);
void debug_fmt(DebugFormatter& f, const char* text);
void debug_fmt(DebugFormatter& f, bool value);
void debug_fmt(DebugFormatter& f, double value);
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void debug_fmt(DebugFormatter& f, T value);
template <class T>
void debug_fmt(DebugFormatter& f, const std::optional<T>& value);
template <class T>
void debug_fmt(DebugFormatter& f, const std::vector<T>& values);
template <class A, class B>
void debug_fmt(DebugFormatter& f, const std::pair<A, B>& pair);

template <class T>
concept HasMemberDebug = requires(const T& v, DebugFormatter& f) { v.debug_fmt(f); };

template <class T>
void debug_fmt(DebugFormatter& f, const T& value)
  requires HasMemberDebug<T>;

// Writes debug text into a string. Not thread-safe; one formatter per text.
class DebugFormatter {
 public:
  DebugFormatter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  bool pretty() const { return pretty_; }

  // Raw text. In the pretty form every line begins with the current indentation.
  void write(std::string_view text);

  template <class T>
  void value(const T& v) {
    debug_fmt(*this, v);
  }

  // `Name { field: value, ... }`; a record without fields prints as its bare name.
  class Struct {
   public:
    template <class T>
    Struct& field(std::string_view name, const T& v) {
      begin_field(name);
      f_.value(v);
      end_field();
      return *this;
    }
    void finish();

   private:
    friend class DebugFormatter;
    Struct(DebugFormatter& f, std::string_view name);
    void begin_field(std::string_view name);
    void end_field();
    DebugFormatter& f_;
    bool has_fields_ = false;
  };

  // `Name(a, b)`, or `(a, b)` with an empty name (a pair or tuple).
  class Tuple {
   public:
    template <class T>
    Tuple& field(const T& v) {
      begin_item();
      f_.value(v);
      end_item();
      return *this;
    }
    void finish();

   private:
    friend class DebugFormatter;
    Tuple(DebugFormatter& f, std::string_view name);
    void begin_item();
    void end_item();
    DebugFormatter& f_;
    bool has_items_ = false;
    bool named_;
  };

  // `[a, b]`; an empty list is `[]` in both forms.
  class List {
   public:
    template <class T>
    List& entry(const T& v) {
      begin_item();
      f_.value(v);
      end_item();
      return *this;
    }
    template <class Range>
    List& entries(const Range& range) {
      for (const auto& v : range) entry(v);
      return *this;
    }
    void finish();

   private:
    friend class DebugFormatter;
    explicit List(DebugFormatter& f);
    void begin_item();
    void end_item();
    DebugFormatter& f_;
    bool has_items_ = false;
  };

  Struct debug_struct(std::string_view name) { return Struct(*this, name); }
  Tuple debug_tuple(std::string_view name) { return Tuple(*this, name); }
  List debug_list() { return List(*this); }

 private:
  std::string& out_;
  bool pretty_;
  int depth_ = 0;
  bool at_line_start_ = false;
};

template <class T>
std::string debug_text(const T& v, bool pretty = false) {
  std::string out;
  DebugFormatter f(out, pretty);
  f.value(v);
  return out;
}

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void debug_fmt(DebugFormatter& f, T value) {
  f.write(fmt::format_int(value).c_str());
}

template <class T>
void debug_fmt(DebugFormatter& f, const std::optional<T>& value) {
  if (!value) {
    f.write("None");
  } else {
    f.debug_tuple("Some").field(*value).finish();
  }
}

template <class T>
void debug_fmt(DebugFormatter& f, const std::vector<T>& values) {
  f.debug_list().entries(values).finish();
}

template <class A, class B>
void debug_fmt(DebugFormatter& f, const std::pair<A, B>& pair) {
  f.debug_tuple("").field(pair.first).field(pair.second).finish();
}

template <class T>
void debug_fmt(DebugFormatter& f, const T& value)
  requires HasMemberDebug<T>
{
  value.debug_fmt(f);
}

// Opt-in for fmt of types that print through a free `debug_fmt` (enumerations, say).
template <class T>
inline constexpr bool enable_fmt = HasMemberDebug<T>;

template <class T>
concept HasDisplay = requires(const T& v) {
  { v.display() } -> std::convertible_to<std::string>;
};

// A reference to any debug-printable value, for "{:?}" and "{:#?}" in fmt.
template <class T>
struct DebugRef {
  const T& value;
};
template <class T>
DebugRef<T> dbg(const T& value) {
  return DebugRef<T>{value};
}

namespace detail {
// Parses "", "?" or "#?"; returns 0 (display), 1 (compact debug) or 2 (pretty debug).
template <class ParseContext>
constexpr auto parse_debug_spec(ParseContext& ctx, int& mode) {
  auto it = ctx.begin();
  auto end = ctx.end();
  mode = 0;
  if (it != end && *it == '#') {
    ++it;
    if (it == end || *it != '?') throw fmt::format_error("expected '?' after '#'");
    ++it;
    mode = 2;
  } else if (it != end && *it == '?') {
    ++it;
    mode = 1;
  }
  if (it != end && *it != '}') throw fmt::format_error("invalid format specifier");
  return it;
}
}  // namespace detail

}  // namespace base

template <class T>
struct fmt::formatter<T, char, std::enable_if_t<base::enable_fmt<T>>> {
  int mode = 0;
  constexpr auto parse(format_parse_context& ctx) {
    return base::detail::parse_debug_spec(ctx, mode);
  }
  template <class FormatContext>
  auto format(const T& v, FormatContext& ctx) const {
    if (mode == 0) {
      if constexpr (base::HasDisplay<T>) {
        return fmt::format_to(ctx.out(), "{}", v.display());
      } else {
        throw fmt::format_error("type has no display form; use {:?}");
      }
    }
    return fmt::format_to(ctx.out(), "{}", base::debug_text(v, mode == 2));
  }
};

template <class T>
struct fmt::formatter<base::DebugRef<T>> {
  int mode = 0;
  constexpr auto parse(format_parse_context& ctx) {
    return base::detail::parse_debug_spec(ctx, mode);
  }
  template <class FormatContext>
  auto format(const base::DebugRef<T>& v, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", base::debug_text(v.value, mode == 2));
  }
};
