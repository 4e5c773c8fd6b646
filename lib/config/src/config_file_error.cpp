// The texts of the store's error: what users see in the log, and the debug form that
// keeps the cause.
#include <string>
#include <string_view>

#include "config/all_configs.h"

namespace config::all_configs {

// Fixed texts per kind; only BadConfigDirectory appends its detail, and Io hands over to the
// wrapped IO error's own text, or gives an empty string when none is held. The return after the
// switch covers a value outside the enumerators.
std::string ConfigFileError::display() const {
  switch (kind_) {
    case Kind::BadYaml:
      return "Bad YAML data";
    case Kind::DirectoryCreation:
      return "Failed to create directory";
    case Kind::Load:
      return "Failed to load configuration file";
    case Kind::BadConfigDirectory:
      return "Bad configuration directory: " + detail_;
    case Kind::Serialization:
      return "Failed to serialize configuration data into YAML";
    case Kind::Write:
      return "Failed to write configuration file";
    case Kind::Read:
      return "Failed to read configuration file";
    case Kind::Open:
      return "Failed to open configuration file";
    case Kind::Io:
      return io_ ? io_->display() : std::string();
  }
  return {};
}

void ConfigFileError::debug_fmt(base::DebugFormatter& f) const {
  if (kind_ == Kind::Io) {
    f.debug_tuple("IoError").field(*io_).finish();
    return;
  }
  // Indexed by the enum's underlying value, so its order must follow the kinds from BadYaml to
  // Open; Io has no entry because that kind returned above.
  static constexpr std::string_view kNames[] = {"BadYaml",       "DirectoryCreation",
                                                "Load",          "BadConfigDirectory",
                                                "Serialization", "Write",
                                                "Read",          "Open"};
  struct Inner {
    std::string_view name;
    const std::string& detail;
    void debug_fmt(base::DebugFormatter& f) const { f.debug_tuple(name).field(detail).finish(); }
  };
  f.debug_tuple("ConfigError").field(Inner{kNames[static_cast<int>(kind_)], detail_}).finish();
}

// Raises base::ResultError with the display text only, so nothing of the kind or detail beyond
// that text travels with it.
void throw_exception_from_error(const ConfigFileError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

}  // namespace config::all_configs
