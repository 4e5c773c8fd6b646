/*
 * Writes a container's attach flags and StdinOnce as creation labels and reads them back from an
 * inspection, and builds the attach request's query. labels and of use the same four label names,
 * so an inspection reads back through of what labels wrote, even where the engine reports the
 * configuration flags differently.
 */
#include "execution/containers/attach_flags.h"

#include <string_view>

#include "engine/encoding.h"

namespace provider::execution {

namespace {

constexpr std::string_view kAttachStdinLabel = "vorncompute.attach_stdin";
constexpr std::string_view kAttachStdoutLabel = "vorncompute.attach_stdout";
constexpr std::string_view kAttachStderrLabel = "vorncompute.attach_stderr";
constexpr std::string_view kStdinOnceLabel = "vorncompute.stdin_once";

}  // namespace

std::vector<std::pair<std::string, std::string>> AttachFlags::labels() const {
  return {{std::string(kAttachStdinLabel), engine::flag_text(attach_stdin)},
          {std::string(kAttachStdoutLabel), engine::flag_text(attach_stdout)},
          {std::string(kAttachStderrLabel), engine::flag_text(attach_stderr)},
          {std::string(kStdinOnceLabel), engine::flag_text(stdin_once)}};
}

AttachFlags AttachFlags::of(const engine::ContainerInspection::Config& config) {
  auto setting = [&](std::string_view label, bool configured) {
    auto said = config.label(label);
    // Example: a label of "false" with config.attach_stdout true gives false. An absent label, or
    // one with any other text, gives the configuration's flag.
    return said == "true" || said == "false" ? *said == "true" : configured;
  };
  return AttachFlags{setting(kAttachStdinLabel, config.attach_stdin),
                     setting(kAttachStdoutLabel, config.attach_stdout),
                     setting(kAttachStderrLabel, config.attach_stderr),
                     setting(kStdinOnceLabel, config.stdin_once)};
}

engine::Query AttachFlags::attach_query() const {
  // stdin_once is not part of the query; stream=true asks for the live streams.
  return {{"stdin", engine::flag_text(attach_stdin)},
          {"stdout", engine::flag_text(attach_stdout)},
          {"stderr", engine::flag_text(attach_stderr)},
          {"stream", "true"}};
}

}  // namespace provider::execution
