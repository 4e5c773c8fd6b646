/*
 * Gives a parsed JSON value a number conversion, a key lookup for objects, and the short text that
 * error messages use for what was found, such as "integer `3`" or "sequence".
 */
#include "json/value.h"

#include <fmt/format.h>

#include "base/quoted.h"
#include "json/error.h"

namespace json {

// Non-numbers convert to 0, so a caller that can meet 0 as a real value checks kind() first.
double Value::number_as_double() const {
  switch (kind()) {
    case Kind::Unsigned:
      return static_cast<double>(as_unsigned());
    case Kind::Signed:
      return static_cast<double>(as_signed());
    case Kind::Float:
      return as_float();
    default:
      return 0;
  }
}

// Linear scan in member order, so with duplicate keys the first entry wins; a non-object and a
// missing key both yield nullptr.
const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  if (o == nullptr) return nullptr;
  for (const Member& m : *o) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string Value::description() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return fmt::format("integer `{}`", as_unsigned());
    case Kind::Signed:
      return fmt::format("integer `{}`", as_signed());
    case Kind::Float:
      // float_text keeps a whole float distinct from an integer, e.g. 2.0 reads "2.0" rather than
      // "2".
      return fmt::format("floating point `{}`", float_text(as_float()));
    case Kind::String:
      return "string " + base::quoted(as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  // Reached only if kind() holds a value outside the listed enumerators.
  return "null";
}

}  // namespace json
