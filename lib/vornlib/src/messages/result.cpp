#include "vornlib/messages/result.h"

#include "records.h"

namespace vornlib::messages {
namespace {

const auto& kCaseNames = detail::kDockerCaseNames;
static_assert(std::variant_size_v<DockerCommandResult::Cases> == kCaseNames.size(),
              "each command case has a result case of the same name");

void write_exit_code(json::Writer& w, const std::optional<std::int64_t>& code) {
  w.key("exit_code");
  if (code) {
    w.number(*code);
  } else {
    w.null();
  }
}

void write_summary(json::Writer& w, const ContainerSummary& c) {
  w.begin_object();
  w.key("container_id");
  w.string(c.container_id);
  w.key("image");
  w.string(c.image);
  w.key("command");
  w.string(c.command);
  w.key("created");
  w.number(c.created);
  w.key("status");
  w.string(c.status);
  w.key("names");
  w.begin_array();
  for (const auto& n : c.names) w.string(n);
  w.end_array();
  w.end_object();
}

}  // namespace

void ContainerSummary::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("ContainerSummary")
      .field("container_id", container_id)
      .field("image", image)
      .field("command", command)
      .field("created", created)
      .field("status", status)
      .field("names", names)
      .finish();
}

std::string_view DockerCommandResult::case_name() const { return kCaseNames[value.index()]; }

void DockerCommandResult::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("type");
  w.string(case_name());
  if (const auto* c = std::get_if<CreateContainer>(&value)) {
    w.key("container_id");
    w.string(c->container_id);
  } else if (const auto* s = std::get_if<StartContainer>(&value)) {
    write_exit_code(w, s->exit_code);
  } else if (const auto* e = std::get_if<CreateExec>(&value)) {
    w.key("exec_id");
    w.string(e->exec_id);
  } else if (const auto* x = std::get_if<StartExec>(&value)) {
    write_exit_code(w, x->exit_code);
  } else if (const auto* l = std::get_if<ListContainers>(&value)) {
    w.key("containers");
    w.begin_array();
    for (const auto& c : l->containers) write_summary(w, c);
    w.end_array();
  }
  w.end_object();
}

void DockerCommandResult::debug_fmt(base::DebugFormatter& f) const {
  const std::string_view name = case_name();
  if (const auto* c = std::get_if<CreateContainer>(&value)) {
    f.debug_struct(name).field("container_id", c->container_id).finish();
  } else if (const auto* s = std::get_if<StartContainer>(&value)) {
    f.debug_struct(name).field("exit_code", s->exit_code).finish();
  } else if (const auto* e = std::get_if<CreateExec>(&value)) {
    f.debug_struct(name).field("exec_id", e->exec_id).finish();
  } else if (const auto* x = std::get_if<StartExec>(&value)) {
    f.debug_struct(name).field("exit_code", x->exit_code).finish();
  } else if (const auto* l = std::get_if<ListContainers>(&value)) {
    f.debug_struct(name).field("containers", l->containers).finish();
  } else {
    f.write(name);
  }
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
