// The HTTP client's error: what failed (building, sending, redirecting, reading or
// decoding), the request's URL when the error knows it, and the underlying cause.
#pragma once

#include <boost/assert/source_location.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace base {
class DebugFormatter;
}

namespace vornlib {

struct HttpError {
  enum class Kind : std::uint8_t {
    Builder,   // "builder error": bad URL, header value or body
    Request,   // "error sending request": not sent, or no reply
    Redirect,  // "error following redirect": the redirect limit was reached
    Body,      // "request or response body error": the body could not be read
    Decode,    // "error decoding response body": a reply that is not the expected JSON
  };

  Kind kind = Kind::Builder;
  // The request's URL; a decoding error carries none.
  std::optional<std::string> url;
  // The underlying cause's text.
  std::optional<std::string> cause;
  // The whole request went out before the exchange failed, so the server may have acted
  // on it although no answer came. Not part of the texts.
  bool sent = false;

  // The kind text, then " for url (URL)" and ": CAUSE" when present:
  // "error sending request for url (https://h/api): Connection refused".
  std::string display() const;
  // `HttpError { kind: Request, url: "https://h/api", cause: "Connection refused" }`; the
  // url and cause fields only when present.
  void debug_fmt(base::DebugFormatter& f) const;

  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// A request to `url` that the agent gave up waiting for: kind Request, cause "operation
// timed out".
HttpError timed_out_error(std::string url);

// The kind's fixed text, as in the table above.
const char* kind_text(HttpError::Kind kind);

[[noreturn]] void throw_exception_from_error(const HttpError& e, const boost::source_location& loc);

}  // namespace vornlib
