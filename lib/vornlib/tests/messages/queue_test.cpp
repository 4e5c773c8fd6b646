/*
 * Tests reading the V023 poll reply, which may carry one command with its context, and writing the
 * V023 result body sent back. poll() turns each reading into one string, either the content's
 * debug text or the error's display text, so each case compares a single expected line. The cases
 * show that a body may be an object with fields in any order or a positional array, and that the
 * version is checked besides the content. command_id_of is tested on bodies that do not read as a
 * whole, where it returns an id only when nothing about it is in doubt.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "vornlib/messages/queue.h"

namespace {

using namespace vornlib::messages;

// A command without optional fields, spliced into the larger bodies below.
const std::string kCommand =
    R"({"Docker":{"version":"V027","type":"StartContainer","container":"web","detach":true}})";

// Both outcomes become text, so one string comparison covers success and each specific error.
std::string poll(std::string_view body) {
  auto r = CommandWithContextOptProto::from_json(body);
  if (!r) return r.error().display();
  return base::debug_text(r->content);
}

TEST(CommandQueue, Replies) {
  // The context in object form; with_field edits a copy of it to make single-field faults.
  const std::string context =
      R"({"command_id":5,"cluster_name":"c","node_name":"n","bucket_id":7,"command":)" + kCommand +
      "}";
  const std::string read =
      "CommandWithContextOpt { context: Some(CommandWithContext { command_id: 5, cluster_name: "
      "\"c\", node_name: \"n\", bucket_id: 7, command: Docker(V027(StartContainer { container: "
      "\"web\", detach: true })) }) }";
  const std::string empty = "CommandWithContextOpt { context: None }";
  // Replaces the first occurrence of from with to. from must occur in the context, since a find
  // result of npos would make replace throw out_of_range.
  auto with_field = [&](std::string_view from, std::string_view to) {
    std::string c = context;
    c.replace(c.find(from), from.size(), to);
    return R"({"version":"V023","context":)" + c + "}";
  };
  // Each case pairs a body with the exact text poll gives. Faults in the version, the outer shape,
  // the syntax or trailing characters report a line and column, while faults inside the context do
  // not. For example, column 17 is the last character of {"version":"V022", the closing quote of
  // the bad version. When the version comes after the context, as in the second V022 case, the
  // column moves to column 189, where the version now ends.
  struct Case {
    std::string body;
    std::string result;
  } cases[] = {
      {R"({"version":"V023","context":null})", empty},
      {R"({"version":"V023"})", empty},
      {R"(["V023",null])", empty},
      {R"({"version":"V023","context":)" + context + "}", read},
      {R"({"context":)" + context + R"(,"version":"V023"})", read},
      {R"(["V023",[5,"c","n",7,)" + kCommand + "]]", read},
      {R"({"version":"V023","context":[5,"c","n",7,)" + kCommand + "]}", read},
      {R"({"version":"V022","context":)" + context + "}",
       "unknown variant `V022`, expected `V023` at line 1 column 17"},
      {R"({"context":)" + context + R"(,"version":"V022"})",
       "unknown variant `V022`, expected `V023` at line 1 column 189"},
      {with_field("\"command_id\":5", "\"command_id\":-1"),
       "invalid value: integer `-1`, expected u64"},
      {with_field("\"bucket_id\":7", "\"bucket_id\":1.5"),
       "invalid type: floating point `1.5`, expected u64"},
      {with_field("\"command_id\"", "\"Command_id\""), "missing field `command_id`"},
      {with_field("\"cluster_name\":\"c\",", ""), "missing field `cluster_name`"},
      {with_field("\"node_name\":\"n\",", ""), "missing field `node_name`"},
      {with_field(",\"command\":" + kCommand, ""), "missing field `command`"},
      {with_field("\"bucket_id\":7,", "\"bucket_id\":7,\"bucket_id\":7,"),
       "duplicate field `bucket_id`"},
      {R"({"version":"V023","context":{}})", "missing field `command_id`"},
      {R"({"version":"V023","context":"x"})",
       "invalid type: string \"x\", expected struct CommandWithContext"},
      {R"({"version":"V023","context":[5,"c","n",7]})",
       "invalid length 4, expected struct CommandWithContext with 5 elements"},
      {R"({"version":"V023","context":[5,"c","n",7,)" + kCommand + ",1]}",
       "invalid length 6, expected 5 elements in sequence"},
      {R"(["V023"])", "invalid length 0, expected struct CommandWithContextOpt with 1 element"},
      {R"(["V023",null,null])", "invalid length 2, expected 1 element in sequence"},
      {R"(true)",
       "invalid type: boolean `true`, expected internally tagged enum CommandWithContextOptProto "
       "at "
       "line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // The content's fault beats the trailing characters; a syntax fault beats the content's.
      {R"({"version":"V023","context":{}} x)", "missing field `command_id`"},
      {R"({"version":"V023","context":{},"x":[}})", "expected value at line 1 column 37"},
      {R"({"version":"V023","context":null} x)", "trailing characters at line 1 column 35"},
      {with_field(R"("detach":true)", R"("detach":"yes")"),
       "invalid type: string \"yes\", expected a boolean"},
  };
  // The body is streamed on failure to identify which case broke.
  for (const auto& c : cases) EXPECT_EQ(poll(c.body), c.result) << c.body;
}

// Every CreateContainer field is set, in an order unlike the struct's and with the version key
// last inside the command, and the parsed description must equal the one built by hand. A port
// pair reads from a two-element array of host and publish objects.
TEST(CommandQueue, CreateContainerWithEverything) {
  const std::string body =
      R"({"version":"V023","context":{"command_id":1,"cluster_name":"c","node_name":"n","bucket_id":2,)"
      R"("command":{"Docker":{"rm":false,"type":"CreateContainer","image":"busybox","runtime":"nvidia",)"
      R"("user":"1000","ports":[[{"port":8080,"ip":"0.0.0.0"},{"port":80,"protocol":"Tcp"}]],)"
      R"("env":[["A","1"]],"open_stdin":true,"stdin_once":true,"attach_stdin":true,"attach_stdout":true,)"
      R"("attach_stderr":true,"tty":false,"command":["sh","-c","echo hi"],)"
      R"("host_config":{"network_mode":"bridge","privileged":true},"name":"web","version":"V027"}}}})";
  auto r = CommandWithContextOptProto::from_json(body);
  ASSERT_TRUE(r) << r.error().display();
  // Walks from context to command to the docker command variant; get_if yields null if any other
  // variant was read.
  const auto* create = std::get_if<DockerCommand::CreateContainer>(
      &r->content.context->command.docker.command.value);
  ASSERT_NE(create, nullptr);
  ContainerDesc want;
  want.image = "busybox";
  want.runtime = "nvidia";
  want.user = "1000";
  want.ports = {{HostPort{8080, "0.0.0.0"}, PublishPort{80, PortProtocol::Tcp}}};
  want.env = {{"A", "1"}};
  // The chained assignment sets all five stdin and attach flags to true.
  want.open_stdin = want.stdin_once = want.attach_stdin = want.attach_stdout = want.attach_stderr =
      true;
  want.command = {"sh", "-c", "echo hi"};
  want.host_config = HostConfig{"bridge", true};
  want.name = "web";
  EXPECT_EQ(create->desc, want);
}

// Result bodies are compared as exact strings, which fixes key order, the null for an absent exit
// code, and escaping.
TEST(CommandQueue, ResultBodiesAreByteExact) {
  using R = DockerCommandResult;
  // Wraps one result case as a successful Docker result in a V023 proto and writes it to JSON.
  auto body = [](R::Cases c) {
    return CommandResultProto{CommandOutcome::ok(CommandResult{R{std::move(c)}})}.to_json();
  };
  EXPECT_EQ(body(R::PullImage{}),
            R"({"version":"V023","result":{"Ok":{"Docker":{"type":"PullImage"}}}})");
  // A StartContainer result with no exit code writes exit_code:null rather than leaving the key
  // out.
  EXPECT_EQ(
      body(R::StartContainer{}),
      R"({"version":"V023","result":{"Ok":{"Docker":{"type":"StartContainer","exit_code":null}}}})");
  // StartExec writes its exit code as a plain number, including zero and negative values.
  EXPECT_EQ(body(R::StartExec{0}),
            R"({"version":"V023","result":{"Ok":{"Docker":{"type":"StartExec","exit_code":0}}}})");
  EXPECT_EQ(body(R::StartExec{-9}),
            R"({"version":"V023","result":{"Ok":{"Docker":{"type":"StartExec","exit_code":-9}}}})");
  EXPECT_EQ(
      body(R::ListContainers{}),
      R"({"version":"V023","result":{"Ok":{"Docker":{"type":"ListContainers","containers":[]}}}})");
  // The quote inside the container id is escaped in the written string.
  EXPECT_EQ(
      body(R::CreateContainer{"id\"1"}),
      R"({"version":"V023","result":{"Ok":{"Docker":{"type":"CreateContainer","container_id":"id\"1"}}}})");
  EXPECT_EQ(body(R::CreateExec{"e"}),
            R"({"version":"V023","result":{"Ok":{"Docker":{"type":"CreateExec","exec_id":"e"}}}})");
  // A negative and a large created value are written unchanged, the quotes in status are escaped,
  // and an empty names list is written as [].
  EXPECT_EQ(
      body(R::ListContainers{{ContainerSummary{"c1", "img", "sh", -5, "Up \"1\"", {}},
                              ContainerSummary{"c2", "i", "", 1700000000, "", {"/a", "/b"}}}}),
      R"({"version":"V023","result":{"Ok":{"Docker":{"type":"ListContainers","containers":[)"
      R"({"container_id":"c1","image":"img","command":"sh","created":-5,"status":"Up \"1\"","names":[]},)"
      R"({"container_id":"c2","image":"i","command":"","created":1700000000,"status":"","names":["/a","/b"]}]}}}})");
  // Result cases without fields write only their type tag.
  for (auto [c, name] :
       {std::pair<R::Cases, const char*>{R::CopyIntoContainer{}, "CopyIntoContainer"},
        {R::CopyFromContainer{}, "CopyFromContainer"},
        {R::StreamContainerLogs{}, "StreamContainerLogs"},
        {R::KillContainer{}, "KillContainer"},
        {R::RemoveContainer{}, "RemoveContainer"}}) {
    EXPECT_EQ(body(c), std::string(R"({"version":"V023","result":{"Ok":{"Docker":{"type":")") +
                           name + "\"}}}}");
  }
  // An error result writes Err with the message as a JSON string, escaping its quotes and trailing
  // newline.
  EXPECT_EQ(CommandResultProto{CommandOutcome::err("No such container: \"x\"\n")}.to_json(),
            R"({"version":"V023","result":{"Err":"No such container: \"x\"\n"}})");
}

// A reply that does not read may still name its command: by name or by position, as
// long as nothing about the id is in doubt.
TEST(CommandQueue, TheCommandIdOfAReplyThatDoesNotRead) {
  // The command used to make each reply fail to read as a whole.
  const std::string unknown = R"({"Docker":{"version":"V027","type":"Shutdown"}})";
  // id is the expected result of command_id_of, or nullopt where no id can be given for certain.
  // An id is found by key in an object or as the first element of a positional context, whatever
  // the version or later faults. It is also found after a bad bucket_id or a short array, and it
  // works up to the largest u64. A string, negative or fractional id, a miscased key, a duplicate
  // id or context, a null or string context, a truncated body, trailing characters or an empty
  // body each give nullopt.
  struct Case {
    std::string body;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {R"({"version":"V023","context":{"command_id":5,"command":)" + unknown + "}}", 5},
      {R"({"context":{"command":)" + unknown +
           R"(,"command_id":18446744073709551615},"version":"V024"})",
       18446744073709551615u},
      {R"(["V023",[6,"c","n",7,)" + unknown + "]]", 6},
      {R"({"version":"V023","context":[7,"c"]})", 7},
      {R"({"version":"V023","context":{"command_id":5,"bucket_id":"7"}})", 5},
      {R"({"version":"V023","context":{"command_id":"5"}})", std::nullopt},
      {R"({"version":"V023","context":{"command_id":-5}})", std::nullopt},
      {R"({"version":"V023","context":{"command_id":5.0}})", std::nullopt},
      {R"({"version":"V023","context":{"Command_id":5}})", std::nullopt},
      {R"({"version":"V023","context":{"command_id":5,"command_id":6}})", std::nullopt},
      {R"({"version":"V023","context":{"command_id":5},"context":{"command_id":6}})", std::nullopt},
      {R"({"version":"V023","context":null})", std::nullopt},
      {R"({"version":"V023","context":"5"})", std::nullopt},
      {R"(["V023"])", std::nullopt},
      {R"({"version":"V023","context":{"command_id":5,"command":)", std::nullopt},
      {R"({"version":"V023","context":{"command_id":5}} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandWithContextOptProto::command_id_of(c.body), c.id) << c.body;
  }
}

}  // namespace
