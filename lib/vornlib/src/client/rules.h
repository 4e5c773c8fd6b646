// What a request's URL and header fields must be before curl is given them, and the header
// lines curl is given for them: what breaks a rule fails the request as a builder error
// before anything is sent.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "vornlib/http.h"
#include "vornlib/http_error.h"

namespace vornlib::http {

struct CheckedUrl {
  std::string text;
  std::string scheme;  // "http" or "https"
  bool has_user = false;
  // `text` read as curl reads a URL it is given (CURLOPT_URL), and that handle written
  // out again as curl writes it. Both go to curl (CURLOPT_CURLU, CURLOPT_URL): given
  // only the text, curl reads it and writes it out anew for every request, and given
  // only the handle, it writes it out; either costs more than the rest of a small
  // request. The handle is never changed; curl reads a copy of it.
  std::shared_ptr<CURLU> handle;
  std::string curl_text;
};

// The URL as curl will send it (its path as it is: a "." or ".." segment resolved away
// would send a request to another route), or the reason it cannot be used.
base::Result<CheckedUrl, HttpError> checked_url(const std::string& text);

// The URLs read before, as curl reads them: a client asks for the same few again and
// again, and reading one costs more than the rest of building its request. Used from
// any thread that sends.
class CheckedUrls {
 public:
  base::Result<std::shared_ptr<const CheckedUrl>, HttpError> check(const std::string& text);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const CheckedUrl>> urls_;
};

// Whether a field of that name (compared without case) is among them.
bool has_header(const Headers& headers, std::string_view name);

// Whether every field may go out as it is: its name a token, its value without a line
// break or a NUL.
bool valid_headers(const Headers& headers);

// Whether the request carries a body or credentials that a redirect must not carry to
// another origin.
bool sensitive(Method method, const CheckedUrl& url, const Headers& headers);

// The lines curl is to send for `headers`, beside and instead of its own; the caller
// frees them.
curl_slist* header_lines(const Headers& headers, Method method);

}  // namespace vornlib::http
