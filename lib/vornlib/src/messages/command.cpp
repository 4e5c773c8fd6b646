#include "vornlib/messages/command.h"

#include <span>

#include "fields.h"
#include "records.h"

namespace vornlib::messages {

const std::string_view detail::kDockerCaseNames[11] = {
    "PullImage",           "CreateContainer", "CopyIntoContainer", "CopyFromContainer",
    "StartContainer",      "CreateExec",      "StartExec",         "ListContainers",
    "StreamContainerLogs", "KillContainer",   "RemoveContainer"};

namespace {

using detail::assign;
using json::Status;
using json::Value;
namespace content = json::content;

const auto& kCaseNames = detail::kDockerCaseNames;
constexpr std::string_view kDockerName[] = {"Docker"};
constexpr std::string_view kEnvelopeTag[] = {DockerCommandProto::kVersion};

constexpr json::FieldSpec kPullFields[] = {{"image", true}, {"registry_auth", false}};
constexpr json::FieldSpec kCopyFields[] = {
    {"container", true}, {"bucket_id", true}, {"remote_key", true}, {"local_path", true}};
constexpr json::FieldSpec kStartFields[] = {{"container", true}, {"detach", true}};
constexpr json::FieldSpec kStartExecFields[] = {{"exec_id", true}, {"detach", true}, {"tty", true}};
constexpr json::FieldSpec kListFields[] = {{"all", true}};
constexpr json::FieldSpec kLogsFields[] = {
    {"container", true}, {"stdout", true}, {"stderr", true}, {"tail", false}};
constexpr json::FieldSpec kKillFields[] = {{"container", true}, {"signal", false}};
constexpr json::FieldSpec kRemoveFields[] = {{"container", true}, {"force", true}};

#define VORN_CASE_SPEC(var, fields, name, count)                                   \
  constexpr json::RecordSpec var {                                                 \
    "struct variant", "struct variant DockerCommand::" name " with " count, fields \
  }
VORN_CASE_SPEC(kPullSpec, kPullFields, "PullImage", "2 elements");
VORN_CASE_SPEC(kCopyIntoSpec, kCopyFields, "CopyIntoContainer", "4 elements");
VORN_CASE_SPEC(kCopyFromSpec, kCopyFields, "CopyFromContainer", "4 elements");
VORN_CASE_SPEC(kStartSpec, kStartFields, "StartContainer", "2 elements");
VORN_CASE_SPEC(kStartExecSpec, kStartExecFields, "StartExec", "3 elements");
VORN_CASE_SPEC(kListSpec, kListFields, "ListContainers", "1 element");
VORN_CASE_SPEC(kLogsSpec, kLogsFields, "StreamContainerLogs", "4 elements");
VORN_CASE_SPEC(kKillSpec, kKillFields, "KillContainer", "2 elements");
VORN_CASE_SPEC(kRemoveSpec, kRemoveFields, "RemoveContainer", "2 elements");
#undef VORN_CASE_SPEC

// The case's members, from held-back entries (object form) or elements (array form).
struct Members {
  json::Object* entries;
  std::span<Value> elements;

  Status read(const json::RecordSpec& spec, json::content::FieldFn fn) const {
    if (entries != nullptr) return content::read_record_entries(*entries, spec, fn);
    return content::read_record_elements(elements, spec, fn);
  }
};

template <class Copy>
Status read_copy(const Members& m, const json::RecordSpec& spec, Copy& c) {
  return m.read(spec, [&](std::size_t i, Value& v) -> Status {
    switch (i) {
      case 0:
        return assign(content::take_string(v), c.container);
      case 1:
        return assign(content::get_u64(v), c.bucket_id);
      case 2:
        return assign(content::take_string(v), c.remote_key);
      default:
        return assign(content::take_string(v), c.local_path);
    }
  });
}

Status read_case(std::size_t index, const Members& m, DockerCommand& out) {
  switch (index) {
    case 0: {
      DockerCommand::PullImage c;
      auto s = m.read(kPullSpec, [&](std::size_t i, Value& v) -> Status {
        if (i == 0) return assign(content::take_string(v), c.image);
        if (v.is_null()) return {};
        return detail::read_registry_auth(v, c.registry_auth.emplace());
      });
      if (!s) return s;
      out.value = std::move(c);
      return {};
    }
    case 1: {
      DockerCommand::CreateContainer c;
      auto s = m.read(detail::kContainerDescSpec, [&](std::size_t i, Value& v) {
        return detail::read_container_desc_field(c.desc, i, v);
      });
      if (!s) return s;
      out.value = std::move(c);
      return {};
    }
    case 2: {
      DockerCommand::CopyIntoContainer c;
      if (auto s = read_copy(m, kCopyIntoSpec, c); !s) return s;
      out.value = std::move(c);
      return {};
    }
    case 3: {
      DockerCommand::CopyFromContainer c;
      if (auto s = read_copy(m, kCopyFromSpec, c); !s) return s;
      out.value = std::move(c);
      return {};
    }
    case 4: {
      DockerCommand::StartContainer c;
      auto s = m.read(kStartSpec, [&](std::size_t i, Value& v) -> Status {
        if (i == 0) return assign(content::take_string(v), c.container);
        return assign(content::get_bool(v), c.detach);
      });
      if (!s) return s;
      out.value = std::move(c);
      return {};
    }
    case 5: {
      DockerCommand::CreateExec c;
      auto s = m.read(detail::kExecDescSpec, [&](std::size_t i, Value& v) {
        return detail::read_exec_desc_field(c.desc, i, v);
      });
      if (!s) return s;
      out.value = std::move(c);
      return {};
    }
    case 6: {
      DockerCommand::StartExec c;
      auto s = m.read(kStartExecSpec, [&](std::size_t i, Value& v) -> Status {
        if (i == 0) return assign(content::take_string(v), c.exec_id);
        return assign(content::get_bool(v), i == 1 ? c.detach : c.tty);
      });
      if (!s) return s;
      out.value = std::move(c);
      return {};
    }
    case 7: {
      DockerCommand::ListContainers c;
      auto s = m.read(kListSpec, [&](std::size_t, Value& v) -> Status {
        return assign(content::get_bool(v), c.all);
      });
      if (!s) return s;
      out.value = std::move(c);
      return {};
    }
    case 8: {
      DockerCommand::StreamContainerLogs c;
      auto s = m.read(kLogsSpec, [&](std::size_t i, Value& v) -> Status {
        switch (i) {
          case 0:
            return assign(content::take_string(v), c.container);
          case 1:
            return assign(content::get_bool(v), c.stdout);
          case 2:
            return assign(content::get_bool(v), c.stderr);
          default:
            if (v.is_null()) return {};
            return assign(content::get_u64(v), c.tail.emplace());
        }
      });
      if (!s) return s;
      out.value = std::move(c);
      return {};
    }
    case 9: {
      DockerCommand::KillContainer c;
      auto s = m.read(kKillSpec, [&](std::size_t i, Value& v) -> Status {
        if (i == 0) return assign(content::take_string(v), c.container);
        return detail::read_opt_string(v, c.signal);
      });
      if (!s) return s;
      out.value = std::move(c);
      return {};
    }
    default: {
      DockerCommand::RemoveContainer c;
      auto s = m.read(kRemoveSpec, [&](std::size_t i, Value& v) -> Status {
        if (i == 0) return assign(content::take_string(v), c.container);
        return assign(content::get_bool(v), c.force);
      });
      if (!s) return s;
      out.value = std::move(c);
      return {};
    }
  }
}

// The envelope's content: "type" first (wherever it stands), then the members.
Status read_docker_command(Value& v, DockerCommand& out) {
  if (v.is_object()) {
    json::Object& entries = v.as_object();
    auto version = content::take_tag(entries, "version", kEnvelopeTag, true);
    if (!version) return version.error();
    auto type = content::take_tag(entries, "type", kCaseNames, true);
    if (!type) return type.error();
    return read_case(*type, Members{&entries, {}}, out);
  }
  if (v.is_array()) {
    std::span<Value> elements(v.as_array());
    if (elements.empty()) return json::JsonError::missing_field("version");
    auto version = content::variant_index(elements[0], kEnvelopeTag, true);
    if (!version) return version.error();
    if (elements.size() < 2) return json::JsonError::missing_field("type");
    auto type = content::variant_index(elements[1], kCaseNames, true);
    if (!type) return type.error();
    return read_case(*type, Members{nullptr, elements.subspan(2)}, out);
  }
  return json::JsonError::invalid_type(v.description(),
                                       "internally tagged enum DockerCommandProto");
}

struct CaseDebug {
  base::DebugFormatter& f;
  void operator()(const DockerCommand::PullImage& c) const {
    f.debug_struct("PullImage")
        .field("image", c.image)
        .field("registry_auth", c.registry_auth)
        .finish();
  }
  void operator()(const DockerCommand::CreateContainer& c) const {
    f.debug_tuple("CreateContainer").field(c.desc).finish();
  }
  template <class Copy>
  void copy(std::string_view name, const Copy& c) const {
    f.debug_struct(name)
        .field("container", c.container)
        .field("bucket_id", c.bucket_id)
        .field("remote_key", c.remote_key)
        .field("local_path", c.local_path)
        .finish();
  }
  void operator()(const DockerCommand::CopyIntoContainer& c) const { copy("CopyIntoContainer", c); }
  void operator()(const DockerCommand::CopyFromContainer& c) const { copy("CopyFromContainer", c); }
  void operator()(const DockerCommand::StartContainer& c) const {
    f.debug_struct("StartContainer")
        .field("container", c.container)
        .field("detach", c.detach)
        .finish();
  }
  void operator()(const DockerCommand::CreateExec& c) const {
    f.debug_tuple("CreateExec").field(c.desc).finish();
  }
  void operator()(const DockerCommand::StartExec& c) const {
    f.debug_struct("StartExec")
        .field("exec_id", c.exec_id)
        .field("detach", c.detach)
        .field("tty", c.tty)
        .finish();
  }
  void operator()(const DockerCommand::ListContainers& c) const {
    f.debug_struct("ListContainers").field("all", c.all).finish();
  }
  void operator()(const DockerCommand::StreamContainerLogs& c) const {
    f.debug_struct("StreamContainerLogs")
        .field("container", c.container)
        .field("stdout", c.stdout)
        .field("stderr", c.stderr)
        .field("tail", c.tail)
        .finish();
  }
  void operator()(const DockerCommand::KillContainer& c) const {
    f.debug_struct("KillContainer")
        .field("container", c.container)
        .field("signal", c.signal)
        .finish();
  }
  void operator()(const DockerCommand::RemoveContainer& c) const {
    f.debug_struct("RemoveContainer")
        .field("container", c.container)
        .field("force", c.force)
        .finish();
  }
};

}  // namespace

std::string_view DockerCommand::case_name() const { return kCaseNames[value.index()]; }

void DockerCommand::debug_fmt(base::DebugFormatter& f) const { std::visit(CaseDebug{f}, value); }

void DockerCommandProto::debug_fmt(base::DebugFormatter& f) const {
  f.debug_tuple(kVersion).field(command).finish();
}

json::Result<Command> Command::from_value(json::Value& value) {
  auto tag = content::external_tag(value, kDockerName);
  if (!tag) return tag.error();
  if (tag->value == nullptr)
    return json::JsonError::invalid_type("unit variant", "newtype variant");
  Command out;
  if (auto s = read_docker_command(*tag->value, out.docker.command); !s) return s.error();
  return out;
}

void Command::debug_fmt(base::DebugFormatter& f) const {
  f.debug_tuple("Docker").field(docker).finish();
}

}  // namespace vornlib::messages
