#include "vornlib/messages/result.h"

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "record.h"
#include "records.h"

namespace vornlib::messages {

namespace detail {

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

static_assert(std::variant_size_v<DockerCommandResult::Cases> == detail::kDockerCaseNames.size(),
              "each command case has a result case of the same name");

// The fields each case writes after its "type" entry.
template <class Case>
constexpr auto kCaseFields = detail::fields();

template <>
constexpr auto kCaseFields<Result::CreateContainer> =
    detail::fields(field<&Result::CreateContainer::container_id>("container_id", required));

template <>
constexpr auto kCaseFields<Result::StartContainer> =
    detail::fields(field<&Result::StartContainer::exit_code>("exit_code", optional));

template <>
constexpr auto kCaseFields<Result::CreateExec> =
    detail::fields(field<&Result::CreateExec::exec_id>("exec_id", required));

template <>
constexpr auto kCaseFields<Result::StartExec> =
    detail::fields(field<&Result::StartExec::exit_code>("exit_code", optional));

template <>
constexpr auto kCaseFields<Result::ListContainers> =
    detail::fields(field<&Result::ListContainers::containers>("containers", required));

template <class Case>
constexpr const auto& fields_of() {
  static_assert(kCaseFields<Case>.specs.size() != 0 || std::is_empty_v<Case>,
                "a case with fields has a table of them");
  return kCaseFields<Case>;
}

// Calls `f` with the case that `value` holds (std::visit costs more to compile).
template <class F>
void with_case(const Result::Cases& value, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((value.index() == I && (f(*std::get_if<I>(&value)), true)) || ...);
  }(std::make_index_sequence<std::variant_size_v<Result::Cases>>());
}

}  // namespace

void ContainerSummary::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }

std::string_view DockerCommandResult::case_name() const {
  return detail::kDockerCaseNames[value.index()];
}

void DockerCommandResult::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("type");
  w.string(case_name());
  with_case(value, [&](const auto& c) { fields_of<std::decay_t<decltype(c)>>().write(w, c); });
  w.end_object();
}

// A case without fields prints as its bare name.
void DockerCommandResult::debug_fmt(base::DebugFormatter& f) const {
  with_case(value, [&](const auto& c) {
    fields_of<std::decay_t<decltype(c)>>().debug(f, case_name(), c);
  });
}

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
