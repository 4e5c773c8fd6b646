// A small ZIP writer for tests: entries stored, or compressed with bzip2 or zstd, which
// Debian's zip cannot write (zstd) or that we want without depending on its choices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_zip {

enum class Method : std::uint16_t { Stored = 0, Bzip2 = 12, Zstd = 93 };

struct Entry {
  std::string name;  // a name ending in "/" is a folder
  std::string data;
  Method method = Method::Stored;
  std::uint32_t mode = 0100644;  // Unix mode kept in the external attributes
};

std::string make_zip(const std::vector<Entry>& entries);

}  // namespace test_zip
