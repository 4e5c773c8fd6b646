// The tray shell of the Linux desktop: GTK 3 with an Ayatana application indicator (a
// StatusNotifierItem whose menu is exported over D-Bus; where no StatusNotifierWatcher
// runs, the library falls back to the XEmbed tray by itself).
//
// GTK is single-threaded: everything GTK is done on the thread that called start() and
// runs run(); set_item_title and set_item_checked may be called from any thread and
// resume their caller once the toolkit's thread has made the change. Once run() has
// returned they fail at once with "the tray has ended" (a change asked for before that
// is still made), so that no handler waits for a loop that has quit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/tray_shell.h"

namespace vorn_desktop::ui {

class GtkTray final : public TrayHandle {
 public:
  // Connects to the display and the D-Bus session bus, builds the menu and shows the
  // indicator with `icon`: the absolute path of a PNG, or a theme icon name. `on_event`
  // runs on the toolkit's thread for every click and must return at once.
  static base::Result<std::unique_ptr<GtkTray>, TrayError> start(
      const std::vector<MenuEntry>& menu, const std::string& icon,
      std::function<void(TrayEvent)> on_event);
  ~GtkTray() override;

  // Runs the toolkit's loop on the calling thread (the one that called start) until
  // quit(); then makes the changes still queued and refuses later ones. Once only.
  void run();
  // Ends run(), also when called before it: queued for the toolkit's thread, so any
  // thread may call it.
  void quit();

  boost::asio::awaitable<base::Result<bool, TrayError>> set_item_title(std::string id,
                                                                       std::string title) override;
  boost::asio::awaitable<base::Result<void, TrayError>> set_item_checked(std::string id,
                                                                         bool checked) override;

  struct Impl;

 private:
  explicit GtkTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn_desktop::ui
