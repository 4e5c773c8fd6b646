/*
 * Checks the three text forms of ProviderError: the display form, the debug form from "{:?}" and
 * the pretty form from "{:#?}". They are checked for every kind in declared order, for the rules
 * on quoting, and for layers wrapped inside one another. The file also checks copying and
 * equality, and the text that a failed Result throws. A table of Case rows drives the first test,
 * and each test builds its own errors.
 */
#include "provider/error.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/result.h"

namespace {

using provider::ProviderError;
namespace wrapped = provider::wrapped;

// One table row. The error field takes both the ProviderError factory results and the layer
// errors, which convert into it on list initialisation.
struct Case {
  ProviderError error;
  std::string display;
  std::string debug;
};

// Wrapped errors whose texts belong to their own layers: the case shows them unchanged.
template <class E>
Case wrapping(const E& inner, std::string_view name) {
  // The debug form is the kind's name around the inner debug form, so the row follows whatever
  // that layer prints rather than fixing its text here.
  return {inner, inner.display(), fmt::format("{}({:?})", name, base::dbg(inner))};
}

TEST(ProviderError, DisplayAndDebugOfEveryCaseInDeclaredOrder) {
  // The display form shown below prints the message and the url in debug quoting, with the status
  // bare between them.
  const vornlib::ServerError server{"Failed to authenticate: {\"detail\":\"no\"}", 401,
                                    "https://h/api/v0/auth/login"};
  // Row order must follow the declared order of kinds, because the loop compares tag() with the
  // row index. A new kind needs a row at its position and a new count.
  const std::vector<Case> cases = {
      {ProviderError::job_execution_error("no such job"), "JobExecutionError: no such job",
       R"(JobExecutionError("no such job"))"},
      {ProviderError::command_not_supported_error("Exec"), "CommandNotSupportedError: Exec",
       R"(CommandNotSupportedError("Exec"))"},
      {ProviderError::invalid_command_error("bad"), "CommandIsInvalid: bad",
       R"(InvalidCommandError("bad"))"},
      {ProviderError::invalid_path_error("/a/../b"), "InvalidPath: /a/../b",
       R"(InvalidPathError("/a/../b"))"},
      {ProviderError::not_implemented_error("gpu"), "NotImplemented: gpu",
       R"(NotImplementedError("gpu"))"},
      {ProviderError::invalid_argument("machine id \"x\""), "InvalidArgument: machine id \"x\"",
       R"(InvalidArgument("machine id \"x\""))"},
      {config::DirectoryError::project_dir_error(), "Could not find project directory",
       "ConfigError(ProjectDirError)"},
      {vornlib::VornLibError(server),
       R"("Failed to authenticate: {\"detail\":\"no\"}": 401 "https://h/api/v0/auth/login")",
       R"(VornLibError(ServerError { message: "Failed to authenticate: {\"detail\":\"no\"}", status_code: 401, url: "https://h/api/v0/auth/login" }))"},
      {self_update::UpdateError::unsupported_archive_type("agent.ZIP"),
       "UnsupportedArchiveType: agent.ZIP",
       R"(SelfUpdateError(UnsupportedArchiveType("agent.ZIP")))"},
      {ProviderError::docker_exec_not_found("e1"), "DockerExecNotFound: e1",
       R"(DockerExecNotFound("e1"))"},
      {engine::EngineError::status("GET /v1.41/images/x/json", 404, "No such image"),
       "Docker Engine responded with status code 404: No such image",
       R"(DockerApiError(Status { status_code: 404, message: "No such image", request: "GET /v1.41/images/x/json" }))"},
      {ProviderError::docker_api_container_wait_exit_error(std::nullopt),
       "ContainerWaitExitError: None", "DockerApiContainerWaitExitError(None)"},
      {ProviderError::docker_api_unexpected_output("a\nb\"c"),
       R"(DockerApiUnexpectedOutput: "a\nb\"c")", R"(DockerApiUnexpectedOutput("a\nb\"c"))"},
      {wrapped::TomlSerError{"unsupported rust type"}, "unsupported rust type",
       R"(TomlSerError("unsupported rust type"))"},
      wrapping(base::JoinError::panicked("boom"), "TaskJoinError"),
      {vornlib::HttpError{vornlib::HttpError::Kind::Request, "https://h/x", "Connection refused"},
       "error sending request for url (https://h/x): Connection refused",
       R"(HttpError(HttpError { kind: Request, url: "https://h/x", cause: "Connection refused" }))"},
      {wrapped::JsonError{"missing field `id` at line 1 column 2"},
       "missing field `id` at line 1 column 2",
       R"(JsonError("missing field `id` at line 1 column 2"))"},
      {base::IoError::from_errno(ENOENT), "No such file or directory",
       R"(StdIoError(IoError { code: 2, message: "No such file or directory" }))"},
      {wrapped::ZipExtractError{"invalid Zip archive"}, "invalid Zip archive",
       R"(ZipExtractError("invalid Zip archive"))"},
      wrapping(base::Version::parse("x").error(), "VersionError"),
  };
  // Fails at once if a row was added or dropped, before the index comparisons would report
  // confusing mismatches.
  ASSERT_EQ(cases.size(), 20u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The tag is the zero-based position of the kind, for example 0 for JobExecutionError and 19
    // for VersionError.
    EXPECT_EQ(c.error.tag(), i);
    // Streaming i names the failing row in the message.
    EXPECT_EQ(fmt::format("{}", c.error), c.display) << i;
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug) << i;
  }
}

TEST(ProviderError, TextsAreQuotedOnlyWhereTheCaseSaysSo) {
  // Plain "{0}" cases show the text unchanged, an empty one as nothing after ": ".
  EXPECT_EQ(ProviderError::job_execution_error("").display(), "JobExecutionError: ");
  // The tab stays a raw tab in the display form; only the debug form escapes it.
  EXPECT_EQ(ProviderError::invalid_path_error("tab\there").display(), "InvalidPath: tab\there");
  // The debug form quotes every text: control characters, combining marks, U+00A0.
  EXPECT_EQ(fmt::format("{:?}", ProviderError::invalid_path_error("e\xcc\x81\t\xc2\xa0")),
            R"(InvalidPathError("e\u{301}\t\u{a0}"))");
  // The unexpected output shows its text quoted in the display form too; emoji stay as they are.
  EXPECT_EQ(ProviderError::docker_api_unexpected_output("\x01\xf0\x9f\x90\xb3").display(),
            "DockerApiUnexpectedOutput: \"\\u{1}\xf0\x9f\x90\xb3\"");
  // Unlike the plain kinds, an empty text here still shows its two quotes.
  EXPECT_EQ(ProviderError::docker_api_unexpected_output("").display(),
            "DockerApiUnexpectedOutput: \"\"");
  // The wait's exit error shows its optional text in debug form in both forms.
  const auto some = ProviderError::docker_api_container_wait_exit_error("exit \"1\"");
  // The optional text is wrapped as Some(...), and std::nullopt prints None, as the table shows.
  EXPECT_EQ(some.display(), R"(ContainerWaitExitError: Some("exit \"1\""))");
  EXPECT_EQ(fmt::format("{:?}", some), R"(DockerApiContainerWaitExitError(Some("exit \"1\"")))");
}

TEST(ProviderError, NestedWrappingKeepsEveryLayerUnchanged) {
  // The context is given to the error but shows up only in the debug form; the display form is the
  // bare system message.
  const base::IoError io = base::IoError::from_errno(EACCES, "/var/lib/x");
  const ProviderError config = config::DirectoryError(io);
  // A wrapping layer passes the inner display text through with no prefix.
  EXPECT_EQ(config.display(), "Permission denied");
  EXPECT_EQ(
      fmt::format("{:?}", config),
      R"(ConfigError(StdIoError(IoError { code: 13, message: "Permission denied", context: "/var/lib/x" })))");
  // get_if yields null when the kind differs, so the pointer is asserted before it is dereferenced
  // on the next line.
  ASSERT_NE(config.get_if<config::DirectoryError>(), nullptr);
  EXPECT_EQ(*config.get_if<config::DirectoryError>()->io_error(), io);

  const ProviderError update = self_update::UpdateError(io);
  EXPECT_EQ(update.display(), "Permission denied");
  EXPECT_EQ(
      fmt::format("{:?}", update),
      R"(SelfUpdateError(StdIoError(IoError { code: 13, message: "Permission denied", context: "/var/lib/x" })))");

  // With no url, the debug form leaves the url field out entirely, where the table's Request case
  // shows it.
  const ProviderError http = vornlib::VornLibError(vornlib::HttpError{
      vornlib::HttpError::Kind::Decode, std::nullopt, "expected value at line 1 column 1"});
  EXPECT_EQ(http.display(), "error decoding response body: expected value at line 1 column 1");
  EXPECT_EQ(
      fmt::format("{:?}", http),
      R"(VornLibError(HttpError(HttpError { kind: Decode, cause: "expected value at line 1 column 1" })))");
  // The pretty form indents four spaces per level and puts a trailing comma after each field and
  // each nested value.
  EXPECT_EQ(fmt::format("{:#?}", http),
            "VornLibError(\n"
            "    HttpError(\n"
            "        HttpError {\n"
            "            kind: Decode,\n"
            "            cause: \"expected value at line 1 column 1\",\n"
            "        },\n"
            "    ),\n"
            ")");
  // The worker tells an unreachable server from a refused sign-in through the payload.
  const auto* lib = http.get_if<vornlib::VornLibError>();
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->kind(), vornlib::VornLibError::Kind::HttpError);
}

TEST(ProviderError, CopiesCompareAndFailedResultsThrowTheText) {
  const ProviderError a = ProviderError::invalid_argument("x");
  ProviderError b = a;
  // Equality depends on the kind as well as the text: the next line shows that the same "x" under
  // another kind is unequal.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, ProviderError::invalid_command_error("x"));
  // The Result holds the error, so value() must throw a ResultError whose what() is the error's
  // display text.
  base::Result<void, ProviderError> r = std::move(b);
  try {
    r.value();
    FAIL() << "no throw";
  } catch (const base::ResultError& e) {
    EXPECT_STREQ(e.what(), "InvalidArgument: x");
  }
  // A default-constructed error takes the kind with tag 0.
  EXPECT_EQ(ProviderError().kind(), ProviderError::Kind::JobExecutionError);
}

}  // namespace
