// The proxy variables, read as curl reads them (its url.c, detect_proxy and the no-proxy
// list): the lower-case name first, then the upper-case one, except http_proxy, whose
// upper-case form curl never takes (a CGI program's HTTP_PROXY comes from a request's
// "Proxy:" header); an empty value is no value.
#include <cstdlib>

#include "vornlib/http.h"

namespace vornlib::http {

namespace {

std::string variable(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (name == nullptr) continue;
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

const std::string& Proxies::for_scheme(std::string_view scheme) const {
  const std::string& own = scheme == "https" ? https : http;
  return own.empty() ? all : own;
}

Proxies proxies_from_environment() {
  Proxies proxies;
  proxies.http = variable("http_proxy", nullptr);
  proxies.https = variable("https_proxy", "HTTPS_PROXY");
  proxies.all = variable("all_proxy", "ALL_PROXY");
  proxies.no_proxy = variable("no_proxy", "NO_PROXY");
  return proxies;
}

const Proxies& process_proxies() {
  static const Proxies proxies = proxies_from_environment();
  return proxies;
}

namespace {
// Read before main, as the process starts: what the program later does to its own
// environment (a test setting a variable) reaches no client made afterwards.
[[maybe_unused]] const Proxies& read_at_start = process_proxies();
}  // namespace

}  // namespace vornlib::http
