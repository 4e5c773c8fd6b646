// The agent's requests through the proxy its environment names (read once, at start) and
// past it to the hosts of NO_PROXY, with the real executable and a proxy of the test's
// own on the loopback interface.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "agent_environment.h"
#include "test_support/fake_server.h"
#include "test_support/http_proxy.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using test_support::FakeServer;
using test_support::HttpProxy;
using testing::Contains;
using testing::IsEmpty;
using vorn_desktop::testing_env::Changes;
using vorn_desktop::testing_env::kExe;
using vorn_desktop::testing_env::kNodeId;

// Every proxy variable unset, then `set` set.
Changes proxy_variables(const Changes& set) {
  Changes changes;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    changes[name] = std::nullopt;
  }
  for (const auto& [name, value] : set) changes[name] = value;
  return changes;
}

class AgentProxy : public testing::Test {
 protected:
  AgentProxy() { server_.accept_session("t1", kNodeId); }

  // Runs the agent headless until its node has polled the queue twice, then stops it.
  void run_agent(const Changes& proxies) {
    auto env =
        vorn_desktop::testing_env::agent_environment(root_.path(), server_.base_url(), proxies);
    auto out = (root_.path() / "out").string();
    auto agent =
        test_support::ChildProcess::start({kExe.string(), "--headless"}, env, out, out + ".err");
    EXPECT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", 1, 30s))
        << test_support::read_file(out) << test_support::read_file(out + ".err");
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(30s), 0);
  }

  test_support::TempDir root_;
  FakeServer server_;
  HttpProxy proxy_;
};

TEST_F(AgentProxy, TheProxyOfTheEnvironmentCarriesEveryRequest) {
  run_agent(proxy_variables({{"http_proxy", proxy_.url()}}));
  const auto through = proxy_.requests();
  const std::string base = server_.base_url();
  EXPECT_THAT(through, Contains("POST " + base + "/client/validate"));
  EXPECT_THAT(through, Contains("POST " + base + "/auth/login"));
  EXPECT_THAT(through, Contains("GET " + base + "/nodes/" + kNodeId + "/commands/queue"));
  EXPECT_THAT(through, Contains("POST " + base + "/nodes/" + kNodeId + "/update-status"));
  // All of them: none went past it.
  EXPECT_EQ(through.size(), server_.requests().size());
}

TEST_F(AgentProxy, HostsOfNoProxyAreReachedDirectly) {
  run_agent(proxy_variables({{"http_proxy", proxy_.url()}, {"no_proxy", "127.0.0.1"}}));
  EXPECT_THAT(proxy_.requests(), IsEmpty());
  EXPECT_FALSE(server_.requests("GET", "/nodes/*/commands/queue").empty());
}

}  // namespace
