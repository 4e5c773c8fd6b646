// What the tray's logic needs of a tray shell: a menu model to show, the events of the
// icon and its menu, and the changes made to the shown menu afterwards (retitling an
// item, setting a check mark). The GTK shell (gtk_tray.h) implements it for the desktop;
// tests give a recording fake.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace vorn_desktop::ui {

// One entry of a menu: a text item, a separator or a submenu.
struct MenuEntry {
  enum class Kind { Item, Separator, Submenu };

  Kind kind = Kind::Item;
  std::string id;     // items only; the text a click reports
  std::string title;  // items and submenus
  bool enabled = true;
  // Items only: whether the item can carry a check mark at all (the schedule toggles),
  // and the mark it carries.
  bool checkable = false;
  bool checked = false;
  std::vector<MenuEntry> children;  // submenus only

  static MenuEntry item(std::string id, std::string title);
  static MenuEntry check_item(std::string id, std::string title);
  static MenuEntry separator();
  static MenuEntry submenu(std::string title, std::vector<MenuEntry> children);

  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// A failure of the tray shell; its text is all there is to it.
struct TrayError {
  TrayError() = default;
  explicit TrayError(std::string text) : message(std::move(text)) {}
  std::string message;
  const std::string& display() const { return message; }
};

[[noreturn]] void throw_exception_from_error(const TrayError& e,
                                             const boost::source_location& location);

// Events of the icon and its menu. Positions and sizes are physical pixels.
struct Point {
  double x = 0;
  double y = 0;
};
struct Size {
  double width = 0;
  double height = 0;
};
struct MenuClick {
  std::string id;
};
struct IconClick {
  enum class Button { Left, Right, Double };
  Button button = Button::Left;
  Point position;
  Size size;
};
using TrayEvent = std::variant<MenuClick, IconClick>;

// The shown menu, as the event handlers change it. Items are found by id; with two items
// of one id the first in menu order is meant. The calls may come from any thread; the
// shell makes the change on its own thread and resumes the caller afterwards.
class TrayHandle {
 public:
  virtual ~TrayHandle() = default;

  // Retitles the item `id`. False when the menu has no such item (nothing changes then).
  virtual boost::asio::awaitable<base::Result<bool, TrayError>> set_item_title(
      std::string id, std::string title) = 0;
  // Sets the check mark of the item `id` without reporting it as a click. A missing
  // item or one that cannot carry a mark is an error.
  virtual boost::asio::awaitable<base::Result<void, TrayError>> set_item_checked(std::string id,
                                                                                 bool checked) = 0;
};

}  // namespace vorn_desktop::ui
