/*
 * Re-reads the time zone for the C time functions, and names the system zone file only when TZ is
 * unset.
 */
#include "platform/local_zone.h"

#include <time.h>

#include <cstdlib>

namespace platform {

void read_local_zone() { ::tzset(); }

std::optional<std::filesystem::path> local_zone_file() {
  if (std::getenv("TZ") != nullptr) return std::nullopt;
  return std::filesystem::path("/etc/localtime");
}

}  // namespace platform
