/*
 * Downloads a package's archive into memory, checks it against the package record and unpacks it
 * into a folder. download_package runs download through at_edge; download creates the folder,
 * parses the URL, fetches the bytes, verifies their size and SHA-256 digest, then picks the
 * unpacker by the URL's last segment. A .tar.gz yields the folder joined with the name's stem, a
 * .zip the folder itself, and any other suffix an unsupported-archive error.
 */
#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/io_error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "edge.h"
#include "fetch.h"
#include "self_update/update.h"
#include "unpack.h"
#include "url.h"

namespace self_update::package {
namespace {

constexpr std::string_view kPackageLog = "self_update::package";

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two lowercase hex digits per byte, so the 32-byte SHA-256 digest gives 64 characters that
  // compare directly with the lowercased record.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The record's digest must be 64 hexadecimal digits; letter case does not matter.
base::Result<void, UpdateError> verify(std::string_view bytes,
                                       const vornlib::messages::Package& package) {
  // The size is checked first, so an archive of the wrong length fails before any digest is
  // computed.
  if (bytes.size() != package.size) {
    return size_mismatch(package.size, fmt::format("{} bytes", bytes.size()));
  }
  std::string expected;
  for (char c : package.sha256) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      // A non-hex character empties the result so that the length check below reports it; for
      // example "AB" becomes "ab", while "g1" becomes empty.
      expected.clear();
      break;
    }
    expected += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (expected.size() != 64) {
    return UpdateError::manifest_error(fmt::format(
        "the package's sha256 {:?} is not 64 hexadecimal digits", base::dbg(package.sha256)));
  }
  const std::string actual = sha256_hex(bytes);
  if (actual != expected) {
    return UpdateError::manifest_error(fmt::format(
        "SHA-256 mismatch: the package says {}, the archive's digest is {}", expected, actual));
  }
  return {};
}

bool ends_with(std::string_view text, std::string_view end) { return text.ends_with(end); }

base::Result<std::filesystem::path, UpdateError> download(const vornlib::messages::Package& package,
                                                          const std::filesystem::path& dir,
                                                          const DownloadSettings& settings) {
  VORN_INFO(kPackageLog, "Downloading '{}' to '{}'", package.url,
            base::to_valid_utf8(dir.native()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::IoError(ec, dir.string());

  auto url = url::parse(package.url);
  if (!url) return url.error();
  auto bytes = fetch(*url, package.url, package, settings);
  if (!bytes) return bytes.error();
  // Nothing is unpacked until both the size and the digest match.
  if (auto ok = verify(*bytes, package); !ok) return ok.error();

  const auto name = url->last_segment();
  if (!name) return UpdateError::invalid_url(package.url, "URL appears to be empty");
  if (ends_with(*name, ".tar.gz")) {
    if (auto ok = unpack_tar_gz(*bytes, dir, settings.max_unpacked_bytes); !ok) return ok.error();
    std::string stem = *name;
    while (ends_with(stem, ".tar.gz")) stem.resize(stem.size() - 7);
    return stem.empty() ? dir : dir / stem;
  }
  if (ends_with(*name, ".zip")) {
    if (auto ok = unpack_zip(*bytes, dir, settings.max_unpacked_bytes); !ok) return ok.error();
    return dir;
  }
  return UpdateError::unsupported_archive_type(*name);
}

}  // namespace

base::Result<std::filesystem::path, UpdateError> download_package(
    const vornlib::messages::Package& package, const std::filesystem::path& dir,
    const DownloadSettings& settings) {
  return at_edge<std::filesystem::path>([&] { return download(package, dir, settings); });
}

}  // namespace self_update::package
