// The UUID parser on any text, beside libuuid's (which reads the hyphenated form only;
// the simple, braced and URN forms are brought to it by hand): both accept the same
// texts and give the same bytes, and a UUID read writes itself back in lower case.
#include <uuid/uuid.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "common/check.h"

namespace {

std::optional<base::Uuid::Bytes> reference(std::string_view text) {
  std::string hyphenated;
  if (text.size() == 32) {
    for (char c : text) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    hyphenated = std::string(text.substr(0, 8)) + "-" + std::string(text.substr(8, 4)) + "-" +
                 std::string(text.substr(12, 4)) + "-" + std::string(text.substr(16, 4)) + "-" +
                 std::string(text.substr(20));
  } else if (text.size() == 36) {
    hyphenated = text;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    hyphenated = text.substr(1, 36);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    hyphenated = text.substr(9);
  } else {
    return std::nullopt;
  }
  uuid_t out;
  if (hyphenated.find('\0') != std::string::npos || uuid_parse(hyphenated.c_str(), out) != 0) {
    return std::nullopt;
  }
  base::Uuid::Bytes bytes;
  std::memcpy(bytes.data(), out, bytes.size());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = base::Uuid::parse(text);
  const auto expected = reference(text);
  fuzz::check(ours.has_value() == expected.has_value(), "accepted by one parser only");
  if (!ours) {
    fuzz::check(!ours.error().display().empty(), "an error without a text");
    return 0;
  }
  fuzz::check(ours->bytes() == *expected, "other bytes");
  const std::string written = ours->to_string();
  auto again = base::Uuid::parse(written);
  fuzz::check(again.has_value() && *again == *ours, "the written UUID reads as another");
  for (char c : written) {
    fuzz::check(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'),
                "not the lower-case hyphenated form");
  }
  return 0;
}
