/*
 * Tests session messages: update packages, login and registration requests, node status, client
 * info, capability reports, registration replies, client requirements and file lists. Writing is
 * checked byte for byte against expected JSON. Reading goes through small helpers that turn the
 * parsed value or the error's display text into one string, so each table of cases compares a body
 * with a single expected result. The cases show that objects may list fields in any order and
 * carry unknown keys, that a struct may also be given as a positional array, and which errors
 * carry a line and column.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/utsname.h>

#include "vornlib/messages/capabilities.h"
#include "vornlib/messages/files.h"
#include "vornlib/messages/package.h"
#include "vornlib/messages/session.h"

namespace {

using namespace vornlib::messages;

// Shared UUID for the registration cases; value() takes the parse result directly, so the string
// must parse.
const base::Uuid kId = base::Uuid::parse("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9").value();

// Package equality compares every field exactly. A differently cased hash or URL, a trailing space
// in the version, or a size one higher each make the packages differ.
TEST(Package, EqualityAndDebugForms) {
  const Package p{"1.2.3", "https://h/agent.zip", "ab12", 42};
  EXPECT_EQ(p, (Package{"1.2.3", "https://h/agent.zip", "ab12", 42}));
  EXPECT_NE(p, (Package{"1.2.3", "https://h/agent.zip", "AB12", 42}));
  EXPECT_NE(p, (Package{"1.2.3", "https://h/agent.zip", "ab12", 43}));
  EXPECT_NE(p, (Package{"1.2.3 ", "https://h/agent.zip", "ab12", 42}));
  EXPECT_NE(p, (Package{"1.2.3", "https://h/agent.ZIP", "ab12", 42}));
  EXPECT_EQ(
      fmt::format("{:?}", base::dbg(p)),
      R"(Package { version: "1.2.3", url: "https://h/agent.zip", sha256: "ab12", size: 42 })");
  // The pretty form escapes the quote inside the version, and an empty hash and a zero size print
  // as themselves.
  EXPECT_EQ(fmt::format("{:#?}", base::dbg(Package{"1.0.0-rc\"1", "file:///p/a.tar.gz", "", 0})),
            "Package {\n"
            "    version: \"1.0.0-rc\\\"1\",\n"
            "    url: \"file:///p/a.tar.gz\",\n"
            "    sha256: \"\",\n"
            "    size: 0,\n"
            "}");
}

TEST(SessionMessages, WrittenBodiesAreByteExact) {
  // The password is written with its quote and backslash escaped, while the non-ASCII bytes and
  // the slash are written unchanged.
  EXPECT_EQ((LoginUserProto{"a@b.c", "p\"w\\d\xc3\xa9/"}.to_json()),
            "{\"version\":\"V018\",\"email\":\"a@b.c\",\"password\":\"p\\\"w\\\\d\xc3\xa9/\"}");
  EXPECT_EQ(RegisterNodeRequestProto{kId}.to_json(),
            R"({"version":"V021","machine_id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"})");
  // Each status is written as a key named after it with a null value, next to the version key.
  EXPECT_EQ(NodeStatusProto{NodeStatus::Ready}.to_json(), R"({"version":"V021","Ready":null})");
  EXPECT_EQ(NodeStatusProto{NodeStatus::Hibernated}.to_json(),
            R"({"version":"V021","Hibernated":null})");
  EXPECT_EQ(NodeStatusProto{NodeStatus::NotResponding}.to_json(),
            R"({"version":"V021","NotResponding":null})");
  EXPECT_EQ(NodeStatusProto{NodeStatus::Offline}.to_json(), R"({"version":"V021","Offline":null})");
  // ClientInfo is written without a proto version tag; its version key holds the client version
  // given.
  EXPECT_EQ(
      (ClientInfo{"vorn-desktop", "stable", "linux", "x86_64", "0.28.0"}.to_json()),
      R"({"app":"vorn-desktop","channel":"stable","os":"linux","arch":"x86_64","version":"0.28.0"})");
}

// The expected value pins channel to "stable", os to "linux" and arch to the machine field that
// uname reports on the host running the test.
TEST(SessionMessages, ClientInfoNamesTheRunningPlatform) {
  ClientInfo info = ClientInfo::for_this_machine("vorn-service", "0.28.0");
  // Zero-initialized so the struct is in a known state before uname fills it.
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(info, (ClientInfo{"vorn-service", "stable", "linux", u.machine, "0.28.0"}));
}

// The report grows step by step. With docker unset it writes null. An empty DockerCapabilities
// writes zeroed cpu and memory objects, and the memory object carries its own version key while
// cpu and each GPU do not.
TEST(SessionMessages, CapabilityReportBodies) {
  NodeCapabilities caps;
  caps.client_version = "0.28.0";
  EXPECT_EQ(NodeCapabilitiesProto{caps}.to_json(),
            R"({"version":"V028","docker":null,"client_version":"0.28.0"})");
  caps.docker = DockerCapabilities{};
  EXPECT_EQ(
      NodeCapabilitiesProto{caps}.to_json(),
      R"({"version":"V028","docker":{"cpu":{"vendor":"","brand":"","physical_core_count":0},"gpus":[],"memory":{"version":"MemoryCapabilities","total_memory":0,"total_swap":0}},"client_version":"0.28.0"})");
  caps.docker->gpus.push_back(GPUCapabilities{});
  EXPECT_EQ(
      NodeCapabilitiesProto{caps}.to_json(),
      R"({"version":"V028","docker":{"cpu":{"vendor":"","brand":"","physical_core_count":0},"gpus":[{"vendor":"","brand":"","memory":0,"cuda_compute_capability":{"major":0,"minor":0}}],"memory":{"version":"MemoryCapabilities","total_memory":0,"total_swap":0}},"client_version":"0.28.0"})");
  caps.docker->cpu = CPUCapabilities{"GenuineIntel", "Intel\xc2\xae Core\xe2\x84\xa2 i7", 8};
  caps.docker->memory = MemoryCapabilities{17179869184u, 2147483648u};
  EXPECT_NE(
      NodeCapabilitiesProto{caps}.to_json().find(
          "\"cpu\":{\"vendor\":\"GenuineIntel\",\"brand\":\"Intel\xc2\xae Core\xe2\x84\xa2 i7\","
          "\"physical_core_count\":8}"),
      std::string::npos);
}

// Equality is order-sensitive over the GPU list and reaches the nested compute capability. It
// tells an absent docker from one with no GPUs in both argument orders, and it compares the client
// version too.
TEST(SessionMessages, CapabilityEquality) {
  GPUCapabilities a{"NVIDIA", "A", 1, {8, 6}};
  GPUCapabilities b{"NVIDIA", "B", 2, {7, 5}};
  auto with = [](std::vector<GPUCapabilities> gpus) {
    return NodeCapabilities{DockerCapabilities{{"v", "b", 4}, std::move(gpus), {1, 2}}, "0.28.0"};
  };
  EXPECT_EQ(with({a, b}), with({a, b}));
  EXPECT_NE(with({a, b}), with({b, a}));
  GPUCapabilities a_minor = a;
  a_minor.cuda_compute_capability.minor = 7;
  EXPECT_NE(with({a}), with({a_minor}));
  NodeCapabilities none{std::nullopt, "0.28.0"};
  EXPECT_EQ(none, (NodeCapabilities{std::nullopt, "0.28.0"}));
  EXPECT_NE(none, with({}));
  EXPECT_NE(with({}), none);
  EXPECT_NE(none, (NodeCapabilities{std::nullopt, "0.29.0"}));
}

// Returns the parsed id as canonical text, or the error's display text.
std::string register_reply(std::string_view body) {
  auto r = RegisterNodeResponseProto::from_json(body);
  if (!r) return r.error().display();
  return r->content.id.to_string();
}

// The id reads from hyphenated, uppercase simple, braced and urn forms, all giving the same text,
// and unknown keys are ignored. The version is checked first, so a body cut off after an unknown
// version still reports the version rather than EOF. Worked example for column 63: the prefix
// {"version":"V021","id": is 23 characters, the quoted id adds 38 and the closing brace makes 62,
// so the first extra brace sits at column 63. A content fault such as the missing id is reported
// ahead of trailing characters.
TEST(SessionMessages, RegistrationReplies) {
  const std::string id = "\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\"";
  const std::string ok = kId.to_string();
  struct Case {
    std::string body;
    std::string result;
  } cases[] = {
      {R"({"version":"V021","id":)" + id + R"(,"extra":[1,{"a":null}]})", ok},
      {R"( {"id":)" + id + R"(,"version":"V021"} )", ok},
      {R"({"version":"V021","id":"0A1B2C3D4E5F60718293A4B5C6D7E8F9"})", ok},
      {R"({"version":"V021","id":"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}"})", ok},
      {R"({"version":"V021","id":"urn:uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"})", ok},
      {R"(["V021",)" + id + "]", ok},
      {R"({"version":"V021"})", "missing field `id`"},
      {R"({"version":"V021","ID":)" + id + "}", "missing field `id`"},
      {R"({"version":"V021","id":5})", "invalid type: integer `5`, expected a UUID string"},
      {R"({"version":"V021","id":"abc"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {R"({"version":"V021","id":)" + id + R"(,"id":)" + id + "}", "duplicate field `id`"},
      {R"({"version":"V020","id":)" + id + "}",
       "unknown variant `V020`, expected `V021` at line 1 column 17"},
      {R"({"version":"V020",)", "unknown variant `V020`, expected `V021` at line 1 column 17"},
      {R"({"version":null})",
       "invalid type: null, expected variant identifier at line 1 column 15"},
      {R"({"version":0})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 12"},
      {R"({"version":"V021","version":"V021"})", "duplicate field `version` at line 1 column 27"},
      {R"({"id":"x"})", "missing field `version` at line 1 column 10"},
      {R"([])", "missing field `version` at line 1 column 2"},
      {R"(["V021"])", "invalid length 0, expected struct RegisterNodeResponse with 1 element"},
      {R"(["V021",)" + id + R"(,"x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(5)",
       "invalid type: integer `5`, expected internally tagged enum RegisterNodeResponseProto at "
       "line 1 column 1"},
      {R"(null)",
       "invalid type: null, expected internally tagged enum RegisterNodeResponseProto at line 1 "
       "column 4"},
      {R"({"version":"V021","id":)" + id + "}{}", "trailing characters at line 1 column 63"},
      {"{\"version\":\"V021\"}\n x", "missing field `id`"},
      {R"({"version":"V021","id":)", "EOF while parsing a value at line 1 column 23"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(register_reply(c.body), c.result) << c.body;
}

// Returns the debug text of the parsed requirements, or the error's display text.
std::string requirements(std::string_view body) {
  auto r = ClientRequirements::from_json(body);
  if (!r) return r.error().display();
  return base::debug_text(*r);
}

// Unlike the versioned replies, every ClientRequirements error carries a position. Unknown keys
// are ignored at both levels, and a null package means no package. Both the outer struct and the
// package may be positional arrays, and an array with an extra element reports trailing
// characters. size is a u64, so a negative value, a fraction or a string is rejected;
// 18446744073709551616, one past the largest u64, is read as a floating point number and rejected
// as such.
TEST(SessionMessages, ValidationReplies) {
  const std::string pkg = R"({"version":"a","url":"b","sha256":"c","size":)";
  struct Case {
    std::string body;
    std::string result;
  } cases[] = {
      {R"({"update_required":false})",
       "ClientRequirements { update_package: None, update_required: false }"},
      {R"({"update_package":null,"update_required":true,"x":{}})",
       "ClientRequirements { update_package: None, update_required: true }"},
      {R"({"update_package":{"version":"1.0.0","url":"https://x/a.zip","sha256":"ab","size":10,"other":1},"update_required":true})",
       "ClientRequirements { update_package: Some(Package { version: \"1.0.0\", url: "
       "\"https://x/a.zip\", sha256: \"ab\", size: 10 }), update_required: true }"},
      {R"({"update_package":["1.0","u","s",5],"update_required":false})",
       "ClientRequirements { update_package: Some(Package { version: \"1.0\", url: \"u\", sha256: "
       "\"s\", size: 5 }), update_required: false }"},
      {R"([null,true])", "ClientRequirements { update_package: None, update_required: true }"},
      {R"({"update_package":null})", "missing field `update_required` at line 1 column 23"},
      {R"({"update_required":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {R"({"update_required":null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {R"({"update_required":true,"update_required":true})",
       "duplicate field `update_required` at line 1 column 41"},
      {"{\"update_package\":" + pkg + "-1},\"update_required\":true}",
       "invalid value: integer `-1`, expected u64 at line 1 column 65"},
      {"{\"update_package\":" + pkg + "1.5},\"update_required\":true}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 66"},
      {"{\"update_package\":" + pkg + "\"10\"},\"update_required\":true}",
       "invalid type: string \"10\", expected u64 at line 1 column 67"},
      {"{\"update_package\":" + pkg + "18446744073709551616},\"update_required\":true}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 83"},
      {R"({"update_package":{"version":"a","sha256":"c","size":1},"update_required":true})",
       "missing field `url` at line 1 column 55"},
      {R"({"update_package":{"version":"a","version":"b"},"update_required":true})",
       "duplicate field `version` at line 1 column 42"},
      {R"({"update_package":["1.0","u","s"],"update_required":true})",
       "invalid length 3, expected struct Package with 4 elements at line 1 column 33"},
      {R"({"update_package":["1.0","u","s",5,6],"update_required":true})",
       "trailing characters at line 1 column 36"},
      {R"({"update_package":"x","update_required":true})",
       "invalid type: string \"x\", expected struct Package at line 1 column 21"},
      {R"([null])",
       "invalid length 1, expected struct ClientRequirements with 2 elements at line 1 column 6"},
      {R"([null,true,1])", "trailing characters at line 1 column 12"},
      {R"("x")",
       "invalid type: string \"x\", expected struct ClientRequirements at line 1 column 3"},
      {R"({"update_required":false} {})", "trailing characters at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(requirements(c.body), c.result) << c.body;
}

// Joins the parsed file names, each followed by a semicolon, so an empty list gives an empty
// string and an empty name still adds one semicolon.
std::string files(std::string_view body) {
  auto r = ListFiles::from_json(body);
  if (!r) return r.error().display();
  std::string out;
  for (const auto& f : r->files) out += f.name + ";";
  return out;
}

TEST(FileLists, ReadWithPositions) {
  // Builds a body whose first file carries an ignored field x holding depth opening brackets
  // followed by depth closing brackets.
  auto nested = [](int depth) {
    return R"({"files":[{"name":"a","x":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}]}";
  };
  // An ignored field still counts toward the nesting limit: 124 levels read, while 125 fail.
  // Worked example for column 151: the prefix {"files":[{"name":"a","x": is 26 characters, so the
  // 125th bracket sits at column 26 + 125 = 151. The list and each file may also be positional
  // arrays.
  struct Case {
    std::string body;
    std::string result;
  } cases[] = {
      {R"({"files":[]})", ""},
      {R"({"files":[{"name":"a","size":3},["b"]],"more":null})", "a;b;"},
      {R"([[{"name":"a"}]])", "a;"},
      {nested(124), "a;"},
      {nested(125), "recursion limit exceeded at line 1 column 151"},
      {R"({})", "missing field `files` at line 1 column 2"},
      {R"({"files":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"files":[{}]})", "missing field `name` at line 1 column 12"},
      {R"({"files":[{"name":7}]})",
       "invalid type: integer `7`, expected a string at line 1 column 19"},
      {R"({"files":[null]})",
       "invalid type: null, expected struct FileMetadata at line 1 column 14"},
      {R"({"files":[[]]})",
       "invalid length 0, expected struct FileMetadata with 1 element at line 1 column 12"},
      {R"({"files":[["a","b"]]})", "trailing characters at line 1 column 16"},
      {R"([])", "invalid length 0, expected struct ListFiles with 1 element at line 1 column 2"},
      {R"([[],[]])", "trailing characters at line 1 column 5"},
      {R"(null)", "invalid type: null, expected struct ListFiles at line 1 column 4"},
  };
  // The body is streamed on failure to identify which case broke.
  for (const auto& c : cases) EXPECT_EQ(files(c.body), c.result) << c.body;
}

}  // namespace
