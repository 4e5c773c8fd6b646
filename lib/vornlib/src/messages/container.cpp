/*
 * Gives the container, exec, port and registry-auth records their tables, and supplies readers for
 * the two tagged enumerations. Other files reach ContainerDesc and ExecDesc only through
 * read_description. PortProtocol is read from an external tag whose index is cast to the enum, so
 * kProtocolNames must follow the enumerators' order. RegistryAuth's tag picks Password or Token,
 * and that case's struct-variant table reads the content. Secret replaces only the debug text, so
 * a password or token is read like any other string but prints as ****.
 */
#include "vornlib/messages/container.h"

#include "record.h"
#include "records.h"

namespace vornlib::messages {

namespace detail {

// The password and the identity token never reach a log line.
struct Secret : ByType {
  // The value is ignored; the field still appears under its name, so the debug text keeps its
  // shape.
  static void debug(base::DebugFormatter::Struct& s, std::string_view name, const std::string&) {
    s.field(name, std::string_view("****"));
  }
};

template <>
inline constexpr auto kRecord<HostPort> = record(
    "HostPort", field<&HostPort::port>("port", required), field<&HostPort::ip>("ip", optional));

template <>
inline constexpr auto kRecord<PublishPort> =
    record("PublishPort", field<&PublishPort::port>("port", required),
           field<&PublishPort::protocol>("protocol", required));

template <>
inline constexpr auto kRecord<HostConfig> =
    record("HostConfig", field<&HostConfig::network_mode>("network_mode", required),
           field<&HostConfig::privileged>("privileged", required));

template <>
inline constexpr auto kRecord<ContainerDesc> = record(
    "ContainerDesc", field<&ContainerDesc::image>("image", required),
    field<&ContainerDesc::runtime>("runtime", required),
    field<&ContainerDesc::user>("user", optional), field<&ContainerDesc::ports>("ports", required),
    field<&ContainerDesc::env>("env", required),
    field<&ContainerDesc::open_stdin>("open_stdin", required),
    field<&ContainerDesc::stdin_once>("stdin_once", required),
    field<&ContainerDesc::attach_stdin>("attach_stdin", required),
    field<&ContainerDesc::attach_stdout>("attach_stdout", required),
    field<&ContainerDesc::attach_stderr>("attach_stderr", required),
    field<&ContainerDesc::tty>("tty", required),
    field<&ContainerDesc::command>("command", required),
    field<&ContainerDesc::host_config>("host_config", required),
    field<&ContainerDesc::name>("name", optional), field<&ContainerDesc::rm>("rm", required));

template <>
inline constexpr auto kRecord<ExecDesc> =
    record("ExecDesc", field<&ExecDesc::container>("container", required),
           field<&ExecDesc::attach_stdin>("attach_stdin", required),
           field<&ExecDesc::attach_stdout>("attach_stdout", required),
           field<&ExecDesc::attach_stderr>("attach_stderr", required),
           field<&ExecDesc::tty>("tty", required), field<&ExecDesc::user>("user", optional),
           field<&ExecDesc::workdir>("workdir", optional),
           field<&ExecDesc::privileged>("privileged", required),
           field<&ExecDesc::env>("env", required), field<&ExecDesc::command>("command", required));

template <>
inline constexpr auto kRecord<RegistryAuth::Password> = variant_case(
    "RegistryAuth", "Password", field<&RegistryAuth::Password::username>("username", required),
    field<&RegistryAuth::Password::password, Secret>("password", required),
    field<&RegistryAuth::Password::email>("email", optional),
    field<&RegistryAuth::Password::server_address>("server_address", optional));

template <>
inline constexpr auto kRecord<RegistryAuth::Token> =
    variant_case("RegistryAuth", "Token",
                 field<&RegistryAuth::Token::identity_token, Secret>("identity_token", required));

}  // namespace detail

namespace {

using json::Status;
using json::Value;
namespace content = json::content;

// read_value casts the tag's index to PortProtocol and debug_fmt indexes this array with the
// enum's value. This order must therefore match the enumerators' order.
constexpr std::string_view kProtocolNames[] = {"Tcp", "Udp", "Sctp"};
// Password comes first because read_value treats index 0 as Password and any other index as Token.
constexpr std::string_view kAuthNames[] = {detail::kRecord<RegistryAuth::Password>.name,
                                           detail::kRecord<RegistryAuth::Token>.name};

template <class Case>
Status read_auth_case(Value& v, RegistryAuth& out) {
  // The case is filled before out.value is assigned, so a failed read leaves out unchanged.
  Case c;
  if (auto s = detail::read_value(v, c); !s) return s;
  out.value = std::move(c);
  return {};
}

}  // namespace

// "Tcp", or {"Tcp":null} or {"Tcp":{}}. Found by argument-dependent lookup.
Status read_value(Value& v, PortProtocol& out) {
  auto tag = content::external_tag(v, kProtocolNames);
  if (!tag) return tag.error();
  // A unit case may carry null or an empty object as its content. Anything else, such as {"Tcp":1}
  // or {"Tcp":{"a":1}}, fails as not a unit.
  if (tag->value != nullptr && !tag->value->is_null()) {
    const json::Object* o = tag->value->if_object();
    if (o == nullptr || !o->empty())
      return json::JsonError::invalid_type(tag->value->description(), "unit");
  }
  // The index is 0, 1 or 2 from kProtocolNames; for example, "Udp" gives index 1.
  out = static_cast<PortProtocol>(tag->index);
  return {};
}

Status read_value(Value& v, RegistryAuth& out) {
  auto tag = content::external_tag(v, kAuthNames);
  if (!tag) return tag.error();
  // Both cases have required fields, so a bare "Password" or "Token" string is refused.
  if (tag->value == nullptr) return json::JsonError::invalid_type("unit variant", "struct variant");
  if (tag->index == 0) return read_auth_case<RegistryAuth::Password>(*tag->value, out);
  return read_auth_case<RegistryAuth::Token>(*tag->value, out);
}

namespace detail {

Status read_description(const Members& m, ContainerDesc& out) {
  // command.cpp reads the CreateContainer and CreateExec cases through these two functions, so the
  // generic reader is instantiated only here against these tables.
  return read_members(m, out, kRecord<ContainerDesc>);
}

Status read_description(const Members& m, ExecDesc& out) {
  return read_members(m, out, kRecord<ExecDesc>);
}

}  // namespace detail

std::string_view port_protocol_text(PortProtocol p) {
  // Lower-case texts, unlike the capitalised wire names. Any value outside the three enumerators
  // falls back to "tcp".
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
  // Prints the wire name, such as Tcp. p must be one of the three enumerators for the index to be
  // in range.
  f.write(kProtocolNames[static_cast<std::size_t>(p)]);
}

void HostPort::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }
void PublishPort::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }
void HostConfig::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }
void ContainerDesc::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }
void ExecDesc::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }

void RegistryAuth::debug_fmt(base::DebugFormatter& f) const {
  // Each case prints under its case name alone, for example Token { identity_token: **** }.
  std::visit([&](const auto& c) { detail::debug_record(f, c); }, value);
}

}  // namespace vornlib::messages
