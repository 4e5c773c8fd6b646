// The provider's error enumeration (worker, command execution, capability reporting).
// Each case carries a text composed by the raising code or wraps a lower layer's error
// unchanged; a wrapping case shows the wrapped error's own texts.
#pragma once

#include <boost/assert/source_location.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/io_error.h"
#include "base/join_error.h"
#include "base/semver.h"
#include "base/text_error.h"
#include "config/directory_error.h"
#include "engine/error.h"
#include "self_update/error.h"
#include "vornlib/error.h"
#include "vornlib/http_error.h"

namespace base {
class DebugFormatter;
}

namespace provider {

// Payloads of wrapping cases whose facility's own error type is not wired in yet: they
// keep that error's text until it is.
namespace wrapped {
// The TOML writer's error.
using TomlSerError = base::TextError<struct TomlSerErrorTag>;
// The JSON reader's or writer's error.
using JsonError = base::TextError<struct JsonErrorTag>;
// The ZIP extractor's error, the same facility as self-update's.
using ZipExtractError = self_update::wrapped::ZipExtractError;
}  // namespace wrapped

class ProviderError {
 public:
  // Declared order; the value is the case's tag.
  enum class Kind : std::uint8_t {
    JobExecutionError,
    CommandNotSupportedError,
    InvalidCommandError,
    InvalidPathError,
    NotImplementedError,
    InvalidArgument,
    ConfigError,
    VornLibError,
    SelfUpdateError,
    DockerExecNotFound,
    DockerApiError,
    DockerApiContainerWaitExitError,
    DockerApiUnexpectedOutput,
    TomlSerError,
    TaskJoinError,
    HttpError,
    JsonError,
    StdIoError,
    ZipExtractError,
    VersionError,
  };

  // A JobExecutionError with an empty text. (Results need a default error.)
  ProviderError();

  // The cases that carry a text.
  static ProviderError job_execution_error(std::string text);
  static ProviderError command_not_supported_error(std::string text);
  static ProviderError invalid_command_error(std::string text);
  static ProviderError invalid_path_error(std::string text);
  static ProviderError not_implemented_error(std::string text);
  static ProviderError invalid_argument(std::string text);
  static ProviderError docker_exec_not_found(std::string text);
  static ProviderError docker_api_container_wait_exit_error(std::optional<std::string> text);
  static ProviderError docker_api_unexpected_output(std::string text);

  // The wrapping cases, from the wrapped error (ConfigError, VornLibError,
  // SelfUpdateError, DockerApiError, TomlSerError, TaskJoinError, HttpError, JsonError,
  // StdIoError, ZipExtractError, VersionError).
  ProviderError(config::DirectoryError e);
  ProviderError(vornlib::VornLibError e);
  ProviderError(self_update::UpdateError e);
  ProviderError(engine::EngineError e);
  ProviderError(wrapped::TomlSerError e);
  ProviderError(base::JoinError e);
  ProviderError(vornlib::HttpError e);
  ProviderError(wrapped::JsonError e);
  ProviderError(base::IoError e);
  ProviderError(wrapped::ZipExtractError e);
  ProviderError(base::VersionError e);

  Kind kind() const { return kind_; }
  // The case's tag: its place in the declared order.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_); }

  // The payload: std::string for the text cases, std::optional<std::string> for
  // DockerApiContainerWaitExitError, the wrapped error for the others; null on a mismatch.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&payload_);
  }

  // "JobExecutionError: {}", "CommandIsInvalid: {}", …, or the wrapped error's text.
  std::string display() const;
  // The case name, "(", the payload's debug text (texts quoted), ")".
  void debug_fmt(base::DebugFormatter& f) const;

  friend bool operator==(const ProviderError&, const ProviderError&) = default;

 private:
  using Payload =
      std::variant<std::string, std::optional<std::string>, config::DirectoryError,
                   vornlib::VornLibError, self_update::UpdateError, engine::EngineError,
                   wrapped::TomlSerError, base::JoinError, vornlib::HttpError, wrapped::JsonError,
                   base::IoError, wrapped::ZipExtractError, base::VersionError>;
  ProviderError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

[[noreturn]] void throw_exception_from_error(const ProviderError& e,
                                             const boost::source_location& loc);

}  // namespace provider
