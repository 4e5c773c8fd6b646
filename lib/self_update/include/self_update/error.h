// The self-update subsystem's error enumeration.
#pragma once

#include <boost/assert/source_location.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "base/io_error.h"
#include "base/semver.h"
#include "base/text_error.h"

namespace base {
class DebugFormatter;
}

namespace self_update {

// Payloads of the cases that wrap another facility's error, kept as that error's text.
// The download makes the HTTP texts ("error sending request for url (URL): cause",
// "HTTP status client error (404 Not Found) for url (URL)", ...), the ZIP texts
// ("invalid Zip archive: ...") and the URL parser's messages ("relative URL without a
// base", ...), and the C-string text of a file URL holding a NUL. The cloud clients, UTF-8
// conversion, TOML and process execution are not part of this build.
namespace wrapped {
using GoogleCloudAuthError = base::TextError<struct GoogleCloudAuthErrorTag>;
using GoogleCloudStorageError = base::TextError<struct GoogleCloudStorageErrorTag>;
using HttpRequestError = base::TextError<struct HttpRequestErrorTag>;
using FromUtf8Error = base::TextError<struct FromUtf8ErrorTag>;
using TomlSerializationError = base::TextError<struct TomlSerializationErrorTag>;
using TomlDeserializationError = base::TextError<struct TomlDeserializationErrorTag>;
using ZipExtractError = base::TextError<struct ZipExtractErrorTag>;
using ExecError = base::TextError<struct ExecErrorTag>;
using CStringError = base::TextError<struct CStringErrorTag>;
using UrlParseError = base::TextError<struct UrlParseErrorTag>;
}  // namespace wrapped

class UpdateError {
 public:
  // Declared order; the value is the case's tag.
  enum class Kind : std::uint8_t {
    UnsupportedPlatformError,
    ManifestError,
    PathToStringError,
    NoFileNameError,
    InstallerError,
    InvalidUrl,
    InvalidStorageFormat,
    UnsupportedArchiveType,
    GoogleCloudAuthError,
    GoogleCloudStorageError,
    HttpRequestError,
    HttpUploadNotSupportedError,
    DownloadNotSupportedError,
    FromUtf8Error,
    TomlSerializationError,
    TomlDeserializationError,
    StdIoError,
    ZipExtractError,
    SemverError,
    ExecError,
    CStringError,
    UrlParseError,
  };

  // An InstallerError with an empty text. (Results need a default error.)
  UpdateError();

  // The cases that carry texts.
  static UpdateError unsupported_platform_error(std::string text);
  static UpdateError manifest_error(std::string text);
  static UpdateError path_to_string_error(std::string text);
  // `path` is the path's text.
  static UpdateError no_file_name_error(std::string path);
  static UpdateError installer_error(std::string text);
  static UpdateError invalid_url(std::string url, std::string message);
  static UpdateError invalid_storage_format(std::string text);
  // `name` is the archive's file name.
  static UpdateError unsupported_archive_type(std::string name);
  // The cases without data.
  static UpdateError http_upload_not_supported_error();
  static UpdateError download_not_supported_error();

  // The wrapping cases, from the wrapped error.
  UpdateError(wrapped::GoogleCloudAuthError e);
  UpdateError(wrapped::GoogleCloudStorageError e);
  UpdateError(wrapped::HttpRequestError e);
  UpdateError(wrapped::FromUtf8Error e);
  UpdateError(wrapped::TomlSerializationError e);
  UpdateError(wrapped::TomlDeserializationError e);
  UpdateError(base::IoError e);
  UpdateError(wrapped::ZipExtractError e);
  UpdateError(base::VersionError e);
  UpdateError(wrapped::ExecError e);
  UpdateError(wrapped::CStringError e);
  UpdateError(wrapped::UrlParseError e);

  Kind kind() const { return kind_; }
  // The payload: std::string for the one-text cases, std::pair<std::string, std::string>
  // (URL, message) for InvalidUrl, the wrapped error for the others; null on a mismatch.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&payload_);
  }

  // "ManifestError: {}", "InvalidUrl({}): {}", …, or the wrapped error's own text.
  std::string display() const;
  // The case name with its values in parentheses (texts quoted), the wrapped error's debug
  // form for the wrapping cases, the bare name for the two cases without data.
  void debug_fmt(base::DebugFormatter& f) const;

  friend bool operator==(const UpdateError&, const UpdateError&) = default;

 private:
  using Payload = std::variant<std::monostate, std::string, std::pair<std::string, std::string>,
                               wrapped::GoogleCloudAuthError, wrapped::GoogleCloudStorageError,
                               wrapped::HttpRequestError, wrapped::FromUtf8Error,
                               wrapped::TomlSerializationError, wrapped::TomlDeserializationError,
                               base::IoError, wrapped::ZipExtractError, base::VersionError,
                               wrapped::ExecError, wrapped::CStringError, wrapped::UrlParseError>;
  UpdateError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

[[noreturn]] void throw_exception_from_error(const UpdateError& e,
                                             const boost::source_location& loc);

}  // namespace self_update
