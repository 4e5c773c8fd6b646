// Each endpoint function against the fake engine: the method and path it sends, with the
// reference encoded into one segment, the query and body as given; a reference that would
// not stay one segment is refused before anything is sent.
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <vector>

#include "engine/api.h"
#include "test_support/engine_script.h"
#include "test_support/fake_engine.h"

namespace engine {
namespace {

namespace asio = boost::asio;
using testing::run;
using testing::ScriptReader;

// Every call's outcome is ignored: the fake engine answers 404 to unrouted requests, and
// what is looked at is the request it received.
using Call = std::function<asio::awaitable<bool>(Client&)>;

template <class T>
asio::awaitable<bool> sent(asio::awaitable<base::Result<T, EngineError>> call) {
  auto reply = co_await std::move(call);
  co_return !reply.has_error() || reply.error().kind() == EngineError::Kind::Status;
}

// A client of the fake engine with a fixed version, so that no ping is sent.
base::Result<Client, EngineError> client_of(const test_support::FakeEngine& engine,
                                            asio::io_context& io) {
  Settings settings;
  settings.socket_path = engine.socket_path();
  // The version is fixed, so each call sends exactly one request, with a "/v1.41" prefix.
  settings.api_version = "1.41";
  return Client::make(io.get_executor(), settings);
}

struct Case {
  // Label for SCOPED_TRACE, so a failing expectation names its case.
  const char* name;
  Call call;
  const char* method;
  const char* target;  // path and query, without the version prefix
  const char* body;
};

TEST(EngineApi, EachFunctionSendsItsEndpoint) {
  ScriptReader archive("tar!", 2);
  // The expected targets show the encoding rules: an image reference keeps its slashes but encodes
  // ":", container and exec references encode "/" as well, and query values encode "/" and spaces.
  std::vector<Case> cases = {
      {"system_info", [](Client& c) { return sent(system_info(c)); }, "GET", "/info", ""},
      {"image_inspect", [](Client& c) { return sent(image_inspect(c, "127.0.0.1:5000/a/b:1")); },
       "GET", "/images/127.0.0.1%3A5000/a/b%3A1/json", ""},
      {"image_commit",
       [](Client& c) {
         return sent(image_commit(c, {{"container", "c1"}, {"repo", "a/b"}, {"tag", "1"}}));
       },
       "POST", "/commit?container=c1&repo=a%2Fb&tag=1", ""},
      {"image_create",
       [](Client& c) {
         // The third argument is a credential, not a body, so the expected body stays empty. The
         // next test checks where it goes.
         return sent(image_create(c, {{"fromImage", "a/b"}, {"tag", "1"}}, "e30="));
       },
       "POST", "/images/create?fromImage=a%2Fb&tag=1", ""},
      {"container_create",
       [](Client& c) {
         // The JSON body is expected byte for byte as passed.
         return sent(container_create(c, {{"name", "n"}}, R"({"Image":"x"})"));
       },
       "POST", "/containers/create?name=n", R"({"Image":"x"})"},
      {"container_inspect", [](Client& c) { return sent(container_inspect(c, "a b")); }, "GET",
       "/containers/a%20b/json", ""},
      {"container_list",
       [](Client& c) {
         // The query is given as name–value pairs and expected in the order given.
         return sent(container_list(c, {{"all", "true"}}));
       },
       "GET", "/containers/json?all=true", ""},
      {"container_start", [](Client& c) { return sent(container_start(c, "c1")); }, "POST",
       "/containers/c1/start", ""},
      {"container_wait",
       [](Client& c) {
         return sent(container_wait(c, "c1", {{"condition", "next-exit"}}));
       },
       "POST", "/containers/c1/wait?condition=next-exit", ""},
      {"container_attach",
       [](Client& c) {
         return sent(container_attach(c, "c1", {{"stream", "true"}}));
       },
       "POST", "/containers/c1/attach?stream=true", ""},
      {"container_kill",
       [](Client& c) {
         return sent(container_kill(c, "c1", {{"signal", "KILL"}}));
       },
       "POST", "/containers/c1/kill?signal=KILL", ""},
      {"container_delete",
       [](Client& c) {
         return sent(container_delete(c, "c1", {{"force", "true"}}));
       },
       "DELETE", "/containers/c1?force=true", ""},
      {"container_logs",
       [](Client& c) {
         return sent(container_logs(c, "c1", {{"stdout", "true"}}));
       },
       "GET", "/containers/c1/logs?stdout=true", ""},
      {"container_archive",
       [](Client& c) {
         // For example, the value "/a b" becomes "%2Fa%20b".
         return sent(container_archive(c, "c1", {{"path", "/a b"}}));
       },
       "GET", "/containers/c1/archive?path=%2Fa%20b", ""},
      {"put_container_archive",
       [&archive](Client& c) {
         // The expected body "tar!" is the four bytes read from the reader declared above the case
         // list, with 4 passed as the length.
         return sent(put_container_archive(c, "c1", {{"path", "/"}}, archive, 4));
       },
       "PUT", "/containers/c1/archive?path=%2F", "tar!"},
      {"container_exec", [](Client& c) { return sent(container_exec(c, "c1", R"({"Cmd":[]})")); },
       "POST", "/containers/c1/exec", R"({"Cmd":[]})"},
      {"exec_start_detached",
       [](Client& c) { return sent(exec_start_detached(c, "e1", R"({"Detach":true})")); }, "POST",
       "/exec/e1/start", R"({"Detach":true})"},
      {"exec_start", [](Client& c) { return sent(exec_start(c, "e1", R"({"Detach":false})")); },
       "POST", "/exec/e1/start", R"({"Detach":false})"},
      {"exec_inspect", [](Client& c) { return sent(exec_inspect(c, "e/1")); }, "GET",
       "/exec/e%2F1/json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine and io_context for each case, so each case's request count starts at zero.
    test_support::FakeEngine engine;
    asio::io_context io;
    auto client = client_of(engine, io);
    ASSERT_TRUE(client);
    EXPECT_TRUE(run(io, c.call(*client)));
    auto requests = engine.requests();
    // Exactly one request shows that nothing else, such as a version ping, was sent.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].target, std::string("/v1.41") + c.target);
    EXPECT_EQ(requests[0].body, c.body);
  }
}

TEST(EngineApi, ARegistryCredentialGoesInItsHeader) {
  test_support::FakeEngine engine;
  asio::io_context io;
  auto client = client_of(engine, io);
  ASSERT_TRUE(client);
  EXPECT_TRUE(run(io, sent(image_create(*client, {{"fromImage", "a"}}, "e30="))));
  // Requests are filtered by method and path, without the query.
  auto requests = engine.requests("POST", "/images/create");
  ASSERT_EQ(requests.size(), 1u);
  // The credential travels unchanged in the header.
  EXPECT_EQ(requests[0].header("X-Registry-Auth"), "e30=");
}

TEST(EngineApi, AReferenceThatWouldNotStayOneSegmentSendsNothing) {
  test_support::FakeEngine engine;
  asio::io_context io;
  auto client = client_of(engine, io);
  ASSERT_TRUE(client);
  // "a/" plus each of these is refused too, so the check applies to the last segment of an image
  // reference even though its slashes are kept.
  for (const char* reference : {"..", ".", ""}) {
    SCOPED_TRACE(reference);
    auto removed = run(io, container_delete(*client, reference));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), EngineError::Kind::InvalidReference);
    auto inspected = run(io, image_inspect(*client, std::string("a/") + reference));
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().kind(), EngineError::Kind::InvalidReference);
  }
  // A refused reference sends nothing at all to the engine.
  EXPECT_TRUE(engine.requests().empty());
}

}  // namespace
}  // namespace engine
