/*
 * Reads a Command from JSON and prints commands. A Command is an external "Docker" tag around a
 * versioned envelope, whose "type" entry picks one DockerCommand case. Each case has a kCase
 * table, or HoldsDescription for the two cases that carry a whole description. case_names builds
 * kCaseNames from those tables in variant order, so the index found for a "type" text is also the
 * variant index. read_case turns that runtime index into a call to read_as<I> through an array of
 * function pointers; read_as fills the case and emplaces it. In the object form "version" and
 * "type" may stand anywhere; in the array form they are elements 0 and 1.
 */
#include "vornlib/messages/command.h"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "record.h"
#include "records.h"

namespace vornlib::messages {

namespace {

using json::Status;
using json::Value;
namespace content = json::content;
using Cases = DockerCommand::Cases;
using PullImage = DockerCommand::PullImage;
using CreateContainer = DockerCommand::CreateContainer;
using CopyIntoContainer = DockerCommand::CopyIntoContainer;
using CopyFromContainer = DockerCommand::CopyFromContainer;
using StartContainer = DockerCommand::StartContainer;
using CreateExec = DockerCommand::CreateExec;
using StartExec = DockerCommand::StartExec;
using ListContainers = DockerCommand::ListContainers;
using StreamContainerLogs = DockerCommand::StreamContainerLogs;
using KillContainer = DockerCommand::KillContainer;
using RemoveContainer = DockerCommand::RemoveContainer;

using detail::field;
using detail::optional;
using detail::required;

// Command has a single external tag, so a successful match in this list is always index 0.
constexpr std::string_view kDockerName[] = {"Docker"};
// The only version the envelope accepts; take_tag and variant_index match against this one-element
// list.
constexpr std::string_view kEnvelopeTag[] = {DockerCommandProto::kVersion};

// CreateContainer and CreateExec hold their description whole: its fields are the case's
// members, and the case prints as CreateContainer(ContainerDesc { ... }).
struct HoldsDescription {
  // Used both as the case's text in kCaseNames and as its debug name. read_description and the
  // description's own debug_fmt supply everything else.
  std::string_view name;
};

template <class... F>
constexpr auto docker_case(std::string_view name, F... f) {
  // Every case's expected texts name DockerCommand, for example "struct variant
  // DockerCommand::PullImage with 2 elements".
  return detail::variant_case("DockerCommand", name, f...);
}

template <class Copy>
constexpr auto copy_case(std::string_view name) {
  // Both copy directions have the same four members, so one helper builds both tables; the
  // resulting records differ only in name.
  return docker_case(name, field<&Copy::container>("container", required),
                     field<&Copy::bucket_id>("bucket_id", required),
                     field<&Copy::remote_key>("remote_key", required),
                     field<&Copy::local_path>("local_path", required));
}

// How each case reads and prints; every case of DockerCommand::Cases has one below (the
// names' array is made from them, so a missing one does not compile).
template <class Case>
constexpr std::nullptr_t kCase = nullptr;

template <>
constexpr auto kCase<PullImage> =
    docker_case("PullImage", field<&PullImage::image>("image", required),
                field<&PullImage::registry_auth>("registry_auth", optional));

template <>
constexpr auto kCase<CreateContainer> = HoldsDescription{"CreateContainer"};

template <>
constexpr auto kCase<CopyIntoContainer> = copy_case<CopyIntoContainer>("CopyIntoContainer");

template <>
constexpr auto kCase<CopyFromContainer> = copy_case<CopyFromContainer>("CopyFromContainer");

template <>
constexpr auto kCase<StartContainer> =
    docker_case("StartContainer", field<&StartContainer::container>("container", required),
                field<&StartContainer::detach>("detach", required));

template <>
constexpr auto kCase<CreateExec> = HoldsDescription{"CreateExec"};

template <>
constexpr auto kCase<StartExec> = docker_case(
    "StartExec", field<&StartExec::exec_id>("exec_id", required),
    field<&StartExec::detach>("detach", required), field<&StartExec::tty>("tty", required));

template <>
constexpr auto kCase<ListContainers> =
    docker_case("ListContainers", field<&ListContainers::all>("all", required));

template <>
constexpr auto kCase<StreamContainerLogs> = docker_case(
    "StreamContainerLogs", field<&StreamContainerLogs::container>("container", required),
    field<&StreamContainerLogs::stdout>("stdout", required),
    field<&StreamContainerLogs::stderr>("stderr", required),
    field<&StreamContainerLogs::tail>("tail", optional));

template <>
constexpr auto kCase<KillContainer> =
    docker_case("KillContainer", field<&KillContainer::container>("container", required),
                field<&KillContainer::signal>("signal", optional));

template <>
constexpr auto kCase<RemoveContainer> =
    docker_case("RemoveContainer", field<&RemoveContainer::container>("container", required),
                field<&RemoveContainer::force>("force", required));

template <class Case>
constexpr bool kHoldsDescription = std::is_same_v<decltype(kCase<Case>), const HoldsDescription>;

constexpr std::size_t kCaseCount = std::variant_size_v<Cases>;
constexpr auto kCaseIndices = std::make_index_sequence<kCaseCount>();

template <std::size_t... I>
constexpr std::array<std::string_view, kCaseCount> case_names(std::index_sequence<I...>) {
  return {kCase<std::variant_alternative_t<I, Cases>>.name...};
}

template <std::size_t I>
Status read_as(const detail::Members& m, DockerCommand& out) {
  using Case = std::variant_alternative_t<I, Cases>;
  // The case is filled completely before it goes into the variant, so a failed read leaves
  // out.value unchanged.
  Case c;
  if constexpr (kHoldsDescription<Case>) {
    if (auto s = detail::read_description(m, c.desc); !s) return s;
  } else {
    if (auto s = detail::read_members(m, c, kCase<Case>); !s) return s;
  }
  out.value.template emplace<I>(std::move(c));
  return {};
}

// `index` comes from the names, so it is one of the cases.
template <std::size_t... I>
Status read_case(std::size_t index, const detail::Members& m, DockerCommand& out,
                 std::index_sequence<I...>) {
  using Read = Status (*)(const detail::Members&, DockerCommand&);
  static constexpr Read kRead[] = {&read_as<I>...};
  // There is no bounds check: index must be below kCaseCount.
  return kRead[index](m, out);
}

Status read_case(std::size_t index, const detail::Members& m, DockerCommand& out) {
  return read_case(index, m, out, kCaseIndices);
}

// The names of the cases, in declaration order.
constexpr auto kCaseNames = case_names(kCaseIndices);

// The envelope's content: "type" first (wherever it stands), then the members.
Status read_docker_command(Value& v, DockerCommand& out) {
  if (v.is_object()) {
    json::Object& entries = v.as_object();
    // Removes "version" from the object wherever it stands, so it is not taken for one of the
    // case's members.
    auto version = content::take_tag(entries, "version", kEnvelopeTag, true);
    if (!version) return version.error();
    auto type = content::take_tag(entries, "type", kCaseNames, true);
    if (!type) return type.error();
    // Once both tags are removed, only the case's members remain. For example,
    // {"all":true,"type":"ListContainers","version":V} leaves {"all":true}.
    return read_case(*type, detail::Members{&entries, {}}, out);
  }
  if (v.is_array()) {
    std::span<Value> elements(v.as_array());
    // A short array gives the same missing-field error as the object form, naming the first tag
    // that is absent.
    if (elements.empty()) return json::JsonError::missing_field("version");
    auto version = content::variant_index(elements[0], kEnvelopeTag, true);
    if (!version) return version.error();
    if (elements.size() < 2) return json::JsonError::missing_field("type");
    auto type = content::variant_index(elements[1], kCaseNames, true);
    if (!type) return type.error();
    // The members are the elements from index 2 on, read in table order. For example,
    // [V,"StartExec","e1",false,true] fills exec_id, detach and tty.
    return read_case(*type, detail::Members{nullptr, elements.subspan(2)}, out);
  }
  return json::JsonError::invalid_type(v.description(),
                                       "internally tagged enum DockerCommandProto");
}

template <class Case>
void debug_case(base::DebugFormatter& f, const Case& c) {
  if constexpr (kHoldsDescription<Case>) {
    // Prints as CreateContainer(ContainerDesc { ... }), using the description's own debug_fmt.
    f.debug_tuple(kCase<Case>.name).field(c.desc).finish();
  } else {
    kCase<Case>.fields.debug(f, kCase<Case>.name, c);
  }
}

}  // namespace

// Correct only because kCaseNames follows the variant's alternative order.
std::string_view DockerCommand::case_name() const { return kCaseNames[value.index()]; }

void DockerCommand::debug_fmt(base::DebugFormatter& f) const {
  std::visit([&](const auto& c) { debug_case(f, c); }, value);
}

void DockerCommandProto::debug_fmt(base::DebugFormatter& f) const {
  // The version tag is printed as a tuple name around the command.
  f.debug_tuple(kVersion).field(command).finish();
}

json::Result<Command> Command::from_value(json::Value& value) {
  auto tag = content::external_tag(value, kDockerName);
  if (!tag) return tag.error();
  // A bare "Docker" string has no content, but this variant needs its envelope.
  if (tag->value == nullptr)
    return json::JsonError::invalid_type("unit variant", "newtype variant");
  Command out;
  // Fills out.docker.command in place; on error out is dropped and only the error is returned.
  if (auto s = read_docker_command(*tag->value, out.docker.command); !s) return s.error();
  return out;
}

void Command::debug_fmt(base::DebugFormatter& f) const {
  f.debug_tuple("Docker").field(docker).finish();
}

}  // namespace vornlib::messages
