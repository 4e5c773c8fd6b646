// The heads of replies as curl hands them over, one line at a time, and what each says to
// the transfer: curl passes on the heads of informational replies and of the redirects it
// follows as well as the reply's own, so which head is the reply's is decided here, and so
// is whether a redirect may be followed at all.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornlib/http.h"
#include "vornlib/http_error.h"

namespace vornlib::http::head {

// curl's URL handles, which the transport reads request URLs with too.
using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
UrlHandle url_handle();
// A URL part, or empty when the URL has none.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0);

// ASCII letters compared without case.
bool iequals(std::string_view a, std::string_view b);

// Without blanks and tabs at the front, nor blanks, tabs and line breaks at the end.
std::string_view trim(std::string_view s);

// The head being read: its status line's code and its header fields in order, names and
// values trimmed.
struct Head {
  std::uint16_t status = 0;
  Headers headers;
};

enum class Line : std::uint8_t {
  Status,  // a status line: a new head begins, the fields read before it are dropped
  Field,   // a header field; a line without a colon is passed over
  End,     // the line that ends a head
};

// Reads one line of a head (with its line break, as curl gives it) into `head`.
Line take_line(Head& head, std::string_view line);

// What a head that has ended is: the head of an informational reply, one of a redirect
// that curl follows (a 3xx with a Location), or the reply's own.
enum class Ending : std::uint8_t { Informational, Redirect, Final };
Ending ending(const Head& head);

// The value of the first field named `name` (compared without case), or null.
const std::string* field(const Headers& headers, std::string_view name);

// The value of the head's first Location field.
const std::string* location(const Head& head);

// Why the redirect from `from` to `location` (resolved against it as curl resolves it)
// must not be followed, as the error to fail with; none when it may be. Never from https
// to http; never to another origin when `sensitive` (the request carries a body or
// credentials). A location that does not resolve is left to curl, which fails on it.
std::optional<HttpError> refused_redirect(const std::string& from, std::string_view location,
                                          bool sensitive);

// The length a Content-Length field gives in plain decimal digits (blanks around them
// aside); none without the field or with anything else in it.
std::optional<std::uint64_t> plain_length(const Headers& headers);

// Whether a Content-Length value announces more than `limit` bytes, read as curl reads it
// (the digits it begins with, a value beyond 64 bits counting as more).
bool announces_more(std::string_view value, std::size_t limit);

}  // namespace vornlib::http::head
