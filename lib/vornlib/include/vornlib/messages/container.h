// Container and exec descriptions and registry credentials carried by Docker commands.
// Read only (from a command's held-back JSON value, see command.h); never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug.h"

namespace vornlib::messages {

enum class PortProtocol { Tcp, Udp, Sctp };
// "tcp", "udp", "sctp": the text a port-binding name uses (80/tcp).
std::string_view port_protocol_text(PortProtocol p);
// Tcp, Udp, Sctp.
void debug_fmt(base::DebugFormatter& f, PortProtocol p);

struct HostPort {
  std::uint32_t port = 0;         // host port; any 32-bit value is accepted
  std::optional<std::string> ip;  // host address to bind; none: no address given
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const HostPort&) const = default;
};

struct PublishPort {
  std::uint32_t port = 0;  // container port
  PortProtocol protocol = PortProtocol::Tcp;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const PublishPort&) const = default;
};

struct HostConfig {
  std::string network_mode;
  bool privileged = false;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const HostConfig&) const = default;
};

using PortPair = std::pair<HostPort, PublishPort>;
using TextPair = std::pair<std::string, std::string>;  // environment name and value

struct ContainerDesc {
  std::string image;
  std::string runtime;  // "nvidia": one GPU device request with all NVIDIA GPUs
  std::optional<std::string> user;
  std::vector<PortPair> ports;
  std::vector<TextPair> env;
  bool open_stdin = false;
  bool stdin_once = false;
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
  bool tty = false;
  std::vector<std::string> command;
  HostConfig host_config;
  std::optional<std::string> name;
  bool rm = false;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const ContainerDesc&) const = default;
};

struct ExecDesc {
  std::string container;
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
  bool tty = false;
  std::optional<std::string> user;
  std::optional<std::string> workdir;
  bool privileged = false;
  std::vector<TextPair> env;
  std::vector<std::string> command;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const ExecDesc&) const = default;
};

// Registry credentials of a PullImage. The debug text never shows the password or the
// identity token: both print as "****".
struct RegistryAuth {
  struct Password {
    std::string username;
    std::string password;
    std::optional<std::string> email;
    std::optional<std::string> server_address;
    bool operator==(const Password&) const = default;
  };
  struct Token {
    std::string identity_token;
    bool operator==(const Token&) const = default;
  };
  std::variant<Password, Token> value;

  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const RegistryAuth&) const = default;
};

}  // namespace vornlib::messages

template <>
inline constexpr bool base::enable_fmt<vornlib::messages::PortProtocol> = true;
