// What the container arms send the engine, without an engine: image references and
// credentials of a pull, the create and exec-create bodies, the logs query, and the rule
// of when the input may be half-closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/uuid.h"
#include "execution/containers/create.h"
#include "execution/containers/logs.h"
#include "execution/exec/exec.h"
#include "execution/images/pull_image.h"
#include "execution/streams/stdin_forwarding.h"
#include "json/reader.h"

namespace provider::execution {
namespace {

using vornlib::messages::ContainerDesc;
using vornlib::messages::ExecDesc;
using vornlib::messages::HostPort;
using vornlib::messages::PortProtocol;
using vornlib::messages::PublishPort;
using vornlib::messages::RegistryAuth;

// The rows pin how a reference splits: "team/app:1.2" keeps an empty host, while "localhost", a
// dotted name or a name with a port becomes the host. The repository joins host and path again, so
// "localhost:5000/team/app:1.2" gives path "team/app", tag "1.2" and repository
// "localhost:5000/team/app".
TEST(ImageReferenceTest, SplitsHostPathAndTag) {
  struct Case {
    // `host` and `rest` are what registry_host_of_image must return; all five fields together, in
    // this order, make the expected ImageReference.
    std::string image, host, rest, path, tag, repository;
  };
  // The default tag "latest" applies only where no colon follows the path: "app:" keeps an empty
  // tag, and "app:1:2" splits at its first colon. A digest replaces any tag before it as the tag.
  const Case cases[] = {
      {"ubuntu", "", "ubuntu", "ubuntu", "latest", "ubuntu"},
      {"team/app:1.2", "", "team/app:1.2", "team/app", "1.2", "team/app"},
      {"localhost:5000/team/app", "localhost:5000", "team/app", "team/app", "latest",
       "localhost:5000/team/app"},
      {"localhost:5000/team/app:1.2", "localhost:5000", "team/app:1.2", "team/app", "1.2",
       "localhost:5000/team/app"},
      {"localhost/app", "localhost", "app", "app", "latest", "localhost/app"},
      {"registry.example.org/app", "registry.example.org", "app", "app", "latest",
       "registry.example.org/app"},
      {"/app", "", "/app", "/app", "latest", "/app"},
      {"app:", "", "app:", "app", "", "app"},
      {"app:1:2", "", "app:1:2", "app", "1:2", "app"},
      // Pinned by a digest: the digest is what the engine is asked for, whole.
      {"127.0.0.1:5000/app@sha256:0123abcd", "127.0.0.1:5000", "app@sha256:0123abcd", "app",
       "sha256:0123abcd", "127.0.0.1:5000/app"},
      {"team/app:1.2@sha256:beef", "", "team/app:1.2@sha256:beef", "team/app", "sha256:beef",
       "team/app"},
  };
  for (const auto& c : cases) {
    // Each failure inside the loop carries the image, so the failing row can be told apart.
    SCOPED_TRACE(c.image);
    auto [host, rest] = registry_host_of_image(c.image);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(split_image_reference(c.image),
              (ImageReference{c.host, c.rest, c.path, c.tag, c.repository}));
  }
}

// Decodes without the production encoder, so the header is checked independently. Each character
// adds 6 bits and a byte comes out once 8 are held: "dm9y" is 29, 38, 61, 50, giving the bytes
// 0x76, 0x6f, 0x72, "vor".
std::string base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    // ADD_FAILURE fails the test but lets decoding go on, so a '+' or '/' from the standard
    // alphabet is reported here as well.
    ADD_FAILURE() << "not URL-safe base64: " << c;
    return 0;
  };
  std::string out;
  // `bits` is unsigned, so shifting it left past its width wraps without harm. Only the low
  // `count` bits are pending, and the 0xff mask takes exactly one byte from them.
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    // Padding ends the input. Fewer than 8 pending bits are fill and are dropped.
    if (c == '=') break;
    bits = (bits << 6) | static_cast<unsigned>(value(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// What "#stdout" shows of a pull's record: the engine's rendering where it gives one (the
// Docker Engine's), else its status and numbers (Podman gives only those), on one line.
TEST(PullProgressTextTest, TheRenderingElseTheStatusAndNumbers) {
  using P = engine::PullProgress;
  struct Case {
    P record;
    // nullopt means the record shows no line at all.
    std::optional<std::string> shown;
  };
  // The rows set the order of preference: the engine's rendering over the numbers; "id: status"
  // when both are given; "current/total", or only current without a total; tabs, CR and LF become
  // spaces; an id alone shows nothing.
  const Case cases[] = {
      {P{"Downloading", "a8a9", "[=>  ] 32.77kB/1.069MB", 32768, 1068881},
       "[=>  ] 32.77kB/1.069MB"},
      {P{"Pulling fs layer", "a8a9", std::nullopt, std::nullopt, std::nullopt},
       "a8a9: Pulling fs layer"},
      {P{"Downloading", "a8a9", std::nullopt, 32768, 1068881}, "a8a9: Downloading 32768/1068881"},
      {P{"Copying blob", std::nullopt, std::nullopt, 512, std::nullopt}, "Copying blob 512"},
      {P{"Digest: sha256:ab", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "Digest: sha256:ab"},
      {P{std::nullopt, std::nullopt, std::nullopt, 7, 9}, "7/9"},
      {P{"Writing\rmanifest\n", "a\tb", std::nullopt, std::nullopt, std::nullopt},
       "a b: Writing manifest "},
      {P{std::nullopt, "a8a9", std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {P{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // value_or prints "(none)" in the message where no line is expected.
    EXPECT_EQ(progress_text(c.record), c.shown) << c.shown.value_or("(none)");
  }
}

// Each case checks that the header is padded to a multiple of 4 characters, uses no '+' or '/',
// and decodes to exactly this JSON. Keys come in a fixed order, unset optional fields are left
// out, and no credentials give "{}".
TEST(RegistryAuthTest, HeaderIsPaddedUrlSafeBase64OfTheEngineRecord) {
  struct Case {
    std::optional<RegistryAuth> auth;
    std::string json;
  };
  const Case cases[] = {
      {std::nullopt, "{}"},
      {RegistryAuth{RegistryAuth::Password{"vorn", "p?>?>", std::nullopt, std::nullopt}},
       R"({"username":"vorn","password":"p?>?>"})"},
      {RegistryAuth{RegistryAuth::Password{"u", "p", "u@example.org", "127.0.0.1:5000"}},
       R"({"username":"u","password":"p","email":"u@example.org","serveraddress":"127.0.0.1:5000"})"},
      {RegistryAuth{RegistryAuth::Token{"tok"}}, R"({"identitytoken":"tok"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string header = registry_auth_header(c.auth);
    EXPECT_EQ(header.size() % 4, 0u) << header;
    EXPECT_EQ(header.find_first_of("+/"), std::string::npos) << header;
    EXPECT_EQ(base64url_decode(header), c.json);
  }
  // "?>?>" encodes to characters outside the standard alphabet's safe part.
  EXPECT_NE(registry_auth_header(cases[1].auth).find_first_of("-_"), std::string::npos);
}

// A minimal description that the create tests copy and then change field by field.
ContainerDesc sample_desc() {
  ContainerDesc d;
  d.image = "vorn-test/busybox:1";
  d.runtime = "runc";
  d.command = {"sh", "-c", "echo hi"};
  d.host_config.network_mode = "none";
  return d;
}

// create_request returns the options, which carry the name, and the config body. The body is
// reparsed so tests can query it as a tree. A parse failure is recorded and a default Value is
// returned.
json::Value body_of(const ContainerDesc& d, std::uint64_t bucket = 7) {
  auto [options, config] = create_request(d, "node-a", bucket);
  auto parsed = json::parse(config.to_json());
  EXPECT_TRUE(parsed) << config.to_json();
  return parsed ? std::move(*parsed) : json::Value();
}

// Turns a JSON array of strings into a vector for ElementsAre.
std::vector<std::string> texts(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) out.push_back(v.as_string());
  return out;
}

TEST(CreateRequestTest, FieldsAsTheDescriptionGivesThem) {
  auto d = sample_desc();
  d.env = {{"A", "b=c"}, {"VORN_NODE_NAME", "other"}};
  d.attach_stdin = d.open_stdin = d.stdin_once = true;
  d.user = "1000";
  auto body = body_of(d);
  EXPECT_EQ(body.find("Image")->as_string(), "vorn-test/busybox:1");
  EXPECT_EQ(body.find("User")->as_string(), "1000");
  // The node's own VORN_NODE_NAME comes first, and the description's entries follow in order, not
  // de-duplicated. The value after the first '=' is kept whole, so "A" with "b=c" becomes "A=b=c".
  EXPECT_THAT(texts(*body.find("Env")),
              ::testing::ElementsAre("VORN_NODE_NAME=node-a", "A=b=c", "VORN_NODE_NAME=other"));
  EXPECT_THAT(texts(*body.find("Cmd")), ::testing::ElementsAre("sh", "-c", "echo hi"));
  for (auto [key, value] : {std::pair{"AttachStdin", true}, std::pair{"AttachStdout", false},
                            std::pair{"AttachStderr", false}, std::pair{"Tty", false},
                            std::pair{"OpenStdin", true}, std::pair{"StdinOnce", true}}) {
    ASSERT_NE(body.find(key), nullptr) << key;
    EXPECT_EQ(body.find(key)->as_bool(), value) << key;
  }
  const auto* labels = body.find("Labels");
  // Exactly six labels: "vorncompute", "auto_remove" and the four "vorncompute." ones checked
  // below.
  ASSERT_EQ(labels->as_object().size(), 6u);
  EXPECT_EQ(labels->find("vorncompute")->as_string(), "true");
  EXPECT_EQ(labels->find("auto_remove")->as_string(), "false");
  // The attach settings and "close stdin once", kept where an engine's inspection cannot
  // lose them.
  for (auto [key, value] : {std::pair{"vorncompute.attach_stdin", "true"},
                            std::pair{"vorncompute.attach_stdout", "false"},
                            std::pair{"vorncompute.attach_stderr", "false"},
                            std::pair{"vorncompute.stdin_once", "true"}}) {
    ASSERT_NE(labels->find(key), nullptr) << key;
    EXPECT_EQ(labels->find(key)->as_string(), value) << key;
  }
  const auto* host = body.find("HostConfig");
  EXPECT_EQ(host->find("NetworkMode")->as_string(), "none");
  EXPECT_FALSE(host->find("Privileged")->as_bool());
  // PortBindings is sent as an empty object even with no ports, while the keys below are left out
  // entirely. Runtime is left out although the runtime is "runc".
  EXPECT_TRUE(host->find("PortBindings")->as_object().empty());
  for (const char* absent :
       {"Runtime", "AutoRemove", "Binds", "Mounts", "RestartPolicy", "DeviceRequests"}) {
    EXPECT_EQ(host->find(absent), nullptr) << absent;
  }
  for (const char* absent : {"ExposedPorts", "WorkingDir", "Entrypoint", "Volumes", "Hostname"}) {
    EXPECT_EQ(body.find(absent), nullptr) << absent;
  }
}

TEST(CreateRequestTest, NameLabelsPortsAndDevices) {
  auto d = sample_desc();
  // Without a name in the description, one is made as "vorncompute-" plus the 22-character
  // instance id, "-" and the bucket.
  EXPECT_EQ(create_request(d, "n", 42).first.name,
            "vorncompute-" + config::uuid::instance_id() + "-42");
  EXPECT_EQ(config::uuid::instance_id().size(), 22u);
  d.name = "";
  // An explicitly empty name is passed on as it is, not replaced by a generated one.
  EXPECT_EQ(create_request(d, "n", 42).first.name, "");  // present though empty
  d.rm = true;
  d.user.reset();
  // `rm` reaches the engine only through the "auto_remove" label, and an unset user drops the
  // "User" key.
  EXPECT_EQ(body_of(d).find("Labels")->find("auto_remove")->as_string(), "true");
  EXPECT_EQ(body_of(d).find("User"), nullptr);

  // Four pairs give three keys: both map to "80/tcp", and the protocol is lowercased in the key. A
  // host address that is not set leaves out "HostIp".
  d.ports = {{HostPort{8080, "127.0.0.1"}, PublishPort{80, PortProtocol::Tcp}},
             {HostPort{5353, std::nullopt}, PublishPort{53, PortProtocol::Udp}},
             {HostPort{9090, std::nullopt}, PublishPort{80, PortProtocol::Tcp}},
             {HostPort{7, std::nullopt}, PublishPort{9, PortProtocol::Sctp}}};
  auto with_ports = body_of(d);
  auto bindings = with_ports.find("HostConfig")->find("PortBindings");
  ASSERT_EQ(bindings->as_object().size(), 3u);
  const auto& tcp = bindings->find("80/tcp")->as_array();
  ASSERT_EQ(tcp.size(), 1u);  // the later pair replaced the earlier one
  EXPECT_EQ(tcp[0].find("HostPort")->as_string(), "9090");
  EXPECT_EQ(tcp[0].find("HostIp"), nullptr);
  EXPECT_EQ(bindings->find("53/udp")->as_array()[0].find("HostPort")->as_string(), "5353");
  EXPECT_NE(bindings->find("9/sctp"), nullptr);

  // Only the exact text "nvidia" asks for GPUs; case and spaces count.
  for (std::string runtime : {"Nvidia", "runc", "", " nvidia"}) {
    d.runtime = runtime;
    EXPECT_EQ(body_of(d).find("HostConfig")->find("DeviceRequests"), nullptr) << runtime;
  }
  d.runtime = "nvidia";
  auto body = body_of(d);
  // The nvidia runtime is not sent as Runtime but as one device request for all GPUs with the
  // "gpu" capability and no Count.
  EXPECT_EQ(body.find("HostConfig")->find("Runtime"), nullptr);
  const auto* devices = body.find("HostConfig")->find("DeviceRequests");
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(devices->as_array().size(), 1u);
  const auto& request = devices->as_array()[0];
  EXPECT_EQ(request.find("Driver")->as_string(), "nvidia");
  EXPECT_THAT(texts(*request.find("DeviceIDs")), ::testing::ElementsAre("all"));
  EXPECT_THAT(texts(request.find("Capabilities")->as_array()[0]), ::testing::ElementsAre("gpu"));
  EXPECT_EQ(request.find("Count"), nullptr);
}

TEST(ExecRequestTest, BodyKeysInOrderWithNulls) {
  ExecDesc d;
  d.container = "c";
  d.attach_stdout = true;
  d.command = {"sh"};
  // Compared as text, because the exec body keeps a fixed key order and writes unset optional
  // fields as null, unlike the create body, which leaves them out. Env is an empty array.
  EXPECT_EQ(exec_create_body(d),
            R"({"AttachStdin":false,"AttachStdout":true,"AttachStderr":false,"Tty":false,)"
            R"("DetachKeys":null,"Env":[],"Cmd":["sh"],"Privileged":false,"User":null,)"
            R"("WorkingDir":null})");
  d.env = {{"A", "b=c"}};
  d.user = "root";
  d.workdir = "/tmp";
  auto body = json::parse(exec_create_body(d)).value();
  EXPECT_THAT(texts(*body.find("Env")), ::testing::ElementsAre("A=b=c"));
  EXPECT_EQ(body.find("User")->as_string(), "root");
  EXPECT_EQ(body.find("WorkingDir")->as_string(), "/tmp");
}

TEST(LogsQueryTest, TailAllOrANumber) {
  // No tail gives "tail=all". The other parameters are written even at their defaults.
  engine::Query all = logs_query(true, false, std::nullopt);
  EXPECT_EQ(engine::query_string(all),
            "?follow=false&stdout=true&stderr=false&since=0&until=0&timestamps=false&tail=all");
  // Tail is the last pair, and a tail of 0 is written as the number "0", not as "all".
  EXPECT_EQ(logs_query(false, true, 0).back().second, "0");
}

TEST(HalfCloseTest, OnlyWhereTheEngineMakesItTheEndOfInput) {
  // Of the four combinations, only the first argument false with the second true ends the input on
  // a half-close.
  EXPECT_TRUE(half_close_ends_input(false, true));
  EXPECT_FALSE(half_close_ends_input(true, true));
  EXPECT_FALSE(half_close_ends_input(false, false));
  EXPECT_FALSE(half_close_ends_input(true, false));
}

}  // namespace
}  // namespace provider::execution
