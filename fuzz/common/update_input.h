// The input form of the update unpacker's target: byte 0 names the archive's kind (its
// low bit: 0 a ".tar.gz", 1 a ".zip"), the rest is the archive.
#pragma once

#include <string>
#include <string_view>

namespace fuzz {

enum class ArchiveKind : unsigned char { TarGz = 0, Zip = 1 };

inline ArchiveKind archive_kind(unsigned char first) {
  return (first & 1) != 0 ? ArchiveKind::Zip : ArchiveKind::TarGz;
}

inline std::string update_input(ArchiveKind kind, std::string_view archive) {
  std::string out(1, static_cast<char>(kind));
  out.append(archive);
  return out;
}

}  // namespace fuzz
