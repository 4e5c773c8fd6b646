/*
 * Runs the API client operations against an in-process fake server and checks what goes over the
 * wire and how each reply becomes a result. One parameterized test drives a whole session over
 * HTTP and over TLS and compares every recorded request with an expected method, target, headers
 * and body. The other tests use `server.on` to set replies per route, and check the status rules,
 * reply decoding rules, error texts, the queue poll's handling of unreadable replies, and the size
 * limit on replies read whole. `io`, `run` and `fast_settings` come from the client fixture base.
 */
#include "vornlib/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "test_client.h"
#include "test_support/fake_server.h"
#include "vornlib/buckets.h"

namespace vornlib {
namespace {

using test_support::FakeServer;
using test_support::GeneratedBody;
using test_support::Reply;

constexpr const char* kNode = "6f1c1f7e-2b8a-4c1e-9d7e-0a1b2c3d4e5f";
constexpr const char* kMachine = "00112233-4455-6677-8899-aabbccddeeff";

base::Uuid uuid(const char* text) { return base::Uuid::parse(text).value(); }

class ApiTest : public test_client::ClientFixture {
 protected:
  // The token "tok-1" matches the one `accept_session` is given, so session calls pass the fake
  // server's bearer check.
  ApiSession session(const FakeServer& server, http::Settings settings = fast_settings()) {
    return ApiSession{ApiClient(io.get_executor(), server.base_url(), settings), "tok-1"};
  }

  // The ServerError of a failed result, or a test failure.
  template <class T>
  static ServerError server_error(const base::Result<T, VornLibError>& r) {
    // EXPECT rather than ASSERT because this helper returns a value; on success it returns an
    // empty ServerError, so the caller's checks on code and message also fail.
    EXPECT_FALSE(r);
    if (r) return {};
    VornLibError error = r.error();  // error() gives a copy
    const ServerError* e = error.server_error();
    EXPECT_NE(e, nullptr) << error.display();
    return e ? *e : ServerError{};
  }
};

// Every endpoint once, against a server that accepts the whole session, over HTTP and TLS.
class ApiSessionTest : public ApiTest, public ::testing::WithParamInterface<bool> {};

// Every call runs in sequence on one server so that `server.requests()` lists them in the order of
// `expected` below.
TEST_P(ApiSessionTest, EveryOperationSendsItsExactRequest) {
  bool tls = GetParam();
  FakeServer::Options options;
  options.tls = tls;
  FakeServer server(options);
  server.accept_session("tok-1", kNode);
  // A key with a slash and a space shows the path encoding: read back it becomes in%2Fa%20b, while
  // the listing prefix "in" stays raw in /buckets/7/in/list.
  server.put_file(7, "in/a b", "x");
  auto settings = fast_settings();
  // Over TLS the client trusts the fake server's own CA; the rest of the test is the same for both
  // parameters.
  if (tls) settings.ca_pem = server.ca_pem();
  ApiClient client(io.get_executor(), server.base_url(), settings);

  auto info = messages::ClientInfo::for_this_machine("vorn-desktop", "0.28.0");
  auto requirements = run(validate_client(client, info));
  ASSERT_TRUE(requirements) << requirements.error().display();
  EXPECT_FALSE(requirements->update_required);

  // The quote in the password checks JSON escaping: the expected body carries p\"w.
  auto signed_in = run(login(client, "a@b.c", "p\"w"));
  ASSERT_TRUE(signed_in) << signed_in.error().display();
  EXPECT_EQ(signed_in->token, "tok-1");
  ApiSession s = *signed_in;

  auto node = run(register_node(s, uuid(kMachine)));
  ASSERT_TRUE(node) << node.error().display();
  EXPECT_EQ(node->content.id, uuid(kNode));
  base::Uuid id = node->content.id;

  auto queue = run(get_command_from_queue(s, id));
  ASSERT_TRUE(queue) << queue.error().display();
  EXPECT_FALSE(queue->content.context);
  ASSERT_TRUE(run(update_node_status(s, id, messages::NodeStatus::Ready)));
  ASSERT_TRUE(run(update_node_capabilities(s, id, messages::NodeCapabilities{{}, "0.28.0"})));
  ASSERT_TRUE(run(put_command_heartbeat(s, id, 42)));
  ASSERT_TRUE(run(submit_command_result(s, id, 42, messages::CommandOutcome::err("boom"))));
  ASSERT_TRUE(run(put_job_file_data(s, 7, "#stdout", "out")));
  ASSERT_TRUE(run(put_job_file_eof(s, 7, "#stdout")));
  auto files = run(list_files(s, 7, "in"));
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->files.size(), 1u);
  EXPECT_EQ(files->files[0].name, "in/a b");
  auto stream = run(get_task_stream_data(s, 7, files->files[0].name));
  ASSERT_TRUE(stream) << stream.error().display();
  // `next` yields an optional piece: the first holds "x", the second is empty, which marks the end
  // of the stream.
  auto piece = run(stream->next());
  ASSERT_TRUE(piece && *piece);
  EXPECT_EQ(**piece, "x");
  auto end = run(stream->next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  struct Expected {
    const char* method;
    std::string target;
    std::optional<std::string> auth;
    std::optional<std::string> content_type;
    std::string body;
  };
  // The login and validate entries below expect no Authorization header, and every other entry
  // expects the bearer token.
  std::string node_base = "/api/v0/nodes/" + std::string(kNode);
  std::string json = "application/json";
  const Expected expected[] = {
      {"POST", "/api/v0/client/validate", std::nullopt, json, info.to_json()},
      {"POST", "/api/v0/auth/login", std::nullopt, json,
       R"({"version":"V018","email":"a@b.c","password":"p\"w"})"},
      {"POST", "/api/v0/nodes/register", "Bearer tok-1", json,
       R"({"version":"V021","machine_id":"00112233-4455-6677-8899-aabbccddeeff"})"},
      {"GET", node_base + "/commands/queue", "Bearer tok-1", std::nullopt, ""},
      {"POST", node_base + "/update-status", "Bearer tok-1", json,
       R"({"version":"V021","Ready":null})"},
      {"POST", node_base + "/update-capabilities", "Bearer tok-1", json,
       R"({"version":"V028","docker":null,"client_version":"0.28.0"})"},
      {"PUT", node_base + "/commands/42/heartbeat", "Bearer tok-1", std::nullopt, ""},
      {"PUT", node_base + "/commands/42/result", "Bearer tok-1", json,
       R"({"version":"V023","result":{"Err":"boom"}})"},
      {"PUT", "/api/v0/buckets/7/%23stdout", "Bearer tok-1", std::nullopt, "out"},
      {"PUT", "/api/v0/buckets/7/%23stdout/eof", "Bearer tok-1", std::nullopt, ""},
      {"GET", "/api/v0/buckets/7/in/list", "Bearer tok-1", std::nullopt, ""},
      {"GET", "/api/v0/buckets/7/in%2Fa%20b", "Bearer tok-1", std::nullopt, ""},
  };
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    const auto& e = expected[i];
    EXPECT_EQ(r.method, e.method) << i;
    EXPECT_EQ(r.target, e.target) << i;
    EXPECT_EQ(r.header("Authorization"), e.auth) << r.target;
    EXPECT_EQ(r.header("Content-Type"), e.content_type) << r.target;
    // Content-Type must appear exactly once when a JSON body is sent and never otherwise; the
    // body-carrying bucket PUT sends none.
    EXPECT_EQ(r.header_count("Content-Type"), e.content_type ? 1u : 0u) << r.target;
    EXPECT_EQ(r.body, e.body) << r.target;
    EXPECT_EQ(r.header("Accept"), "*/*") << r.target;
    EXPECT_EQ(r.header_count("User-Agent"), 0u) << r.target;
  }
  // The data and eof PUTs must also change the server's stored bucket state, beyond being
  // recorded.
  EXPECT_EQ(server.content(7, "#stdout"), "out");
  EXPECT_TRUE(server.has_eof(7, "#stdout"));
}

// The name generator turns the bool parameter into the suffixes Http and Tls.
INSTANTIATE_TEST_SUITE_P(HttpAndTls, ApiSessionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Http"; });

// Validation accepts only 200: 201, 204 and 299 all become ServerErrors, and with an empty reply
// body the message ends in ": " with nothing after it.
TEST_F(ApiTest, ValidateClientWantsExactly200) {
  FakeServer server;
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  auto info = messages::ClientInfo::for_this_machine("vorn-desktop", "0.28.0");
  for (int status : {201, 204, 299}) {
    server.on("POST", "/client/validate").reply(Reply::empty(status));
    auto e = server_error(run(validate_client(client, info)));
    EXPECT_EQ(e.status_code, status);
    EXPECT_EQ(e.message, "Failed to validate client: ");
    EXPECT_EQ(e.url, server.base_url() + "/client/validate");
  }
  server.on("POST", "/client/validate")
      .reply(Reply::json(200, R"({"update_required":true,"update_package":null})"));
  auto ok = run(validate_client(client, info));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->update_required);
}

// The first three calls show that any 2xx passes, even 299 with a non-JSON body for update-status.
TEST_F(ApiTest, StatusTestsOfTheOtherOperationsAcceptAny2xx) {
  FakeServer server;
  ApiSession s = session(server);
  base::Uuid node = uuid(kNode);
  server.on("POST", "/nodes/register")
      .reply(Reply::json(201, R"({"version":"V021","id":"6f1c1f7e-2b8a-4c1e-9d7e-0a1b2c3d4e5f"})"));
  server.on("POST", "/nodes/*/update-status").reply(Reply::text(299, "not json at all"));
  server.on("PUT", "/nodes/*/commands/*/heartbeat").reply(Reply::empty(204));
  EXPECT_TRUE(run(register_node(s, uuid(kMachine))));
  EXPECT_TRUE(run(update_node_status(s, node, messages::NodeStatus::Offline)));
  EXPECT_TRUE(run(put_command_heartbeat(s, node, 1)));

  struct Case {
    const char* method;
    const char* path;
    const char* context;
    std::function<base::Result<void, VornLibError>()> call;
  };
  // Turns each operation's typed result into Result<void> so every case fits one std::function
  // type.
  auto drop = [](auto r) -> base::Result<void, VornLibError> {
    if (!r) return r.error();
    return {};
  };
  const Case cases[] = {
      {"POST", "/nodes/register", "Failed to register or update node",
       [&] { return drop(run(register_node(s, uuid(kMachine)))); }},
      {"GET", "/nodes/*/commands/queue", "Failed to get command from queue",
       [&] { return drop(run(get_command_from_queue(s, node))); }},
      {"POST", "/nodes/*/update-status", "Failed to update node status",
       [&] { return run(update_node_status(s, node, messages::NodeStatus::Ready)); }},
      {"POST", "/nodes/*/update-capabilities", "Failed to update node capabilities",
       [&] {
         return run(update_node_capabilities(s, node, {{}, "0.28.0"}));
       }},
      {"PUT", "/nodes/*/commands/*/heartbeat", "Failed to put command heartbeat",
       [&] { return run(put_command_heartbeat(s, node, 1)); }},
      {"PUT", "/nodes/*/commands/*/result", "Failed to submit command result",
       [&] { return run(submit_command_result(s, node, 1, messages::CommandOutcome::err("x"))); }},
      {"PUT", "/buckets/*/*", "Failed to put job file data",
       [&] { return run(put_job_file_data(s, 1, "k", "d")); }},
      {"PUT", "/buckets/*/*/eof", "Failed to put job file eof",
       [&] { return run(put_job_file_eof(s, 1, "k")); }},
      {"GET", "/buckets/*/*", "Failed to get task stream data",
       [&] { return drop(run(get_task_stream_data(s, 1, "k"))); }},
      {"GET", "/buckets/*/*/list", "Failed to list files",
       [&] { return drop(run(list_files(s, 1, "k"))); }},
  };
  // Each `server.on` for a route sets the reply the next call gets, so one server covers every
  // status; the message is the context, ": " and the reply text.
  for (const auto& c : cases) {
    for (int status : {300, 404, 500}) {
      server.on(c.method, c.path).reply(Reply::text(status, "nope"));
      auto e = server_error(c.call());
      EXPECT_EQ(e.status_code, status) << c.context;
      EXPECT_EQ(e.message, std::string(c.context) + ": nope") << c.context;
    }
  }
}

TEST_F(ApiTest, SubmitCommandResultReportsARefusedResult) {
  FakeServer server;
  ApiSession s = session(server);
  server.on("PUT", "/nodes/*/commands/*/result").reply(Reply::text(503, "busy"));
  auto r = run(submit_command_result(s, uuid(kNode), 9, messages::CommandOutcome::err("x")));
  auto e = server_error(r);
  EXPECT_EQ(e.message, "Failed to submit command result: busy");
  EXPECT_EQ(e.status_code, 503);
  // One request despite a 503: this operation does not retry.
  EXPECT_EQ(server.requests().size(), 1u);  // single-shot: the caller decides on a retry
}

TEST_F(ApiTest, LoginReplyRules) {
  FakeServer server;
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  struct Case {
    const char* body;
    std::optional<std::string> token;  // nullopt: a decoding error
  };
  const Case cases[] = {
      {R"({"token":"abc"})", "abc"},
      {R"({"token":"first","user":"x","token":"second"})", "second"},
      {R"({"other":"x","token":" spaced \u00e9 "})", " spaced \xc3\xa9 "},
      {R"({"token":"abc","expires":5})", std::nullopt},
      {R"({"user":"x"})", std::nullopt},
      {R"(["abc"])", std::nullopt},
      {R"({"token":"abc"} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    server.on("POST", "/auth/login").reply(Reply::json(200, c.body));
    auto r = run(login(client, "e", "p"));
    if (c.token) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().display();
      EXPECT_EQ(r->token, *c.token);
      EXPECT_EQ(r->client.base_url(), client.base_url());
    } else {
      // Failures must be HttpErrors of kind Decode whose display starts with the decoding prefix,
      // not ServerErrors.
      ASSERT_FALSE(r) << c.body;
      VornLibError error = r.error();
      const HttpError* e = error.http_error();
      ASSERT_NE(e, nullptr) << c.body;
      EXPECT_EQ(e->kind, HttpError::Kind::Decode) << c.body;
      EXPECT_TRUE(r.error().display().starts_with("error decoding response body: "))
          << r.error().display();
    }
  }
  // A non-2xx login reply is a ServerError carrying the raw body text after "Failed to
  // authenticate: ".
  server.on("POST", "/auth/login").reply(Reply::json(401, R"({"detail":"no"})"));
  auto refused = server_error(run(login(client, "e", "p")));
  EXPECT_EQ(refused.status_code, 401);
  EXPECT_EQ(refused.message, R"(Failed to authenticate: {"detail":"no"})");
}

// The client inside a session still sends no token on these two calls.
TEST_F(ApiTest, LoginAndValidateSendNoAuthorizationEvenWithASession) {
  FakeServer server;
  server.accept_session("tok-1", kNode);
  ApiSession s = session(server);
  ASSERT_TRUE(run(login(s.client, "e", "p")));
  ASSERT_TRUE(run(validate_client(s.client, messages::ClientInfo::for_this_machine("a", "b"))));
  for (const auto& r : server.requests()) EXPECT_EQ(r.header_count("Authorization"), 0u);
}

// These display texts start with the decoding prefix, and the first is matched whole, so no URL
// appears in it.
TEST_F(ApiTest, UndecodableRepliesAreHttpErrorsWithoutUrl) {
  FakeServer server;
  ApiSession s = session(server);
  base::Uuid node = uuid(kNode);
  server.on("GET", "/nodes/*/commands/queue").reply(Reply::json(200, ""));
  auto empty = run(get_command_from_queue(s, node));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "error decoding response body: EOF while parsing a value at line 1 column 0");

  server.on("GET", "/nodes/*/commands/queue")
      .reply(Reply::json(200, R"({"version":"V023","context":null}   {})"));
  auto trailing = run(get_command_from_queue(s, node));
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().display().starts_with(
      "error decoding response body: trailing characters at line 1"))
      << trailing.error().display();

  // A version tag other than the one the reply type expects is rejected by name.
  server.on("POST", "/nodes/register").reply(Reply::json(200, R"({"version":"V020","id":"x"})"));
  auto tag = run(register_node(s, node));
  ASSERT_FALSE(tag);
  EXPECT_TRUE(tag.error().display().starts_with(
      "error decoding response body: unknown variant `V020`, expected `V021`"))
      << tag.error().display();

  // A body cut off after 5 bytes is a Body error, not a Decode error.
  server.on("GET", "/nodes/*/commands/queue")
      .reply(Reply::cut_off(200, R"({"version":"V023","context":null})", 5));
  auto cut = run(get_command_from_queue(s, node));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().http_error()->kind, HttpError::Kind::Body);
}

// The queue poll hands back a reply that does not read, with the reader's text, the
// command it names and its first 256 bytes; a cut-off reply is still a failure.
TEST_F(ApiTest, AQueueReplyThatDoesNotReadIsHandedBack) {
  FakeServer server;
  ApiSession s = session(server);
  base::Uuid node = uuid(kNode);
  // The 300 padding bytes push the body past 256 bytes, so `head` must be truncated to exactly
  // 256.
  const std::string padding(300, 'p');
  server.on("GET", "/nodes/*/commands/queue")
      .reply(
          Reply::json(200, R"({"version":"V023","context":{"command_id":9,"pad":")" + padding +
                               R"(","command":{"Docker":{"version":"V027","type":"Reboot"}}}})"));
  auto polled = run(poll_command_queue(s, node));
  ASSERT_TRUE(polled) << polled.error().display();
  // The unknown "Reboot" type fails decoding, yet the poll still succeeds and returns the
  // unreadable variant, with command_id 9 taken from the reply.
  const auto* unreadable = std::get_if<UnreadableQueueReply>(&*polled);
  ASSERT_NE(unreadable, nullptr);
  EXPECT_THAT(unreadable->reason,
              ::testing::StartsWith("unknown variant `Reboot`, expected one of"));
  EXPECT_EQ(unreadable->command_id, 9u);
  EXPECT_EQ(unreadable->head.size(), 256u);
  EXPECT_THAT(unreadable->head,
              ::testing::StartsWith(R"({"version":"V023","context":{"command_id":9,)"));
  EXPECT_EQ(unreadable->decoding_error().display(),
            "error decoding response body: " + unreadable->reason);
  // The older operation fails with that error, as before.
  auto got = run(get_command_from_queue(s, node));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), unreadable->decoding_error());

  server.on("GET", "/nodes/*/commands/queue")
      .reply(Reply::cut_off(200, R"({"version":"V023","context":null})", 5));
  auto cut = run(poll_command_queue(s, node));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().http_error()->kind, HttpError::Kind::Body);
}

// Starts this process's peak resident memory (VmHWM) afresh; false when the kernel does
// not let it.
bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  // False when the file could not be opened or written, for example where writing it is not
  // permitted.
  return static_cast<bool>(clear);
}

// A memory figure of /proc/self/status, in KiB.
std::uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matches lines such as "VmRSS:  1234 kB": `rfind` at 0 tests the prefix, and `stoull` skips
    // the spaces and stops before " kB", giving 1234. A missing field gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// A 50 MiB queue reply, valid but padded: the poll fails at once with the clear error,
// memory stays where it was, and the server sends little of it. An error reply as large
// gives its status without its text.
TEST_F(ApiTest, AnOversizedQueueReplyFailsThePollWithoutBeingRead) {
  // 50 MiB is 52428800 bytes, more than the 16777216-byte limit in the expected error.
  constexpr std::uint64_t kHuge = 50 << 20;
  FakeServer server;
  ApiSession s = session(server);
  auto padded =
      GeneratedBody::padded(R"({"version":"V023","context":null,"pad":")", 'x', R"("})", kHuge);
  server.on("GET", "/nodes/*/commands/queue").reply(Reply::generated(200, padded));
  // Without a peak reset VmHWM could reflect earlier tests, so the check falls back to the current
  // VmRSS.
  const bool peak_known = reset_peak_memory();
  const std::uint64_t before = status_kib("VmRSS");
  auto polled = run(get_command_from_queue(s, uuid(kNode)));
  const std::uint64_t peak = status_kib(peak_known ? "VmHWM" : "VmRSS");
  ASSERT_FALSE(polled);
  ASSERT_NE(polled.error().http_error(), nullptr) << polled.error().display();
  EXPECT_EQ(polled.error().http_error()->kind, HttpError::Kind::Body);
  EXPECT_EQ(polled.error().display(),
            "request or response body error for url (" + server.base_url() + "/nodes/" + kNode +
                "/commands/queue): the reply's body is larger than 16777216 bytes, the limit for "
                "a reply read whole");
  // `min` keeps the unsigned difference from wrapping when memory shrank; growth must stay under
  // 16 MiB, written in KiB.
  EXPECT_LT(peak - std::min(peak, before), 16u << 10) << "KiB more at the peak";
  // The client stops reading early, so the server gets to send less than 16 MiB.
  EXPECT_LT(padded.sent_bytes(), 16u << 20);

  server.on("GET", "/nodes/*/commands/queue")
      .reply(Reply::generated(500, GeneratedBody::padded("", 'e', "", kHuge, true), "text/plain"));
  // An oversized error reply keeps its status, but its text is replaced by the fallback message.
  auto refused = run(get_command_from_queue(s, uuid(kNode)));
  ServerError error = server_error(refused);
  EXPECT_EQ(error.status_code, 500);
  EXPECT_EQ(error.message,
            "Failed to get command from queue: No additional error information provided");
}

// One queued command is served once: the second poll finds an empty context.
TEST_F(ApiTest, QueuedCommandsArriveInTurn) {
  FakeServer server;
  server.queue_commands({R"({"command_id":42,"cluster_name":"c","node_name":"n","bucket_id":7,
      "command":{"Docker":{"version":"V027","type":"ListContainers","all":true}}})"});
  ApiSession s = session(server);
  auto first = run(get_command_from_queue(s, uuid(kNode)));
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->content.context);
  EXPECT_EQ(first->content.context->command_id, 42u);
  EXPECT_EQ(first->content.context->bucket_id, 7u);
  auto second = run(get_command_from_queue(s, uuid(kNode)));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->content.context);
}

TEST_F(ApiTest, ListFilesReadsTheListingRules) {
  FakeServer server;
  ApiSession s = session(server);
  struct Case {
    const char* body;
    std::optional<std::vector<std::string>> names;
  };
  // Unknown keys are ignored and the nested-array form is accepted; a missing or null files list,
  // or an entry without a name, fails as Decode.
  const Case cases[] = {
      {R"({"files":[]})", std::vector<std::string>{}},
      {R"({"files":[{"name":"k/a","size":3}],"more":{"x":[1]}})", std::vector<std::string>{"k/a"}},
      {R"([[{"name":"k/b"}]])", std::vector<std::string>{"k/b"}},
      {R"({})", std::nullopt},
      {R"({"files":null})", std::nullopt},
      {R"({"files":[{"size":1}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    server.on("GET", "/buckets/3/k/list").reply(Reply::json(200, c.body));
    auto r = run(list_files(s, 3, "k"));
    if (c.names) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().display();
      std::vector<std::string> names;
      for (const auto& f : r->files) names.push_back(f.name);
      EXPECT_EQ(names, *c.names) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      ASSERT_NE(r.error().http_error(), nullptr) << c.body;
      EXPECT_EQ(r.error().http_error()->kind, HttpError::Kind::Decode) << c.body;
    }
  }
}

// Only keys under the "out" prefix are listed, nested ones included, as full keys in the order
// they were put rather than sorted.
TEST_F(ApiTest, ListingsOfTheFakeServerGiveCompleteKeys) {
  FakeServer server;
  ApiSession s = session(server);
  server.put_file(5, "out/x.txt", "1");
  server.put_file(5, "out/sub/y", "2");
  server.put_file(5, "other", "3");
  auto r = run(list_files(s, 5, "out"));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->files.size(), 2u);
  EXPECT_EQ(r->files[0].name, "out/x.txt");
  EXPECT_EQ(r->files[1].name, "out/sub/y");
  EXPECT_EQ(server.requests().back().target, "/api/v0/buckets/5/out/list");
}

}  // namespace
}  // namespace vornlib
