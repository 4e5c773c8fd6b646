// The machine's memory sizes from sysinfo(2).
#pragma once

#include <cstdint>

namespace platform {

struct MemoryTotals {
  std::uint64_t total_memory = 0;  // installed physical memory in bytes
  std::uint64_t total_swap = 0;    // swap space in bytes
};

// Zeros when the query fails. A size that overflows 64 bits becomes 2^64 - 1.
MemoryTotals memory_totals();

// a × b, or 2^64 - 1 when the product does not fit.
std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b);

}  // namespace platform
