/*
 * Tests the YAML forms of Credentials and DockerRegistryAuth and the environment overrides of the
 * email and password. For each form, write must give the exact file layout, must fail on text that
 * is not UTF-8, and must produce text that read turns back into the same record. Read accepts
 * mappings in any key order, flow mappings and two-element sequences, and gives a format error for
 * every other shape listed. Each override case builds a fresh ScopedEnv, so the variables of one
 * case do not reach the next.
 */
#include "config/records.h"

#include <gtest/gtest.h>

#include "test_support/scoped_env.h"
#include "test_support/utf8_cases.h"
#include "yaml_forms.h"

namespace {

using config::Credentials;
using config::DockerCredentials;
using config::DockerRegistryAuth;
using CredentialsForm = config::yaml::Form<Credentials>;
using AuthForm = config::yaml::Form<DockerRegistryAuth>;

// `want` absent: the text must be a format error.
template <class Form, class T>
void expect_reading(const char* what, const char* text, const std::optional<T>& want) {
  // All cases of a test run through this helper in one loop, so the trace names the case that
  // failed.
  SCOPED_TRACE(what);
  auto read = Form::read(text);
  if (!want) {
    EXPECT_FALSE(read.has_value());
    return;
  }
  // This is an ASSERT because the comparison below dereferences `read`. On failure it prints the
  // reader's own error message.
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, *want);
}

TEST(CredentialsYaml, WritesTheFileLayout) {
  // The document marker is written first, and an empty text is written as a quoted "" so that it
  // reads back as a text.
  EXPECT_EQ(CredentialsForm::write(Credentials{}).value(), "---\nemail: \"\"\npassword: \"\"\n");
  EXPECT_EQ(CredentialsForm::write(Credentials{"me@example.com", ""}).value(),
            "---\nemail: me@example.com\npassword: \"\"\n");
  // The none variant is written as the bare scalar None, and the credentials variant as a one-key
  // mapping named after the variant.
  EXPECT_EQ(AuthForm::write(DockerRegistryAuth::none()).value(), "---\nNone\n");
  EXPECT_EQ(AuthForm::write(DockerRegistryAuth{DockerCredentials{"bob", ""}}).value(),
            "---\nCredentials:\n  username: bob\n  password: \"\"\n");
}

TEST(CredentialsYaml, TextsReadBackUnchanged) {
  // Texts that YAML would read as something else, or not at all, unless quoted.
  const char* texts[] = {
      "",          "plain",   "12345",       "1.5e3",     "0x1F",        "-3",    ".inf",
      "true",      "No",      "null",        "~",         "y",           "None",  " lead",
      "trail ",    "a: b",    "a #b",        "a#b",       "#x",          "-",     "- x",
      "? x",       ":x",      "x:",          "[a]",       "{a}",         "*ref",  "&anchor",
      "!tag",      "|",       ">",           "'q'",       "\"q\"",       "%d",    "@me",
      "`cmd`",     "...",     "---",         "tab\there", "line\nbreak", "cr\rx", "back\\slash",
      "nul\0byte", "ünïcödé", "\xc2\x85nel", "\u2028ls",  "\uFEFFbom",   "\x7f",  "=",
      "<<",        "a, b",    "a,b"};
  // Each text fills both fields, so the email and the password each go through the same quoting on
  // write.
  for (std::string_view base_text : texts) {
    std::string text(base_text);
    // The literal "nul\0byte" becomes a string_view that stops at the embedded NUL and so compares
    // equal to "nul". This line restores all 8 bytes.
    if (base_text == "nul") text = std::string("nul\0byte", 8);
    SCOPED_TRACE(text);
    auto written = CredentialsForm::write(Credentials{text, text});
    ASSERT_TRUE(written.has_value());
    auto read = CredentialsForm::read(*written);
    // The written YAML is printed with the error, so a failed round trip shows the quoting that
    // write chose.
    ASSERT_TRUE(read.has_value()) << *written << read.error().message;
    EXPECT_EQ(read->email, text) << *written;
    EXPECT_EQ(read->password, text) << *written;
  }
  // An embedded NUL outside the table checks that the bytes after it survive a write and a read.
  std::string nul("a\0b", 3);
  auto read = CredentialsForm::read(CredentialsForm::write(Credentials{nul, ""}).value());
  EXPECT_EQ(read.value().email, nul);
}

TEST(CredentialsYaml, TextThatIsNotUtf8CannotBeWritten) {
  EXPECT_FALSE(CredentialsForm::write(Credentials{"\xff", ""}).has_value());
  // A byte that is not UTF-8 in a field of the nested record also makes the whole write give no
  // value.
  EXPECT_FALSE(AuthForm::write(DockerRegistryAuth{DockerCredentials{"u", "\xc3"}}).has_value());
}

TEST(CredentialsYaml, Reading) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<Credentials> want;  // nullopt: a format error
  };
  // The two known keys are strict: each must appear exactly once and hold a scalar. Unknown keys
  // are skipped even when repeated.
  const Case cases[] = {
      {"the default file", "---\nemail: \"\"\npassword: \"\"\n", Credentials{}},
      {"plain numbers are texts", "email: 12345\npassword: 0.50\n", Credentials{"12345", "0.50"}},
      {"empty values are empty texts", "email:\npassword: ''\n", Credentials{}},
      {"keys in any order, unknown keys skipped", "note: hi\npassword: p\nextra: [1]\nemail: e\n",
       Credentials{"e", "p"}},
      {"flow mapping", "{email: e, password: p}", Credentials{"e", "p"}},
      {"sequence of two", "[e, p]", Credentials{"e", "p"}},
      {"sequence of one", "[e]", std::nullopt},
      {"sequence of three", "[e, p, x]", std::nullopt},
      {"missing password", "email: e\n", std::nullopt},
      {"missing email", "password: p\n", std::nullopt},
      {"repeated email", "email: e\nemail: f\npassword: p\n", std::nullopt},
      {"repeated unknown key is fine", "x: 1\nx: 2\nemail: e\npassword: p\n",
       Credentials{"e", "p"}},
      {"a value that is a list", "email: [e]\npassword: p\n", std::nullopt},
      {"a value that is a mapping", "email: e\npassword: {a: b}\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"only the marker", "---\n", std::nullopt},
      {"a scalar", "hello\n", std::nullopt},
      {"broken YAML", "email: \"e\npassword: p\n", std::nullopt},
  };
  for (const auto& c : cases) expect_reading<CredentialsForm>(c.what, c.text, c.want);
}

TEST(DockerRegistryAuthYaml, Reading) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<DockerRegistryAuth> want;  // nullopt: a format error
  };
  const auto bob = DockerRegistryAuth{DockerCredentials{"bob", "pw"}};
  // Variant names match only with the exact case, and the document must hold exactly one variant,
  // given as a mapping key.
  const Case cases[] = {
      {"None", "---\nNone\n", DockerRegistryAuth::none()},
      {"None is case-sensitive", "none\n", std::nullopt},
      {"NONE", "NONE\n", std::nullopt},
      {"Credentials mapping", "Credentials:\n  username: bob\n  password: pw\n", bob},
      {"Credentials as a sequence", "Credentials: [bob, pw]\n", bob},
      {"Credentials with an extra key", "Credentials: {x: 1, password: pw, username: bob}\n", bob},
      {"Credentials without a value", "Credentials\n", std::nullopt},
      {"Credentials with an empty value", "Credentials:\n", std::nullopt},
      {"credentials in lower case", "credentials: {username: bob, password: pw}\n", std::nullopt},
      {"two variants", "Credentials: {username: bob, password: pw}\nNone:\n", std::nullopt},
      {"Credentials missing the password", "Credentials: {username: bob}\n", std::nullopt},
      {"Credentials with the user twice",
       "Credentials: {username: bob, username: al, password: pw}\n", std::nullopt},
      {"unknown variant", "Token: abc\n", std::nullopt},
      {"a list", "[None]\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) expect_reading<AuthForm>(c.what, c.text, c.want);
}

TEST(EnvironmentOverrides, EachVariableOnItsOwn) {
  const Credentials file{"file@example.com", "file-pw"};
  struct Case {
    const char* what;
    std::optional<std::string> email, password;
    std::string want_email, want_password;
  };
  // Each variable overrides its own field. A variable that is set but empty still overrides, while
  // a value that is not UTF-8 leaves the file's value in place.
  const Case cases[] = {
      {"neither set", std::nullopt, std::nullopt, "file@example.com", "file-pw"},
      {"both set", "env@example.com", "env-pw", "env@example.com", "env-pw"},
      {"empty email counts as set", "", std::nullopt, "", "file-pw"},
      {"password only", std::nullopt, "env-pw", "file@example.com", "env-pw"},
      {"not UTF-8 is ignored", "\xff\xfe", "ok\xc3", "file@example.com", "file-pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::ScopedEnv env;
    // The case's optional is passed to put as it stands; nullopt is given for the variables a case
    // leaves unset.
    env.put("VORN_USER_EMAIL", c.email).put("VORN_USER_PASSWORD", c.password);
    EXPECT_EQ(config::override_email_from_env(file), c.want_email);
    EXPECT_EQ(config::override_password_from_env(file), c.want_password);
  }
}

TEST(EnvironmentOverrides, OnlyWellFormedUtf8) {
  // Each shared UTF-8 case carries its bytes and a valid flag. An invalid value must fall back to
  // the record's email "record@x".
  for (const auto& c : test_support::kUtf8Cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedEnv env("VORN_USER_EMAIL", std::string(c.bytes));
    const std::string email = config::override_email_from_env({"record@x", "pw"});
    EXPECT_EQ(email, c.valid ? std::string(c.bytes) : "record@x");
  }
}

}  // namespace
