// The node client against the fake server: status reports only when they change,
// Offline at the end, and the drop check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "test_support/fake_server.h"
#include "test_support/run.h"
#include "worker/client.h"

namespace {

namespace asio = boost::asio;
using provider::worker::NodeClient;
using test_support::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vornlib::messages::NodeStatus;
using Level = base::log::Level;

// `kStatusPath` is the exact path that `sent()` counts, while the routes match any node through
// the wildcard.
constexpr const char* kNode = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const std::string kStatusPath = std::string("/nodes/") + kNode + "/update-status";

class NodeClientTest : public ::testing::Test {
 protected:
  // An empty `base_url` selects the fake server. Every client carries the token "tk" and the
  // parsed `kNode` id.
  NodeClient make(std::string base_url = "") {
    if (base_url.empty()) base_url = server_.base_url();
    return NodeClient(vornlib::ApiSession{vornlib::ApiClient(io_.get_executor(), base_url), "tk"},
                      base::Uuid::parse(kNode).value());
  }
  base::Result<void, vornlib::VornLibError> set(NodeClient& c, NodeStatus s) {
    return test_support::run(io_, provider::worker::set_node_status(c, s));
  }
  // Takes the client by value and moves it into `bring_node_offline`, with a five-second limit on
  // the real clock.
  void offline(NodeClient c) {
    test_support::run(
        io_, provider::worker::bring_node_offline(std::move(c), clock_, std::chrono::seconds(5)));
  }
  std::size_t sent() { return server_.requests("POST", kStatusPath).size(); }

  base::log::ScopedCapture capture_;
  test_support::FakeServer server_;
  asio::io_context io_;
  base::RealClock clock_;
};

// The replies run 200, then 500, then 204. Hibernated is skipped because a fresh client already
// holds it. The first Ready is sent and accepted, and the second is skipped as unchanged.
// Hibernated is then rejected with 500 and sent again to get 204, giving three sends and one info
// line per send.
TEST_F(NodeClientTest, StatusIsSentOnlyWhenItChangedAndRecordedOnlyWhenAccepted) {
  server_.on("POST", "/nodes/*/update-status")
      .reply(Reply::empty(200))
      .then(Reply::text(500, "no"))
      .then(Reply::empty(204));
  auto client = make();
  EXPECT_TRUE(set(client, NodeStatus::Hibernated));  // a fresh client already is
  EXPECT_EQ(sent(), 0u);
  EXPECT_TRUE(set(client, NodeStatus::Ready));
  EXPECT_TRUE(set(client, NodeStatus::Ready));
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(server_.requests()[0].body, R"({"version":"V021","Ready":null})");
  EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer tk");

  auto failed = set(client, NodeStatus::Hibernated);
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().server_error(), nullptr);
  EXPECT_THAT(failed.error().server_error()->message, HasSubstr("Failed to update node status"));
  // A rejected status is not recorded, which is why the next request for Hibernated is sent again
  // rather than skipped.
  EXPECT_EQ(client.status, NodeStatus::Ready);
  EXPECT_TRUE(set(client, NodeStatus::Hibernated));  // sent again, 204 accepted
  EXPECT_EQ(sent(), 3u);
  EXPECT_EQ(client.status, NodeStatus::Hibernated);
  EXPECT_THAT(capture_.sink().messages(Level::Info),
              ElementsAre("Setting node status to Ready", "Setting node status to Hibernated",
                          "Setting node status to Hibernated"));
  client.status = NodeStatus::Offline;  // silence the drop check
}

TEST_F(NodeClientTest, BringOfflineWithAReachableServer) {
  server_.on("POST", "/nodes/*/update-status").reply(Reply::empty(200));
  offline(make());
  EXPECT_EQ(sent(), 1u);
  EXPECT_THAT(capture_.sink().messages(), ElementsAre("Setting node status to Offline"));
}

TEST_F(NodeClientTest, BringOfflineWithTheServerDownLogsBothErrors) {
  // Port 1 refuses the request, so the offline update fails. The client is then destroyed without
  // reaching Offline, which adds the drop-check error as the second line.
  offline(make("http://127.0.0.1:1/api/v0"));
  auto errors = capture_.sink().messages(Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr("Failed to bring node offline: error sending request for url"));
  EXPECT_EQ(errors[1], "Application logic error - node status is not offline");
}

TEST_F(NodeClientTest, AlreadyOfflineClientSendsNothingAndLogsNothing) {
  auto client = make();
  client.status = NodeStatus::Offline;
  offline(std::move(client));
  EXPECT_EQ(sent(), 0u);
  EXPECT_THAT(capture_.sink().messages(), IsEmpty());
}

TEST_F(NodeClientTest, StopClientWithABareClientSendsNothing) {
  // A `WorkerClient` holding only an `ApiClient` has no node, so stopping it makes no request and
  // logs nothing.
  provider::worker::WorkerClient bare = vornlib::ApiClient(io_.get_executor(), server_.base_url());
  test_support::run(
      io_, provider::worker::stop_client(std::move(bare), clock_, std::chrono::seconds(5)));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_THAT(capture_.sink().messages(), IsEmpty());
}

// Only `b`, the live client that is not Offline, logs the single error when the scope closes. The
// moved-from `a` logs nothing.
TEST_F(NodeClientTest, DropCheckFiresOnlyForALiveClientThatIsNotOffline) {
  {
    auto a = make();
    NodeClient b = std::move(a);  // the moved-from client is silent
    (void)b;
  }
  EXPECT_THAT(capture_.sink().messages(Level::Error),
              ElementsAre("Application logic error - node status is not offline"));
  for (const auto& e : capture_.sink().entries()) EXPECT_EQ(e.target, "provider::worker::client");
}

}  // namespace
