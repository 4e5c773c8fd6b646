// The update URL parser on any text: a URL it parses, written out again (its request
// form and fragment; credentials are never written), parses as the same URL, and that
// one writes out the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/check.h"
#include "url.h"

namespace {

using self_update::url::Url;

std::string serialise(const Url& u) {
  std::string out = u.request_form();
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

bool same(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.path == b.path &&
         a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = self_update::url::parse(text);
  if (!url) {
    fuzz::check(!url.error().display().empty(), "an error without a text");
    return 0;
  }
  (void)url->last_segment();
  (void)self_update::url::percent_decode(url->path);
  const std::string written = serialise(*url);
  auto again = self_update::url::parse(written);
  fuzz::check(again.has_value(), "the written URL does not parse");
  fuzz::check(same(*url, *again), "the written URL parses as another");
  fuzz::check(serialise(*again) == written, "the URL is not written the same way twice");
  return 0;
}
