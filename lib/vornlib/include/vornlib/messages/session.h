// Session messages: sign-in, node registration, node status, client validation.
//
//   LoginUserProto{email, password}.to_json()        {"version":"V018","email":..,"password":..}
//   RegisterNodeRequestProto{machine_id}.to_json()   {"version":"V021","machine_id":"<uuid>"}
//   RegisterNodeResponseProto::from_json(body)       -> json::Result<...>, .content.id
//   NodeStatusProto{NodeStatus::Ready}.to_json()     {"version":"V021","Ready":null}
//   ClientInfo::for_this_machine(app, version).to_json()  plain object, no tag
//   ClientRequirements::from_json(body)              -> update_package, update_required
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "base/uuid.h"
#include "json/error.h"
#include "vornlib/messages/package.h"

namespace vornlib::messages {

// Sign-in body (tag "V018").
struct LoginUserProto {
  static constexpr std::string_view kVersion = "V018";
  std::string email;
  std::string password;

  std::string to_json() const;
  bool operator==(const LoginUserProto&) const = default;
};

// Registration body (tag "V021"): the machine's UUID.
struct RegisterNodeRequestProto {
  static constexpr std::string_view kVersion = "V021";
  base::Uuid machine_id;

  std::string to_json() const;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const RegisterNodeRequestProto&) const = default;
};

struct RegisterNodeResponse {
  base::Uuid id;  // the node id used in every later node path
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const RegisterNodeResponse&) const = default;
};

// Registration reply (tag "V021").
struct RegisterNodeResponseProto {
  static constexpr std::string_view kVersion = "V021";
  RegisterNodeResponse content;

  // Reads the whole reply body; errors in the envelope carry their position, errors in
  // the content (such as "missing field `id`") do not.
  static json::Result<RegisterNodeResponseProto> from_json(std::string_view body);
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const RegisterNodeResponseProto&) const = default;
};

enum class NodeStatus { Ready, Hibernated, NotResponding, Offline };
std::string_view node_status_name(NodeStatus s);
// Prints the bare case name (Ready, Hibernated, ...).
void debug_fmt(base::DebugFormatter& f, NodeStatus s);

// Node status body (tag "V021"): {"version":"V021","<Case>":null}.
struct NodeStatusProto {
  static constexpr std::string_view kVersion = "V021";
  NodeStatus status;

  std::string to_json() const;
  bool operator==(const NodeStatusProto&) const = default;
};

// Client validation body, a plain object (no tag).
struct ClientInfo {
  std::string app;
  std::string channel;
  std::string os;
  std::string arch;
  std::string version;

  // The running build's own platform: channel "stable", os "linux", arch the machine
  // name uname(2) reports (such as "x86_64" or "aarch64").
  static ClientInfo for_this_machine(std::string app, std::string version);
  std::string to_json() const;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const ClientInfo&) const = default;
};

// Client validation reply, a plain object (no tag), read with positions for every error.
struct ClientRequirements {
  std::optional<Package> update_package;
  bool update_required = false;

  static json::Result<ClientRequirements> from_json(std::string_view body);
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const ClientRequirements&) const = default;
};

}  // namespace vornlib::messages

template <>
inline constexpr bool base::enable_fmt<vornlib::messages::NodeStatus> = true;
