#include "vornlib/messages/session.h"

#include <sys/utsname.h>

#include "envelope.h"
#include "fields.h"
#include "vornlib/json/writer.h"

namespace vornlib::messages {
namespace {

using detail::assign;

constexpr json::FieldSpec kRegisterFields[] = {{"id", true}};
constexpr json::RecordSpec kRegisterSpec{
    "struct RegisterNodeResponse", "struct RegisterNodeResponse with 1 element", kRegisterFields};

constexpr json::FieldSpec kPackageFields[] = {
    {"version", true}, {"url", true}, {"sha256", true}, {"size", true}};
constexpr json::RecordSpec kPackageSpec{"struct Package", "struct Package with 4 elements",
                                        kPackageFields};

constexpr json::FieldSpec kRequirementsFields[] = {{"update_package", false},
                                                   {"update_required", true}};
constexpr json::RecordSpec kRequirementsSpec{
    "struct ClientRequirements", "struct ClientRequirements with 2 elements", kRequirementsFields};

json::Status read_package(json::Reader& r, self_update::Package& p) {
  return json::read_record(r, kPackageSpec, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return assign(r.read_string(), p.version);
      case 1:
        return assign(r.read_string(), p.url);
      case 2:
        return assign(r.read_string(), p.sha256);
      default:
        return assign(r.read_u64(), p.size);
    }
  });
}

}  // namespace

std::string LoginUserProto::to_json() const {
  json::Writer w;
  detail::begin_envelope(w, kVersion);
  w.key("email");
  w.string(email);
  w.key("password");
  w.string(password);
  w.end_object();
  return std::move(w).take();
}

std::string RegisterNodeRequestProto::to_json() const {
  json::Writer w;
  detail::begin_envelope(w, kVersion);
  w.key("machine_id");
  w.string(machine_id.to_string());
  w.end_object();
  return std::move(w).take();
}

void RegisterNodeRequestProto::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("V021").field("machine_id", machine_id).finish();
}

void RegisterNodeResponse::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("RegisterNodeResponse").field("id", id).finish();
}

json::Result<RegisterNodeResponseProto> RegisterNodeResponseProto::from_json(
    std::string_view body) {
  RegisterNodeResponseProto out;
  auto read_field = [&](std::size_t, json::Value& v) {
    return detail::read_uuid(v, out.content.id);
  };
  auto s = detail::read_reply(
      body, kVersion, "RegisterNodeResponseProto", [&](detail::HeldBack& held) -> json::Status {
        if (held.array_form) {
          return json::content::read_record_elements(held.elements, kRegisterSpec, read_field);
        }
        return json::content::read_record_entries(held.entries, kRegisterSpec, read_field);
      });
  if (!s) return s.error();
  return out;
}

void RegisterNodeResponseProto::debug_fmt(base::DebugFormatter& f) const {
  f.debug_tuple("V021").field(content).finish();
}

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
    struct utsname u {};
    return std::string(uname(&u) == 0 ? u.machine : "unknown");
  }();
  info.arch = arch;
  info.version = std::move(version);
  return info;
}

std::string ClientInfo::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("app");
  w.string(app);
  w.key("channel");
  w.string(channel);
  w.key("os");
  w.string(os);
  w.key("arch");
  w.string(arch);
  w.key("version");
  w.string(version);
  w.end_object();
  return std::move(w).take();
}

void ClientInfo::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("ClientInfo")
      .field("app", app)
      .field("channel", channel)
      .field("os", os)
      .field("arch", arch)
      .field("version", version)
      .finish();
}

json::Result<ClientRequirements> ClientRequirements::from_json(std::string_view body) {
  json::Reader r(body);
  ClientRequirements out;
  auto s = json::read_record(r, kRequirementsSpec, [&](std::size_t i) -> json::Status {
    if (i == 1) return assign(r.read_bool(), out.update_required);
    auto null = r.read_null();
    if (!null) return null.error();
    if (*null) {
      out.update_package.reset();
      return {};
    }
    out.update_package.emplace();
    return read_package(r, *out.update_package);
  });
  if (!s) return s.error();
  if (auto f = r.finish(); !f) return f.error();
  return out;
}

void ClientRequirements::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("ClientRequirements")
      .field("update_package", update_package)
      .field("update_required", update_required)
      .finish();
}

}  // namespace vornlib::messages
