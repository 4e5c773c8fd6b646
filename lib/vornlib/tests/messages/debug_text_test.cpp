/*
 * Checks the debug text that fmt's {:?} and {:#?} specs produce for the message types. The
 * one-line form puts struct fields in braces separated by commas. The pretty form puts each field
 * on its own line, indents four spaces per level and adds a trailing comma. Most values are built
 * directly, while pulled() parses a V023 queue body, so those cases also depend on JSON reading.
 * Optional fields show as None or Some(...), enum payloads nest as Variant(...), and registry
 * credentials print masked as "****".
 */
#include <gtest/gtest.h>

#include "vornlib/messages.h"

namespace {

using namespace vornlib::messages;

// Wraps a command JSON in a fixed V023 context (id 5, cluster "c", node "n", bucket 7), parses it
// and returns the context.
CommandWithContext pulled(std::string_view command_json) {
  auto r = CommandWithContextOptProto::from_json(
      R"({"version":"V023","context":{"command_id":5,"cluster_name":"c","node_name":"n","bucket_id":7,"command":)" +
      std::string(command_json) + "}}");
  // EXPECT is used because ASSERT_TRUE returns void and cannot appear in a helper that returns a
  // value; a parse failure still shows the error text.
  EXPECT_TRUE(r) << r.error().display();
  return *r->content.context;
}

TEST(DebugText, WorkedExampleOfAQueuedCommand) {
  CommandWithContext c =
      pulled(R"({"Docker":{"version":"V027","type":"PullImage","image":"img"}})");
  // Each wrapper adds one four-space level: Docker holds the V027 variant, which holds the
  // PullImage struct. registry_auth was absent from the JSON and prints as None.
  EXPECT_EQ(fmt::format("Running command:\n{:#?}", c),
            "Running command:\n"
            "CommandWithContext {\n"
            "    command_id: 5,\n"
            "    cluster_name: \"c\",\n"
            "    node_name: \"n\",\n"
            "    bucket_id: 7,\n"
            "    command: Docker(\n"
            "        V027(\n"
            "            PullImage {\n"
            "                image: \"img\",\n"
            "                registry_auth: None,\n"
            "            },\n"
            "        ),\n"
            "    ),\n"
            "}");
  // In the one-line form, tuple variants keep their parentheses and structs keep their braces,
  // with no trailing commas.
  EXPECT_EQ(
      fmt::format("{:?}", c),
      "CommandWithContext { command_id: 5, cluster_name: \"c\", node_name: \"n\", bucket_id: 7, "
      "command: Docker(V027(PullImage { image: \"img\", registry_auth: None })) }");
}

TEST(DebugText, StatusResultsAndTexts) {
  EXPECT_EQ(fmt::format("Setting node status to {:?}", NodeStatus::Hibernated),
            "Setting node status to Hibernated");
  EXPECT_EQ(fmt::format("{:?}", CommandOutcome::ok(CommandResult{
                                    DockerCommandResult{DockerCommandResult::PullImage{}}})),
            "Ok(Docker(PullImage))");
  // The error message is printed as a quoted string, with its quotes, backslash and newline
  // escaped.
  EXPECT_EQ(fmt::format("{:?}", CommandOutcome::err("a \"b\" \\ c\nd")),
            R"(Err("a \"b\" \\ c\nd"))");
  // exit_code is optional, so -1 prints as Some(-1). A result case without fields, such as
  // PullImage above, prints as a bare name with no braces.
  EXPECT_EQ(fmt::format("{:?}", CommandOutcome::ok(CommandResult{DockerCommandResult{
                                    DockerCommandResult::StartExec{std::int64_t{-1}}}})),
            "Ok(Docker(StartExec { exit_code: Some(-1) }))");
  // Vectors print in square brackets, strings quoted and the integer created bare, all nested
  // inside the Ok and Docker wrappers.
  EXPECT_EQ(
      fmt::format("{:?}", CommandOutcome::ok(
                              CommandResult{DockerCommandResult{DockerCommandResult::ListContainers{
                                  {ContainerSummary{"i", "m", "c", 1, "s", {"/n"}}}}}})),
      "Ok(Docker(ListContainers { containers: [ContainerSummary { container_id: \"i\", image: "
      "\"m\", command: \"c\", created: 1, status: \"s\", names: [\"/n\"] }] }))");
  CommandWithContext nl = pulled(
      R"({"Docker":{"version":"V027","type":"KillContainer","container":"a\nb","signal":"SIGKILL"}})");
  // Only a slice of the pretty text is matched, at the indentation of a struct three levels deep.
  // The newline in the container name must stay escaped so it cannot break the layout, and the
  // signal spreads over lines as Some(...). The full text is printed on failure.
  EXPECT_NE(fmt::format("{:#?}", nl)
                .find("            KillContainer {\n"
                      "                container: \"a\\nb\",\n"
                      "                signal: Some(\n"
                      "                    \"SIGKILL\",\n"
                      "                ),\n"),
            std::string::npos)
      << fmt::format("{:#?}", nl);
}

TEST(DebugText, Capabilities) {
  // An absent docker prints as None in both forms.
  NodeCapabilities none{std::nullopt, "0.28.0"};
  EXPECT_EQ(fmt::format("{:?}", none),
            "NodeCapabilities { docker: None, client_version: \"0.28.0\" }");
  EXPECT_EQ(fmt::format("{:#?}", none),
            "NodeCapabilities {\n    docker: None,\n    client_version: \"0.28.0\",\n}");
  // An empty gpus vector prints as [] even in the pretty form instead of spreading over lines.
  NodeCapabilities caps{DockerCapabilities{{"V", "B", 4}, {}, {1, 2}}, "0.28.0"};
  EXPECT_EQ(fmt::format("{:#?}", caps),
            "NodeCapabilities {\n"
            "    docker: Some(\n"
            "        DockerCapabilities {\n"
            "            cpu: CPUCapabilities {\n"
            "                vendor: \"V\",\n"
            "                brand: \"B\",\n"
            "                physical_core_count: 4,\n"
            "            },\n"
            "            gpus: [],\n"
            "            memory: MemoryCapabilities {\n"
            "                total_memory: 1,\n"
            "                total_swap: 2,\n"
            "            },\n"
            "        },\n"
            "    ),\n"
            "    client_version: \"0.28.0\",\n"
            "}");
  // base::dbg wraps the vector so fmt can format it with the debug spec. The compute capability
  // nests as its own struct.
  caps.docker->gpus.push_back(GPUCapabilities{"NVIDIA", "RTX", 8, {8, 6}});
  EXPECT_EQ(fmt::format("{:?}", base::dbg(caps.docker->gpus)),
            "[GPUCapabilities { vendor: \"NVIDIA\", brand: \"RTX\", memory: 8, "
            "cuda_compute_capability: CUDAComputeCapability { major: 8, minor: 6 } }]");
}

TEST(DebugText, RegistryAuthNeverShowsSecrets) {
  // The password prints as "****" even when it is empty, so the text does not show whether one was
  // set, while the other fields print as given.
  RegistryAuth empty{RegistryAuth::Password{"u", "", std::nullopt, "r"}};
  EXPECT_EQ(
      fmt::format("{:?}", empty),
      R"(Password { username: "u", password: "****", email: None, server_address: Some("r") })");
  RegistryAuth token{RegistryAuth::Token{"tok-secret"}};
  EXPECT_EQ(fmt::format("{:?}", token), R"(Token { identity_token: "****" })");
  EXPECT_EQ(fmt::format("{:#?}", token), "Token {\n    identity_token: \"****\",\n}");
  // The mask also applies when the credentials come nested in a parsed command: the password from
  // the body must appear nowhere in the pretty text.
  CommandWithContext c = pulled(
      R"({"Docker":{"version":"V027","type":"PullImage","image":"i","registry_auth":{"Password":{"username":"u","password":"hunter2"}}}})");
  const std::string text = fmt::format("{:#?}", c);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("password: \"****\","), std::string::npos);
}

TEST(DebugText, SessionFileAndResultMessages) {
  const base::Uuid id = base::Uuid::parse("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9").value();
  // A request proto shows its version name as the struct name with the fields inline, and the UUID
  // prints without quotes.
  EXPECT_EQ(fmt::format("{:?}", RegisterNodeRequestProto{id}),
            "V021 { machine_id: 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9 }");
  // The reply proto instead shows the version as a tuple variant wrapping the inner struct.
  EXPECT_EQ(fmt::format("{:?}", RegisterNodeResponseProto{RegisterNodeResponse{id}}),
            "V021(RegisterNodeResponse { id: 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9 })");
  EXPECT_EQ(fmt::format("{:?}", ClientInfo{"vorn-desktop", "stable", "linux", "x86_64", "0.28.0"}),
            R"(ClientInfo { app: "vorn-desktop", channel: "stable", os: "linux", arch: "x86_64", )"
            R"(version: "0.28.0" })");
  // An empty file name still prints as an empty quoted string.
  EXPECT_EQ(fmt::format("{:?}", ListFiles{{FileMetadata{"a.txt"}, FileMetadata{""}}}),
            R"(ListFiles { files: [FileMetadata { name: "a.txt" }, FileMetadata { name: "" }] })");
  EXPECT_EQ(fmt::format("{:#?}", ListFiles{}), "ListFiles {\n    files: [],\n}");
  EXPECT_EQ(fmt::format("{:?}", CommandResultProto{CommandOutcome::ok(CommandResult{
                                    DockerCommandResult{DockerCommandResult::CreateExec{"e"}}})}),
            R"(V023 { result: Ok(Docker(CreateExec { exec_id: "e" })) })");
  // An Err result carries only the message text inside the V023 struct.
  EXPECT_EQ(fmt::format("{:?}", CommandResultProto{CommandOutcome::err("gone")}),
            R"(V023 { result: Err("gone") })");
}

TEST(DebugText, DescriptionsAndPorts) {
  HostConfig h{"bridge", true};
  EXPECT_EQ(fmt::format("{:?}", h), R"(HostConfig { network_mode: "bridge", privileged: true })");
  // PortPair prints as a parenthesized pair of its two structs, and the missing ip shows as None.
  EXPECT_EQ(fmt::format("{:?}", base::dbg(PortPair{HostPort{1, std::nullopt},
                                                   PublishPort{2, PortProtocol::Sctp}})),
            "(HostPort { port: 1, ip: None }, PublishPort { port: 2, protocol: Sctp })");
  // port_protocol_text gives the lowercase wire name, unlike the debug form, which prints the
  // variant name as in Sctp.
  EXPECT_EQ(port_protocol_text(PortProtocol::Udp), "udp");
}

}  // namespace
