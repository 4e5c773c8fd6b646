// The JSON bodies of the engine requests the agent sends, written from records, so that
// the caller never writes the engine's JSON: a container's configuration (POST
// /containers/create), an exec's configuration (POST /containers/{id}/exec) and the
// credentials of a pull (X-Registry-Auth, before its base64). Each writes its fields in
// the order given here.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/device_requests.h"

namespace base {
class DebugFormatter;
}

namespace engine {

// One host binding of a published port.
struct PortBinding {
  std::optional<std::string> host_ip;
  std::string host_port;
  void debug_fmt(base::DebugFormatter& f) const;
};

// The create request's body; every field the engine's configuration has beyond these is
// left out of the request.
struct ContainerConfig {
  std::string image;
  std::optional<std::string> user;
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
  bool tty = false;
  bool open_stdin = false;
  bool stdin_once = false;
  std::vector<std::string> env;
  std::vector<std::string> cmd;
  std::vector<std::pair<std::string, std::string>> labels;
  std::string network_mode;
  bool privileged = false;
  // "80/tcp" -> the one binding of the last pair that named it, in first-seen order.
  std::vector<std::pair<std::string, std::vector<PortBinding>>> port_bindings;
  std::optional<std::vector<DeviceRequest>> device_requests;

  void debug_fmt(base::DebugFormatter& f) const;
  std::string to_json() const;
};

// The exec create request's body: "AttachStdin", "AttachStdout", "AttachStderr", "Tty",
// "DetachKeys" (null), "Env", "Cmd", "Privileged", then "User" and "WorkingDir" (null when
// none).
struct ExecConfig {
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
  bool tty = false;
  std::vector<std::string> env;
  std::vector<std::string> cmd;
  bool privileged = false;
  std::optional<std::string> user;
  std::optional<std::string> working_dir;

  std::string to_json() const;
};

// The engine's authentication record: "username", "password", "email", "serveraddress"
// and "identitytoken", each only when there ("{}" without any).
struct AuthConfig {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> email;
  std::optional<std::string> server_address;
  std::optional<std::string> identity_token;

  std::string to_json() const;
};

}  // namespace engine
