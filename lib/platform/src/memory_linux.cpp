#include "platform/memory.h"

#include <sys/sysinfo.h>

#include <limits>

namespace platform {

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

MemoryTotals memory_totals() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return {};
  // Sizes come in units of mem_unit bytes (1 on most machines, larger on some 32-bit ones).
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return MemoryTotals{saturating_multiply(info.totalram, unit),
                      saturating_multiply(info.totalswap, unit)};
}

}  // namespace platform
