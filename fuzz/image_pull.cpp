// What a pull sends the engine, from the input (the first byte's low bit chooses):
//
// The registry credentials (X-Registry-Auth) of a password or a token record, or of
// none, with texts of any bytes made UTF-8 (as the server's JSON brings them): the header
// is padded URL-safe base64, the only form the engine takes, and decoded by OpenSSL and
// read by nlohmann-json it is an object with exactly the record's fields and texts ("{}"
// for none).
//
// An image reference of any bytes: split into host, rest, path and tag, the parts put
// together again give the reference (host, "/" and the rest; the path, then ":" and the
// tag, or "@" and the digest), the host is one only as "localhost" or with a "." or ":",
// the path holds no ":", and the repository is the path behind "host/".
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "common/check.h"
#include "execution/images/pull_image.h"

namespace {

using vornlib::messages::RegistryAuth;
namespace execution = provider::execution;

std::optional<std::string> from_base64url(std::string text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (char& c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!plain && c != '=') {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock keeps the zero bytes that stand for the padding.
  std::size_t size = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

std::string utf8_text(FuzzedDataProvider& in) {
  return base::to_valid_utf8(in.ConsumeRandomLengthString(48));
}

void registry_auth(FuzzedDataProvider& in) {
  std::optional<RegistryAuth> auth;
  std::map<std::string, std::string> fields;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      RegistryAuth::Password p{utf8_text(in), utf8_text(in), std::nullopt, std::nullopt};
      fields = {{"username", p.username}, {"password", p.password}};
      if (in.ConsumeBool()) fields["email"] = *(p.email = utf8_text(in));
      if (in.ConsumeBool()) fields["serveraddress"] = *(p.server_address = utf8_text(in));
      auth = RegistryAuth{p};
      break;
    }
    case 1: {
      RegistryAuth::Token t{utf8_text(in)};
      fields = {{"identitytoken", t.identity_token}};
      auth = RegistryAuth{t};
      break;
    }
    default:
      break;
  }
  const std::string header = execution::registry_auth_header(auth);
  const auto json = from_base64url(header);
  fuzz::check(json.has_value(), "the header is not padded URL-safe base64");
  const auto record = nlohmann::json::parse(*json, nullptr, false);
  fuzz::check(!record.is_discarded() && record.is_object(), "the header holds no JSON object");
  fuzz::check(record.size() == fields.size(), "the record has other fields, or one twice");
  for (const auto& [key, value] : fields) {
    const auto found = record.find(key);
    fuzz::check(found != record.end() && found->is_string() && found->get<std::string>() == value,
                "a field of the record reads back otherwise");
  }
}

void image_reference(std::string_view image) {
  const auto [host, rest] = execution::registry_host_of_image(image);
  const auto ref = execution::split_image_reference(image);
  fuzz::check(ref.host == host && ref.rest == rest, "the split's host and rest differ");
  if (host.empty()) {
    fuzz::check(rest == image, "without a host the rest is not the reference");
  } else {
    fuzz::check(std::string(host) + "/" + std::string(rest) == image,
                "host and rest do not make the reference");
    fuzz::check(host.find('/') == std::string_view::npos, "the host holds a \"/\"");
    fuzz::check(host == "localhost" || host.find_first_of(".:") != std::string_view::npos,
                "a host that is no registry host");
  }
  if (host.empty() && !image.empty() && image.front() != '/') {
    const auto head = image.substr(0, image.find('/'));
    fuzz::check(image.find('/') == std::string_view::npos ||
                    (head != "localhost" && head.find_first_of(".:") == std::string_view::npos),
                "a registry host was not taken");
  }
  fuzz::check(ref.path.find(':') == std::string::npos, "the path holds a \":\"");
  const auto at = ref.rest.find('@');
  if (at != std::string::npos) {
    fuzz::check(ref.rest.substr(at + 1) == ref.tag, "a digest is not the tag");
    fuzz::check(ref.rest.substr(0, at).starts_with(ref.path), "the path is not the name's");
  } else if (ref.rest.find(':') != std::string::npos) {
    fuzz::check(ref.path + ":" + ref.tag == ref.rest, "path and tag do not make the rest");
  } else {
    fuzz::check(ref.path == ref.rest && ref.tag == "latest", "an untagged rest was split");
  }
  fuzz::check(ref.repository == (ref.host.empty() ? ref.path : ref.host + "/" + ref.path),
              "the repository is not the path behind the host");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    FuzzedDataProvider in(data + 1, size - 1);
    registry_auth(in);
  } else {
    image_reference(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  }
  return 0;
}
