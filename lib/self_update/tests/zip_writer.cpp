/*
 * Builds ZIP archives in memory for tests. Each entry is written as a local header, its name and
 * its packed bytes to the output, while a matching central directory record is collected
 * separately. The end-of-central-directory record then points back at the directory. The CRC and
 * uncompressed size always describe the entry's data, whereas the stored bytes may come from the
 * entry's own packed field.
 */
#include "zip_writer.h"

#include <bzlib.h>
#include <zstd.h>

#include <stdexcept>

namespace test_zip {
namespace {

// Bitwise CRC-32 with the reflected polynomial, as ZIP uses. 0u - (crc & 1u) is all ones when the
// low bit is set and zero otherwise, so the polynomial is xored in without a branch; an empty
// string yields 0.
std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// ZIP fields are little-endian: the low byte goes first.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Given packed bytes win over every method. Lzma, Xz or any other method without them throws.
std::string compress(const Entry& e) {
  if (e.packed) return *e.packed;
  switch (e.method) {
    case Method::Stored:
      return e.data;
    case Method::Bzip2: {
      unsigned int size = static_cast<unsigned int>(e.data.size() * 1.02 + 600);
      std::string out(size, '\0');
      // Block size 9, verbosity 0, and work factor 0, which picks the library's default.
      if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(e.data.data()),
                                   static_cast<unsigned int>(e.data.size()), 9, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2 failed");
      }
      out.resize(size);
      return out;
    }
    case Method::Zstd: {
      std::string out(ZSTD_compressBound(e.data.size()), '\0');
      const auto size = ZSTD_compress(out.data(), out.size(), e.data.data(), e.data.size(), 3);
      if (ZSTD_isError(size)) throw std::runtime_error("zstd failed");
      out.resize(size);
      return out;
    }
    default:
      throw std::runtime_error("no compressor for this method: give the packed bytes");
  }
}

// Version needed to extract, written to both headers for each method; Stored and unlisted methods
// get the base value.
std::uint16_t version_needed(Method m) {
  switch (m) {
    case Method::Bzip2:
      return 46;
    case Method::Lzma:
    case Method::Zstd:
    case Method::Xz:
      return 63;
    default:
      return 20;
  }
}

}  // namespace

std::string make_zip(const std::vector<Entry>& entries) {
  std::string out;
  std::string central;
  // One fixed DOS time and date for every entry, so the archive bytes depend only on the entries.
  const std::uint16_t time = 0, date = (44u << 9) | (1u << 5) | 1u;  // 2024-01-01
  for (const auto& e : entries) {
    const std::string packed = compress(e);
    const std::uint32_t crc = crc32(e.data);
    // declared_size replaces only the uncompressed size in both headers; the CRC above is always
    // taken of data.
    const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    // Read before the local header is written, so the central record can point at where this entry
    // begins.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const auto method = static_cast<std::uint16_t>(e.method);
    put32(out, 0x04034b50);
    put16(out, version_needed(e.method));
    // With flags 0 there is no data descriptor, so the sizes and CRC must be final here.
    put16(out, 0);  // flags
    put16(out, method);
    put16(out, time);
    put16(out, date);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(packed.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += packed;

    const bool folder = !e.name.empty() && e.name.back() == '/';
    const std::uint32_t mode = folder ? 040755 : e.mode;
    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 63u);  // made on Unix
    put16(central, version_needed(e.method));
    put16(central, 0);
    put16(central, method);
    put16(central, time);
    put16(central, date);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The Unix mode sits in the upper 16 bits of the external attributes, and the DOS attributes
    // in the low byte.
    put32(central, (mode << 16) | (folder ? 0x10u : 0u));
    put32(central, offset);
    central += e.name;
  }
  // The end record follows the directory: disk numbers 0, entry counts on this disk and in total,
  // the directory's size and offset, and an empty comment.
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace test_zip
