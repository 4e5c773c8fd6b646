#include "vornlib/messages/command.h"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "fields.h"
#include "records.h"

namespace vornlib::messages {

namespace {

using detail::assign;
using json::Status;
using json::Value;
namespace content = json::content;
using Cases = DockerCommand::Cases;

constexpr std::string_view kDockerName[] = {"Docker"};
constexpr std::string_view kEnvelopeTag[] = {DockerCommandProto::kVersion};

// How one case is read: its name, and either its own fields (the texts of a short array
// name the case and count them) or the record it is (that record's texts), with the
// reader of one field by its number.
template <class C>
struct CaseReader {
  using Case = C;
  std::string_view name;
  std::span<const json::FieldSpec> fields;
  const json::RecordSpec* record;
  Status (*read_field)(C& c, std::size_t field, Value& v);
};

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

template <class Copy>
Status read_copy_field(Copy& c, std::size_t i, Value& v) {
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
}

// One entry per case of DockerCommand::Cases, in its order: the position is the case
// number accepted for "type".
constexpr std::tuple kReaders{
    CaseReader<DockerCommand::PullImage>{
        "PullImage", kPullFields, nullptr,
        [](DockerCommand::PullImage& c, std::size_t i, Value& v) -> Status {
          if (i == 0) return assign(content::take_string(v), c.image);
          if (v.is_null()) return {};
          return detail::read_registry_auth(v, c.registry_auth.emplace());
        }},
    CaseReader<DockerCommand::CreateContainer>{
        "CreateContainer",
        {},
        &detail::kContainerDescSpec,
        [](DockerCommand::CreateContainer& c, std::size_t i, Value& v) {
          return detail::read_container_desc_field(c.desc, i, v);
        }},
    CaseReader<DockerCommand::CopyIntoContainer>{
        "CopyIntoContainer", kCopyFields, nullptr,
        &read_copy_field<DockerCommand::CopyIntoContainer>},
    CaseReader<DockerCommand::CopyFromContainer>{
        "CopyFromContainer", kCopyFields, nullptr,
        &read_copy_field<DockerCommand::CopyFromContainer>},
    CaseReader<DockerCommand::StartContainer>{
        "StartContainer", kStartFields, nullptr,
        [](DockerCommand::StartContainer& c, std::size_t i, Value& v) -> Status {
          if (i == 0) return assign(content::take_string(v), c.container);
          return assign(content::get_bool(v), c.detach);
        }},
    CaseReader<DockerCommand::CreateExec>{
        "CreateExec",
        {},
        &detail::kExecDescSpec,
        [](DockerCommand::CreateExec& c, std::size_t i, Value& v) {
          return detail::read_exec_desc_field(c.desc, i, v);
        }},
    CaseReader<DockerCommand::StartExec>{
        "StartExec", kStartExecFields, nullptr,
        [](DockerCommand::StartExec& c, std::size_t i, Value& v) -> Status {
          if (i == 0) return assign(content::take_string(v), c.exec_id);
          return assign(content::get_bool(v), i == 1 ? c.detach : c.tty);
        }},
    CaseReader<DockerCommand::ListContainers>{
        "ListContainers", kListFields, nullptr,
        [](DockerCommand::ListContainers& c, std::size_t, Value& v) -> Status {
          return assign(content::get_bool(v), c.all);
        }},
    CaseReader<DockerCommand::StreamContainerLogs>{
        "StreamContainerLogs", kLogsFields, nullptr,
        [](DockerCommand::StreamContainerLogs& c, std::size_t i, Value& v) -> Status {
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
        }},
    CaseReader<DockerCommand::KillContainer>{
        "KillContainer", kKillFields, nullptr,
        [](DockerCommand::KillContainer& c, std::size_t i, Value& v) -> Status {
          if (i == 0) return assign(content::take_string(v), c.container);
          return detail::read_opt_string(v, c.signal);
        }},
    CaseReader<DockerCommand::RemoveContainer>{
        "RemoveContainer", kRemoveFields, nullptr,
        [](DockerCommand::RemoveContainer& c, std::size_t i, Value& v) -> Status {
          if (i == 0) return assign(content::take_string(v), c.container);
          return assign(content::get_bool(v), c.force);
        }},
};

using Readers = std::remove_const_t<decltype(kReaders)>;
constexpr std::size_t kCaseCount = std::variant_size_v<Cases>;
constexpr auto kCaseIndices = std::make_index_sequence<kCaseCount>();

template <std::size_t... I>
constexpr bool in_variant_order(std::index_sequence<I...>) {
  return (std::is_same_v<typename std::tuple_element_t<I, Readers>::Case,
                         std::variant_alternative_t<I, Cases>> &&
          ...);
}
static_assert(std::tuple_size_v<Readers> == kCaseCount, "one reader for each case");
static_assert(in_variant_order(kCaseIndices), "the readers stand in the order of the cases");

template <std::size_t... I>
constexpr std::array<std::string_view, kCaseCount> case_names(std::index_sequence<I...>) {
  return {std::get<I>(kReaders).name...};
}

// "struct variant DockerCommand::StartContainer with 2 elements", for each case that has
// fields of its own.
template <std::size_t... I>
std::array<std::string, kCaseCount> length_texts(std::index_sequence<I...>) {
  auto text = [](std::string_view name, std::size_t count) {
    return fmt::format("struct variant DockerCommand::{} with {} element{}", name, count,
                       count == 1 ? "" : "s");
  };
  return {text(std::get<I>(kReaders).name, std::get<I>(kReaders).fields.size())...};
}

// The case's members, from held-back entries (object form) or elements (array form).
struct Members {
  json::Object* entries;
  std::span<Value> elements;

  Status read(const json::RecordSpec& spec, json::content::FieldFn fn) const {
    if (entries != nullptr) return content::read_record_entries(*entries, spec, fn);
    return content::read_record_elements(elements, spec, fn);
  }
};

template <std::size_t I>
Status read_as(const Members& m, DockerCommand& out) {
  static const std::array<std::string, kCaseCount> kLengthTexts = length_texts(kCaseIndices);
  const auto& reader = std::get<I>(kReaders);
  const json::RecordSpec spec =
      reader.record != nullptr ? *reader.record
                               : json::RecordSpec{"struct variant", kLengthTexts[I], reader.fields};
  std::variant_alternative_t<I, Cases> c;
  auto s = m.read(spec, [&](std::size_t i, Value& v) { return reader.read_field(c, i, v); });
  if (!s) return s;
  out.value.template emplace<I>(std::move(c));
  return {};
}

// `index` comes from the names, so it is one of the cases.
template <std::size_t... I>
Status read_case(std::size_t index, const Members& m, DockerCommand& out,
                 std::index_sequence<I...>) {
  using Read = Status (*)(const Members&, DockerCommand&);
  static constexpr Read kRead[] = {&read_as<I>...};
  return kRead[index](m, out);
}

Status read_case(std::size_t index, const Members& m, DockerCommand& out) {
  return read_case(index, m, out, kCaseIndices);
}

}  // namespace

const std::array<std::string_view, std::variant_size_v<DockerCommand::Cases>>
    detail::kDockerCaseNames = case_names(kCaseIndices);

namespace {

const auto& kCaseNames = detail::kDockerCaseNames;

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
