#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {
namespace {

// An absolute path is one that starts at the root; the test on the text comes first, as
// making a path splits it into its components.
std::optional<std::filesystem::path> absolute_or_none(const char* text) {
  if (text == nullptr || *text != '/') return std::nullopt;
  return std::filesystem::path(text);
}

std::optional<std::filesystem::path> password_database_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return absolute_or_none(found->pw_dir);
}

// An XDG folder: the variable when it holds an absolute path, else `fallback` under home.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  if (auto dir = absolute_or_none(std::getenv(variable))) return dir;
  auto home = home_dir();
  if (!home) return std::nullopt;
  // Joined as text and made a path once: the folders are found anew before every queue
  // poll, and each path made splits its text into components.
  std::string joined = home->native();
  if (joined.back() != '/') joined += '/';
  joined += fallback;
  return std::filesystem::path(std::move(joined));
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return absolute_or_none(home);
  return password_database_home();
}

std::optional<UserDirs> user_dirs() {
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!config || !data) return std::nullopt;
  return UserDirs{std::move(*config), std::move(*data)};
}

std::optional<std::filesystem::path> runtime_dir() {
  return absolute_or_none(std::getenv("XDG_RUNTIME_DIR"));
}

}  // namespace platform
