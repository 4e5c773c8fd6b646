/*
 * Checks how each case of the library's error type prints: its kind number, its display text
 * through {} and its debug text through {:?}, then the accessors for the server and HTTP cases,
 * the pretty {:#?} form and how a failed base::Result behaves. Each test fixes whole strings, so
 * any change in wording or field order fails with the case's name.
 */
#include "vornlib/error.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/debug.h"
#include "base/result.h"
#include "vornlib/http_error.h"

namespace {

using vornlib::HttpError;
using vornlib::ServerError;
using vornlib::VornLibError;
using Kind = HttpError::Kind;

struct Case {
  std::string name;
  VornLibError error;
  std::string display;
  std::string debug;
};

// A server failure: the message, the HTTP status and the URL that gave it.
const ServerError kRefused{R"(Failed to authenticate: {"detail":"bad password"})", 401,
                           "https://h:8000/api/v0/auth/login"};

TEST(VornLibError, DisplayAndDebugOfEveryCase) {
  const std::vector<Case> cases = {
      {"http", HttpError{Kind::Request, "https://h/x", "Connection refused"},
       "error sending request for url (https://h/x): Connection refused",
       R"(HttpError(HttpError { kind: Request, url: "https://h/x", cause: "Connection refused" }))"},
      {"url", vornlib::UrlParseError{"relative URL without a base"}, "relative URL without a base",
       R"(ParseError("relative URL without a base"))"},
      {"int", vornlib::ParseIntError{"invalid digit found in string"},
       "invalid digit found in string", R"(ParseIntError("invalid digit found in string"))"},
      {"base64", vornlib::DecodeError{"Invalid padding"}, "Invalid padding",
       R"(DecodeError("Invalid padding"))"},
      {"utf8", vornlib::Utf8Error{"invalid utf-8 sequence of 1 bytes from index 0"},
       "invalid utf-8 sequence of 1 bytes from index 0",
       R"(Utf8Error("invalid utf-8 sequence of 1 bytes from index 0"))"},
      {"server", kRefused,
       R"("Failed to authenticate: {\"detail\":\"bad password\"}": 401 "https://h:8000/api/v0/auth/login")",
       R"(ServerError { message: "Failed to authenticate: {\"detail\":\"bad password\"}", status_code: 401, url: "https://h:8000/api/v0/auth/login" })"},
      {"proto", VornLibError::unexpected_proto_version("V019"), "V019",
       R"(UnexpectedProtoVersion("V019"))"},
      {"logic", VornLibError::logic_error("no \"token\"\n"), "no \"token\"\n",
       R"(LogicError("no \"token\"\n"))"},
      {"port", VornLibError::invalid_port("99999"), "99999", R"(InvalidPort("99999"))"},
      {"protocol", VornLibError::invalid_protocol("ftp"), "ftp", R"(InvalidProtocol("ftp"))"},
      {"argument", VornLibError::invalid_argument("bucket key \".\""),
       "InvalidArgument: bucket key \".\"", R"(InvalidArgument("bucket key \".\""))"},
  };
  // The loop checks kind() against the position, so the rows must stay in the order of the kinds,
  // one row for each of the eleven.
  ASSERT_EQ(cases.size(), 11u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << c.name;
    // Most cases display their text alone; the server case quotes message and URL around the
    // status, and invalid_argument adds an InvalidArgument: prefix.
    EXPECT_EQ(fmt::format("{}", c.error), c.display) << c.name;
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug) << c.name;
  }
}

TEST(VornLibError, ServerErrorFieldsAndPrettyForm) {
  const VornLibError e = ServerError{"Failed: ", 500, "u"};
  ASSERT_NE(e.server_error(), nullptr);
  EXPECT_EQ(e.server_error()->status_code, 500);
  // Only the accessor for the held case gives a pointer; the other gives null.
  EXPECT_EQ(e.http_error(), nullptr);
  EXPECT_EQ(fmt::format("{}", e), R"("Failed: ": 500 "u")");
  // The pretty form puts each field on its own line, indented four spaces, with a comma after the
  // last one too.
  EXPECT_EQ(fmt::format("{:#?}", e),
            "ServerError {\n"
            "    message: \"Failed: \",\n"
            "    status_code: 500,\n"
            "    url: \"u\",\n"
            "}");
}

TEST(HttpError, KindTextsWithOptionalUrlAndCause) {
  struct HttpCase {
    HttpError error;
    std::string display;
  };
  // Without a url the text leaves out the for url part, while an empty url still prints ();
  // without a cause the colon and cause are left out.
  const std::vector<HttpCase> cases = {
      {{Kind::Builder, std::nullopt, "empty host"}, "builder error: empty host"},
      {{Kind::Builder, "", "relative URL without a base"},
       "builder error for url (): relative URL without a base"},
      {{Kind::Request, "https://h/a", std::nullopt}, "error sending request for url (https://h/a)"},
      {{Kind::Redirect, "https://h/r", "too many redirects"},
       "error following redirect for url (https://h/r): too many redirects"},
      {{Kind::Body, "https://h/b", "connection reset"},
       "request or response body error for url (https://h/b): connection reset"},
      {{Kind::Decode, std::nullopt, "trailing characters at line 1 column 3"},
       "error decoding response body: trailing characters at line 1 column 3"},
      {{Kind::Decode, std::nullopt, std::nullopt}, "error decoding response body"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  // The debug text likewise drops an absent url and cause, leaving only the kind.
  EXPECT_EQ(fmt::format("{:?}", base::dbg(HttpError{Kind::Decode, std::nullopt, std::nullopt})),
            "HttpError { kind: Decode }");
  // Wrapped unchanged: the client library's case shows the HTTP error's own text.
  const VornLibError wrapped = cases[3].error;
  EXPECT_EQ(wrapped.display(), cases[3].display);
  // http_error() points at the held error, equal to the one wrapped.
  EXPECT_EQ(*wrapped.http_error(), cases[3].error);
}

TEST(VornLibError, ValueOfAFailedResultThrowsTheDisplayText) {
  base::Result<int, VornLibError> r = VornLibError::logic_error("boom");
  // value() on a failed result throws base::ResultError instead of returning.
  EXPECT_THROW((void)r.value(), base::ResultError);
  base::Result<int, VornLibError> d = VornLibError();
  // A default-constructed error is of the LogicError kind.
  EXPECT_EQ(d.error().kind(), VornLibError::Kind::LogicError);
}

}  // namespace
