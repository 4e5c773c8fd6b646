// URL-safe base64 of any bytes, beside OpenSSL's standard base64 with its two letters
// swapped: the padded form is the same text, and the unpadded form that text without "=".
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "common/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string expected(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), data,
                                static_cast<int>(size));
  expected.resize(static_cast<std::size_t>(n));
  for (char& c : expected) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  std::string unpadded = expected;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);
  fuzz::check(base::base64url_padded(text) == expected, "the padded form differs");
  fuzz::check(base::base64url_padded(bytes) == expected, "the padded form of bytes differs");
  fuzz::check(base::base64url_unpadded(text) == unpadded, "the unpadded form differs");
  fuzz::check(base::base64url_unpadded(bytes) == unpadded, "the unpadded form of bytes differs");
  return 0;
}
