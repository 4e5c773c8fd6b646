// The Docker Engine client's error: what went wrong talking to the engine, with the
// engine's own message for a reply with a failure status.
#pragma once

#include <boost/assert/source_location.hpp>

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace base {
class DebugFormatter;
}

namespace engine {

class EngineError {
 public:
  enum class Kind : std::uint8_t {
    InvalidHost,        // DOCKER_HOST names no usable Unix socket
    InvalidApiVersion,  // DOCKER_API_VERSION is not MAJOR.MINOR
    InvalidReference,   // a reference that would not stay one path segment
    InvalidRequest,     // a header that would break the request (CR or LF in it)
    Connect,            // the engine's socket could not be connected
    Timeout,            // connecting, sending or the reply's head took too long
    Io,                 // the connection failed during the exchange
    Protocol,           // a reply that breaks HTTP, the frame format or JSON record framing
    Status,             // the engine answered with a failure status
    Stream,             // the engine reported an error inside a stream
    Decode,             // a reply whose content the caller could not decode
  };

  // An empty error, only for result types that need one.
  EngineError() = default;

  static EngineError invalid_host(std::string host, std::string why);
  static EngineError invalid_api_version(std::string version);
  static EngineError invalid_reference(std::string reference, std::string why);
  static EngineError invalid_request(std::string why);
  static EngineError connect(std::string socket_path, std::error_code code);
  static EngineError timeout(std::string request, std::int64_t milliseconds);
  static EngineError io(std::string request, std::error_code code);
  static EngineError protocol(std::string request, std::string what);
  // A Protocol error of a reply or stream that ended before its framing said it would
  // (inside a frame, a chunked body without its last chunk): cut off, not malformed.
  static EngineError ended_early(std::string request, std::string what);
  // `message` is the engine's own text ({"message": …}), or the raw body when it has none.
  static EngineError status(std::string request, unsigned status, std::string message);
  static EngineError stream(std::string message);
  static EngineError decode(std::string what);

  Kind kind() const { return kind_; }
  // The HTTP status of a Status error; 0 for the other kinds.
  unsigned status_code() const { return status_; }
  // The engine's message (Status, Stream) or the detail of the other kinds.
  const std::string& message() const { return message_; }
  // The operating system's error of Connect and Io.
  std::error_code io_code() const { return code_; }
  // Whether the exchange broke off rather than went wrong: the connection failed (Io) or
  // the reply ended early. What came before it is sound; the engine's side went on.
  bool broke_off() const { return kind_ == Kind::Io || ended_early_; }
  // The request ("GET /v1.41/containers/json"), the socket path, the host or the reference
  // the error is about; empty when none applies.
  const std::string& subject() const { return subject_; }

  // One line: "Docker Engine responded with status code 404: No such container: x".
  std::string display() const;
  // `Status { status_code: 404, message: "…", request: "GET …" }`.
  void debug_fmt(base::DebugFormatter& f) const;

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  EngineError(Kind kind, std::string subject, std::string message)
      : kind_(kind), subject_(std::move(subject)), message_(std::move(message)) {}

  Kind kind_ = Kind::Protocol;
  unsigned status_ = 0;
  std::int64_t millis_ = 0;
  std::string subject_;
  std::string message_;
  std::error_code code_;
  bool ended_early_ = false;
};

[[noreturn]] void throw_exception_from_error(const EngineError& e,
                                             const boost::source_location& loc);

}  // namespace engine
