/*
 * Builds the JSON request bodies for creating a container, creating an exec and passing registry
 * credentials, using json::Writer, and gives the container and port settings a debug form.
 * Booleans and lists are always written. An optional string is either left out (the auth fields
 * and the container's User) or written as null (the exec's User and WorkingDir). The container
 * body is finished by hand so that the device requests' separately made JSON text can be spliced
 * into HostConfig.
 */
#include "engine/request_bodies.h"

#include "base/debug.h"
#include "json/writer.h"

namespace engine {

namespace {

// Writes the strings in their stored order; an empty list gives [].
void write_strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// An unset value leaves out the key as well, not only the value.
void write_optional(json::Writer& w, const char* key, const std::optional<std::string>& value) {
  if (!value) return;
  w.key(key);
  w.string(*value);
}

}  // namespace

void PortBinding::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("PortBinding").field("host_ip", host_ip).field("host_port", host_port).finish();
}

// Device requests are shown as the same JSON text that to_json splices into the body.
void ContainerConfig::debug_fmt(base::DebugFormatter& f) const {
  std::optional<std::string> devices;
  if (device_requests) devices = device_requests_json(*device_requests);
  f.debug_struct("Config")
      .field("image", image)
      .field("user", user)
      .field("attach_stdin", attach_stdin)
      .field("attach_stdout", attach_stdout)
      .field("attach_stderr", attach_stderr)
      .field("tty", tty)
      .field("open_stdin", open_stdin)
      .field("stdin_once", stdin_once)
      .field("env", env)
      .field("cmd", cmd)
      .field("labels", labels)
      .field("network_mode", network_mode)
      .field("privileged", privileged)
      .field("port_bindings", port_bindings)
      .field("device_requests", devices)
      .finish();
}

std::string ContainerConfig::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("Image");
  w.string(image);
  if (user) {
    w.key("User");
    w.string(*user);
  }
  // All six booleans are always written, false ones included.
  for (auto [key, value] :
       {std::pair{"AttachStdin", attach_stdin}, std::pair{"AttachStdout", attach_stdout},
        std::pair{"AttachStderr", attach_stderr}, std::pair{"Tty", tty},
        std::pair{"OpenStdin", open_stdin}, std::pair{"StdinOnce", stdin_once}}) {
    w.key(key);
    w.boolean(value);
  }
  w.key("Env");
  write_strings(w, env);
  w.key("Cmd");
  write_strings(w, cmd);
  w.key("Labels");
  w.begin_object();
  for (const auto& [key, value] : labels) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  w.key("HostConfig");
  w.begin_object();
  w.key("NetworkMode");
  w.string(network_mode);
  w.key("Privileged");
  w.boolean(privileged);
  w.key("PortBindings");
  w.begin_object();
  for (const auto& [port, bindings] : port_bindings) {
    w.key(port);
    w.begin_array();
    for (const auto& b : bindings) {
      w.begin_object();
      if (b.host_ip) {
        w.key("HostIp");
        w.string(*b.host_ip);
      }
      w.key("HostPort");
      w.string(b.host_port);
      w.end_object();
    }
    w.end_array();
  }
  // This closes PortBindings only; HostConfig and the outer object are still open in the text
  // taken below.
  w.end_object();
  // The device requests' own writer gives their JSON text; it closes the host config.
  std::string body = std::move(w).take();
  if (device_requests) body += ",\"DeviceRequests\":" + device_requests_json(*device_requests);
  // PortBindings always precedes it, so the comma is always valid; the first brace closes
  // HostConfig and the second closes the whole body.
  body += "}}";
  return body;
}

std::string ExecConfig::to_json() const {
  json::Writer w;
  w.begin_object();
  for (auto [key, value] :
       {std::pair{"AttachStdin", attach_stdin}, std::pair{"AttachStdout", attach_stdout},
        std::pair{"AttachStderr", attach_stderr}, std::pair{"Tty", tty}}) {
    w.key(key);
    w.boolean(value);
  }
  // DetachKeys is always sent as null.
  w.key("DetachKeys");
  w.null();
  w.key("Env");
  write_strings(w, env);
  w.key("Cmd");
  write_strings(w, cmd);
  w.key("Privileged");
  w.boolean(privileged);
  // Unset values are written as null, not left out.
  for (auto [key, value] : {std::pair{"User", &user}, std::pair{"WorkingDir", &working_dir}}) {
    w.key(key);
    if (*value) {
      w.string(**value);
    } else {
      w.null();
    }
  }
  w.end_object();
  return std::move(w).take();
}

// Only the fields that are set appear, so empty credentials give {}.
std::string AuthConfig::to_json() const {
  json::Writer w;
  w.begin_object();
  write_optional(w, "username", username);
  write_optional(w, "password", password);
  write_optional(w, "email", email);
  write_optional(w, "serveraddress", server_address);
  write_optional(w, "identitytoken", identity_token);
  w.end_object();
  return std::move(w).take();
}

}  // namespace engine
