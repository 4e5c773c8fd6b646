/*
 * Formats and throws the library's error types: HTTP errors, server errors, and VornLibError,
 * which tags one payload with a Kind. Each type has display() for a readable message and
 * debug_fmt() for structured debug output. A throw_exception_from_error overload per type throws a
 * base::ResultError carrying the display text. VornLibError forwards both formatters to whatever
 * its payload variant holds, either a plain string or one of the wrapped error types.
 */
#include "vornlib/error.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "base/quoted.h"
#include "base/result.h"
#include "vornlib/http_error.h"

namespace vornlib {
namespace {

// An enumeration case printed by name.
struct CaseName {
  std::string_view name;
  void debug_fmt(base::DebugFormatter& f) const { f.write(name); }
};

// Indexed by the integer value of HttpError::Kind, so the order must match the enum's declaration
// order; kCaseNames is indexed the same way by VornLibError::Kind.
constexpr std::string_view kHttpKindNames[] = {"Builder", "Request", "Redirect", "Body", "Decode"};

constexpr std::string_view kCaseNames[] = {
    "HttpError",   "ParseError",      "ParseIntError",          "DecodeError",
    "Utf8Error",   "ServerError",     "UnexpectedProtoVersion", "LogicError",
    "InvalidPort", "InvalidProtocol", "InvalidArgument"};

}  // namespace

// Timeouts are reported as Request-kind errors with a fixed cause text.
HttpError timed_out_error(std::string url) {
  return HttpError{HttpError::Kind::Request, std::move(url), "operation timed out"};
}

const char* kind_text(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder:
      return "builder error";
    case HttpError::Kind::Request:
      return "error sending request";
    case HttpError::Kind::Redirect:
      return "error following redirect";
    case HttpError::Kind::Body:
      return "request or response body error";
    case HttpError::Kind::Decode:
      return "error decoding response body";
  }
  // Reached only when kind holds a value outside the enumerators handled above.
  return "error";
}

// Example: Kind::Request with url "x" and cause "operation timed out" gives "error sending request
// for url (x): operation timed out".
std::string HttpError::display() const {
  std::string out = kind_text(kind);
  if (url) out += fmt::format(" for url ({})", *url);
  if (cause) out += fmt::format(": {}", *cause);
  return out;
}

void HttpError::debug_fmt(base::DebugFormatter& f) const {
  auto s = f.debug_struct("HttpError");
  s.field("kind", CaseName{kHttpKindNames[static_cast<int>(kind)]});
  if (url) s.field("url", *url);
  if (cause) s.field("cause", *cause);
  s.finish();
}

void throw_exception_from_error(const HttpError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

std::string ServerError::display() const {
  return fmt::format("{}: {} {}", base::quoted(message), status_code, base::quoted(url));
}

void ServerError::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("ServerError")
      .field("message", message)
      .field("status_code", status_code)
      .field("url", url)
      .finish();
}

void throw_exception_from_error(const ServerError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

// A default-constructed error is a LogicError with an empty message.
VornLibError::VornLibError() : VornLibError(Kind::LogicError, std::string()) {}
VornLibError::VornLibError(Kind kind, Payload payload)
    : kind_(kind), payload_(std::move(payload)) {}
VornLibError::VornLibError(HttpError e) : VornLibError(Kind::HttpError, std::move(e)) {}
VornLibError::VornLibError(UrlParseError e) : VornLibError(Kind::ParseError, std::move(e)) {}
VornLibError::VornLibError(ParseIntError e) : VornLibError(Kind::ParseIntError, std::move(e)) {}
VornLibError::VornLibError(DecodeError e) : VornLibError(Kind::DecodeError, std::move(e)) {}
VornLibError::VornLibError(Utf8Error e) : VornLibError(Kind::Utf8Error, std::move(e)) {}
VornLibError::VornLibError(ServerError e) : VornLibError(Kind::ServerError, std::move(e)) {}

VornLibError VornLibError::unexpected_proto_version(std::string text) {
  return VornLibError(Kind::UnexpectedProtoVersion, std::move(text));
}
VornLibError VornLibError::logic_error(std::string text) {
  return VornLibError(Kind::LogicError, std::move(text));
}
VornLibError VornLibError::invalid_port(std::string text) {
  return VornLibError(Kind::InvalidPort, std::move(text));
}
VornLibError VornLibError::invalid_protocol(std::string text) {
  return VornLibError(Kind::InvalidProtocol, std::move(text));
}
VornLibError VornLibError::invalid_argument(std::string text) {
  return VornLibError(Kind::InvalidArgument, std::move(text));
}

std::string VornLibError::display() const {
  // Only InvalidArgument gets a name prefix; other string-payload kinds return their text bare.
  // invalid_argument() always stores a string, so std::get succeeds for errors built through it.
  if (kind_ == Kind::InvalidArgument) return "InvalidArgument: " + std::get<std::string>(payload_);
  return std::visit(
      [](const auto& p) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::string>) {
          return p;
        } else {
          return p.display();
        }
      },
      payload_);
}

void VornLibError::debug_fmt(base::DebugFormatter& f) const {
  // When server_error() returns non-null, the server error prints as its own struct instead of
  // being wrapped in a tuple named after the case.
  if (const auto* server = server_error()) {
    f.value(*server);
    return;
  }
  // Other kinds print as a tuple named from kCaseNames, with the payload as its single field.
  auto t = f.debug_tuple(kCaseNames[static_cast<int>(kind_)]);
  std::visit([&t](const auto& p) { t.field(p); }, payload_);
  t.finish();
}

void throw_exception_from_error(const VornLibError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

}  // namespace vornlib
