/*
 * Builds EngineError values through named factories. Each factory sets a kind, a subject (a host,
 * version, reference, socket path or request) and a message, and some also set an error code, a
 * timeout in milliseconds, an HTTP status or the ended-early flag. display turns an error into a
 * user message chosen by its kind. debug_fmt shows the error as a struct named after its kind,
 * with only the fields that kind fills. throw_exception_from_error raises the display text as a
 * base::ResultError.
 */
#include "engine/error.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "base/quoted.h"
#include "base/result.h"

namespace engine {

namespace {

// Gives the struct name for debug_fmt; "Unknown" is reached only for a value outside the listed
// kinds.
std::string_view kind_name(EngineError::Kind kind) {
  using K = EngineError::Kind;
  switch (kind) {
    case K::InvalidHost:
      return "InvalidHost";
    case K::InvalidApiVersion:
      return "InvalidApiVersion";
    case K::InvalidReference:
      return "InvalidReference";
    case K::InvalidRequest:
      return "InvalidRequest";
    case K::Connect:
      return "Connect";
    case K::Timeout:
      return "Timeout";
    case K::Io:
      return "Io";
    case K::Protocol:
      return "Protocol";
    case K::Status:
      return "Status";
    case K::Stream:
      return "Stream";
    case K::Decode:
      return "Decode";
  }
  return "Unknown";
}

}  // namespace

EngineError EngineError::invalid_host(std::string host, std::string why) {
  return EngineError(Kind::InvalidHost, std::move(host), std::move(why));
}

// The message is fixed here, so a caller supplies only the rejected version text.
EngineError EngineError::invalid_api_version(std::string version) {
  return EngineError(Kind::InvalidApiVersion, std::move(version),
                     "expected MAJOR.MINOR, such as 1.41");
}

EngineError EngineError::invalid_reference(std::string reference, std::string why) {
  return EngineError(Kind::InvalidReference, std::move(reference), std::move(why));
}

// Like stream and decode, this leaves the subject empty, and neither display nor debug_fmt shows a
// subject for these kinds.
EngineError EngineError::invalid_request(std::string why) {
  return EngineError(Kind::InvalidRequest, {}, std::move(why));
}

// The message is the code's own text, and the code is kept as well so that debug_fmt can show its
// numeric value.
EngineError EngineError::connect(std::string socket_path, std::error_code code) {
  EngineError e(Kind::Connect, std::move(socket_path), code.message());
  e.code_ = code;
  return e;
}

EngineError EngineError::timeout(std::string request, std::int64_t milliseconds) {
  // The message stays empty; display builds its whole text from millis_.
  EngineError e(Kind::Timeout, std::move(request), {});
  e.millis_ = milliseconds;
  return e;
}

EngineError EngineError::io(std::string request, std::error_code code) {
  EngineError e(Kind::Io, std::move(request), code.message());
  e.code_ = code;
  return e;
}

EngineError EngineError::protocol(std::string request, std::string what) {
  return EngineError(Kind::Protocol, std::move(request), std::move(what));
}

// Same kind as protocol, and display shows both the same way; only ended_early_ tells them apart,
// and neither display nor debug_fmt shows it.
EngineError EngineError::ended_early(std::string request, std::string what) {
  EngineError e(Kind::Protocol, std::move(request), std::move(what));
  e.ended_early_ = true;
  return e;
}

EngineError EngineError::status(std::string request, unsigned status, std::string message) {
  EngineError e(Kind::Status, std::move(request), std::move(message));
  e.status_ = status;
  return e;
}

EngineError EngineError::stream(std::string message) {
  return EngineError(Kind::Stream, {}, std::move(message));
}

EngineError EngineError::decode(std::string what) {
  return EngineError(Kind::Decode, {}, std::move(what));
}

std::string EngineError::display() const {
  switch (kind_) {
    case Kind::InvalidHost:
      return fmt::format("Unsupported Docker host {}: {}", base::quoted(subject_), message_);
    case Kind::InvalidApiVersion:
      return fmt::format("Invalid Docker API version {}: {}", base::quoted(subject_), message_);
    case Kind::InvalidReference:
      return fmt::format("Invalid Docker reference {}: {}", base::quoted(subject_), message_);
    case Kind::InvalidRequest:
      return fmt::format("Invalid Docker request: {}", message_);
    case Kind::Connect:
      return fmt::format("Cannot connect to the Docker Engine at unix://{}: {}", subject_,
                         message_);
    case Kind::Timeout:
      // Whole seconds are shown in s and anything else in ms: 30000 gives "30 s", while 1500 gives
      // "1500 ms".
      if (millis_ % 1000 == 0) {
        return fmt::format("Timeout error: no reply from the Docker Engine within {} s",
                           millis_ / 1000);
      }
      return fmt::format("Timeout error: no reply from the Docker Engine within {} ms", millis_);
    case Kind::Io:
      return fmt::format("Error in the connection to the Docker Engine: {}", message_);
    case Kind::Protocol:
      return fmt::format("Invalid reply from the Docker Engine: {}", message_);
    case Kind::Status:
      return fmt::format("Docker Engine responded with status code {}: {}", status_, message_);
    case Kind::Stream:
      return fmt::format("Docker stream error: {}", message_);
    case Kind::Decode:
      return fmt::format("Failed to decode the Docker Engine's reply: {}", message_);
  }
  // Reached only for a kind outside the switch, and gives the bare message.
  return message_;
}

void EngineError::debug_fmt(base::DebugFormatter& f) const {
  auto s = f.debug_struct(kind_name(kind_));
  switch (kind_) {
    case Kind::InvalidHost:
      s.field("host", subject_).field("reason", message_);
      break;
    case Kind::InvalidApiVersion:
      // Only the version is shown, because the message is the fixed format hint from
      // invalid_api_version.
      s.field("version", subject_);
      break;
    case Kind::InvalidReference:
      s.field("reference", subject_).field("reason", message_);
      break;
    case Kind::InvalidRequest:
      s.field("reason", message_);
      break;
    case Kind::Connect:
      s.field("socket", subject_).field("code", code_.value()).field("message", message_);
      break;
    case Kind::Timeout:
      s.field("request", subject_).field("millis", millis_);
      break;
    case Kind::Io:
      s.field("request", subject_).field("code", code_.value()).field("message", message_);
      break;
    case Kind::Protocol:
      s.field("request", subject_).field("message", message_);
      break;
    case Kind::Status:
      s.field("status_code", status_).field("message", message_).field("request", subject_);
      break;
    case Kind::Stream:
      s.field("message", message_);
      break;
    case Kind::Decode:
      s.field("message", message_);
      break;
  }
  s.finish();
}

// The source location goes unused; the thrown text is exactly what display returns.
void throw_exception_from_error(const EngineError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

}  // namespace engine
