// A time bound that the environment gives in seconds (VORN_STOP_TIMEOUT,
// VORN_SECRET_STORE_TIMEOUT, ...): a decimal number above zero and at most a day.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace base {

// The seconds in the variable `name`. None when it is unset; when it holds anything but
// such a number, a WARN on `log_target` ("NAME is not a number of seconds above zero:
// "TEXT"") and none, so that the caller keeps its default.
std::optional<std::chrono::duration<double>> seconds_setting(const char* name,
                                                             std::string_view log_target);

}  // namespace base
