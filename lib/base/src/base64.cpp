/*
 * Renders a byte sequence in the URL-safe base64 alphabet, with or without "=" padding. The four
 * public overloads all funnel into one encoder: whole 3-byte groups become 4 characters, and a 1-
 * or 2-byte tail becomes 2 or 3 characters plus optional padding.
 */
#include "base/base64.h"

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const std::uint8_t* data, std::size_t size, bool pad) {
  std::string out;
  // Exact length when padded. For 5 bytes this is (5+2)/3*4 = 8: one full group gives 4 characters
  // and the 2-byte tail gives 3 plus "=", or 7 characters unpadded.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = size - i;
  if (rest > 0) {
    // The missing low byte or bytes count as zero, so the last character emitted takes only real
    // bits.
    const std::uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(kAlphabet[v >> 6 & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

std::string base64url_unpadded(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), false);
}
std::string base64url_unpadded(std::string_view bytes) {
  return encode(bytes_of(bytes), bytes.size(), false);
}
std::string base64url_padded(std::string_view bytes) {
  return encode(bytes_of(bytes), bytes.size(), true);
}
std::string base64url_padded(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), true);
}

}  // namespace base
