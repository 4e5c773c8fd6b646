/*
 * Decodes JSON texts into commands and checks the result's debug text, or the error's text,
 * against fixed strings. Each text goes through json::parse and Command::from_value; the tests
 * cover the object and array forms of the wrapped command, container and exec descriptions, port
 * and environment pairs, and registry credentials. Many cases hold several faults at once, so the
 * expected message also fixes the order in which fields are checked. The helpers build texts by
 * concatenation: create wraps fields into a CreateContainer object, create_with replaces or drops
 * one entry of a valid field list, and pull fills in registry_auth.
 */
#include <gtest/gtest.h>

#include "json/reader.h"
#include "vornlib/messages/command.h"

namespace {

using namespace vornlib::messages;

// The command's compact debug text, or the error's text.
std::string command(std::string_view text) {
  auto v = json::parse(text);
  // A syntax error gets a parse: prefix so it cannot pass for a decoding error; no expected string
  // here has that prefix, so every input is meant to be valid JSON.
  if (!v) return "parse: " + v.error().display();
  auto c = Command::from_value(*v);
  if (!c) return c.error().display();
  // Only the inner command is printed, without the version or the wrapper key, so expected texts
  // name just the variant and its fields.
  return base::debug_text(c->docker.command);
}

// The object form: version is V027 or its index 0, and type is a variant name or an index from 0
// to 10, so 4 picks StartContainer, the fifth name, and 11 is rejected. Keys a variant does not
// have, such as image on StartContainer, are ignored, a key given twice, as tested for version,
// type and container, is an error, and a missing signal or tail, or a null signal, reads as None.
// The wrapper must be a map with exactly one key; a bare string names a unit variant and is
// refused.
TEST(DockerCommands, WrapperEnvelopeAndCase) {
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {R"({"Docker":{"type":"KillContainer","container":"web","version":"V027"}})",
       R"(KillContainer { container: "web", signal: None })"},
      {R"({"Docker":{"type":"KillContainer","container":"web","signal":null,"version":"V027"}})",
       R"(KillContainer { container: "web", signal: None })"},
      {R"({"Docker":{"version":"V027","type":4,"container":"web","detach":false}})",
       R"(StartContainer { container: "web", detach: false })"},
      {R"({"Docker":{"version":0,"type":"ListContainers","all":true}})",
       "ListContainers { all: true }"},
      {R"({"Docker":{"version":"V027","type":11,"container":"web","detach":false}})",
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {R"({"Docker":{"version":"V027","type":"startContainer"}})",
       "unknown variant `startContainer`, expected one of `PullImage`, `CreateContainer`, "
       "`CopyIntoContainer`, `CopyFromContainer`, `StartContainer`, `CreateExec`, `StartExec`, "
       "`ListContainers`, `StreamContainerLogs`, `KillContainer`, `RemoveContainer`"},
      {R"({"Docker":{"version":"V027","type":-1}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"Docker":{"version":"V027","type":null}})",
       "invalid type: null, expected variant identifier"},
      {R"({"Docker":{"version":"V027","type":"ListContainers","type":"ListContainers","all":true}})",
       "duplicate field `type`"},
      {R"({"Docker":{"version":"V027","all":true}})", "missing field `type`"},
      {R"({"Docker":{"version":"V026","type":"bogus"}})",
       "unknown variant `V026`, expected `V027`"},
      {R"({"Docker":{"version":1}})",
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {R"({"Docker":{"version":1.0}})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"Docker":{"version":[],"type":"x"}})",
       "invalid type: sequence, expected variant identifier"},
      {R"({"Docker":{"type":"ListContainers","all":true}})", "missing field `version`"},
      {R"({"Docker":{"version":"V027","version":"V027"}})", "duplicate field `version`"},
      // "version" first, then "type" (searched through the whole object), then members.
      {R"({"Docker":{"container":1,"type":"bogus","version":"V026"}})",
       "unknown variant `V026`, expected `V027`"},
      {R"({"Docker":{"detach":1,"container":2,"version":"V027","type":"StartContainer"}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"Docker":{"version":"V027","type":"StartContainer","container":"web"}})",
       "missing field `detach`"},
      {R"({"Docker":{"version":"V027","type":"StartContainer"}})", "missing field `container`"},
      {R"({"Docker":{"version":"V027","type":"StartContainer","container":"a","detach":true,"container":"b"}})",
       "duplicate field `container`"},
      {R"({"Docker":{"version":"V027","type":"StartContainer","container":"web","detach":true,"image":5}})",
       R"(StartContainer { container: "web", detach: true })"},
      {R"({"Docker":{"version":"V027","type":"RemoveContainer","container":"web"}})",
       "missing field `force`"},
      {R"({"Docker":{"version":"V027","type":"StartContainer","container":null,"detach":true}})",
       "invalid type: null, expected a string"},
      {R"({"Docker":{"version":"V027","type":"CopyIntoContainer","container":"c","bucket_id":-1,"remote_key":"k","local_path":"/p"}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"Docker":{"version":"V027","type":"CopyIntoContainer","container":"c","bucket_id":"7","remote_key":"k","local_path":"/p"}})",
       "invalid type: string \"7\", expected u64"},
      {R"({"Docker":{"version":"V027","type":"CopyFromContainer","container":"c","bucket_id":18446744073709551615,"remote_key":"k","local_path":"/p"}})",
       R"(CopyFromContainer { container: "c", bucket_id: 18446744073709551615, remote_key: "k", local_path: "/p" })"},
      {R"({"Docker":{"version":"V027","type":"StreamContainerLogs","container":"c","stdout":true,"stderr":false}})",
       R"(StreamContainerLogs { container: "c", stdout: true, stderr: false, tail: None })"},
      {R"({"Docker":{"version":"V027","type":"StreamContainerLogs","container":"c","stdout":true,"stderr":false,"tail":0}})",
       R"(StreamContainerLogs { container: "c", stdout: true, stderr: false, tail: Some(0) })"},
      {R"({"Docker":{"version":"V027","type":"StartExec","exec_id":"e","detach":false,"tty":true}})",
       R"(StartExec { exec_id: "e", detach: false, tty: true })"},
      {R"({"Docker":{"version":"V027","type":"PullImage","image":"img"}})",
       R"(PullImage { image: "img", registry_auth: None })"},
      {R"({"Docker":{},"Other":1})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"("Docker")", "invalid type: unit variant, expected newtype variant"},
      {R"("docker")", "unknown variant `docker`, expected `Docker`"},
      {R"({"docker":{}})", "unknown variant `docker`, expected `Docker`"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"([{"Docker":1}])", "invalid type: sequence, expected string or map"},
      {R"({"Docker":"V027"})",
       "invalid type: string \"V027\", expected internally tagged enum DockerCommandProto"},
      {R"({"Docker":null})",
       "invalid type: null, expected internally tagged enum DockerCommandProto"},
  };
  // The input text is added to a failure so the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(command(c.text), c.result) << c.text;
}

// The array form: after version and type the remaining elements fill the variant's fields in
// order. The length in an error counts only those field elements: three elements for
// StartContainer give length 1 of 2, five give length 3 with 2 expected. A field that may be left
// out of an object, like KillContainer's signal, must be present, if only as null.
TEST(DockerCommands, ArrayForm) {
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {R"({"Docker":["V027","StartContainer","web",true]})",
       R"(StartContainer { container: "web", detach: true })"},
      {R"({"Docker":[0,4,"web",true]})", R"(StartContainer { container: "web", detach: true })"},
      {R"({"Docker":["V027","StartContainer","web"]})",
       "invalid length 1, expected struct variant DockerCommand::StartContainer with 2 elements"},
      {R"({"Docker":["V027","StartContainer","web",true,1]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"Docker":["V027"]})", "missing field `type`"},
      {R"({"Docker":[]})", "missing field `version`"},
      {R"({"Docker":["V026"]})", "unknown variant `V026`, expected `V027`"},
      {R"({"Docker":["V027","KillContainer","web",null]})",
       R"(KillContainer { container: "web", signal: None })"},
      {R"({"Docker":["V027","KillContainer","web"]})",
       "invalid length 1, expected struct variant DockerCommand::KillContainer with 2 elements"},
      {R"({"Docker":["V027","ListContainers"]})",
       "invalid length 0, expected struct variant DockerCommand::ListContainers with 1 element"},
      {R"({"Docker":["V027","ListContainers",true,false]})",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"Docker":["V027","PullImage"]})",
       "invalid length 0, expected struct variant DockerCommand::PullImage with 2 elements"},
      {R"({"Docker":["V027","StartExec","e",true]})",
       "invalid length 2, expected struct variant DockerCommand::StartExec with 3 elements"},
      {R"({"Docker":["V027","CopyIntoContainer","c",1,"k"]})",
       "invalid length 3, expected struct variant DockerCommand::CopyIntoContainer with 4 "
       "elements"},
      {R"({"Docker":["V027","CopyFromContainer","c",1]})",
       "invalid length 2, expected struct variant DockerCommand::CopyFromContainer with 4 "
       "elements"},
      {R"({"Docker":["V027","StreamContainerLogs","c",true,true]})",
       "invalid length 3, expected struct variant DockerCommand::StreamContainerLogs with 4 "
       "elements"},
      {R"({"Docker":["V027","RemoveContainer","c"]})",
       "invalid length 1, expected struct variant DockerCommand::RemoveContainer with 2 elements"},
      {R"({"Docker":["V027","CreateContainer","img"]})",
       "invalid length 1, expected struct ContainerDesc with 15 elements"},
      {R"({"Docker":["V027","CreateExec","c"]})",
       "invalid length 1, expected struct ExecDesc with 10 elements"},
      {R"({"Docker":["V027","StartContainer",5]})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(command(c.text), c.result) << c.text;
}

// Every required field of a container description with a valid value; the optional user and name
// are left out, so they read as None.
const std::string kDescFields =
    R"("image":"img","runtime":"runc","ports":[],"env":[],"open_stdin":false,"stdin_once":false,)"
    R"("attach_stdin":false,"attach_stdout":true,"attach_stderr":true,"tty":false,"command":["sh"],)"
    R"("host_config":{"network_mode":"bridge","privileged":false},"rm":true)";

std::string create(const std::string& fields) {
  // The fields follow version and type, so those two are always read before any description field.
  return command(R"({"Docker":{"version":"V027","type":"CreateContainer",)" + fields + "}}");
}

// `create` with one entry replaced (or removed when `value` is empty).
std::string create_with(std::string_view key, std::string_view value) {
  // Starts from the valid list, so each case changes just one entry and its error is the only one.
  std::string fields = kDescFields;
  const std::string k = "\"" + std::string(key) + "\":";
  // Only the first match of the quoted key and colon is taken; with no match, as for name, which
  // the valid list lacks, the list stays whole and the entry is simply added.
  auto at = fields.find(k);
  if (at != std::string::npos) {
    std::size_t end = at + k.size();
    int depth = 0;
    // Scans to the comma ending the value; brackets and braces raise and lower depth, so commas
    // inside ports or host_config do not end it.
    while (end < fields.size()) {
      const char c = fields[end];
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
      if (c == ',' && depth == 0) break;
      ++end;
    }
    // The extra one also removes the comma found after the value; for the last entry the scan
    // reached the end and there is none. Removing image erases image and its comma; removing rm
    // leaves the comma before it.
    fields.erase(at, end - at + (end < fields.size() ? 1 : 0));
    // That dangling comma, left when the last entry went, is dropped here.
    if (!fields.empty() && fields.back() == ',') fields.pop_back();
  }
  // The new entry goes at the end, so an empty value leaves the key out entirely, as in the
  // missing rm case.
  if (!value.empty()) fields += "," + k + std::string(value);
  return create(fields);
}

TEST(ContainerDescriptions, Fields) {
  EXPECT_EQ(
      create(kDescFields),
      "CreateContainer(ContainerDesc { image: \"img\", runtime: \"runc\", user: None, ports: [], "
      "env: [], open_stdin: false, stdin_once: false, attach_stdin: false, attach_stdout: true, "
      "attach_stderr: true, tty: false, command: [\"sh\"], host_config: HostConfig { "
      "network_mode: \"bridge\", privileged: false }, name: None, rm: true })");
  // Null for an optional field reads the same as leaving it out.
  EXPECT_EQ(create(kDescFields + R"(,"user":null,"name":null)"), create(kDescFields));
  EXPECT_NE(create_with("name", R"("web")").find("name: Some(\"web\")"), std::string::npos);
  // With only ports and rm given, image is the first missing field reported.
  EXPECT_EQ(create(R"("ports":[],"rm":true)"), "missing field `image`");
  EXPECT_EQ(create_with("rm", ""), "missing field `rm`");
  // Each case looks for a part of the result, since a whole description would be long. Port
  // numbers are read as u32, so 70000 passes while -1 and 4294967296, one past the largest u32,
  // fail. A protocol is a name or a one-key map whose value is null or an empty map; a port pair
  // is a two-element list whose parts may be objects or arrays.
  struct Case {
    const char* key;
    const char* value;
    std::string found;  // a part of the result
  } cases[] = {
      {"ports", "null", "invalid type: null, expected a sequence"},
      {"env", "null", "invalid type: null, expected a sequence"},
      {"command", "null", "invalid type: null, expected a sequence"},
      {"host_config", "null", "invalid type: null, expected struct HostConfig"},
      {"tty", "null", "invalid type: null, expected a boolean"},
      {"host_config", R"(["host",true])", "network_mode: \"host\", privileged: true"},
      {"host_config", R"(["host"])",
       "invalid length 1, expected struct HostConfig with 2 elements"},
      {"ports", R"([[{"port":8080,"ip":"127.0.0.1"},{"port":80,"protocol":"Tcp"}]])",
       "ports: [(HostPort { port: 8080, ip: Some(\"127.0.0.1\") }, PublishPort { port: 80, "
       "protocol: Tcp })]"},
      {"ports", R"([[{"port":80,"protocol":"Tcp"},{"port":8080}]])", "missing field `protocol`"},
      {"ports", R"([[{"port":1},{"port":70000,"protocol":"Udp"}]])", "port: 70000, protocol: Udp"},
      {"ports", R"([[{"port":1},{"port":-1,"protocol":"Udp"}]])",
       "invalid value: integer `-1`, expected u32"},
      {"ports", R"([[{"port":1},{"port":4294967296,"protocol":"Udp"}]])",
       "invalid value: integer `4294967296`, expected u32"},
      {"ports", R"([[{"port":1},{"port":80.5,"protocol":"Udp"}]])",
       "invalid type: floating point `80.5`, expected u32"},
      {"ports", R"([[{"port":1},{"port":80,"protocol":"tcp"}]])",
       "unknown variant `tcp`, expected one of `Tcp`, `Udp`, `Sctp`"},
      {"ports", R"([[{"port":1},{"port":80,"protocol":{"Sctp":null}}]])", "protocol: Sctp"},
      {"ports", R"([[{"port":1},{"port":80,"protocol":{"Sctp":{}}}]])", "protocol: Sctp"},
      {"ports", R"([[{"port":1},{"port":80,"protocol":{"Sctp":1}}]])",
       "invalid type: integer `1`, expected unit"},
      {"ports", R"([[{"port":1},{"port":80,"protocol":{"Tcp":null,"Udp":null}}]])",
       "invalid value: map, expected map with a single key"},
      {"ports", R"([[{"port":1},{"port":80,"protocol":0}]])",
       "invalid type: integer `0`, expected string or map"},
      {"ports", R"([[{"port":1}]])", "invalid length 1, expected a tuple of size 2"},
      {"ports", R"([[{"port":1},{"port":2,"protocol":"Tcp"},3]])",
       "invalid length 3, expected 2 elements in sequence"},
      {"ports", R"([{"port":1}])", "invalid type: map, expected a tuple of size 2"},
      {"ports", R"([[[1,null],[2,"Tcp"]]])",
       "HostPort { port: 1, ip: None }, PublishPort { port: 2, protocol: Tcp }"},
      {"ports", R"([[[1],[2,"Tcp"]]])",
       "invalid length 1, expected struct HostPort with 2 elements"},
      {"ports", R"([["x",[2,"Tcp"]]])", "invalid type: string \"x\", expected struct HostPort"},
      {"ports", R"([[[1,null],[2]]])",
       "invalid length 1, expected struct PublishPort with 2 elements"},
      {"ports", R"([[[1,null],"Tcp"]])",
       "invalid type: string \"Tcp\", expected struct PublishPort"},
      {"env", R"([["A","1=2"],["B",""]])", "env: [(\"A\", \"1=2\"), (\"B\", \"\")]"},
      {"env", R"([["A"]])", "invalid length 1, expected a tuple of size 2"},
      {"env", R"([["A","1","2"]])", "invalid length 3, expected 2 elements in sequence"},
      {"command", R"(["a",1])", "invalid type: integer `1`, expected a string"},
      {"host_config", R"({"network_mode":"n","privileged":true,"privileged":true})",
       "duplicate field `privileged`"},
  };
  for (const auto& c : cases) {
    const std::string got = create_with(c.key, c.value);
    // A failure shows the key, the value and the full result.
    EXPECT_NE(got.find(c.found), std::string::npos) << c.key << "=" << c.value << " gave " << got;
  }
}

TEST(ContainerDescriptions, ArrayFormReadsLikeObjectForm) {
  // Fifteen values in the order the debug text lists the fields, from image to rm, with user null
  // and name n.
  const std::string fifteen =
      R"(["img","nvidia",null,[],[["K","V"]],true,true,false,true,true,false,["run"],["host",true],"n",false])";
  const std::string arr =
      command(R"({"Docker":["V027","CreateContainer",)" + fifteen.substr(1) + "}");
  EXPECT_NE(arr.find("runtime: \"nvidia\""), std::string::npos) << arr;
  EXPECT_NE(arr.find("env: [(\"K\", \"V\")]"), std::string::npos) << arr;
  EXPECT_NE(arr.find("name: Some(\"n\")"), std::string::npos) << arr;
  // Cutting at the last comma drops rm, the fifteenth value, and the error counts the fourteen
  // left.
  const std::string fourteen = fifteen.substr(0, fifteen.rfind(',')) + "]";
  EXPECT_EQ(command(R"({"Docker":["V027","CreateContainer",)" + fourteen.substr(1) + "}"),
            "invalid length 14, expected struct ContainerDesc with 15 elements");
}

TEST(ExecDescriptions, Fields) {
  // The object is left open so each check can close it or add fields first.
  const std::string base =
      R"({"Docker":{"version":"V027","type":"CreateExec","container":"c","attach_stdin":false,)"
      R"("attach_stdout":true,"attach_stderr":true,"tty":false,"privileged":false,"env":[["A","1"]],)"
      R"("command":["ls","-l"])";
  EXPECT_EQ(command(base + "}}"),
            "CreateExec(ExecDesc { container: \"c\", attach_stdin: false, attach_stdout: true, "
            "attach_stderr: true, tty: false, user: None, workdir: None, privileged: false, env: "
            "[(\"A\", \"1\")], command: [\"ls\", \"-l\"] })");
  // user and workdir are optional and show as Some when given.
  EXPECT_NE(command(base + R"(,"user":"root","workdir":"/w"}})")
                .find("user: Some(\"root\"), workdir: Some(\"/w\")"),
            std::string::npos);
  // With every field after container missing, attach_stdin, the first of them, is the one
  // reported.
  EXPECT_EQ(command(R"({"Docker":{"version":"V027","type":"CreateExec","container":"c"}})"),
            "missing field `attach_stdin`");
}

std::string pull(std::string_view auth) {
  // registry_auth is inserted as raw text, so cases can pass null, numbers, strings or maps.
  return command(R"({"Docker":{"version":"V027","type":"PullImage","image":"i","registry_auth":)" +
                 std::string(auth) + "}}");
}

TEST(RegistryCredentials, CasesAndTheirFaults) {
  EXPECT_EQ(pull("null"), R"(PullImage { image: "i", registry_auth: None })");
  // The token prints as asterisks rather than its value.
  EXPECT_EQ(pull(R"({"Token":{"identity_token":"secret"}})"),
            R"(PullImage { image: "i", registry_auth: Some(Token { identity_token: "****" }) })");
  EXPECT_EQ(
      pull(R"({"Password":{"username":"u","password":"p"}})"),
      R"(PullImage { image: "i", registry_auth: Some(Password { username: "u", password: "****", email: None, server_address: None }) })");
  // In array form the password, empty here, is masked too, and the optional email and server
  // address are read by position.
  EXPECT_EQ(
      pull(R"({"Password":["u","","e@x","reg:5000"]})"),
      R"(PullImage { image: "i", registry_auth: Some(Password { username: "u", password: "****", email: Some("e@x"), server_address: Some("reg:5000") }) })");
  // A Password array needs all four elements, even though email and server address may be left out
  // of the object form.
  EXPECT_EQ(pull(R"({"Password":["u","p"]})"),
            "invalid length 2, expected struct variant RegistryAuth::Password with 4 elements");
  EXPECT_EQ(pull(R"({"Token":[]})"),
            "invalid length 0, expected struct variant RegistryAuth::Token with 1 element");
  // A bare string names a unit variant, but both credential kinds are struct variants.
  EXPECT_EQ(pull(R"("Token")"), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(pull(R"("Basic")"), "unknown variant `Basic`, expected `Password` or `Token`");
  EXPECT_EQ(pull(R"({})"), "invalid value: map, expected map with a single key");
  // Two keys, even both valid ones, break the one-key rule.
  EXPECT_EQ(pull(R"({"Password":{"username":"u","password":"p"},"Token":{"identity_token":"t"}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(pull(R"({"Basic":{}})"), "unknown variant `Basic`, expected `Password` or `Token`");
  EXPECT_EQ(pull(R"({"Token":null})"), "invalid type: null, expected struct variant");
  EXPECT_EQ(pull(R"({"Token":{}})"), "missing field `identity_token`");
  // With only password given, username is reported missing.
  EXPECT_EQ(pull(R"({"Password":{"password":"p"}})"), "missing field `username`");
  EXPECT_EQ(pull("5"), "invalid type: integer `5`, expected string or map");
}

}  // namespace
