#include "ui/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <string>
#include <utility>

namespace vorn_desktop::ui {

namespace asio = boost::asio;

struct GtkTray::Impl {
  struct Item {
    GtkWidget* widget = nullptr;
    gulong handler = 0;  // the "activate" handler, blocked while marks are set from code
    bool checkable = false;
  };

  std::function<void(TrayEvent)> on_event;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // The first item of each id in menu order. Items are owned by the menu.
  std::map<std::string, Item> items;
  // The ids of the items, owned here because GTK signal data is a bare pointer.
  std::vector<std::unique_ptr<std::string>> ids;

  static void on_activate(GtkMenuItem* /*item*/, gpointer data) {
    auto* self_and_id = static_cast<std::pair<Impl*, const std::string*>*>(data);
    self_and_id->first->on_event(MenuClick{*self_and_id->second});
  }

  std::vector<std::unique_ptr<std::pair<Impl*, const std::string*>>> bindings;

  void append(GtkWidget* shell, const MenuEntry& entry) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Submenu: {
        widget = gtk_menu_item_new_with_label(entry.title.c_str());
        GtkWidget* submenu = gtk_menu_new();
        for (const MenuEntry& child : entry.children) append(submenu, child);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        gtk_widget_show(submenu);
        break;
      }
      case MenuEntry::Kind::Item: {
        widget = entry.checkable ? gtk_check_menu_item_new_with_label(entry.title.c_str())
                                 : gtk_menu_item_new_with_label(entry.title.c_str());
        // Labels are shown as given: no mnemonics, so no accelerator either.
        gtk_menu_item_set_use_underline(GTK_MENU_ITEM(widget), FALSE);
        if (entry.checkable) {
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
        }
        ids.push_back(std::make_unique<std::string>(entry.id));
        bindings.push_back(
            std::make_unique<std::pair<Impl*, const std::string*>>(this, ids.back().get()));
        const gulong handler =
            g_signal_connect(widget, "activate", G_CALLBACK(on_activate), bindings.back().get());
        items.try_emplace(entry.id, Item{widget, handler, entry.checkable});
        break;
      }
    }
    gtk_widget_set_sensitive(widget, entry.enabled);
    // An item never shown is exported as hidden.
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
};

namespace {

// Runs `change` on the toolkit's thread (the default main context) and resumes the
// awaiting coroutine on its own executor with the result.
template <class R>
asio::awaitable<R> on_gtk_thread(std::function<R()> change) {
  auto initiate = [](auto handler, std::function<R()> change) {
    using Handler = decltype(handler);
    struct Call {
      std::function<R()> change;
      Handler handler;
      asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };
    auto work = asio::make_work_guard(handler);
    auto* call = new Call{std::move(change), std::move(handler), std::move(work)};
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          R result = call->change();
          auto executor = call->work.get_executor();
          asio::post(executor,
                     [handler = std::move(call->handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
          return G_SOURCE_REMOVE;
        },
        call);
  };
  R result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      initiate, asio::use_awaitable, std::move(change));
  co_return result;
}

}  // namespace

GtkTray::GtkTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkTray::~GtkTray() {
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
}

base::Result<std::unique_ptr<GtkTray>, TrayError> GtkTray::start(
    const std::vector<MenuEntry>& menu, const std::filesystem::path& icon,
    std::function<void(TrayEvent)> on_event) {
  // The worker already runs: GTK must not change the process's locale under it.
  gtk_disable_setlocale();
  g_set_prgname("vorn-desktop");
  // The indicator exports the application name as its title, and an empty title is
  // refused by hosts.
  g_set_application_name("Vorn Compute");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return TrayError{std::string("cannot open the display") +
                     (display != nullptr ? std::string(" '") + display + "'" : std::string())};
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string reason = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return TrayError{"no D-Bus session bus: " + reason};
  }
  g_object_unref(bus);

  auto impl = std::make_unique<Impl>();
  impl->on_event = std::move(on_event);
  impl->menu = gtk_menu_new();
  for (const MenuEntry& entry : menu) impl->append(impl->menu, entry);
  gtk_widget_show(impl->menu);

  impl->indicator =
      app_indicator_new("vorn-desktop", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl->indicator == nullptr) return TrayError{"cannot create the tray indicator"};
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  // It starts Passive, which hosts hide.
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<GtkTray>(new GtkTray(std::move(impl)));
}

void GtkTray::run() { gtk_main(); }

asio::awaitable<base::Result<bool, TrayError>> GtkTray::set_item_title(std::string id,
                                                                       std::string title) {
  Impl* impl = impl_.get();
  std::function<base::Result<bool, TrayError>()> change =
      [impl, id = std::move(id), title = std::move(title)]() -> base::Result<bool, TrayError> {
    auto found = impl->items.find(id);
    if (found == impl->items.end()) return false;
    gtk_menu_item_set_label(GTK_MENU_ITEM(found->second.widget), title.c_str());
    return true;
  };
  auto result = co_await on_gtk_thread(std::move(change));
  co_return result;
}

asio::awaitable<base::Result<void, TrayError>> GtkTray::set_item_checked(std::string id,
                                                                         bool checked) {
  Impl* impl = impl_.get();
  std::function<base::Result<void, TrayError>()> change =
      [impl, id = std::move(id), checked]() -> base::Result<void, TrayError> {
    auto found = impl->items.find(id);
    if (found == impl->items.end()) return TrayError{"no menu item with the id " + id};
    const Impl::Item& item = found->second;
    if (!item.checkable) return TrayError{"the menu item " + id + " has no check mark"};
    // Setting the mark emits "activate": that is no click.
    g_signal_handler_block(item.widget, item.handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item.widget), checked);
    g_signal_handler_unblock(item.widget, item.handler);
    return {};
  };
  auto result = co_await on_gtk_thread(std::move(change));
  co_return result;
}

}  // namespace vorn_desktop::ui
