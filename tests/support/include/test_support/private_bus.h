// A session bus of the test's own: a dbus-daemon on a socket in `dir`, which can start
// the services the test names and no others (none: nothing can be started on it, as on a
// desktop without a keyring). Started services get `dir` as their home.
//
//   test_support::PrivateBus bus(dir, {{"org.freedesktop.secrets", "/bin/false"}});
//   ASSERT_TRUE(bus.ready());
//   env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
//
// The daemon is stopped by its PID when the object goes. Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

// Ends a child of the test by its PID: SIGTERM, then its end is waited for.
inline void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

class PrivateBus {
 public:
  // A service the bus starts when a client asks for `name`: the command line `exec`.
  struct Service {
    std::string name;
    std::string exec;
  };

  explicit PrivateBus(const std::filesystem::path& dir, const std::vector<Service>& services = {})
      : socket_(dir / "private-bus") {
    const std::filesystem::path service_dir = dir / "private-bus-services";
    std::filesystem::create_directories(service_dir);
    for (const Service& service : services) {
      std::ofstream(service_dir / (service.name + ".service"))
          << "[D-BUS Service]\nName=" << service.name << "\nExec=" << service.exec << "\n";
    }
    const std::filesystem::path config = dir / "private-bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
        << "  <listen>unix:path=" << socket_.string() << "</listen>\n"
        << "  <servicedir>" << service_dir.string() << "</servicedir>\n"
        << "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
           "</busconfig>\n";
    start(config, dir);
  }
  ~PrivateBus() { stop_child(pid_); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Once the daemon has said where it listens.
  bool ready() const { return !address_.empty(); }
  std::string address() const { return "unix:path=" + socket_.string(); }
  pid_t pid() const { return pid_; }

 private:
  // The daemon writes its address to the pipe once it listens: the readiness signal.
  void start(const std::filesystem::path& config, const std::filesystem::path& home) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string config_arg = "--config-file=" + config.string();
    std::vector<std::string> args = {"dbus-daemon", config_arg, "--nofork", "--print-address=3"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string home_var = "HOME=" + home.string();
    std::string path_var = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {home_var.data(), path_var.data(), nullptr};
    const int rc = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(pipe[0]);
      return;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd watched{pipe[0], POLLIN, 0};
      if (::poll(&watched, 1, 1000) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    if (line.find('\n') != std::string::npos) address_ = line.substr(0, line.find('\n'));
  }

  std::filesystem::path socket_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace test_support
