// The JSON reader on any text. A value it reads, written again by the compact writer
// (floating-point numbers aside, which the writer has no form for), reads back as the
// same value; an error has a display text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/check.h"
#include "vornlib/json/reader.h"
#include "vornlib/json/writer.h"

namespace {

using vornlib::json::Value;

// False when the value holds a floating-point number.
bool write(const Value& v, vornlib::json::Writer& w) {
  switch (v.kind()) {
    case Value::Kind::Null:
      w.null();
      return true;
    case Value::Kind::Bool:
      w.boolean(v.as_bool());
      return true;
    case Value::Kind::Unsigned:
      w.number(v.as_unsigned());
      return true;
    case Value::Kind::Signed:
      w.number(v.as_signed());
      return true;
    case Value::Kind::Float:
      return false;
    case Value::Kind::String:
      w.string(v.as_string());
      return true;
    case Value::Kind::Array:
      w.begin_array();
      for (const auto& e : v.as_array()) {
        if (!write(e, w)) return false;
      }
      w.end_array();
      return true;
    case Value::Kind::Object:
      w.begin_object();
      for (const auto& m : v.as_object()) {
        w.key(m.key);
        if (!write(m.value, w)) return false;
      }
      w.end_object();
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = vornlib::json::parse(text);
  if (!value) {
    fuzz::check(!value.error().display().empty(), "an error without a text");
    return 0;
  }
  (void)value->description();
  vornlib::json::Writer w;
  if (!write(*value, w)) return 0;
  auto again = vornlib::json::parse(w.text());
  fuzz::check(again.has_value(), "the writer's text does not read back");
  fuzz::check(*again == *value, "the value read back differs");
  return 0;
}
