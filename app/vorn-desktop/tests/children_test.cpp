// What the programs the agent starts get of it. With the agent's connections and files
// open (a pooled connection to the server, an engine connection split in two halves, the
// log files), every descriptor it opened is close-on-exec, and the secret store's helper
// (hung on a session bus that never answers) and the opener hold their standard streams,
// the helper its socket too, and no descriptor of the agent's.
#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/run_time.h"
#include "engine/client.h"
#include "platform/open_with.h"
#include "platform/secret_store.h"
#include "telemetry/telemetry.h"
#include "test_support/fake_engine.h"
#include "test_support/fake_server.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "vornlib/http.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Long enough for any loaded machine; only a broken spawn path waits it out.
constexpr int kChildStartsWithinMs = 60'000;

struct Descriptor {
  int number;
  std::string target;  // what /proc shows it as: a path, "socket:[…]", "pipe:[…]"
  dev_t dev;
  ino_t ino;
};

std::vector<Descriptor> descriptors_of(const std::string& pid) {
  std::vector<Descriptor> out;
  const fs::path dir = "/proc/" + pid + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;  // closed meanwhile
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry.path(), link_ec);
    out.push_back({std::stoi(name), target.string(), st.st_dev, st.st_ino});
  }
  return out;
}

std::string listed(const std::vector<Descriptor>& list) {
  std::string out;
  for (const Descriptor& d : list) out += std::to_string(d.number) + " -> " + d.target + "\n";
  return out.empty() ? "(none)\n" : out;
}

// Whether descriptor `theirs` of `child` is the same open file as our `ours`: one it got
// from us. (An inode does not tell: every eventfd and epoll descriptor shares one.)
bool same_open_file(pid_t child, int theirs, int ours) {
  return ::syscall(SYS_kcmp, ::getpid(), child, KCMP_FILE, ours, theirs) == 0;
}

// The child's descriptors beyond its standard streams that are open files of ours: what
// the child got of this process. Those the child opened itself are no file of ours.
std::vector<Descriptor> inherited_by(pid_t child) {
  const auto ours = descriptors_of("self");
  std::vector<Descriptor> out;
  for (const Descriptor& d : descriptors_of(std::to_string(child))) {
    if (d.number <= STDERR_FILENO) continue;
    for (const Descriptor& mine : ours) {
      if (mine.number > STDERR_FILENO && same_open_file(child, d.number, mine.number)) {
        out.push_back(d);
        break;
      }
    }
  }
  return out;
}

std::set<int> numbers_of(const std::vector<Descriptor>& list) {
  std::set<int> out;
  for (const Descriptor& d : list) out.insert(d.number);
  return out;
}

// What a running child holds, and what of it is ours.
struct Holding {
  std::vector<Descriptor> held;
  std::vector<Descriptor> inherited;
};

Holding holding_of(pid_t child) {
  return {descriptors_of(std::to_string(child)), inherited_by(child)};
}

void expect_standard_streams_only(const Holding& holding, const std::string& who) {
  const auto numbers = numbers_of(holding.held);
  for (int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    EXPECT_TRUE(numbers.contains(standard)) << who << " lacks " << standard << "\n"
                                            << listed(holding.held);
  }
  EXPECT_TRUE(holding.inherited.empty()) << "the " << who << " holds of the agent's:\n"
                                         << listed(holding.inherited) << "it holds:\n"
                                         << listed(holding.held);
}

std::set<ino_t> sockets_of(const std::vector<Descriptor>& list) {
  std::set<ino_t> out;
  for (const Descriptor& d : list) {
    if (d.target.starts_with("socket:")) out.insert(d.ino);
  }
  return out;
}

// What this program got from whoever started it (ctest, a shell), taken before main.
const std::set<int> kFromTheStarter = numbers_of(descriptors_of("self"));

// This process's descriptors, beyond those it got, that a program it starts would keep.
std::vector<Descriptor> not_close_on_exec() {
  std::vector<Descriptor> out;
  for (const Descriptor& d : descriptors_of("self")) {
    if (kFromTheStarter.contains(d.number)) continue;
    const int flags = ::fcntl(d.number, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.push_back(d);
  }
  return out;
}

// A session bus that takes a connection and never answers: a helper that reaches it
// hangs there, as one does on a hung keyring, and its connection tells who it is.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& path) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
    }
  }
  ~SilentBus() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  std::string address() const { return "unix:path=" + path_.string(); }

  // The process that connected first, once it has; none when none came in time.
  std::optional<pid_t> wait_for_caller() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kChildStartsWithinMs) != 1) return std::nullopt;
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer_ < 0) return std::nullopt;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(peer_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
      return std::nullopt;
    }
    return credentials.pid;
  }

 private:
  fs::path path_;
  int listener_ = -1;
  int peer_ = -1;
};

// What the agent holds open while it works: a pooled connection to the server, an engine
// connection taken over for a container's streams, and the log files.
class AgentStack : public testing::Test {
 protected:
  // The logging is set up once in a process, as in the agent.
  static void SetUpTestSuite() {
    logs_ = new TempDir;
    ScopedEnv log_dir(telemetry::kLogDirVariable, logs_->path().string());
    auto run_time = base::RunTime::on_calling_thread();
    auto guards = run_time->block_on(telemetry::init_telemetry("vorn-worker", "info"));
    if (guards) {
      guards_ = new std::vector<telemetry::WriterGuard>(std::move(*guards));
    } else {
      ADD_FAILURE() << guards.error().display();
    }
  }
  static void TearDownTestSuite() {
    delete guards_;
    delete logs_;
  }

  void SetUp() override {
    ASSERT_NE(guards_, nullptr) << "no log files";
    // Without kcmp(2) no child would seem to hold anything of ours.
    ASSERT_TRUE(same_open_file(::getpid(), STDERR_FILENO, STDERR_FILENO)) << std::strerror(errno);
    server_.on("GET", "/ping").reply(test_support::Reply::text(200, "pong"));
    const auto before_pool = sockets_of(descriptors_of("self"));
    http_.emplace(run_time_->executor());
    for (ino_t socket : sockets_of(descriptors_of("self"))) {
      if (!before_pool.contains(socket)) pool_own_.insert(socket);
    }
    auto body = run_time_->block_on(
        [](vornlib::http::Client client, std::string url) -> asio::awaitable<std::string> {
          vornlib::http::Request ping(client, vornlib::http::Method::Get, url);
          auto reply = co_await ping.send();
          if (!reply) co_return reply.error().display();
          auto bytes = co_await reply->bytes();
          co_return bytes ? *bytes : bytes.error().display();
        }(*http_, server_.base_url() + "/ping"));
    ASSERT_EQ(body, "pong");

    engine_.on("POST", "/containers/*/attach", test_support::EngineReply::taken_over([](int fd) {
                 test_support::engine_write(
                     fd,
                     "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
                     "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n");
                 // Held until the agent lets go of it.
                 char byte;
                 while (::recv(fd, &byte, 1, 0) > 0) {
                 }
               }));
    engine::Settings settings;
    settings.socket_path = engine_.socket_path();
    auto client = engine::Client::make(run_time_->executor(), settings);
    ASSERT_TRUE(client) << client.error().display();
    engine_client_.emplace(std::move(*client));
    auto attached = run_time_->block_on(
        [](engine::Client& client)
            -> asio::awaitable<base::Result<engine::UpgradedConnection, engine::EngineError>> {
          engine::Request attach{engine::Method::Post,
                                 "/containers/c/attach",
                                 {{"stream", "true"}, {"stdin", "true"}}};
          co_return co_await client.upgrade(std::move(attach));
        }(*engine_client_));
    ASSERT_TRUE(attached) << attached.error().display();
    attached_.emplace(std::move(*attached));
  }

  // What the agent opened that a child would keep, but for the connection pool's own.
  std::vector<Descriptor> kept_across_exec() const {
    auto kept = not_close_on_exec();
    std::erase_if(kept, [&](const Descriptor& d) {
      return d.target.starts_with("socket:") && pool_own_.contains(d.ino);
    });
    return kept;
  }

  static inline TempDir* logs_ = nullptr;
  static inline std::vector<telemetry::WriterGuard>* guards_ = nullptr;
  TempDir temp_;
  std::unique_ptr<base::RunTime> run_time_ = base::RunTime::on_calling_thread();
  test_support::FakeServer server_;
  std::optional<vornlib::http::Client> http_;
  test_support::FakeEngine engine_;
  std::optional<engine::Client> engine_client_;
  std::optional<engine::UpgradedConnection> attached_;
  // What libcurl opens for a connection pool (its multi handle's wake-up socket pair),
  // which no setting of it makes close-on-exec: the spawn path closes them in the child.
  std::set<ino_t> pool_own_;
};

TEST_F(AgentStack, EveryDescriptorItOpenedIsCloseOnExec) {
  const auto kept = kept_across_exec();
  EXPECT_TRUE(kept.empty()) << listed(kept);
}

TEST_F(AgentStack, TheSecretStoresHelperGetsOnlyItsChannelAndStandardStreams) {
  SilentBus bus(temp_.path() / "bus");
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto store = platform::make_secret_service_store();
  auto call = std::async(std::launch::async, [&] { return store->lookup("credentials"); });

  const std::optional<pid_t> helper = bus.wait_for_caller();
  ASSERT_TRUE(helper) << "the helper never reached the session bus";
  const Holding holding = holding_of(*helper);
  // It hangs on the silent bus: ending it is the test's.
  ::kill(*helper, SIGKILL);
  EXPECT_FALSE(call.get()) << "a killed helper gives no answer";

  expect_standard_streams_only(holding, "helper");
}

TEST_F(AgentStack, TheOpenersChildGetsOnlyItsStandardStreams) {
  // An opener first on PATH that tells who it is through a FIFO, then waits.
  const fs::path bin = temp_.path() / "bin";
  fs::create_directories(bin);
  const fs::path fifo = temp_.path() / "opener-pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // The pid goes out from a program of its own, so that the shell itself opens nothing.
  test_support::write_file(bin / "xdg-open",
                           "#!/bin/sh\n/bin/echo $$ > '" + fifo.string() + "'\nexec sleep 600\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ScopedEnv on_path("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));

  std::promise<int> ended;
  auto status = ended.get_future();
  const std::error_code started = platform::open_with_default_app(
      temp_.path(), [&ended](int wait_status) { ended.set_value(wait_status); });
  ASSERT_FALSE(started) << started.message();

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  std::string text;
  for (;;) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, kChildStartsWithinMs) != 1) break;
    char buffer[64];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;  // the writer is done
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(reader);
  ASSERT_FALSE(text.empty()) << "the opener never told its pid";
  const pid_t opener = std::stoi(text);

  const Holding holding = holding_of(opener);
  ::kill(opener, SIGKILL);
  EXPECT_EQ(status.wait_for(std::chrono::seconds(kChildStartsWithinMs / 1000)),
            std::future_status::ready);

  expect_standard_streams_only(holding, "opener");
}

}  // namespace
