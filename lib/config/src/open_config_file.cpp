// A configuration's file opened for the user with the desktop's default application.
#include "all_configs_log.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/quoted.h"
#include "config/all_configs.h"
#include "platform/open_with.h"

namespace config::all_configs {

void open_config_file(std::string_view name, const Context& context) {
  auto path = config_file_path(name, context);
  if (!path) {
    VORN_WARN(kAllConfigsLog, "Error opening {} config: {}", name, path.error());
    return;
  }
  VORN_INFO(kAllConfigsLog, "Opening {} config {:?}", name, base::dbg(path->native()));
  // An opener that starts and then fails is told of on the thread that reaps it.
  auto on_exit = [name = std::string(name)](int wait_status) {
    if (auto why = platform::opener_failure(wait_status)) {
      VORN_WARN(kAllConfigsLog, "Error opening {} config: {}", name, *why);
    }
  };
  if (auto error = platform::open_with_default_app(*path, std::move(on_exit))) {
    VORN_WARN(kAllConfigsLog, "Error opening {} config: {}", name, base::IoError(error).display());
  }
}

}  // namespace config::all_configs
