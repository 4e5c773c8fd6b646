// The Secret Service store's calls through their helper process: the real helper (this
// program started again) without a session bus, programs that are no helper or a broken
// one, the messages between the two, and a program whose main runs no helper.
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_store.h"
#include "secret_store_helper.h"
#include "store_calls.h"
#include "test_support/built_file.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace helper = platform::secret_helper;
using platform::SecretStore;
using platform::SecretStoreError;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// True when this process has no child, running or ended and not reaped.
bool no_child_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// A store whose helper is `script` run by the shell. The socket is the script's standard
// input, so it writes to the agent with ">&0".
std::shared_ptr<SecretStore> store_running(const std::string& script) {
  return helper::make_store({"/bin/sh", {"sh", "-c", script}});
}

// The shell's printf format of an encoded message.
std::string printf_format(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", c);
    out += octal;
  }
  return out;
}

const std::string kGreet = "printf '" + printf_format(helper::kGreeting) + "' >&0; ";

using secret_store_calls::kOperations;
using secret_store_calls::Operation;

TEST(SecretStoreHelper, WithoutASessionBusTheRealHelperIsUnavailableAndLeavesNothing) {
  test_support::TempDir runtime;
  test_support::ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS")
      .set("XDG_RUNTIME_DIR", runtime.path().string())
      .unset("DISPLAY");
  auto store = platform::make_secret_service_store();
  const std::size_t before = open_descriptors();
  for (const Operation& operation : kOperations) {
    auto error = operation.call(*store);
    ASSERT_TRUE(error) << operation.name;
    EXPECT_TRUE(error->unavailable()) << operation.name << ": " << error->message();
    // The message is the store's own: the helper ran and loaded libsecret.
    EXPECT_THAT(error->message(), testing::Not(HasSubstr("secret store helper")));
    EXPECT_THAT(error->message(), testing::Not(HasSubstr("cannot load")));
    EXPECT_NE(error->message(), "");
    EXPECT_EQ(open_descriptors(), before) << operation.name;
    EXPECT_TRUE(no_child_left()) << operation.name;
  }
}

// A program that is no helper at all reaches no store (Unavailable); a helper that ends,
// cannot be started or answers nonsense has given no answer (NoAnswer), which a later
// call may still get.
TEST(SecretStoreHelper, AProgramThatIsNoWorkingHelperGivesNoAnswerAndLeavesNothing) {
  const std::string reply_nothing = printf_format(helper::encode(helper::Reply{}));
  using Kind = SecretStoreError::Kind;
  struct Case {
    std::string what;
    std::shared_ptr<SecretStore> store;
    std::string message;  // a part of it
    Kind kind = Kind::NoAnswer;
  };
  const Case cases[] = {
      {"cannot be started", helper::make_store({"/nonexistent/vorn-helper", {"vorn-secret-store"}}),
       "cannot start the secret store helper /nonexistent/vorn-helper: No such file or directory"},
      {"ends at once", store_running("exit 0"),
       "the secret store helper exited with status 0 before it answered"},
      {"fails at once", store_running("exit 7"),
       "the secret store helper exited with status 7 before it answered"},
      {"is killed", store_running("kill -9 $$"),
       "the secret store helper was ended by signal 9 before it answered"},
      {"greets only in part", store_running("printf 'vorn-secret' >&0; exit 3"),
       "the secret store helper exited with status 3 before it answered"},
      // Neither of these ends by itself: it is killed.
      {"says something else and stays", store_running("echo hello >&0; exec sleep 1000"),
       "/bin/sh does not answer as the secret store helper", Kind::Unavailable},
      {"says something else at length", store_running("exec yes >&0"),
       "/bin/sh does not answer as the secret store helper", Kind::Unavailable},
      {"ends after its greeting", store_running(kGreet + "exit 3"),
       "the secret store helper exited with status 3"},
      {"reads the request and ends", store_running(kGreet + "cat >/dev/null; exit 4"),
       "the secret store helper exited with status 4 without an answer"},
      {"answers garbage", store_running(kGreet + "cat >/dev/null; printf 'Zgarbage' >&0"),
       "the secret store helper answered something that is no reply"},
      {"answers a reply with bytes after it",
       store_running(kGreet + "cat >/dev/null; printf '" + reply_nothing + "x' >&0"),
       "the secret store helper answered something that is no reply"},
      {"answers a cut reply",
       store_running(kGreet + "cat >/dev/null; printf 'F\\000\\000\\001' >&0"),
       "the secret store helper answered something that is no reply"},
      {"announces a field longer than any",
       store_running(kGreet + "cat >/dev/null; printf 'F\\377\\377\\377\\377' >&0"),
       "the secret store helper answered something that is no reply"},
      {"answers without end", store_running(kGreet + "cat >/dev/null; exec yes >&0"),
       "the secret store helper answered too much"},
  };
  ASSERT_TRUE(no_child_left());
  const std::size_t before = open_descriptors();
  for (const Case& c : cases) {
    for (const Operation& operation : kOperations) {
      auto error = operation.call(*c.store);
      ASSERT_TRUE(error) << c.what << ", " << operation.name;
      EXPECT_EQ(error->kind(), c.kind) << c.what << ", " << operation.name;
      EXPECT_THAT(error->message(), HasSubstr(c.message)) << c.what << ", " << operation.name;
      EXPECT_EQ(open_descriptors(), before) << c.what << ", " << operation.name;
      EXPECT_TRUE(no_child_left()) << c.what << ", " << operation.name;
    }
  }
}

// A helper that does not answer in time, wherever it stops (a service that never
// answers keeps the real one waiting after its greeting), is killed and reaped, and the
// call has given no answer (not: no secret store), soon after the limit.
TEST(SecretStoreHelper, AHelperThatDoesNotAnswerInTimeIsKilledAndTheCallGivesNoAnswer) {
  struct Case {
    std::string what;
    std::string script;
  };
  const Case cases[] = {
      {"never greets", "exec sleep 1000"},
      {"greets and waits", kGreet + "exec sleep 1000"},
      {"takes the request and waits", kGreet + "cat >/dev/null; exec sleep 1000"},
      {"closes the socket and stays", kGreet + "exec sleep 1000 </dev/null"},
  };
  ASSERT_TRUE(no_child_left());
  const std::size_t before = open_descriptors();
  for (const Case& c : cases) {
    auto store = helper::make_store({"/bin/sh", {"sh", "-c", c.script}}, 300ms);
    for (const Operation& operation : kOperations) {
      const auto began = std::chrono::steady_clock::now();
      auto error = operation.call(*store);
      const auto took = std::chrono::steady_clock::now() - began;
      ASSERT_TRUE(error) << c.what << ", " << operation.name;
      EXPECT_TRUE(error->no_answer()) << c.what << ", " << operation.name;
      EXPECT_GE(took, 300ms) << c.what << ", " << operation.name;
      EXPECT_LT(took, 10s) << c.what << ", " << operation.name;
      if (c.what != "closes the socket and stays") {
        EXPECT_EQ(error->message(), "the secret store helper did not answer within 300 ms")
            << c.what << ", " << operation.name;
      }
      EXPECT_EQ(open_descriptors(), before) << c.what << ", " << operation.name;
      EXPECT_TRUE(no_child_left()) << c.what << ", " << operation.name;
    }
  }
  EXPECT_EQ(helper::make_store({"/bin/sh", {"sh", "-c", "exec sleep 1000"}}, 2000ms)
                ->lookup("credentials")
                .error()
                .message(),
            "the secret store helper did not answer within 2 s");
}

// A stop ends the calls under way at once, however long their limit, and starts no
// helper after it: a call that comes later gives no answer at once.
TEST(SecretStoreHelper, EndingTheCallsKillsTheHelpersUnderWayAndStartsNoneAfter) {
  auto store = helper::make_store({"/bin/sh", {"sh", "-c", kGreet + "exec sleep 1000"}}, 600s);
  std::promise<std::optional<SecretStoreError>> ended;
  auto outcome = ended.get_future();
  std::thread call([&] { ended.set_value(kOperations[0].call(*store)); });
  // Once the call's helper is under way: its kill must be what ends it.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (helper::helpers_under_way() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(platform::end_secret_store_calls(), 1u);
  EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready);
  call.join();
  auto error = outcome.get();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->no_answer());
  EXPECT_TRUE(no_child_left());

  for (const Operation& operation : kOperations) {
    const auto began = std::chrono::steady_clock::now();
    auto later = operation.call(*store);
    ASSERT_TRUE(later) << operation.name;
    EXPECT_TRUE(later->no_answer()) << operation.name;
    EXPECT_EQ(later->message(), "the secret store is not asked: the agent is stopping");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << operation.name;
    EXPECT_EQ(helper::helpers_under_way(), 0u) << operation.name;
  }
  EXPECT_TRUE(no_child_left());
  helper::start_calls_again();
}

// A stop kills the helpers still listed: one that answered and was reaped must not be, as
// its pid may by then be another process's.
TEST(SecretStoreHelper, ACallThatHasEndedLeavesNoHelperForAStopToKill) {
  const std::string answer =
      kGreet + "cat >/dev/null; printf '" +
      printf_format(helper::encode(helper::Reply{helper::Outcome::Nothing, ""})) + "' >&0";
  for (const Operation& operation : kOperations) {
    operation.call(*store_running(answer));  // what it gives is another test's
    operation.call(*store_running("exit 3"));
    EXPECT_EQ(helper::helpers_under_way(), 0u) << operation.name;
  }
  EXPECT_TRUE(no_child_left());
}

TEST(SecretStoreHelper, TheHelpersRepliesAreTheStoresResults) {
  auto reply = [](helper::Outcome outcome, std::string text) {
    return store_running(kGreet + "cat >/dev/null; printf '" +
                         printf_format(helper::encode(helper::Reply{outcome, std::move(text)})) +
                         "' >&0");
  };
  const std::string secret = "s3cret\nnext line\t\x01\xff";
  auto found = reply(helper::Outcome::Found, secret)->lookup("credentials");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, secret);
  auto nothing = reply(helper::Outcome::Nothing, "")->lookup("credentials");
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_EQ(*nothing, std::nullopt);
  EXPECT_TRUE(reply(helper::Outcome::Done, "")->store("credentials", "x"));
  EXPECT_TRUE(reply(helper::Outcome::Done, "")->clear("credentials"));

  // The store's errors keep their kind and message, whatever the call.
  for (const Operation& operation : kOperations) {
    auto unavailable = operation.call(*reply(helper::Outcome::Unavailable, "no bus here"));
    ASSERT_TRUE(unavailable) << operation.name;
    EXPECT_TRUE(unavailable->unavailable()) << operation.name;
    EXPECT_EQ(unavailable->message(), "no bus here") << operation.name;
    auto failed = operation.call(*reply(helper::Outcome::Failed, "the collection is locked"));
    ASSERT_TRUE(failed) << operation.name;
    EXPECT_EQ(failed->kind(), SecretStoreError::Kind::Failed) << operation.name;
    EXPECT_EQ(failed->message(), "the collection is locked") << operation.name;
    auto no_answer = operation.call(*reply(helper::Outcome::NoAnswer, "Could not connect"));
    ASSERT_TRUE(no_answer) << operation.name;
    EXPECT_TRUE(no_answer->no_answer()) << operation.name;
    EXPECT_EQ(no_answer->message(), "Could not connect") << operation.name;
  }

  // A reply that belongs to another call is no answer to this one.
  const std::string another = "the secret store helper gave the reply of another call";
  auto done_to_lookup = reply(helper::Outcome::Done, "")->lookup("credentials");
  ASSERT_FALSE(done_to_lookup);
  EXPECT_TRUE(done_to_lookup.error().no_answer());
  EXPECT_EQ(done_to_lookup.error().message(), another);
  for (auto outcome : {helper::Outcome::Found, helper::Outcome::Nothing}) {
    auto stored = reply(outcome, "x")->store("credentials", "x");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), another);
    auto cleared = reply(outcome, "x")->clear("credentials");
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message(), another);
  }
  EXPECT_TRUE(no_child_left());
}

TEST(SecretStoreHelper, TheSecretTravelsOnlyOnTheSocket) {
  test_support::TempDir temp;
  const fs::path request = temp.path() / "request";
  const fs::path seen = temp.path() / "seen";
  // Records what it was given, then answers as the helper would.
  auto store = store_running(
      kGreet + "cat > '" + request.string() + "'; { printf '%s\\n' \"$0\"; env; } > '" +
      seen.string() + "'; printf '" +
      printf_format(helper::encode(helper::Reply{helper::Outcome::Done, {}})) + "' >&0");
  const std::string secret(100000, 'k');
  ASSERT_TRUE(store->store("docker_registry_auth", secret + "\n\xc3\xa4"));
  auto sent = helper::decode_request(test_support::read_file(request));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->operation, helper::Operation::Store);
  EXPECT_EQ(sent->name, "docker_registry_auth");
  EXPECT_EQ(sent->secret, secret + "\n\xc3\xa4");
  EXPECT_THAT(test_support::read_file(seen), testing::Not(HasSubstr("kkkkkkkk")));
}

TEST(SecretStoreHelper, MessagesRoundTripAndAnythingElseIsRefused) {
  const helper::Request requests[] = {
      {helper::Operation::Lookup, "credentials", ""},
      {helper::Operation::Store, "a name with spaces", std::string("with\0nul", 8)},
      {helper::Operation::Clear, "", ""},
  };
  for (const auto& request : requests) {
    auto decoded = helper::decode_request(helper::encode(request));
    ASSERT_TRUE(decoded) << request.name;
    EXPECT_EQ(decoded->operation, request.operation);
    EXPECT_EQ(decoded->name, request.name);
    EXPECT_EQ(decoded->secret, request.secret);
  }
  const std::string lookup = helper::encode(requests[0]);
  const std::string refused[] = {
      "",
      lookup.substr(0, lookup.size() - 1),
      lookup + "x",
      "Q" + lookup.substr(1),
      std::string("L\xff\xff\xff\xff", 5),
  };
  for (const auto& bytes : refused) {
    EXPECT_FALSE(helper::decode_request(bytes)) << testing::PrintToString(bytes);
    EXPECT_FALSE(helper::decode_reply(bytes)) << testing::PrintToString(bytes);
  }
  auto reply = helper::decode_reply(helper::encode(helper::Reply{helper::Outcome::Found, "s"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->outcome, helper::Outcome::Found);
  EXPECT_EQ(reply->text, "s");
}

// A program whose main does not run the helper would, started again, run as itself: its
// store starts nothing.
TEST(SecretStoreHelper, AProgramWhoseMainRunsNoHelperHasNoStore) {
  FILE* out = ::popen(test_support::built_file(VORN_STORE_WITHOUT_HELPER).c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  EXPECT_EQ(::pclose(out), 0) << text;
  EXPECT_EQ(text,
            "Unavailable: this program does not run the secret store helper, so it has no "
            "secret store\n"
            "children ended: 0\n");
}

}  // namespace
