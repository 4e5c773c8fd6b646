/*
 * Builds menu entries for the tray shell's model and lets a TrayError be thrown as an exception.
 */
#include "ui/tray_shell.h"

#include <boost/throw_exception.hpp>

#include <utility>

namespace vorn_desktop::ui {

MenuEntry MenuEntry::item(std::string id, std::string title) {
  MenuEntry entry;
  entry.id = std::move(id);
  entry.title = std::move(title);
  return entry;
}

MenuEntry MenuEntry::check_item(std::string id, std::string title) {
  // Adds only `checkable`; `checked` stays false.
  MenuEntry entry = item(std::move(id), std::move(title));
  entry.checkable = true;
  return entry;
}

MenuEntry MenuEntry::separator() {
  MenuEntry entry;
  entry.kind = Kind::Separator;
  return entry;
}

MenuEntry MenuEntry::submenu(std::string title, std::vector<MenuEntry> children) {
  MenuEntry entry;
  entry.kind = Kind::Submenu;
  entry.title = std::move(title);
  entry.children = std::move(children);
  return entry;
}

// Throws base::ResultError carrying the error's text, at the given source location.
void throw_exception_from_error(const TrayError& e, const boost::source_location& location) {
  boost::throw_exception(base::ResultError(e.message), location);
}

}  // namespace vorn_desktop::ui
