/*
 * Defines ProviderError, the provider's one error type, which pairs a Kind with a payload that is
 * either a text, an optional text or another library's error. The named factories build the text
 * cases, and each converting constructor wraps a foreign error under one fixed Kind. display()
 * turns any case into one line of text, debug_fmt() into a debug tuple named after the case, and
 * throw_exception_from_error() throws that display text as a base::ResultError.
 */
#include "provider/error.h"

#include <fmt/format.h>

#include <type_traits>

#include "base/debug.h"
#include "base/quoted.h"
#include "base/result.h"

namespace provider {
namespace {

// Indexed by static_cast<int>(Kind), so the entries must stay in the enumerators' order; a new
// Kind needs its name added here at the same position, or debug output and text prefixes name the
// wrong case.
constexpr std::string_view kCaseNames[] = {
    "JobExecutionError",
    "CommandNotSupportedError",
    "InvalidCommandError",
    "InvalidPathError",
    "NotImplementedError",
    "InvalidArgument",
    "ConfigError",
    "VornLibError",
    "SelfUpdateError",
    "DockerExecNotFound",
    "DockerApiError",
    "DockerApiContainerWaitExitError",
    "DockerApiUnexpectedOutput",
    "TomlSerError",
    "TaskJoinError",
    "HttpError",
    "JsonError",
    "StdIoError",
    "ZipExtractError",
    "VersionError",
};

// What the display text of a text case shows before ": "; four differ from the case name.
std::string_view text_prefix(ProviderError::Kind kind) {
  using Kind = ProviderError::Kind;
  switch (kind) {
    case Kind::InvalidCommandError:
      return "CommandIsInvalid";
    case Kind::InvalidPathError:
      return "InvalidPath";
    case Kind::NotImplementedError:
      return "NotImplemented";
    case Kind::DockerApiContainerWaitExitError:
      return "ContainerWaitExitError";
    default:
      // Every other case's prefix is its case name, e.g. JobExecutionError shows as
      // "JobExecutionError: text".
      return kCaseNames[static_cast<int>(kind)];
  }
}

}  // namespace

// A default ProviderError is a JobExecutionError with empty text, displayed as "JobExecutionError:
// ".
ProviderError::ProviderError() : ProviderError(Kind::JobExecutionError, std::string()) {}

ProviderError ProviderError::job_execution_error(std::string text) {
  return ProviderError(Kind::JobExecutionError, std::move(text));
}
ProviderError ProviderError::command_not_supported_error(std::string text) {
  return ProviderError(Kind::CommandNotSupportedError, std::move(text));
}
ProviderError ProviderError::invalid_command_error(std::string text) {
  return ProviderError(Kind::InvalidCommandError, std::move(text));
}
ProviderError ProviderError::invalid_path_error(std::string text) {
  return ProviderError(Kind::InvalidPathError, std::move(text));
}
ProviderError ProviderError::not_implemented_error(std::string text) {
  return ProviderError(Kind::NotImplementedError, std::move(text));
}
ProviderError ProviderError::invalid_argument(std::string text) {
  return ProviderError(Kind::InvalidArgument, std::move(text));
}
ProviderError ProviderError::docker_exec_not_found(std::string text) {
  return ProviderError(Kind::DockerExecNotFound, std::move(text));
}
// The only text case with an optional payload; display() renders it through base::debug_text
// rather than inserting it as it stands.
ProviderError ProviderError::docker_api_container_wait_exit_error(std::optional<std::string> text) {
  return ProviderError(Kind::DockerApiContainerWaitExitError, std::move(text));
}
ProviderError ProviderError::docker_api_unexpected_output(std::string text) {
  return ProviderError(Kind::DockerApiUnexpectedOutput, std::move(text));
}

// Each wrapped error keeps its own payload, and display() defers to it; the kind does not always
// echo the type (EngineError is DockerApiError, IoError is StdIoError, JoinError is
// TaskJoinError).
ProviderError::ProviderError(config::DirectoryError e)
    : ProviderError(Kind::ConfigError, std::move(e)) {}
ProviderError::ProviderError(vornlib::VornLibError e)
    : ProviderError(Kind::VornLibError, std::move(e)) {}
ProviderError::ProviderError(self_update::UpdateError e)
    : ProviderError(Kind::SelfUpdateError, std::move(e)) {}
ProviderError::ProviderError(engine::EngineError e)
    : ProviderError(Kind::DockerApiError, std::move(e)) {}
ProviderError::ProviderError(wrapped::TomlSerError e)
    : ProviderError(Kind::TomlSerError, std::move(e)) {}
ProviderError::ProviderError(base::JoinError e)
    : ProviderError(Kind::TaskJoinError, std::move(e)) {}
ProviderError::ProviderError(vornlib::HttpError e) : ProviderError(Kind::HttpError, std::move(e)) {}
ProviderError::ProviderError(wrapped::JsonError e) : ProviderError(Kind::JsonError, std::move(e)) {}
ProviderError::ProviderError(base::IoError e) : ProviderError(Kind::StdIoError, std::move(e)) {}
ProviderError::ProviderError(wrapped::ZipExtractError e)
    : ProviderError(Kind::ZipExtractError, std::move(e)) {}
ProviderError::ProviderError(base::VersionError e)
    : ProviderError(Kind::VersionError, std::move(e)) {}

// For example, invalid_path_error("x") displays "InvalidPath: x", while a wrapped error displays
// only its own text, with no kind prefix.
std::string ProviderError::display() const {
  return std::visit(
      [this](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::string>) {
          // The unexpected output shows quoted; the other texts unchanged.
          return fmt::format("{}: {}", text_prefix(kind_),
                             kind_ == Kind::DockerApiUnexpectedOutput ? base::quoted(p) : p);
        } else if constexpr (std::is_same_v<P, std::optional<std::string>>) {
          return fmt::format("{}: {}", text_prefix(kind_), base::debug_text(p));
        } else {
          // Wrapped errors: the inner error's display alone, so the Kind is not visible in this
          // text.
          return p.display();
        }
      },
      payload_);
}

// Uses the case name, not display()'s prefix: invalid_path_error("x") debug-prints as a tuple
// named InvalidPathError, with the payload as its one field.
void ProviderError::debug_fmt(base::DebugFormatter& f) const {
  auto t = f.debug_tuple(kCaseNames[static_cast<int>(kind_)]);
  std::visit([&t](const auto& p) { t.field(p); }, payload_);
  t.finish();
}

// The source location is ignored; only the display text reaches the thrown error.
void throw_exception_from_error(const ProviderError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

}  // namespace provider
