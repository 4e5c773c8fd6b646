/*
 * Checks the package URL helpers of self_update::url against tables of texts. parse must either
 * yield a URL whose request form, host, path, last segment and credentials flag equal the expected
 * row, or fail with the exact error text given. percent_decode and redacted are checked as plain
 * string-to-string functions; redacted also takes texts that would not parse.
 */
#include "url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using self_update::url::parse;

// The expected reading of one text; credentials defaults to false, so only the row with a user and
// password names it.
struct Good {
  std::string text;
  std::string request_form;
  std::string host;
  std::string path;
  // Empty when the path ends in "/" or is "/", and nullopt for the data: row, whose path has no
  // segments.
  std::optional<std::string> last_segment;
  bool credentials = false;
};

// Rows cover lowercasing of scheme and host, dropping the https default port 443 and an empty
// port, resolving "." and ".." (also percent-encoded as %2e), dropping the fragment but keeping
// the query, expanding short and hex IPv4 forms, trimming outer whitespace, removing tabs and
// newlines, encoding an inner space, reading backslashes and extra slashes as slashes, and
// emptying a file: localhost host.
TEST(PackageUrl, ParsesTheFormsPackagesUse) {
  const std::vector<Good> cases = {
      {"http://h/a/agent.tar.gz?x=1&y#frag", "http://h/a/agent.tar.gz?x=1&y", "h",
       "/a/agent.tar.gz", "agent.tar.gz"},
      {"HTTPS://User:pw@Example.COM:443/p/../q/./agent.zip", "https://example.com/q/agent.zip",
       "example.com", "/q/agent.zip", "agent.zip", true},
      {"http://127.1:8080/x", "http://127.0.0.1:8080/x", "127.0.0.1", "/x", "x"},
      {"http://0x7f.0.0.1/x", "http://127.0.0.1/x", "127.0.0.1", "/x", "x"},
      {"http://[::1]:99/", "http://[::1]:99/", "[::1]", "/", ""},
      {"  http://h/a b\t.zip\n", "http://h/a%20b.zip", "h", "/a%20b.zip", "a%20b.zip"},
      {"http:\\\\h\\a\\b.zip", "http://h/a/b.zip", "h", "/a/b.zip", "b.zip"},
      {"http:///h/agent.zip", "http://h/agent.zip", "h", "/agent.zip", "agent.zip"},
      {"http://h/a/%2e%2E/agent%2Etar.gz", "http://h/agent%2Etar.gz", "h", "/agent%2Etar.gz",
       "agent%2Etar.gz"},
      {"http://h", "http://h/", "h", "/", ""},
      {"http://h:/x", "http://h/x", "h", "/x", "x"},
      {"file:///tmp/a%20b.zip", "file:///tmp/a%20b.zip", "", "/tmp/a%20b.zip", "a%20b.zip"},
      {"file://LocalHost/tmp/x.zip", "file:///tmp/x.zip", "", "/tmp/x.zip", "x.zip"},
      {"file://server/x.zip", "file://server/x.zip", "server", "/x.zip", "x.zip"},
      {"file:/tmp/x.zip", "file:///tmp/x.zip", "", "/tmp/x.zip", "x.zip"},
      {"data:agent.zip", "data:agent.zip", "", "agent.zip", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse(c.text);
    // ASSERT_TRUE streams its message only on failure, so url.error() is read only when parse did
    // fail, and a failure ends the loop at that row.
    ASSERT_TRUE(url) << c.text << ": " << url.error().text;
    EXPECT_EQ(url->request_form(), c.request_form) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->last_segment(), c.last_segment) << c.text;
    EXPECT_EQ(url->has_credentials, c.credentials) << c.text;
  }
}

TEST(PackageUrl, RefusesWhatIsNoUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"agent.zip", "relative URL without a base"},
      {"/pkgs/agent.zip", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://h:99999/", "invalid port number"},
      {"http://h:8x/", "invalid port number"},
      {"http://ex ample/", "invalid domain character"},
      {"http://a%2Fb/", "invalid domain character"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://b\xC3\xBC"
       "cher.de/",
       "invalid international domain name"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::g]/", "invalid IPv6 address"},
  };
  for (const auto& [text, message] : cases) {
    auto url = parse(text);
    // As above, error() is read only after the assertion has confirmed a failed parse.
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error().text, message) << text;
  }
}

TEST(PackageUrl, PercentDecoding) {
  // Lowercase hex ("%2f") is decoded, while "%zz" and a trailing "%4" without two hex digits stay
  // as written.
  EXPECT_EQ(self_update::url::percent_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
  // std::string(1, '\0') is needed because a "\0" literal would convert to an empty string.
  EXPECT_EQ(self_update::url::percent_decode("%00"), std::string(1, '\0'));
}

// Texts that need not parse, shown without their secrets; every length and every place
// of the at sign stays within the text.
TEST(PackageUrl, RedactedTextsLoseUserInformationQueryAndFragment) {
  // Rows expect everything up to the last '@' of the authority to go ("u@v@h" loses "u@v@"), an
  // '@' after the path to stay, query and fragment to go even without a scheme ("x?@"), mailto: to
  // lose its user, and a run of 70000 at signs to vanish entirely.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http:@", "http:"},
      {"@", "@"},
      {"", ""},
      {"http:", "http:"},
      {"http://@/", "http:///"},
      {"http://u:p@h/x?token=t#f", "http://h/x"},
      {"http://u@v@h/x", "http://h/x"},
      {"http://h/a@b", "http://h/a@b"},
      {"http:\\\\u:p@\\x", "http:\\\\\\x"},
      {"mailto:user@host", "mailto:host"},
      {"x?@", "x"},
      {"http:" + std::string(70000, '@'), "http:"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(self_update::url::redacted(text), shown) << text;
  }
}

}  // namespace
