// The Secret Service store of the agent's side: each call starts the helper
// (secret_store_helper.h), hands it the request and reads its reply.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/secret_store.h"
#include "secret_store_helper.h"
#include "spawn_linux.h"

namespace platform {

void SecretStoreError::debug_fmt(base::DebugFormatter& f) const {
  const char* name = kind_ == Kind::Unavailable ? "Unavailable"
                     : kind_ == Kind::Failed    ? "Failed"
                                                : "NoAnswer";
  f.debug_struct(name).field("message", message_).finish();
}

void throw_exception_from_error(const SecretStoreError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

namespace secret_helper {
namespace {

constexpr const char* kHelper = "the secret store helper";

// Whether this program's main runs the helper when it is started as one; only then may
// the store start the program itself again.
std::atomic<bool> program_answers{false};

SecretStoreError unavailable(std::string message) {
  return SecretStoreError(SecretStoreError::Kind::Unavailable, std::move(message));
}

SecretStoreError no_answer(std::string message) {
  return SecretStoreError(SecretStoreError::Kind::NoAnswer, std::move(message));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

using SteadyClock = std::chrono::steady_clock;

// The helpers of the calls under way, so that a stop can end them. A pid stays here
// until just before it is reaped, so a kill from end_secret_store_calls never reaches a
// process that has taken over a reaped helper's pid. A helper is started and listed
// under the one lock that the stop takes to kill them, so none starts after the stop's
// pass.
struct RunningHelpers {
  std::mutex mutex;
  std::set<pid_t> pids;
  bool stopping = false;
};

// Never destroyed: a call may end on a pool thread while static objects go.
RunningHelpers& running_helpers() {
  static auto* helpers = new RunningHelpers;
  return *helpers;
}

// A started helper, reaped however the call ends: one that is still running when the
// call gives up on it is killed first. Made by the caller with the helper listed.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Once it has closed its end of the socket: it has ended, or is ending. How it ended;
  // one that is still there at `deadline` is killed.
  std::string ended(SteadyClock::time_point deadline) {
    while (pid_ > 0 && !has_ended()) {
      if (SteadyClock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    wait();
    return ended_how(kHelper, status_);
  }

 private:
  // Whether it has ended, without reaping it: only wait() reaps, once the pid has left
  // the running helpers.
  bool has_ended() const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return true;
    }
    return info.si_pid == pid_;
  }

  void wait() {
    if (pid_ <= 0) return;
    auto& helpers = running_helpers();
    {
      std::lock_guard lock(helpers.mutex);
      helpers.pids.erase(pid_);
    }
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

  pid_t pid_;
  int status_ = 0;
};

class HelperStore : public SecretStore {
 public:
  HelperStore(Program program, bool needs_answering_program, std::chrono::milliseconds timeout)
      : program_(std::move(program)),
        needs_answering_program_(needs_answering_program),
        timeout_(timeout) {}

  base::Result<std::optional<std::string>, SecretStoreError> lookup(
      std::string_view name) override {
    auto reply = call({Operation::Lookup, std::string(name), {}});
    if (!reply) return reply.error();
    if (reply->outcome == Outcome::Found) return std::optional<std::string>(std::move(reply->text));
    return std::optional<std::string>();
  }

  base::Result<void, SecretStoreError> store(std::string_view name,
                                             std::string_view secret) override {
    auto reply = call({Operation::Store, std::string(name), std::string(secret)});
    if (!reply) return reply.error();
    return {};
  }

  base::Result<void, SecretStoreError> clear(std::string_view name) override {
    auto reply = call({Operation::Clear, std::string(name), {}});
    if (!reply) return reply.error();
    return {};
  }

 private:
  // The helper's reply to `request`, or why there is none. The store's own errors come
  // back as the helper classified them (secret_store_helper_linux.cpp). A program that is no helper
  // is Unavailable, as no store can be reached through it; a helper that cannot be started, does
  // not answer in time, dies, or answers anything but a reply that fits the request has given no
  // answer (NoAnswer), which says nothing of what the store holds.
  base::Result<Reply, SecretStoreError> call(const Request& request) const {
    if (request.name.size() > kMaxField || request.secret.size() > kMaxField) {
      return SecretStoreError(SecretStoreError::Kind::Failed,
                              "the secret or its name is longer than the secret store takes");
    }
    auto reply = exchange(request);
    if (!reply) return reply.error();
    if (reply->outcome == Outcome::Unavailable) return unavailable(std::move(reply->text));
    if (reply->outcome == Outcome::NoAnswer) return no_answer(std::move(reply->text));
    if (reply->outcome == Outcome::Failed) {
      return SecretStoreError(SecretStoreError::Kind::Failed, std::move(reply->text));
    }
    const bool fits = request.operation == Operation::Lookup
                          ? reply->outcome == Outcome::Found || reply->outcome == Outcome::Nothing
                          : reply->outcome == Outcome::Done;
    if (!fits) return no_answer(std::string(kHelper) + " gave the reply of another call");
    return reply;
  }

  base::Result<Reply, SecretStoreError> exchange(const Request& request) const {
    if (needs_answering_program_ && !program_answers.load()) {
      return unavailable("this program does not run " + std::string(kHelper) +
                         ", so it has no secret store");
    }
    const auto deadline = SteadyClock::now() + timeout_;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return no_answer("cannot start " + std::string(kHelper) + ": " + std::strerror(errno));
    }
    Descriptor ours(fds[0]);
    Descriptor theirs(fds[1]);
    pid_t pid = 0;
    {
      auto& helpers = running_helpers();
      std::lock_guard lock(helpers.mutex);
      if (helpers.stopping)
        return no_answer("the secret store is not asked: the agent is stopping");
      if (int rc = spawn(theirs.get(), pid); rc != 0) {
        return no_answer("cannot start " + std::string(kHelper) + " " + program_.path + ": " +
                         std::strerror(rc));
      }
      helpers.pids.insert(pid);
    }
    Child child(pid);
    theirs.reset();

    const Received greeting = receive(ours.get(), kGreeting.size(), kGreeting, deadline);
    if (greeting.timed_out) return timed_out();
    if (greeting.bytes != kGreeting) {
      if (greeting.ended && kGreeting.starts_with(greeting.bytes)) {
        return no_answer(child.ended(deadline) + " before it answered");
      }
      return unavailable(program_.path + " does not answer as " + kHelper);
    }
    if (!send_all(ours.get(), encode(request), deadline)) {
      if (errno == ETIMEDOUT) return timed_out();
      return no_answer(child.ended(deadline) + " before it took the request");
    }
    ::shutdown(ours.get(), SHUT_WR);

    const Received answer = receive(ours.get(), kLongestReply + 1, {}, deadline);
    if (answer.timed_out) return timed_out();
    if (answer.error != 0) {
      return no_answer("cannot read the answer of " + std::string(kHelper) + ": " +
                       std::strerror(answer.error));
    }
    if (!answer.ended) return no_answer(std::string(kHelper) + " answered too much");
    const std::string how = child.ended(deadline);
    std::optional<Reply> reply = decode_reply(answer.bytes);
    if (!reply && answer.bytes.empty()) return no_answer(how + " without an answer");
    if (!reply) return no_answer(std::string(kHelper) + " answered something that is no reply");
    return std::move(*reply);
  }

  // The helper itself is killed and reaped as the call's Child goes.
  SecretStoreError timed_out() const {
    const auto ms = timeout_.count();
    const std::string limit =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return no_answer(std::string(kHelper) + " did not answer within " + limit);
  }

  // Starts the program with `channel` as its standard input; 0 or the error number.
  int spawn(int channel, pid_t& pid) const {
    ChildSignalDefaults attributes;
    if (attributes.error() != 0) return attributes.error();
    ChildStandardStreams streams(channel);
    if (streams.error() != 0) return streams.error();
    std::vector<std::string> arguments = program_.argv;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ChildEnvironment environment(helper_needs);
    return ::posix_spawn(&pid, program_.path.c_str(), streams.get(), attributes.get(), argv.data(),
                         environment.get());
  }

  const Program program_;
  const bool needs_answering_program_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<SecretStore> make_store(Program program, std::chrono::milliseconds timeout) {
  return std::make_shared<HelperStore>(std::move(program), false, timeout);
}

bool helper_needs(std::string_view name) {
  // The bus's address, or where libdbus and GDBus look for it when it is not given
  // ($XDG_RUNTIME_DIR/bus), and, with neither, what autolaunching the bus takes (the
  // X display, and PATH to find dbus-launch). HOME: the bus's cookie authentication
  // keeps its keys under it. Nothing else: the agent's settings and credentials are no
  // business of the store's, and without LANG the store's messages come in English, as
  // every other line of the agent's log.
  static constexpr std::string_view kNeeded[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                                                 "HOME", "PATH", "DISPLAY"};
  for (std::string_view needed : kNeeded) {
    if (name == needed) return true;
  }
  return false;
}

}  // namespace secret_helper

std::shared_ptr<SecretStore> make_secret_service_store(std::chrono::milliseconds timeout) {
  return std::make_shared<secret_helper::HelperStore>(
      secret_helper::Program{"/proc/self/exe", {secret_helper::kProgramName}}, true, timeout);
}

std::size_t secret_helper::helpers_under_way() {
  auto& helpers = running_helpers();
  std::lock_guard lock(helpers.mutex);
  return helpers.pids.size();
}

std::size_t end_secret_store_calls() {
  auto& helpers = secret_helper::running_helpers();
  std::lock_guard lock(helpers.mutex);
  helpers.stopping = true;
  for (pid_t pid : helpers.pids) ::kill(pid, SIGKILL);
  return helpers.pids.size();
}

void secret_helper::start_calls_again() {
  auto& helpers = running_helpers();
  std::lock_guard lock(helpers.mutex);
  helpers.stopping = false;
}

std::optional<int> run_secret_store_helper_if_asked(int argc, char** argv) {
  secret_helper::program_answers.store(true);
  // Started as the helper: under its name, with nothing else on the command line, and
  // the socket as standard input. A person who starts the program under that name from a
  // terminal or a script gets the program as usual.
  if (argc != 1 || argv[0] == nullptr || std::strcmp(argv[0], secret_helper::kProgramName) != 0) {
    return std::nullopt;
  }
  struct stat input {};
  if (::fstat(STDIN_FILENO, &input) != 0 || !S_ISSOCK(input.st_mode)) return std::nullopt;
  // A helper outlives no agent: when the process that started it ends (a stop that
  // would not wait for it), so does the helper, wherever its call to the store is.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  return secret_helper::serve(STDIN_FILENO);
}

}  // namespace platform
