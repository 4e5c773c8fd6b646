/*
 * Builds UpdateError values and renders them as text. Each factory or converting constructor pairs
 * a Kind with one payload alternative: a string, a URL and message pair, nothing, or the wrapped
 * error itself. display gives the reporting text, with fixed sentences for a few cases, "Name:
 * text" for the other string cases and the wrapped error's own text otherwise. debug_fmt gives the
 * case name with its fields. Both look names up in kCaseNames by the Kind's numeric value, so that
 * table must follow the enum's order.
 */
#include "self_update/error.h"

#include <fmt/format.h>

#include <type_traits>

#include "base/debug.h"
#include "base/result.h"

namespace self_update {
namespace {

// Indexed by static_cast<int>(kind_), one entry per Kind in declaration order. For example,
// Kind::ManifestError (value 1) gives "ManifestError". A Kind added without its name here shifts
// every later lookup or reads past the end.
constexpr std::string_view kCaseNames[] = {
    "UnsupportedPlatformError",
    "ManifestError",
    "PathToStringError",
    "NoFileNameError",
    "InstallerError",
    "InvalidUrl",
    "InvalidStorageFormat",
    "UnsupportedArchiveType",
    "GoogleCloudAuthError",
    "GoogleCloudStorageError",
    "HttpRequestError",
    "HttpUploadNotSupportedError",
    "DownloadNotSupportedError",
    "FromUtf8Error",
    "TomlSerializationError",
    "TomlDeserializationError",
    "StdIoError",
    "ZipExtractError",
    "SemverError",
    "ExecError",
    "CStringError",
    "UrlParseError",
};

}  // namespace

// The default is an InstallerError with an empty string payload, so display gives "InstallerError:
// " and debug_fmt quotes an empty text.
UpdateError::UpdateError() : UpdateError(Kind::InstallerError, std::string()) {}

UpdateError UpdateError::unsupported_platform_error(std::string text) {
  return UpdateError(Kind::UnsupportedPlatformError, std::move(text));
}
UpdateError UpdateError::manifest_error(std::string text) {
  return UpdateError(Kind::ManifestError, std::move(text));
}
UpdateError UpdateError::path_to_string_error(std::string text) {
  return UpdateError(Kind::PathToStringError, std::move(text));
}
UpdateError UpdateError::no_file_name_error(std::string path) {
  return UpdateError(Kind::NoFileNameError, std::move(path));
}
UpdateError UpdateError::installer_error(std::string text) {
  return UpdateError(Kind::InstallerError, std::move(text));
}
// The pair holds the URL first and the message second; display and debug_fmt read it in that
// order.
UpdateError UpdateError::invalid_url(std::string url, std::string message) {
  return UpdateError(Kind::InvalidUrl, std::pair(std::move(url), std::move(message)));
}
UpdateError UpdateError::invalid_storage_format(std::string text) {
  return UpdateError(Kind::InvalidStorageFormat, std::move(text));
}
UpdateError UpdateError::unsupported_archive_type(std::string name) {
  return UpdateError(Kind::UnsupportedArchiveType, std::move(name));
}
// The monostate payload marks the two cases without data; debug_fmt writes only their bare name.
UpdateError UpdateError::http_upload_not_supported_error() {
  return UpdateError(Kind::HttpUploadNotSupportedError, std::monostate());
}
UpdateError UpdateError::download_not_supported_error() {
  return UpdateError(Kind::DownloadNotSupportedError, std::monostate());
}

UpdateError::UpdateError(wrapped::GoogleCloudAuthError e)
    : UpdateError(Kind::GoogleCloudAuthError, std::move(e)) {}
UpdateError::UpdateError(wrapped::GoogleCloudStorageError e)
    : UpdateError(Kind::GoogleCloudStorageError, std::move(e)) {}
UpdateError::UpdateError(wrapped::HttpRequestError e)
    : UpdateError(Kind::HttpRequestError, std::move(e)) {}
UpdateError::UpdateError(wrapped::FromUtf8Error e)
    : UpdateError(Kind::FromUtf8Error, std::move(e)) {}
UpdateError::UpdateError(wrapped::TomlSerializationError e)
    : UpdateError(Kind::TomlSerializationError, std::move(e)) {}
UpdateError::UpdateError(wrapped::TomlDeserializationError e)
    : UpdateError(Kind::TomlDeserializationError, std::move(e)) {}
UpdateError::UpdateError(base::IoError e) : UpdateError(Kind::StdIoError, std::move(e)) {}
UpdateError::UpdateError(wrapped::ZipExtractError e)
    : UpdateError(Kind::ZipExtractError, std::move(e)) {}
UpdateError::UpdateError(base::VersionError e) : UpdateError(Kind::SemverError, std::move(e)) {}
UpdateError::UpdateError(wrapped::ExecError e) : UpdateError(Kind::ExecError, std::move(e)) {}
UpdateError::UpdateError(wrapped::CStringError e) : UpdateError(Kind::CStringError, std::move(e)) {}
UpdateError::UpdateError(wrapped::UrlParseError e)
    : UpdateError(Kind::UrlParseError, std::move(e)) {}

// The switch takes the cases whose text is not "Name: text". NoFileNameError, for instance, reads
// "Failed to get file name from path: /x" rather than "NoFileNameError: /x".
std::string UpdateError::display() const {
  switch (kind_) {
    case Kind::HttpUploadNotSupportedError:
      return "Uploading is not supported with the HTTP client";
    case Kind::DownloadNotSupportedError:
      return "Downloading is not supported without the HTTP client";
    case Kind::InvalidUrl: {
      const auto& [url, message] = std::get<std::pair<std::string, std::string>>(payload_);
      return fmt::format("InvalidUrl({}): {}", url, message);
    }
    case Kind::NoFileNameError:
      return "Failed to get file name from path: " + std::get<std::string>(payload_);
    default:
      break;
  }
  // This covers the remaining one-text cases; for example, manifest_error("bad") displays as
  // "ManifestError: bad".
  if (const auto* text = get_if<std::string>()) {
    return fmt::format("{}: {}", kCaseNames[static_cast<int>(kind_)], *text);
  }
  // Only wrapped errors reach this point. Their own display() is returned unchanged, so no case
  // name is prefixed.
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate> || std::is_same_v<P, std::string> ||
                      std::is_same_v<P, std::pair<std::string, std::string>>) {
          return {};  // handled above
        } else {
          return p.display();
        }
      },
      payload_);
}

void UpdateError::debug_fmt(base::DebugFormatter& f) const {
  const std::string_view name = kCaseNames[static_cast<int>(kind_)];
  // A case without data prints as its bare name, such as "DownloadNotSupportedError", with no
  // empty parentheses.
  if (std::holds_alternative<std::monostate>(payload_)) {
    f.write(name);
    return;
  }
  auto t = f.debug_tuple(name);
  std::visit(
      [&t](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // InvalidUrl gives two fields, URL then message. Every other payload gives one field
        // through its own debug form.
        if constexpr (std::is_same_v<P, std::pair<std::string, std::string>>) {
          t.field(p.first).field(p.second);
        } else if constexpr (!std::is_same_v<P, std::monostate>) {
          t.field(p);
        }
      },
      payload_);
  t.finish();
}

// The source location is ignored; the thrown ResultError carries only display()'s text.
void throw_exception_from_error(const UpdateError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

}  // namespace self_update
