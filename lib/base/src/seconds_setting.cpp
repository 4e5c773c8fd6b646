#include "base/seconds_setting.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "base/log.h"
#include "base/quoted.h"

namespace base {

std::optional<std::chrono::duration<double>> seconds_setting(const char* name,
                                                             std::string_view log_target) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  double seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // At most a day: a longer bound is a typing error, and it would overflow no duration.
  if (error != std::errc() || end != text.data() + text.size() || !(seconds > 0) ||
      seconds > 86400) {
    VORN_WARN(log_target, "{} is not a number of seconds above zero: {}", name, quoted(text));
    return std::nullopt;
  }
  return std::chrono::duration<double>(seconds);
}

}  // namespace base
