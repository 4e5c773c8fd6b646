// The worker thread from start to stop against the fake server, on virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/blocking_job.h"
#include "test_support/scoped_env.h"
#include "worker_fixture.h"

namespace provider::worker::testing {
namespace {

using provider::worker::WorkerStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Level = base::log::Level;

// These are "METHOD path" keys as they appear in trace(), seen() and count(). kStatus and kQueue
// spell out the fixture's kNodeId in full, so they match only that node's paths. The route and
// server_.requests calls use `*` patterns instead.
constexpr const char* kValidate = "POST /client/validate";
constexpr const char* kLogin = "POST /auth/login";
constexpr const char* kRegister = "POST /nodes/register";
const std::string kStatus = std::string("POST /nodes/") + kNodeId + "/update-status";
const std::string kQueue = std::string("GET /nodes/") + kNodeId + "/commands/queue";

// Adds readers over the traffic and log the WorkerFixture records, and a way to leave the
// credentials store owing its password.
class DispatcherTest : public WorkerFixture {
 protected:
  // Error-level messages in logging order. Tests that loop over cases clear the sink first, so
  // each case sees only its own errors.
  std::vector<std::string> errors() { return capture_.sink().messages(Level::Error); }
  // The update-status bodies in the order seen() lists them. This shows which of Ready, Hibernated
  // and Offline went out, and in what order.
  std::vector<std::string> status_bodies() {
    std::vector<std::string> out;
    for (const auto& s : seen()) {
      if (s.what == kStatus) out.push_back(s.body);
    }
    return out;
  }
  // Reads the status under the worker's lock, after run_worker_until or join_worker has returned.
  WorkerStatus status_of(const SharedWorker& worker) { return worker.lock_blocking()->status; }

  // The store fails every call with no answer, and the credentials' password is owed, as
  // a first load left them; the store's wait runs from now.
  void owe_the_password() {
    // The double must fail before the record is marked owed, because the owed record and the retry
    // tracker both carry kNoAnswer. Calling failed() now starts the store's 10 s retry from the
    // current virtual time, which the 10000 ms limit in
    // AnUnknownPasswordIsNeverSentAndTheSessionTriesAgain depends on.
    secrets_.fail_with(kNoAnswer);
    auto locked = store_.lock_blocking();
    locked->credentials.value.password.clear();
    locked->credentials.owed = cfg::OwedPassword{kNoAnswer, false};
    store_.context().retry->failed("credentials", kNoAnswer);
  }
  // This text is embedded verbatim in the error expected by
  // AnUnknownPasswordIsNeverSentAndTheSessionTriesAgain, so changing it changes that expectation
  // too.
  const platform::SecretStoreError kNoAnswer{platform::SecretStoreError::Kind::NoAnswer,
                                             "the secret store helper did not answer within 10 s"};
};

// Builds a trace entry, such as at(kQueue, 200), meaning the request was seen 200 virtual ms after
// start_.
std::string at(const std::string& what, long long ms) { return what + " @" + std::to_string(ms); }

TEST_F(DispatcherTest, IdleNodeValidatesAndPollsEvery200msAndGoesOfflineAtStop) {
  auto worker = make_worker();
  run_worker_until(worker, 400);

  // There is one connect sequence at 0: validate, login, register, Ready, then a poll. After that,
  // only a validate and poll pair every 200 ms, and Offline at the stop at 400. Login and register
  // do not repeat within a session.
  EXPECT_THAT(trace(),
              ElementsAre(at(kValidate, 0), at(kLogin, 0), at(kRegister, 0), at(kStatus, 0),
                          at(kQueue, 0), at(kValidate, 200), at(kQueue, 200), at(kValidate, 400),
                          at(kQueue, 400), at(kStatus, 400)));
  EXPECT_THAT(status_bodies(), ElementsAre(R"({"version":"V021","Ready":null})",
                                           R"({"version":"V021","Offline":null})"));
  // The capability step runs once per session.
  EXPECT_EQ(capability_steps_.load(), 1);
  EXPECT_THAT(errors(), IsEmpty());
  // Each 200 ms wait is one wait: nothing wakes in between to look at `running`.
  auto moves = advances();
  // advances() lists the virtual-clock moves. The first two being 200 each shows that each idle
  // interval was slept in one piece.
  ASSERT_GE(moves.size(), 2u);
  EXPECT_THAT(std::vector<long long>(moves.begin(), moves.begin() + 2), ElementsAre(200, 200));

  auto held = worker.lock_blocking();
  // After a clean stop the status stays Connected. running is false and thread_ended is true.
  EXPECT_EQ(held->status, WorkerStatus::Connected);
  EXPECT_FALSE(held->running);
  EXPECT_TRUE(held->thread_ended);
  std::vector<std::string> infos;
  // Keeps only the worker target's messages. The second is the doubles' system information
  // rendered as TOML; the last is the stop message.
  for (const auto& entry : capture_.sink().entries()) {
    if (entry.target == "provider::worker") infos.push_back(entry.message);
  }
  ASSERT_GE(infos.size(), 2u);
  EXPECT_EQ(infos[0], "Worker thread started");
  EXPECT_EQ(infos[1], "System information:\n[cpu]\nvendor = \"TestVendor\"\n");
  EXPECT_EQ(infos.back(), "Worker thread stopped");
}

// Only the first validate fails; the route's second reply succeeds. So the retry at exactly 5000
// connects, and the final status is Connected in every case.
TEST_F(DispatcherTest, FailedStepIsLoggedOnceAndRetriedAfterFiveSecondsWithItsStatus) {
  struct Case {
    const char* name;
    Reply reply;
    WorkerStatus status;
    const char* error_part;
  };
  // A cut-off reply is a transport failure of the HTTP client.
  const std::vector<Case> cases = {
      {"server error", Reply::text(500, "down"), WorkerStatus::Initial, "status_code: 500"},
      {"unauthorized", Reply::text(401, "who"), WorkerStatus::Unauthorized, "status_code: 401"},
      {"transport", Reply::cut_off(200, R"({"update_required":false})", 3),
       WorkerStatus::ServerUnreachable, "HttpError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.sink().clear();
    {
      // seen_ is cleared under the same mutex that guards it elsewhere in the fixture. start_ is
      // reset so that at() times count from this case.
      std::lock_guard lock(mutex_);
      seen_.clear();
    }
    start_ = clock_.now();
    route("POST", "/client/validate", {c.reply, Reply::json(200, R"({"update_required":false})")});
    auto worker = make_worker();
    run_worker_until(worker, 5000);

    auto t = trace();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[0], at(kValidate, 0));
    EXPECT_EQ(t[1], at(kValidate, 5000));
    auto e = errors();
    // The failure is logged once, not once per step or per retry.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_THAT(e[0], HasSubstr("Vorn worker error: VornLibError("));
    EXPECT_THAT(e[0], HasSubstr(c.error_part));
    EXPECT_EQ(status_of(worker), WorkerStatus::Connected);
  }
}

// The lone 401 reply answers both validates (0 and 5000). So the status the failure set is still
// there, and no login is ever tried.
TEST_F(DispatcherTest, StatusAfterFailureStaysUntilTheNextConnect) {
  route("POST", "/client/validate", {Reply::text(401, "no")});
  auto worker = make_worker();
  run_worker_until(worker, 5000);
  EXPECT_EQ(status_of(worker), WorkerStatus::Unauthorized);
  EXPECT_EQ(count(kValidate), 2u);
  EXPECT_EQ(count(kLogin), 0u);
  // The 5 s are waited for in one wait, which a stop would end at once.
  auto moves = advances();
  ASSERT_GE(moves.size(), 1u);
  EXPECT_EQ(moves.front(), 5000);
}

TEST_F(DispatcherTest, UnreachableServerSetsServerUnreachable) {
  auto s = settings();
  // The test expects nothing usable to answer at this address, so every Connect fails as a
  // transport error.
  s.server_address = "http://127.0.0.1:1/api/v0";
  auto worker = provider::worker::new_shared_worker("vorn-desktop", doubles(), s);
  run_worker_until(worker, 10000);
  EXPECT_EQ(status_of(worker), WorkerStatus::ServerUnreachable);
  // One error per failed try, at 0, 5000 and 10000 ms.
  EXPECT_EQ(errors().size(), 3u);  // at 0, 5 s and 10 s
}

TEST_F(DispatcherTest, FailedRunStepDropsTheClientWithItsCheckAndSignsInAnew) {
  // The first poll fails the Run step. At 5000 the whole sequence repeats, including a new login
  // and register, which shows the session's client was dropped.
  route("GET", "/nodes/*/commands/queue",
        {Reply::text(500, "queue down"), Reply::json(200, queue_reply("null"))});
  auto worker = make_worker();
  run_worker_until(worker, 5000);

  EXPECT_THAT(trace(),
              ElementsAre(at(kValidate, 0), at(kLogin, 0), at(kRegister, 0), at(kStatus, 0),
                          at(kQueue, 0), at(kValidate, 5000), at(kLogin, 5000), at(kRegister, 5000),
                          at(kStatus, 5000), at(kQueue, 5000), at(kStatus, 5000)));
  // The dropped client's "not offline" error is logged before the step's own failure. The last
  // kStatus at 5000 is the Offline report at the stop.
  auto e = errors();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], "Application logic error - node status is not offline");
  EXPECT_THAT(e[1], HasSubstr("Failed to get command from queue"));
  // The failed capability step's fix: a fresh session after a sound report does not
  // report again within 300 s.
  EXPECT_EQ(capability_steps_.load(), 1);
}

TEST_F(DispatcherTest, FailedCapabilityStepIsRetriedByTheNextSession) {
  // The first session's capability step fails before any poll, so nothing is polled before 5000.
  capability_fails_ = true;
  auto worker = make_worker();
  start_worker(worker, 4000);
  reach_limit();
  capability_fails_ = false;
  // With the failure cleared, the session that starts at 5000 runs the step again and then polls
  // at 5000 and 5200.
  limit_ms_ = 5200;
  reach_limit();
  stop(worker);
  join_worker();
  EXPECT_EQ(capability_steps_.load(), 2);
  EXPECT_EQ(count(kQueue), 2u);  // at 5 s and 5.2 s
}

// A required update stops the session at validation: no login, and validation repeats every 5 s
// instead of every 200 ms. The package is stored and announced only once.
TEST_F(DispatcherTest, RequiredUpdateIsStoredOnceAndValidatedEveryFiveSeconds) {
  const std::string package =
      R"({"version":"0.29.0","url":"https://u/p.tar.gz","sha256":"ab","size":3})";
  route("POST", "/client/validate",
        {Reply::json(200, R"({"update_required":true,"update_package":)" + package + "}")});
  auto worker = make_worker();
  run_worker_until(worker, 10000);

  EXPECT_THAT(trace(), ElementsAre(at(kValidate, 0), at(kValidate, 5000), at(kValidate, 10000)));
  auto held = worker.lock_blocking();
  EXPECT_EQ(held->status, WorkerStatus::UpdateRequired);
  ASSERT_TRUE(held->update_package);
  EXPECT_EQ(held->update_package->version, "0.29.0");
  auto infos = capture_.sink().messages(Level::Info);
  EXPECT_EQ(
      std::count(infos.begin(), infos.end(), "Server requested client update: 0.28.0 -> 0.29.0"),
      1);
  EXPECT_THAT(capture_.sink().messages(Level::Error), IsEmpty());
}

// Without a package, each validate (0 and 5000) logs the same error. The status stays Initial and
// nothing is stored.
TEST_F(DispatcherTest, RequiredUpdateWithoutPackageIsOnlyLogged) {
  route("POST", "/client/validate", {Reply::json(200, R"({"update_required":true})")});
  auto worker = make_worker();
  run_worker_until(worker, 5000);
  EXPECT_THAT(errors(),
              ElementsAre("Server requested client update, but no suitable update package found",
                          "Server requested client update, but no suitable update package found"));
  auto held = worker.lock_blocking();
  EXPECT_EQ(held->status, WorkerStatus::Initial);
  EXPECT_FALSE(held->update_package);
}

// Each case is a version offered as optional against the worker's own 0.28.0. "0.28.0" is neither
// stored nor announced. "0.28.0+1" is stored and announced. "latest" fails the step with a
// VersionError and leaves the status Initial.
TEST_F(DispatcherTest, OptionalUpdates) {
  struct Case {
    std::string version;
    bool stored;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"0.28.0", false, false}, {"0.28.0+1", true, false}, {"latest", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    capture_.sink().clear();
    const std::string package =
        R"({"version":")" + c.version + R"(","url":"https://u/p","sha256":"ab","size":3})";
    route("POST", "/client/validate",
          {Reply::json(200, R"({"update_required":false,"update_package":)" + package + "}")});
    auto worker = make_worker();
    run_worker_until(worker, 200);
    auto held = worker.lock_blocking();
    EXPECT_EQ(held->update_package.has_value(), c.stored);
    EXPECT_EQ(held->status, c.fails ? WorkerStatus::Initial : WorkerStatus::Connected);
    auto infos = capture_.sink().messages(Level::Info);
    EXPECT_EQ(std::count(infos.begin(), infos.end(),
                         "Optional client update available: 0.28.0 -> " + c.version),
              c.stored ? 1 : 0);
    if (c.fails) {
      auto e = errors();
      ASSERT_EQ(e.size(), 1u);
      EXPECT_THAT(e[0], HasSubstr("Vorn worker error: VersionError("));
    }
  }
}

TEST_F(DispatcherTest, EmptyPasswordIsLoggedWithTheFilePathAndSignInGoesAhead) {
  {
    // The stored password is truly empty, and the environment overrides are unset, so the file's
    // values are used.
    auto locked = store_.lock_blocking();
    cfg::set_config(locked->credentials, config::Credentials{"me@example.org", ""},
                    store_.context());
  }
  test_support::ScopedEnv email("VORN_USER_EMAIL", std::nullopt);
  test_support::ScopedEnv password("VORN_USER_PASSWORD", std::nullopt);
  auto worker = make_worker();
  run_worker_until(worker, 0);
  // The error names the credentials file, but the login still goes out with the empty password.
  // Compare this with an owed password, which is never sent.
  EXPECT_THAT(errors(), ElementsAre("Email or password is empty, please set them in the config "
                                    "file " +
                                    (dir_.path() / "credentials.yml").string()));
  auto logins = server_.requests("POST", "/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_THAT(logins[0].body, HasSubstr(R"("password":"")"));
}

// A password the secret store has not given is unknown, not empty: the Connect step fails
// with the store's error and sends nothing, and the session tries again after 5 s. Once
// the store answers (its retry due 10 s after it failed), the next sign-in sends its
// password; a password from the environment needs no store.
TEST_F(DispatcherTest, AnUnknownPasswordIsNeverSentAndTheSessionTriesAgain) {
  // Without an environment password, the owed store is the only source.
  test_support::ScopedEnv password("VORN_USER_PASSWORD", std::nullopt);
  owe_the_password();
  const std::string error =
      "Vorn worker error: StdIoError(IoError { message: \"The secret store has not given the "
      "credentials password: the secret store helper did not answer within 10 s\" })";
  auto worker = make_worker();
  start_worker(worker, 5000);
  reach_limit();
  // Each Connect at 0 and 5000 fails on the owed password before any login. That gives two
  // identical errors and two validates.
  EXPECT_THAT(errors(), ElementsAre(error, error));
  EXPECT_EQ(count(kLogin), 0u);
  EXPECT_EQ(count(kValidate), 2u) << "the session's own retry, 5 s later";

  // The store answers; its next try is due at 10 s, and the Connect step after that signs
  // in with the password it gave.
  secrets_.fail_with(std::nullopt);
  // Any blocking job the store started is finished in real time before virtual time moves on. At
  // 10000 the store's retry is due; the session's Connect at 15000 then signs in.
  for (long long limit : {10000, 15000}) {
    ASSERT_TRUE(base::wait_for_blocking_jobs(std::chrono::steady_clock::now() + 20s));
    limit_ms_ = limit;
    reach_limit();
  }
  stop(worker);
  join_worker();
  auto logins = server_.requests("POST", "/auth/login");
  // There is exactly one login, at 15000, carrying "pw", the password the store double gives.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_THAT(logins[0].body, HasSubstr(R"("password":"pw")"));
  for (const auto& s : seen()) {
    if (s.what == kLogin) {
      EXPECT_EQ(s.at_ms, 15000);
    }
  }
}

TEST_F(DispatcherTest, AnUnknownPasswordGivesWayToOneFromTheEnvironment) {
  // The environment password wins, so the first Connect at 0 signs in without touching the failing
  // store.
  test_support::ScopedEnv password("VORN_USER_PASSWORD", "from the environment");
  owe_the_password();
  auto worker = make_worker();
  run_worker_until(worker, 0);
  auto logins = server_.requests("POST", "/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_THAT(logins[0].body, HasSubstr(R"("password":"from the environment")"));
}

TEST_F(DispatcherTest, MachineIdFromTheEnvironmentIsSentInLowerCase) {
  // The uppercase id is lowercased both in the register body and in the info log.
  test_support::ScopedEnv id("VORN_MACHINE_ID", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  auto worker = make_worker();
  run_worker_until(worker, 0);
  auto registers = server_.requests("POST", "/nodes/register");
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].body,
            R"({"version":"V021","machine_id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"})");
  auto infos = capture_.sink().messages(Level::Info);
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "Registering node '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9'"),
            infos.end());
}

// A machine id that is not a UUID fails Connect after login but before register. So login appears
// at 0 and 5000, there is no register, and one error is logged per try.
TEST_F(DispatcherTest, MachineIdThatIsNoUuidFailsTheConnectStep) {
  test_support::ScopedEnv id("VORN_MACHINE_ID", "not-a-uuid");
  auto worker = make_worker();
  run_worker_until(worker, 5000);
  EXPECT_EQ(count(kRegister), 0u);
  EXPECT_EQ(count(kLogin), 2u);
  auto e = errors();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_THAT(e[0], HasSubstr("Vorn worker error: InvalidArgument("));
}

TEST_F(DispatcherTest, PausedNodeHibernatesWithoutPollingAndLooksAgainEverySecond) {
  auto worker = make_worker();
  start_worker(worker, 400);
  reach_limit();  // Ready reported, the queue polled at 0, 200 and 400
  // enabled is flipped under the worker's lock, between two virtual-time limits.
  worker.lock_blocking()->enabled = false;
  limit_ms_ = 2000;
  reach_limit();
  worker.lock_blocking()->enabled = true;
  limit_ms_ = 2600;
  reach_limit();
  stop(worker);
  join_worker();

  // The Run step at 600 ms finds the node paused: one Hibernated report, then Run again
  // every second (1600, 2600) with no validation and no poll; at 2600 it is active again.
  std::vector<std::string> reports;
  for (const auto& s : seen()) {
    if (s.what == kStatus || s.what == kQueue || s.what == kValidate) {
      reports.push_back(s.what == kStatus ? s.body + " @" + std::to_string(s.at_ms)
                                          : at(s.what, s.at_ms));
    }
  }
  // Skipping seven entries drops the first session's validate, Ready and poll at 0, and the
  // validate and poll pairs at 200 and 400. Login and register were already filtered out.
  EXPECT_THAT(std::vector<std::string>(reports.begin() + 7, reports.end()),
              ElementsAre(at(kValidate, 600), R"({"version":"V021","Hibernated":null} @600)",
                          R"({"version":"V021","Ready":null} @2600)", at(kQueue, 2600),
                          R"({"version":"V021","Offline":null} @2600)"));
}

// The real TOML writer is paired with the doubles' system information. Here it fails, and the
// worker logs the placeholder and carries on.
TEST_F(DispatcherTest, SystemInformationThatCannotBeWrittenIsLoggedAsFailed) {
  auto services = doubles();
  services.system_info_to_toml = provider::worker::default_worker_services().system_info_to_toml;
  auto worker = provider::worker::new_shared_worker("vorn-desktop", services, settings());
  run_worker_until(worker, 0);
  auto infos = capture_.sink().messages(Level::Info);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "System information:\n  <FAILED TO SERIALIZE>"),
            infos.end());
}

TEST_F(DispatcherTest, CommandTaskStillRunningAtStopIsDroppedWithoutAResult) {
  auto services = doubles();
  // never_ never fires, so the task can only end by cancellation. resumed shows whether code after
  // the await ever ran.
  std::atomic<bool> resumed{false};
  services.run_command_task =
      [this, &resumed](
          provider::worker::CommandTask) -> asio::awaitable<provider::worker::CommandTaskResult> {
    co_await never_.wait();
    resumed = true;
    co_return provider::worker::CommandTaskResult();
  };
  route("GET", "/nodes/*/commands/queue",
        {Reply::json(200, queue_reply(command_context(5))), Reply::json(200, queue_reply("null"))});
  auto worker = provider::worker::new_shared_worker("vorn-desktop", services, settings());
  run_worker_until(worker, 200);

  auto held = worker.lock_blocking();
  // The task handle is finished and joins with a cancelled error. No result PUT was made.
  ASSERT_EQ(held->tasks.size(), 1u);
  ASSERT_TRUE(held->tasks[0].is_finished());
  auto joined = held->tasks[0].join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_FALSE(resumed.load());
  EXPECT_TRUE(server_.requests("PUT", "/nodes/*/commands/*/result").empty());
  // Offline was reported while the task still ran.
  EXPECT_EQ(status_bodies().back(), R"({"version":"V021","Offline":null})");
}

TEST_F(DispatcherTest, OffScheduleNodeRightAfterConnectSendsNothing) {
  {
    auto locked = store_.lock_blocking();
    // An empty weekly schedule makes the node off schedule from its first Run step.
    cfg::set_config(locked->schedule, config::schedule::empty_weekly_schedule(), store_.context());
  }
  auto worker = make_worker();
  run_worker_until(worker, 2000);
  // A fresh node client counts as Hibernated: nothing but the Offline report at stop.
  EXPECT_THAT(status_bodies(), ElementsAre(R"({"version":"V021","Offline":null})"));
  EXPECT_EQ(count(kQueue), 0u);
  EXPECT_EQ(count(kValidate), 1u);
}

TEST_F(DispatcherTest, CommandIsHandedToATaskAndTheNextStepIsDueAtOnce) {
  // Command 11 goes to a task, and the next validate and poll follow at the same virtual time 0,
  // with no 200 ms wait.
  route(
      "GET", "/nodes/*/commands/queue",
      {Reply::json(200, queue_reply(command_context(11))), Reply::json(200, queue_reply("null"))});
  auto worker = make_worker();
  run_worker_until(worker, 0);

  EXPECT_THAT(trace(),
              ElementsAre(at(kValidate, 0), at(kLogin, 0), at(kRegister, 0), at(kStatus, 0),
                          at(kQueue, 0), at(kValidate, 0), at(kQueue, 0), at(kStatus, 0)));
  {
    // tasks_seen_ is read under mutex_, which guards it in the fixture.
    std::lock_guard lock(mutex_);
    EXPECT_THAT(tasks_seen_, ElementsAre(11u));
  }
  auto held = worker.lock_blocking();
  EXPECT_EQ(held->tasks.size(), 1u);
  auto infos = capture_.sink().messages(Level::Info);
  auto found = std::find_if(infos.begin(), infos.end(), [](const std::string& m) {
    // The info log begins with the command's debug form.
    return m.rfind("Running command:\nCommandWithContext {\n    command_id: 11,", 0) == 0;
  });
  EXPECT_NE(found, infos.end());
}

TEST_F(DispatcherTest, StopWhileWaitingAfterAFailureSendsNothing) {
  // The stop at 2000 falls inside the 5000 ms wait after the failed validate. There is no retry
  // and, never having connected, no Offline report.
  route("POST", "/client/validate", {Reply::text(500, "down")});
  auto worker = make_worker();
  run_worker_until(worker, 2000);
  EXPECT_THAT(trace(), ElementsAre(at(kValidate, 0)));
  EXPECT_EQ(errors().size(), 1u);
}

TEST_F(DispatcherTest, StopEndsAWaitAtOnce) {
  route("POST", "/client/validate", {Reply::text(500, "down")});
  auto worker = make_worker();
  start_worker(worker, 1000);
  reach_limit();
  // If the wait ignored the stop, join_worker would block, since the clock is not advanced.
  auto before = clock_.now();
  stop(worker);
  join_worker();
  // No virtual time passed: the wait in progress ended with the stop.
  EXPECT_EQ(clock_.now(), before);
}

TEST_F(DispatcherTest, FailedOfflineReportLogsBothErrors) {
  // The Ready report succeeds and the Offline report gets 500. The offline failure is logged
  // before the logic error.
  route("POST", "/nodes/*/update-status", {Reply::empty(200), Reply::text(500, "no")});
  auto worker = make_worker();
  run_worker_until(worker, 0);
  auto e = errors();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_THAT(e[0], HasSubstr("Failed to bring node offline: \"Failed to update node status"));
  EXPECT_EQ(e[1], "Application logic error - node status is not offline");
}

TEST_F(DispatcherTest, StopBeforeTheWorkerRanIsObeyed) {
  auto worker = make_worker();
  // The stop comes before the thread starts. start_wait_over already sees it, and the thread sends
  // nothing.
  stop(worker);
  EXPECT_TRUE(provider::worker::start_wait_over(*worker.lock_blocking()));
  start_worker(worker, 0);
  join_worker();
  EXPECT_THAT(trace(), IsEmpty());
  auto held = worker.lock_blocking();
  EXPECT_FALSE(held->running);
  EXPECT_TRUE(held->thread_ended);
}

TEST_F(DispatcherTest, HangingRequestIsCancelledTwoSecondsAfterTheStopAndTheNodeGoesOffline) {
  // The first poll at 0 succeeds; the one at 200 never gets an answer.
  route("GET", "/nodes/*/commands/queue", {Reply::json(200, queue_reply("null")), Reply::never()});
  auto worker = make_worker();
  start_worker(worker, 200);
  // The poll at 200 ms hangs.
  ASSERT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", 1))
      << ::testing::PrintToString(trace());
  auto stopped_at = now_ms();
  stop(worker);
  // Only the stop grace sleeps now.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(count(kStatus), 1u);
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(server_.wait_for("POST", "/nodes/*/update-status", 1))
      << ::testing::PrintToString(trace()) << ::testing::PrintToString(capture_.sink().messages())
      << clock_.sleepers();
  join_worker();
  EXPECT_EQ(stopped_at, 200);
  EXPECT_THAT(status_bodies(), ElementsAre(R"({"version":"V021","Ready":null})",
                                           R"({"version":"V021","Offline":null})"));
  // The cancelled poll is not logged as an error.
  EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(DispatcherTest, CapabilityStepThatIgnoresTheStopIsCutOffAndTheNodeStillGoesOffline) {
  // The capability step ignores the stop. The counter is watched by yielding in real time until
  // the step has begun.
  capability_hangs_ = true;
  auto worker = make_worker();
  start_worker(worker, 0);
  ASSERT_TRUE(server_.wait_for("POST", "/nodes/register"));
  while (capability_steps_.load() == 0) std::this_thread::yield();
  stop(worker);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // After the 2 s grace the step is cut off. Only Offline goes out, because the step runs before
  // the Ready report.
  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(server_.wait_for("POST", "/nodes/*/update-status"));
  join_worker();
  EXPECT_THAT(status_bodies(), ElementsAre(R"({"version":"V021","Offline":null})"));
  // The client the step held was destroyed with it, before it was brought offline.
  EXPECT_THAT(errors(), ElementsAre("Application logic error - node status is not offline"));
}

TEST_F(DispatcherTest, HangingOfflineReportIsGivenUpAfterFiveSeconds) {
  // The Offline report hangs; after 5 s it times out, and both errors are logged.
  route("POST", "/nodes/*/update-status", {Reply::empty(200), Reply::never()});
  auto worker = make_worker();
  start_worker(worker, 0);
  reach_limit();
  stop(worker);
  ASSERT_TRUE(server_.wait_for("POST", "/nodes/*/update-status", 1));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(std::chrono::seconds(5));
  join_worker();
  auto e = errors();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_THAT(e[0], HasSubstr("Failed to bring node offline: error sending request for url ("));
  EXPECT_THAT(e[0], HasSubstr("operation timed out"));
  EXPECT_EQ(e[1], "Application logic error - node status is not offline");
}

// A server that takes every request and answers none: the step in flight gets its grace,
// the Offline report what is left of the stop bound, and the worker thread ends on the
// bound.
TEST_F(DispatcherTest, AStopAgainstAServerThatNeverAnswersEndsOnTheStopBound) {
  struct Case {
    std::chrono::milliseconds bound;
    std::chrono::milliseconds grace;  // what the step in flight gets
  };
  // For bound 1000: the hanging poll gets 500 ms. After that, 499 ms still leaves the thread
  // alive, and the next 1 ms ends it, exactly 1000 ms after the stop.
  for (const Case& c : {Case{5000ms, 2000ms}, Case{1000ms, 500ms}}) {
    SCOPED_TRACE(c.bound.count());
    server_.clear_requests();
    capture_.sink().clear();
    route("GET", "/nodes/*/commands/queue",
          {Reply::json(200, queue_reply("null")), Reply::never()});
    route("POST", "/nodes/*/update-status", {Reply::empty(200), Reply::never()});
    auto s = settings();
    s.stop_timeout = c.bound;
    auto worker = provider::worker::new_shared_worker("vorn-desktop", doubles(), s);
    start_worker(worker, now_ms() + 200);
    ASSERT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", 1));
    auto stopped = clock_.now();
    stop(worker);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(c.grace);
    // The Offline report goes out only once the grace has ended the poll.
    ASSERT_TRUE(server_.wait_for("POST", "/nodes/*/update-status", 1));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    // The second sleeper is the Offline report's share of the bound.
    clock_.advance(c.bound - c.grace - 1ms);
    EXPECT_FALSE(worker.lock_blocking()->thread_ended);
    clock_.advance(1ms);
    join_worker();
    EXPECT_EQ(clock_.now() - stopped, c.bound);
    auto e = errors();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_THAT(e[0], HasSubstr("Failed to bring node offline: error sending request for url ("));
    EXPECT_THAT(e[0], HasSubstr("operation timed out"));
  }
}

// A result under way at the stop holds the end of the worker thread until it is settled,
// and no longer than the stop bound; a command still being carried out holds nothing.
TEST_F(DispatcherTest, AResultUnderWayAtTheStopIsWaitedForWithinTheStopBound) {
  struct Case {
    const char* name;
    std::chrono::milliseconds settled_after;  // after the stop
    std::chrono::milliseconds worker_ends_after;
  };
  // A result settled 1500 ms after the stop ends the worker then. One that would take an hour is
  // cut at the bound, 5000 ms with the fixture settings.
  const Case cases[] = {{"settled in time", 1500ms, 1500ms}, {"never settled", 1h, 5000ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto services = doubles();
    services.run_command_task = [this, &c](provider::worker::CommandTask task)
        -> asio::awaitable<provider::worker::CommandTaskResult> {
      // delivering keeps the result marked under way for the coroutine's life. The task waits for
      // the stop, then sleeps on the virtual clock.
      auto delivering = task.stop->begin_delivery();
      co_await task.stop->wait();
      co_await clock_.sleep_for(c.settled_after);
      co_return provider::worker::CommandTaskResult();
    };
    route(
        "GET", "/nodes/*/commands/queue",
        {Reply::json(200, queue_reply(command_context(5))), Reply::json(200, queue_reply("null"))});
    auto worker = provider::worker::new_shared_worker("vorn-desktop", services, settings());
    start_worker(worker, now_ms());
    reach_limit();
    auto stopped = clock_.now();
    stop(worker);
    // The Offline report goes out at once, beside the result.
    ASSERT_TRUE(server_.wait_for("POST", "/nodes/*/update-status", 1));
    // Two sleepers: the result's sleep and the worker's bound.
    ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the result's and the bound's
    clock_.advance(c.worker_ends_after - 1ms);
    EXPECT_FALSE(worker.lock_blocking()->thread_ended);
    clock_.advance(1ms);
    join_worker();
    EXPECT_EQ(clock_.now() - stopped, c.worker_ends_after);
    // Clearing requests keeps the next case's wait_for counts from seeing this case's
    // update-status POST.
    server_.clear_requests();
  }
}

}  // namespace
}  // namespace provider::worker::testing
