// A small ZIP writer for tests: entries stored, or compressed with bzip2 or zstd, which
// Debian's zip cannot write (zstd) or that we want without depending on its choices; and
// entries of any other method whose compressed bytes the test gives, or whose header
// names a size other than their data's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_zip {

enum class Method : std::uint16_t { Stored = 0, Bzip2 = 12, Lzma = 14, Zstd = 93, Xz = 95 };

struct Entry {
  std::string name;  // a name ending in "/" is a folder
  std::string data;
  Method method = Method::Stored;
  std::uint32_t mode = 0100644;  // Unix mode kept in the external attributes
  // The compressed bytes as they stand in the archive, for a method the writer does not
  // compress with; `data` is then only the content the CRC and the size are taken of.
  std::optional<std::string> packed = std::nullopt;
  // The uncompressed size the headers name, when it is not the size of `data`.
  std::optional<std::uint32_t> declared_size = std::nullopt;
};

std::string make_zip(const std::vector<Entry>& entries);

}  // namespace test_zip
