#include "self_update/error.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/result.h"

namespace {

using self_update::UpdateError;
namespace wrapped = self_update::wrapped;

struct Case {
  UpdateError error;
  std::string display;
  std::string debug;
};

TEST(UpdateError, DisplayAndDebugOfEveryCase) {
  const auto version_error = base::Version::parse("1.2").error();
  const std::vector<Case> cases = {
      {UpdateError::unsupported_platform_error("plan9"), "UnsupportedPlatformError: plan9",
       R"(UnsupportedPlatformError("plan9"))"},
      {UpdateError::manifest_error("no \"name\""), "ManifestError: no \"name\"",
       R"(ManifestError("no \"name\""))"},
      {UpdateError::path_to_string_error("/x\n"), "PathToStringError: /x\n",
       R"(PathToStringError("/x\n"))"},
      {UpdateError::no_file_name_error("/tmp/.."), "Failed to get file name from path: /tmp/..",
       R"(NoFileNameError("/tmp/.."))"},
      {UpdateError::installer_error(""), "InstallerError: ", R"(InstallerError(""))"},
      {UpdateError::invalid_url("data:x", "URL appears to be empty"),
       "InvalidUrl(data:x): URL appears to be empty",
       R"(InvalidUrl("data:x", "URL appears to be empty"))"},
      {UpdateError::invalid_storage_format("gs"), "InvalidStorageFormat: gs",
       R"(InvalidStorageFormat("gs"))"},
      {UpdateError::unsupported_archive_type("agent.ZIP"), "UnsupportedArchiveType: agent.ZIP",
       R"(UnsupportedArchiveType("agent.ZIP"))"},
      {wrapped::GoogleCloudAuthError{"no token"}, "no token",
       R"(GoogleCloudAuthError("no token"))"},
      {wrapped::GoogleCloudStorageError{"no bucket"}, "no bucket",
       R"(GoogleCloudStorageError("no bucket"))"},
      {wrapped::HttpRequestError{"error sending request for url (https://h/a.zip)"},
       "error sending request for url (https://h/a.zip)",
       R"-(HttpRequestError("error sending request for url (https://h/a.zip)"))-"},
      {UpdateError::http_upload_not_supported_error(),
       "Uploading is not supported with the HTTP client", "HttpUploadNotSupportedError"},
      {UpdateError::download_not_supported_error(),
       "Downloading is not supported without the HTTP client", "DownloadNotSupportedError"},
      {wrapped::FromUtf8Error{"invalid utf-8"}, "invalid utf-8",
       R"(FromUtf8Error("invalid utf-8"))"},
      {wrapped::TomlSerializationError{"unsupported None value"}, "unsupported None value",
       R"(TomlSerializationError("unsupported None value"))"},
      {wrapped::TomlDeserializationError{"expected `=`"}, "expected `=`",
       R"(TomlDeserializationError("expected `=`"))"},
      {base::IoError::from_errno(ENOENT), "No such file or directory",
       R"(StdIoError(IoError { code: 2, message: "No such file or directory" }))"},
      {wrapped::ZipExtractError{"invalid Zip archive"}, "invalid Zip archive",
       R"(ZipExtractError("invalid Zip archive"))"},
      {version_error, version_error.display(),
       "SemverError(" + fmt::format("{:?}", version_error) + ")"},
      {wrapped::ExecError{"Exec format error"}, "Exec format error",
       R"(ExecError("Exec format error"))"},
      {wrapped::CStringError{"nul byte found"}, "nul byte found",
       R"(CStringError("nul byte found"))"},
      {wrapped::UrlParseError{"relative URL without a base"}, "relative URL without a base",
       R"(UrlParseError("relative URL without a base"))"},
  };
  ASSERT_EQ(cases.size(), 22u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << c.display;
    EXPECT_EQ(fmt::format("{}", c.error), c.display) << i;
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug) << i;
  }
  EXPECT_EQ(version_error.display(),
            R"(invalid semantic version "1.2": the patch number is missing)");
}

TEST(UpdateError, PayloadsAndPrettyForm) {
  const auto e = UpdateError::invalid_url("u", "m");
  const auto* pair = e.get_if<std::pair<std::string, std::string>>();
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->first, "u");
  EXPECT_EQ(e.get_if<std::string>(), nullptr);
  EXPECT_EQ(fmt::format("{:#?}", e), "InvalidUrl(\n    \"u\",\n    \"m\",\n)");
  const UpdateError io = base::IoError::from_errno(ENOENT);
  ASSERT_NE(io.get_if<base::IoError>(), nullptr);
  EXPECT_TRUE(io.get_if<base::IoError>()->is_not_found());
  base::Result<int, UpdateError> r = UpdateError::download_not_supported_error();
  EXPECT_THROW((void)r.value(), base::ResultError);
}

}  // namespace
