/*
 * Describes each case of a Docker command result once, as a name and a field table, and drives its
 * JSON output, its debug text and its case name from those tables. A compile-time variable
 * template holds one table per case, and `result_case_of` rejects any case that has none.
 * `with_case` finds the alternative the variant holds and hands it to a generic lambda. That
 * lambda reads the table and writes or prints through it. `ContainerSummary` uses the shared
 * record table, the same way the other message records do.
 */
#include "vornlib/messages/result.h"

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "record.h"

namespace vornlib::messages {

namespace detail {

// Field table for the generic record writer and debug printer: every entry of a container summary
// is required.
template <>
inline constexpr auto kRecord<ContainerSummary> =
    record("ContainerSummary", field<&ContainerSummary::container_id>("container_id", required),
           field<&ContainerSummary::image>("image", required),
           field<&ContainerSummary::command>("command", required),
           field<&ContainerSummary::created>("created", required),
           field<&ContainerSummary::status>("status", required),
           field<&ContainerSummary::names>("names", required));

}  // namespace detail

namespace {

using detail::field;
using detail::optional;
using detail::required;
using Result = DockerCommandResult;

// A case: the name its "type" entry and its debug text give, and the fields it writes
// after that entry.
template <class... F>
struct ResultCase {
  // The text written as the value of "type", and also the case's debug name.
  std::string_view name;
  detail::Fields<F...> fields;
};

// Bundles a name with zero or more field descriptors; a case built from the name alone has an
// empty field table.
template <class... F>
constexpr ResultCase<F...> result_case(std::string_view name, F... f) {
  return {name, detail::fields(f...)};
}

// Every case of DockerCommandResult::Cases has one below: a missing one does not compile.
template <class C>
constexpr std::nullptr_t kResultCase = nullptr;

// Cases with no data get a name-only table, so their JSON is just the "type" entry.
template <>
constexpr auto kResultCase<Result::PullImage> = result_case("PullImage");

template <>
constexpr auto kResultCase<Result::CreateContainer> = result_case(
    "CreateContainer", field<&Result::CreateContainer::container_id>("container_id", required));

template <>
constexpr auto kResultCase<Result::CopyIntoContainer> = result_case("CopyIntoContainer");

template <>
constexpr auto kResultCase<Result::CopyFromContainer> = result_case("CopyFromContainer");

// exit_code is optional here and for StartExec, unlike the required ids of CreateContainer and
// CreateExec.
template <>
constexpr auto kResultCase<Result::StartContainer> =
    result_case("StartContainer", field<&Result::StartContainer::exit_code>("exit_code", optional));

template <>
constexpr auto kResultCase<Result::CreateExec> =
    result_case("CreateExec", field<&Result::CreateExec::exec_id>("exec_id", required));

template <>
constexpr auto kResultCase<Result::StartExec> =
    result_case("StartExec", field<&Result::StartExec::exit_code>("exit_code", optional));

template <>
constexpr auto kResultCase<Result::ListContainers> = result_case(
    "ListContainers", field<&Result::ListContainers::containers>("containers", required));

template <>
constexpr auto kResultCase<Result::StreamContainerLogs> = result_case("StreamContainerLogs");

template <>
constexpr auto kResultCase<Result::KillContainer> = result_case("KillContainer");

template <>
constexpr auto kResultCase<Result::RemoveContainer> = result_case("RemoveContainer");

// The primary template is a `nullptr_t` constant, so its declared type is `const std::nullptr_t`;
// `with_case` instantiates this for every alternative, so a case without a specialization fails
// this assertion at compile time.
template <class C>
constexpr const auto& result_case_of(const C&) {
  static_assert(!std::is_same_v<decltype(kResultCase<C>), const std::nullptr_t>,
                "every result case has its name and fields below");
  return kResultCase<C>;
}

// Calls `f` with the case that `value` holds (std::visit costs more to compile).
template <class F>
void with_case(const Result::Cases& value, F&& f) {
  // The fold tests each index in turn; for the matching index the comma makes the call yield true,
  // so `||` stops there. A valueless variant matches no index, `f` never runs, and `case_name`
  // then returns an empty view.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((value.index() == I && (f(*std::get_if<I>(&value)), true)) || ...);
  }(std::make_index_sequence<std::variant_size_v<Result::Cases>>());
}

}  // namespace

void ContainerSummary::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }

std::string_view DockerCommandResult::case_name() const {
  std::string_view name;
  with_case(value, [&](const auto& c) { name = result_case_of(c).name; });
  return name;
}

// Output is one object whose first key is "type"; for example CreateContainer gives
// "type":"CreateContainer" followed by its container_id entry.
void DockerCommandResult::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("type");
  with_case(value, [&](const auto& c) {
    const auto& table = result_case_of(c);
    w.string(table.name);
    table.fields.write(w, c);
  });
  w.end_object();
}

// A case without fields prints as its bare name.
void DockerCommandResult::debug_fmt(base::DebugFormatter& f) const {
  with_case(value, [&](const auto& c) {
    const auto& table = result_case_of(c);
    table.fields.debug(f, table.name, c);
  });
}

// Wraps the Docker result as the single entry of an outer object: {"Docker":{"type":...}}.
void CommandResult::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("Docker");
  docker.write_json(w);
  w.end_object();
}

void CommandResult::debug_fmt(base::DebugFormatter& f) const {
  f.debug_tuple("Docker").field(docker).finish();
}

}  // namespace vornlib::messages
