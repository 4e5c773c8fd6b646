// The client library's error enumeration. Its cases wrap the lower layers' errors
// unchanged (the HTTP client's, URL, integer, base64 and UTF-8 errors), carry an error
// reply of the server (ServerError), or carry a text.
#pragma once

#include <boost/assert/source_location.hpp>

#include <cstdint>
#include <string>
#include <variant>

#include "base/text_error.h"
#include "vornlib/http_error.h"

namespace base {
class DebugFormatter;
}

namespace vornlib {

// Errors of facilities this library never calls in this build; they keep their text.
using UrlParseError = base::TextError<struct UrlParseErrorTag>;
using ParseIntError = base::TextError<struct ParseIntErrorTag>;
using DecodeError = base::TextError<struct DecodeErrorTag>;
using Utf8Error = base::TextError<struct Utf8ErrorTag>;

// The server's answer with a failure status.
struct ServerError {
  // The operation's context, ": ", then the reply's body as text.
  std::string message;
  std::uint16_t status_code = 0;
  // The URL the reply came from, after redirects.
  std::string url;

  // The quoted message, ": ", the status code, " ", the quoted URL.
  std::string display() const;
  // `ServerError { message: "…", status_code: 401, url: "…" }`.
  void debug_fmt(base::DebugFormatter& f) const;

  friend bool operator==(const ServerError&, const ServerError&) = default;
};

class VornLibError {
 public:
  // Declared order; the value is the case's tag.
  enum class Kind : std::uint8_t {
    HttpError,
    ParseError,
    ParseIntError,
    DecodeError,
    Utf8Error,
    ServerError,
    UnexpectedProtoVersion,
    LogicError,
    InvalidPort,
    InvalidProtocol,
    // An argument refused before anything was sent (a bucket key that is a dot segment).
    InvalidArgument,
  };

  // A LogicError with an empty text. (Results need a default error.)
  VornLibError();

  // The wrapping cases, from the wrapped error.
  VornLibError(HttpError e);
  VornLibError(UrlParseError e);
  VornLibError(ParseIntError e);
  VornLibError(DecodeError e);
  VornLibError(Utf8Error e);
  VornLibError(ServerError e);

  // The cases that carry a text.
  static VornLibError unexpected_proto_version(std::string text);
  static VornLibError logic_error(std::string text);
  static VornLibError invalid_port(std::string text);
  static VornLibError invalid_protocol(std::string text);
  static VornLibError invalid_argument(std::string text);

  Kind kind() const { return kind_; }
  // The payload as one of the types above (std::string for the text cases), or null.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&payload_);
  }
  const HttpError* http_error() const { return get_if<HttpError>(); }
  const ServerError* server_error() const { return get_if<ServerError>(); }

  // The wrapped error's text, ServerError's text, or the carried text ("InvalidArgument: "
  // before it for InvalidArgument).
  std::string display() const;
  // The case name with the payload's debug text in parentheses (texts quoted);
  // ServerError as its record form.
  void debug_fmt(base::DebugFormatter& f) const;

  friend bool operator==(const VornLibError&, const VornLibError&) = default;

 private:
  using Payload = std::variant<HttpError, UrlParseError, ParseIntError, DecodeError, Utf8Error,
                               ServerError, std::string>;
  VornLibError(Kind kind, Payload payload);
  Kind kind_;
  Payload payload_;
};

[[noreturn]] void throw_exception_from_error(const ServerError& e,
                                             const boost::source_location& loc);
[[noreturn]] void throw_exception_from_error(const VornLibError& e,
                                             const boost::source_location& loc);

}  // namespace vornlib
