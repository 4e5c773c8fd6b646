// A gnome-keyring of the test's own on a session bus of its own (PrivateBus), its home
// and runtime folders in `dir`, unlocked with a password, as with-keyring.sh starts one
// for a whole program: a test that changes the keyring's state (locks it) leaves the
// other tests' keyring as it was.
//
//   test_support::PrivateKeyring keyring(dir);
//   ASSERT_TRUE(keyring.ready());
//   env.set("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
//   ASSERT_TRUE(keyring.lock());
//
// The daemon and the bus are stopped by their PIDs when the object goes. Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/private_bus.h"

namespace test_support {

class PrivateKeyring {
 public:
  explicit PrivateKeyring(const std::filesystem::path& dir)
      : home_(dir / "keyring-home"), bus_(dir) {
    if (!bus_.ready()) return;
    std::filesystem::create_directories(home_ / "runtime");
    ::chmod((home_ / "runtime").c_str(), 0700);
    started_ = start();
  }
  ~PrivateKeyring() { stop_child(pid_); }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Once the daemon has set itself up and owns the Secret Service's name.
  bool ready() const {
    return started_ && run({"dbus-send", "--session", "--print-reply",
                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.GetNameOwner", "string:org.freedesktop.secrets"});
  }
  std::string bus_address() const { return bus_.address(); }

  // Locks the login collection: the keyring then refuses to store into it and keeps what
  // it holds locked, as a keyring whose unlock prompt was dismissed or cannot be shown.
  bool lock() const {
    return run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                "array:objpath:/org/freedesktop/secrets/collection/login"});
  }

 private:
  std::vector<std::string> environment() const {
    return {"HOME=" + home_.string(),
            "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
            "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(),
            "XDG_CACHE_HOME=" + (home_ / "cache").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  }

  // Starts `args` with the keyring's environment, standard input from `input` (or
  // /dev/null) and standard output on `output` (or /dev/null); its pid, or -1.
  pid_t spawn(std::vector<std::string> args, int input, int output) const {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0) {
      posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (output >= 0) {
      posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment();
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  // Runs a short command to its end: whether it exited with 0.
  bool run(std::vector<std::string> args) const {
    const pid_t pid = spawn(std::move(args), -1, -1);
    if (pid < 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The daemon closes its standard output once it has set itself up: reading to its end
  // is the readiness signal.
  bool start() {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return false;
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      return false;
    }
    pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                 input[0], output[1]);
    ::close(input[0]);
    ::close(output[1]);
    const std::string password = "vorn-test-keyring";
    const bool sent = ::write(input[1], password.data(), password.size()) ==
                      static_cast<ssize_t>(password.size());
    ::close(input[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      pollfd watched{output[0], POLLIN, 0};
      if (::poll(&watched, 1, 1000) <= 0) continue;
      char buffer[256];
      ended = ::read(output[0], buffer, sizeof buffer) <= 0;
    }
    ::close(output[0]);
    return pid_ > 0 && sent && ended;
  }

  std::filesystem::path home_;
  PrivateBus bus_;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace test_support
