// The proxies of the environment, read once (proxies_from_environment) and handed to curl
// with every request, as curl would take them itself; and the requests made once and
// sent again and again (PreparedRequest).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_client.h"
#include "test_support/fake_server.h"
#include "test_support/http_proxy.h"
#include "test_support/scoped_env.h"
#include "vornlib/api.h"
#include "vornlib/client.h"

namespace vornlib {
namespace {

using test_client::ClientFixture;
using test_support::FakeServer;
using test_support::HttpProxy;
using test_support::Reply;
using test_support::ScopedEnv;
using testing::ElementsAre;
using testing::IsEmpty;

// Both spellings of each of the four names; NoProxyVariables clears all eight, so a test starts
// from an empty environment whatever the shell that ran it had set.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// None of the proxy variables set, for the life of the object.
struct NoProxyVariables : ScopedEnv {
  NoProxyVariables() {
    for (const char* name : kProxyVariables) unset(name);
  }
};

TEST(ProxiesTest, AreReadAsCurlReadsThem) {
  NoProxyVariables env;
  EXPECT_EQ(http::proxies_from_environment(), http::Proxies{});

  // The upper-case names, but HTTP_PROXY, which curl never takes.
  env.set("HTTP_PROXY", "http://up:1")
      .set("HTTPS_PROXY", "http://up-s:2")
      .set("ALL_PROXY", "http://up-a:3")
      .set("NO_PROXY", "up.example");
  // The fields go in the order http, https, all, no: only the first stays empty although
  // HTTP_PROXY is set.
  EXPECT_EQ(http::proxies_from_environment(),
            (http::Proxies{"", "http://up-s:2", "http://up-a:3", "up.example"}));

  // The lower-case ones first.
  env.set("http_proxy", "http://low:1")
      .set("https_proxy", "http://low-s:2")
      .set("all_proxy", "http://low-a:3")
      .set("no_proxy", "low.example");
  // Each lower-case name now replaces its upper-case partner, so all four fields change, the http
  // field included.
  EXPECT_EQ(http::proxies_from_environment(),
            (http::Proxies{"http://low:1", "http://low-s:2", "http://low-a:3", "low.example"}));

  // An empty value is no value.
  env.set("http_proxy", "").set("https_proxy", "").set("all_proxy", "").set("no_proxy", "");
  // Empty lower-case values fall back to the upper-case ones, giving exactly the result from
  // before the lower-case names were set.
  EXPECT_EQ(http::proxies_from_environment(),
            (http::Proxies{"", "http://up-s:2", "http://up-a:3", "up.example"}));
}

// for_scheme returns the scheme's own field when it is non-empty and otherwise the all field; an
// empty string means no proxy, as when all is cleared.
TEST(ProxiesTest, ASchemeWithoutAProxyOfItsOwnTakesAllProxy) {
  http::Proxies proxies{"http://h:1", "", "http://a:3", ""};
  EXPECT_EQ(proxies.for_scheme("http"), "http://h:1");
  EXPECT_EQ(proxies.for_scheme("https"), "http://a:3");
  proxies.all.clear();
  EXPECT_EQ(proxies.for_scheme("https"), "");
}

class ProxyTest : public ClientFixture {
 protected:
  // Every ProxyTest serves one route, so the same body arrives whether the request went straight
  // to the server or through the proxy.
  ProxyTest() { server.on("GET", "/x").reply(Reply::json(200, R"({"a":1})")); }

  // A GET of /x with the proxies of the environment as it is now.
  base::Result<std::string, HttpError> get_with_environment() {
    auto settings = fast_settings();
    // Read here, at call time, so the env.set calls a test makes before this call are what the
    // request uses.
    settings.proxies = http::proxies_from_environment();
    return get(settings);
  }

  base::Result<std::string, HttpError> get(const http::Settings& settings) {
    // A new client for each call, built from the server's URL and the given settings; a non-200
    // status is turned into a Request-kind error without url, so callers only test whether a body
    // came back.
    ApiClient client(io.get_executor(), server.base_url(), settings);
    auto reply = run(client.get("/x").send());
    if (!reply) return reply.error();
    if (reply->status() != 200) return HttpError{HttpError::Kind::Request, std::nullopt, "status"};
    return run(reply->bytes());
  }

  FakeServer server;
  HttpProxy proxy;
  NoProxyVariables env;
};

TEST_F(ProxyTest, RequestsGoThroughTheProxyOfTheEnvironment) {
  env.set("http_proxy", proxy.url());
  auto body = get_with_environment();
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(*body, R"({"a":1})");
  // A plain-http request through a proxy carries the absolute URL as its target, which is what the
  // proxy logs; the server's single request shows the proxy passed it on.
  EXPECT_THAT(proxy.requests(), ElementsAre("GET " + server.base_url() + "/x"));
  EXPECT_EQ(server.requests("GET", "/x").size(), 1u);
}

TEST_F(ProxyTest, AllProxyServesHttpWithoutAProxyOfItsOwn) {
  env.set("ALL_PROXY", proxy.url());
  ASSERT_TRUE(get_with_environment());
  EXPECT_THAT(proxy.requests(), ElementsAre("GET " + server.base_url() + "/x"));
}

TEST_F(ProxyTest, HostsOfNoProxyAreReachedDirectly) {
  // NO_PROXY is a comma list that holds the fake server's local address after another host, so the
  // request bypasses the proxy that http_proxy names.
  env.set("http_proxy", proxy.url()).set("NO_PROXY", "example.org,127.0.0.1");
  ASSERT_TRUE(get_with_environment());
  EXPECT_THAT(proxy.requests(), IsEmpty());
  EXPECT_EQ(server.requests("GET", "/x").size(), 1u);
}

TEST_F(ProxyTest, CurlReadsNoVariableItself) {
  // The settings say no proxy: what the environment says now is not looked at.
  env.set("http_proxy", proxy.url()).set("all_proxy", proxy.url());
  auto settings = fast_settings();
  // An empty Proxies in the settings must win over the variables set just above: only the settings
  // reach curl.
  settings.proxies = http::Proxies{};
  ASSERT_TRUE(get(settings));
  EXPECT_THAT(proxy.requests(), IsEmpty());
}

TEST_F(ProxyTest, HttpsTakesHttpsProxyNotHttpProxy) {
  auto tls = FakeServer::tls();
  tls->on("GET", "/x").reply(Reply::json(200, "{}"));
  auto settings = fast_settings();
  // The TLS server's CA is trusted through the settings, so the same settings work both directly
  // and through the tunnel.
  settings.ca_pem = tls->ca_pem();
  // http_proxy is for http only: this request goes directly.
  env.set("http_proxy", proxy.url());
  settings.proxies = http::proxies_from_environment();
  {
    ApiClient client(io.get_executor(), tls->base_url(), settings);
    auto reply = run(client.get("/x").send());
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->status(), 200);
  }
  EXPECT_THAT(proxy.requests(), IsEmpty());
  // https_proxy is: the proxy is asked for a tunnel, through which the reply comes.
  env.set("https_proxy", proxy.url());
  settings.proxies = http::proxies_from_environment();
  ApiClient client(io.get_executor(), tls->base_url(), settings);
  auto reply = run(client.get("/x").send());
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->status(), 200);
  auto body = run(reply->bytes());
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{}");
  // The proxy logs only the CONNECT for the server's host and port; the GET inside the tunnel is
  // encrypted and never seen by it.
  EXPECT_THAT(proxy.requests(), ElementsAre("CONNECT 127.0.0.1:" + std::to_string(tls->port())));
  // Two requests: the direct one from the first client and the tunnelled one from the second.
  EXPECT_THAT(tls->requests(), testing::SizeIs(2));
}

using PreparedRequestTest = ClientFixture;

TEST_F(PreparedRequestTest, IsSentAsMadeAgainAndAgain) {
  FakeServer server;
  server.on("POST", "/p").reply(Reply::json(200, R"({"n":1})"));
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  // Built once from the builder chain: the bearer token, the JSON body and its content type are
  // kept in the prepared request.
  http::PreparedRequest request(client.post("/p").bearer_auth("t").json(R"({"a":2})"));
  for (int i = 0; i < 3; ++i) {
    auto reply = run(request.send());
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->status(), 200);
    auto body = run(reply->bytes());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, R"({"n":1})");
  }
  // Each of the three sends reached the server with the same body and headers, so a send uses up
  // nothing of what was prepared.
  auto seen = server.requests("POST", "/p");
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.body, R"({"a":2})");
    EXPECT_EQ(r.header("Authorization"), "Bearer t");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST_F(PreparedRequestTest, WhatKeepsItFromBeingSentEverySendReports) {
  FakeServer server;
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  // The token holds a carriage return and line feed, which makes the Authorization header invalid;
  // the fault is found before any connection, so the server logs nothing.
  http::PreparedRequest request(client.get("/x").bearer_auth("a\r\nX-Evil: 1"));
  for (int i = 0; i < 2; ++i) {
    auto reply = run(request.send());
    ASSERT_FALSE(reply);
    // Every send, not only the first, reports the same builder error with the full URL.
    EXPECT_EQ(reply.error().display(),
              "builder error for url (" + server.base_url() + "/x): invalid HTTP header");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PreparedRequestTest, TheIdlePollsRequestsAreTheOperationsOwn) {
  FakeServer server;
  server.on("POST", "/client/validate").reply(Reply::json(200, R"({"update_required":false})"));
  server.on("GET", "/nodes/*/commands/queue")
      .reply(Reply::json(200, R"({"version":"V023","context":null})"));
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  const auto node = *base::Uuid::parse("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  auto info = messages::ClientInfo::for_this_machine("vorn-desktop", "0.28.0");
  // validation_request and queue_request build the two requests once; validate_client and
  // poll_command_queue send them on each pass of the loop.
  auto validation = validation_request(client, info);
  auto queue = queue_request(ApiSession{client, "tok"}, node);
  for (int i = 0; i < 2; ++i) {
    auto requirements = run(validate_client(validation));
    ASSERT_TRUE(requirements) << requirements.error().display();
    EXPECT_FALSE(requirements->update_required);
    auto polled = run(poll_command_queue(queue));
    ASSERT_TRUE(polled) << polled.error().display();
    // A queue reply with version V023 and a null context decodes to this alternative of the result
    // variant.
    ASSERT_TRUE(std::holds_alternative<messages::CommandWithContextOptProto>(*polled));
  }
  auto validations = server.requests("POST", "/client/validate");
  ASSERT_EQ(validations.size(), 2u);
  // The second sends still carry the client info body, the node's id in the path and the session
  // token, so nothing built is lost after the first send.
  EXPECT_EQ(validations[1].body, info.to_json());
  auto polls = server.requests("GET", "/nodes/*/commands/queue");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1].path, "/nodes/0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9/commands/queue");
  EXPECT_EQ(polls[1].header("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace vornlib
