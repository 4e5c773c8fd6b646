#include "vornlib/messages/container.h"

#include "fields.h"
#include "records.h"

namespace vornlib::messages {
namespace {

using detail::assign;
using json::Status;
using json::Value;
namespace content = json::content;

constexpr json::FieldSpec kHostConfigFields[] = {{"network_mode", true}, {"privileged", true}};
constexpr json::RecordSpec kHostConfigSpec{"struct HostConfig", "struct HostConfig with 2 elements",
                                           kHostConfigFields};

constexpr json::FieldSpec kHostPortFields[] = {{"port", true}, {"ip", false}};
constexpr json::RecordSpec kHostPortSpec{"struct HostPort", "struct HostPort with 2 elements",
                                         kHostPortFields};

constexpr json::FieldSpec kPublishPortFields[] = {{"port", true}, {"protocol", true}};
constexpr json::RecordSpec kPublishPortSpec{
    "struct PublishPort", "struct PublishPort with 2 elements", kPublishPortFields};

constexpr json::FieldSpec kContainerDescFields[] = {
    {"image", true},         {"runtime", true},       {"user", false},      {"ports", true},
    {"env", true},           {"open_stdin", true},    {"stdin_once", true}, {"attach_stdin", true},
    {"attach_stdout", true}, {"attach_stderr", true}, {"tty", true},        {"command", true},
    {"host_config", true},   {"name", false},         {"rm", true}};

constexpr json::FieldSpec kExecDescFields[] = {
    {"container", true}, {"attach_stdin", true}, {"attach_stdout", true}, {"attach_stderr", true},
    {"tty", true},       {"user", false},        {"workdir", false},      {"privileged", true},
    {"env", true},       {"command", true}};

constexpr json::FieldSpec kPasswordFields[] = {
    {"username", true}, {"password", true}, {"email", false}, {"server_address", false}};
constexpr json::RecordSpec kPasswordSpec{
    "struct variant", "struct variant RegistryAuth::Password with 4 elements", kPasswordFields};
constexpr json::FieldSpec kTokenFields[] = {{"identity_token", true}};
constexpr json::RecordSpec kTokenSpec{
    "struct variant", "struct variant RegistryAuth::Token with 1 element", kTokenFields};

constexpr std::string_view kProtocolNames[] = {"Tcp", "Udp", "Sctp"};
constexpr std::string_view kAuthNames[] = {"Password", "Token"};

Status read_protocol(Value& v, PortProtocol& out) {
  auto tag = content::external_tag(v, kProtocolNames);
  if (!tag) return tag.error();
  if (tag->value != nullptr && !tag->value->is_null()) {
    const json::Object* o = tag->value->if_object();
    if (o == nullptr || !o->empty())
      return json::JsonError::invalid_type(tag->value->description(), "unit");
  }
  out = static_cast<PortProtocol>(tag->index);
  return {};
}

Status read_host_port(Value& v, HostPort& out) {
  return content::read_record(v, kHostPortSpec, [&](std::size_t i, Value& f) -> Status {
    if (i == 0) return assign(content::get_u32(f), out.port);
    return detail::read_opt_string(f, out.ip);
  });
}

Status read_publish_port(Value& v, PublishPort& out) {
  return content::read_record(v, kPublishPortSpec, [&](std::size_t i, Value& f) -> Status {
    if (i == 0) return assign(content::get_u32(f), out.port);
    return read_protocol(f, out.protocol);
  });
}

Status read_ports(Value& v, std::vector<PortPair>& out) {
  out.clear();
  detail::reserve_for(v, out);
  return content::read_list(v, [&](Value& e) -> Status {
    PortPair& pair = out.emplace_back();
    return content::read_pair(e, [&](std::size_t i, Value& x) -> Status {
      return i == 0 ? read_host_port(x, pair.first) : read_publish_port(x, pair.second);
    });
  });
}

Status read_env(Value& v, std::vector<TextPair>& out) {
  out.clear();
  detail::reserve_for(v, out);
  return content::read_list(v, [&](Value& e) -> Status {
    // The common well-formed pair goes straight in; anything else takes the checked path
    // for its exact error.
    if (json::Array* a = e.is_array() ? &e.as_array() : nullptr;
        a != nullptr && a->size() == 2 && (*a)[0].is_string() && (*a)[1].is_string()) {
      out.emplace_back(std::move((*a)[0].as_string()), std::move((*a)[1].as_string()));
      return {};
    }
    TextPair& pair = out.emplace_back();
    return content::read_pair(e, [&](std::size_t i, Value& x) -> Status {
      return assign(content::take_string(x), i == 0 ? pair.first : pair.second);
    });
  });
}

Status read_host_config(Value& v, HostConfig& out) {
  return content::read_record(v, kHostConfigSpec, [&](std::size_t i, Value& f) -> Status {
    if (i == 0) return assign(content::take_string(f), out.network_mode);
    return assign(content::get_bool(f), out.privileged);
  });
}

}  // namespace

namespace detail {

const json::RecordSpec kContainerDescSpec{
    "struct ContainerDesc", "struct ContainerDesc with 15 elements", kContainerDescFields};

Status read_container_desc_field(ContainerDesc& d, std::size_t field, Value& v) {
  switch (field) {
    case 0:
      return assign(content::take_string(v), d.image);
    case 1:
      return assign(content::take_string(v), d.runtime);
    case 2:
      return read_opt_string(v, d.user);
    case 3:
      return read_ports(v, d.ports);
    case 4:
      return read_env(v, d.env);
    case 5:
      return assign(content::get_bool(v), d.open_stdin);
    case 6:
      return assign(content::get_bool(v), d.stdin_once);
    case 7:
      return assign(content::get_bool(v), d.attach_stdin);
    case 8:
      return assign(content::get_bool(v), d.attach_stdout);
    case 9:
      return assign(content::get_bool(v), d.attach_stderr);
    case 10:
      return assign(content::get_bool(v), d.tty);
    case 11:
      return read_string_list(v, d.command);
    case 12:
      return read_host_config(v, d.host_config);
    case 13:
      return read_opt_string(v, d.name);
    default:
      return assign(content::get_bool(v), d.rm);
  }
}

const json::RecordSpec kExecDescSpec{"struct ExecDesc", "struct ExecDesc with 10 elements",
                                     kExecDescFields};

Status read_exec_desc_field(ExecDesc& d, std::size_t field, Value& v) {
  switch (field) {
    case 0:
      return assign(content::take_string(v), d.container);
    case 1:
      return assign(content::get_bool(v), d.attach_stdin);
    case 2:
      return assign(content::get_bool(v), d.attach_stdout);
    case 3:
      return assign(content::get_bool(v), d.attach_stderr);
    case 4:
      return assign(content::get_bool(v), d.tty);
    case 5:
      return read_opt_string(v, d.user);
    case 6:
      return read_opt_string(v, d.workdir);
    case 7:
      return assign(content::get_bool(v), d.privileged);
    case 8:
      return read_env(v, d.env);
    default:
      return read_string_list(v, d.command);
  }
}

Status read_registry_auth(Value& v, RegistryAuth& out) {
  auto tag = content::external_tag(v, kAuthNames);
  if (!tag) return tag.error();
  if (tag->value == nullptr) return json::JsonError::invalid_type("unit variant", "struct variant");
  if (tag->index == 0) {
    RegistryAuth::Password p;
    auto s =
        content::read_record(*tag->value, kPasswordSpec, [&](std::size_t i, Value& f) -> Status {
          switch (i) {
            case 0:
              return assign(content::take_string(f), p.username);
            case 1:
              return assign(content::take_string(f), p.password);
            case 2:
              return read_opt_string(f, p.email);
            default:
              return read_opt_string(f, p.server_address);
          }
        });
    if (!s) return s;
    out.value = std::move(p);
    return {};
  }
  RegistryAuth::Token t;
  auto s = content::read_record(*tag->value, kTokenSpec, [&](std::size_t, Value& f) -> Status {
    return assign(content::take_string(f), t.identity_token);
  });
  if (!s) return s;
  out.value = std::move(t);
  return {};
}

}  // namespace detail

std::string_view port_protocol_text(PortProtocol p) {
  switch (p) {
    case PortProtocol::Tcp:
      return "tcp";
    case PortProtocol::Udp:
      return "udp";
    case PortProtocol::Sctp:
      return "sctp";
  }
  return "tcp";
}

void debug_fmt(base::DebugFormatter& f, PortProtocol p) {
  f.write(kProtocolNames[static_cast<std::size_t>(p)]);
}

void HostPort::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("HostPort").field("port", port).field("ip", ip).finish();
}

void PublishPort::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("PublishPort").field("port", port).field("protocol", protocol).finish();
}

void HostConfig::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("HostConfig")
      .field("network_mode", network_mode)
      .field("privileged", privileged)
      .finish();
}

void ContainerDesc::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("ContainerDesc")
      .field("image", image)
      .field("runtime", runtime)
      .field("user", user)
      .field("ports", ports)
      .field("env", env)
      .field("open_stdin", open_stdin)
      .field("stdin_once", stdin_once)
      .field("attach_stdin", attach_stdin)
      .field("attach_stdout", attach_stdout)
      .field("attach_stderr", attach_stderr)
      .field("tty", tty)
      .field("command", command)
      .field("host_config", host_config)
      .field("name", name)
      .field("rm", rm)
      .finish();
}

void ExecDesc::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("ExecDesc")
      .field("container", container)
      .field("attach_stdin", attach_stdin)
      .field("attach_stdout", attach_stdout)
      .field("attach_stderr", attach_stderr)
      .field("tty", tty)
      .field("user", user)
      .field("workdir", workdir)
      .field("privileged", privileged)
      .field("env", env)
      .field("command", command)
      .finish();
}

void RegistryAuth::debug_fmt(base::DebugFormatter& f) const {
  static constexpr std::string_view kMasked = "****";
  if (const auto* p = std::get_if<Password>(&value)) {
    f.debug_struct("Password")
        .field("username", p->username)
        .field("password", kMasked)
        .field("email", p->email)
        .field("server_address", p->server_address)
        .finish();
  } else {
    f.debug_struct("Token").field("identity_token", kMasked).finish();
  }
}

}  // namespace vornlib::messages
