/*
 * Gives the session and node messages their JSON and debug forms, as field tables that the shared
 * record helpers read. Requests with a version tag use a field list with `write_message`, which
 * puts the type's `kVersion` beside the fields. Replies are read with `read_message` or with the
 * reader directly. Node status is written as an envelope whose only other key is the status name,
 * with a null value. `ClientInfo` is built from this machine's uname architecture, read once and
 * shared by every later call.
 */
#include "vornlib/messages/session.h"

#include <sys/utsname.h>

#include "json/writer.h"
#include "record.h"

namespace vornlib::messages {

namespace detail {

// Record tables, found by the generic readers, writers and debug printers; an optional entry may
// be absent, a required one may not.
template <>
inline constexpr auto kRecord<RegisterNodeResponse> =
    record("RegisterNodeResponse", field<&RegisterNodeResponse::id>("id", required));

template <>
inline constexpr auto kRecord<Package> = record(
    "Package", field<&Package::version>("version", required), field<&Package::url>("url", required),
    field<&Package::sha256>("sha256", required), field<&Package::size>("size", required));

template <>
inline constexpr auto kRecord<ClientRequirements> = record(
    "ClientRequirements", field<&ClientRequirements::update_package>("update_package", optional),
    field<&ClientRequirements::update_required>("update_required", required));

template <>
inline constexpr auto kRecord<ClientInfo> = record(
    "ClientInfo", field<&ClientInfo::app>("app", required),
    field<&ClientInfo::channel>("channel", required), field<&ClientInfo::os>("os", required),
    field<&ClientInfo::arch>("arch", required), field<&ClientInfo::version>("version", required));

}  // namespace detail

namespace {

using detail::field;
using detail::required;

// Listed in the order they are written; the tests expect
// {"version":"V018","email":...,"password":...}.
constexpr auto kLoginFields =
    detail::fields(field<&LoginUserProto::email>("email", required),
                   field<&LoginUserProto::password>("password", required));

constexpr auto kRegisterFields =
    detail::fields(field<&RegisterNodeRequestProto::machine_id>("machine_id", required));

}  // namespace

std::string LoginUserProto::to_json() const {
  return detail::write_message(kVersion, *this, kLoginFields);
}

std::string RegisterNodeRequestProto::to_json() const {
  return detail::write_message(kVersion, *this, kRegisterFields);
}

void RegisterNodeRequestProto::debug_fmt(base::DebugFormatter& f) const {
  kRegisterFields.debug(f, kVersion, *this);
}

void RegisterNodeResponse::debug_fmt(base::DebugFormatter& f) const {
  detail::debug_record(f, *this);
}

json::Result<RegisterNodeResponseProto> RegisterNodeResponseProto::from_json(
    std::string_view body) {
  return detail::read_message<RegisterNodeResponseProto>(body, "RegisterNodeResponseProto");
}

void RegisterNodeResponseProto::debug_fmt(base::DebugFormatter& f) const {
  f.debug_tuple("V021").field(content).finish();
}

// A value outside the four enumerators falls past the switch and is also named "Ready".
std::string_view node_status_name(NodeStatus s) {
  switch (s) {
    case NodeStatus::Ready:
      return "Ready";
    case NodeStatus::Hibernated:
      return "Hibernated";
    case NodeStatus::NotResponding:
      return "NotResponding";
    case NodeStatus::Offline:
      return "Offline";
  }
  return "Ready";
}

void debug_fmt(base::DebugFormatter& f, NodeStatus s) { f.write(node_status_name(s)); }

// Status travels as a key, not a value: Ready becomes {"version":"V021","Ready":null}.
// `begin_envelope` opens the object that `end_object` closes here.
std::string NodeStatusProto::to_json() const {
  json::Writer w;
  detail::begin_envelope(w, kVersion);
  w.key(node_status_name(status));
  w.null();
  w.end_object();
  return std::move(w).take();
}

ClientInfo ClientInfo::for_this_machine(std::string app, std::string version) {
  ClientInfo info;
  info.app = std::move(app);
  info.channel = "stable";
  info.os = "linux";
  // Asked once: every validation, about five a second while idle, sends it.
  static const std::string arch = [] {
    // Zero-initialized so `machine` holds a terminated string; if uname fails the text "unknown"
    // is used instead.
    struct utsname u {};
    return std::string(uname(&u) == 0 ? u.machine : "unknown");
  }();
  info.arch = arch;
  info.version = std::move(version);
  return info;
}

std::string ClientInfo::to_json() const {
  json::Writer w;
  detail::write_value(w, *this);
  return std::move(w).take();
}

void ClientInfo::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }

json::Result<ClientRequirements> ClientRequirements::from_json(std::string_view body) {
  json::Reader r(body);
  ClientRequirements out;
  // Reads exactly one value, then `finish` must succeed; either error is returned as it stands and
  // `out` is dropped.
  if (auto s = detail::read_value(r, out); !s) return s.error();
  if (auto f = r.finish(); !f) return f.error();
  return out;
}

void Package::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }

void ClientRequirements::debug_fmt(base::DebugFormatter& f) const {
  detail::debug_record(f, *this);
}

}  // namespace vornlib::messages
