#include "ui/gtk_tray.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/walled.h"
#include "ui/desktop_libraries.h"
#include "ui/log_target.h"

namespace vorn_desktop::ui {

namespace asio = boost::asio;

namespace {

// What a handler or source run by the toolkit's loop threw: logged, never let through
// GLib's frames.
void log_toolkit_failure(std::string_view what, const std::string& text) {
  VORN_ERROR(kLogTarget, "Tray: {} failed: {}", what, text);
}

}  // namespace

using desktop::Widget;

struct GtkTray::Impl {
  Impl(const desktop::TrayLibraries& libraries, GDBusConnection* session_bus)
      : gtk(libraries), bus(session_bus) {}
  ~Impl() { gtk.glib->object_unref(bus); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  struct Item {
    Widget* widget = nullptr;
    gulong handler = 0;  // the "activate" handler, blocked while marks are set from code
    bool checkable = false;
  };

  const desktop::TrayLibraries& gtk;
  // The process's session bus connection, held while the tray lives. GIO shares one and
  // closes it when its last reference goes; the indicator takes it after the check in
  // start(), and letting it go in between has the indicator connect anew while the old
  // connection is being closed, which fails now and then on a loaded machine.
  GDBusConnection* bus;
  std::function<void(TrayEvent)> on_event;
  desktop::Indicator* indicator = nullptr;
  Widget* menu = nullptr;
  // The first item of each id in menu order. Items are owned by the menu.
  std::map<std::string, Item> items;
  // The ids of the items, owned here because GTK signal data is a bare pointer.
  std::vector<std::unique_ptr<std::string>> ids;

  static void on_activate(Widget* /*item*/, gpointer data) {
    auto* self_and_id = static_cast<std::pair<Impl*, const std::string*>*>(data);
    // The click is lost; the menu stays.
    base::walled_void([&] { self_and_id->first->on_event(MenuClick{*self_and_id->second}); },
                      [&](const std::string& text) {
                        log_toolkit_failure("the click on " + *self_and_id->second, text);
                      });
  }

  std::vector<std::unique_ptr<std::pair<Impl*, const std::string*>>> bindings;

  // A change of the menu asked for from another thread: made on the toolkit's thread, or
  // refused once its loop has ended; either way the asker gets a result.
  struct Change {
    virtual ~Change() = default;
    virtual void finish(bool refused) = 0;
  };

  // Queues `change` for the toolkit's loop, or refuses it at once when the loop has
  // ended. Any thread.
  void ask(std::unique_ptr<Change> change) {
    {
      std::lock_guard lock(changes_mutex);
      if (!ended) {
        changes.push_back(std::move(change));
        if (changes_source == 0) {
          changes_source = gtk.glib->idle_add_full(G_PRIORITY_DEFAULT, make_changes, this, nullptr);
        }
        return;
      }
    }
    change->finish(true);
  }

  static gboolean make_changes(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // A pass that fails is tried again on the next turn: every change queued must reach
    // its asker.
    gboolean again = G_SOURCE_CONTINUE;
    base::walled_void([&] { again = make_queued_changes(impl); },
                      [](const std::string& text) { log_toolkit_failure("a menu change", text); });
    return again;
  }

  static gboolean make_queued_changes(Impl* impl) {
    for (;;) {
      std::unique_ptr<Change> next;
      {
        std::lock_guard lock(impl->changes_mutex);
        if (impl->changes.empty()) {
          impl->changes_source = 0;
          return G_SOURCE_REMOVE;
        }
        next = std::move(impl->changes.front());
        impl->changes.pop_front();
      }
      // One that fails does not keep the others from their turn.
      base::walled_void(
          [&] { next->finish(false); },
          [](const std::string& text) { log_toolkit_failure("a menu change", text); });
    }
  }

  // On the toolkit's thread once its loop has returned: from now on changes are refused,
  // and those still queued are made (`make_left`: the menu is still there) or refused.
  // Nothing else is run on the default main context, which nobody iterates any more: a
  // change left queued there would never give its asker a result.
  void end(bool make_left) {
    std::deque<std::unique_ptr<Change>> left;
    {
      std::lock_guard lock(changes_mutex);
      ended = true;
      left.swap(changes);
      if (changes_source != 0) gtk.glib->source_remove(changes_source);
      changes_source = 0;
    }
    for (auto& change : left) change->finish(!make_left);
  }

  std::mutex changes_mutex;
  std::deque<std::unique_ptr<Change>> changes;  // with changes_mutex, as all three
  guint changes_source = 0;                     // the queued make_changes, if any
  bool ended = false;

  void append(Widget* shell, const MenuEntry& entry) {
    Widget* widget = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        widget = gtk.separator_menu_item_new();
        break;
      case MenuEntry::Kind::Submenu: {
        widget = gtk.menu_item_new_with_label(entry.title.c_str());
        Widget* submenu = gtk.menu_new();
        for (const MenuEntry& child : entry.children) append(submenu, child);
        gtk.menu_item_set_submenu(widget, submenu);
        gtk.widget_show(submenu);
        break;
      }
      case MenuEntry::Kind::Item: {
        widget = entry.checkable ? gtk.check_menu_item_new_with_label(entry.title.c_str())
                                 : gtk.menu_item_new_with_label(entry.title.c_str());
        // Labels are shown as given: no mnemonics, so no accelerator either.
        gtk.menu_item_set_use_underline(widget, FALSE);
        if (entry.checkable) gtk.check_menu_item_set_active(widget, entry.checked);
        ids.push_back(std::make_unique<std::string>(entry.id));
        bindings.push_back(
            std::make_unique<std::pair<Impl*, const std::string*>>(this, ids.back().get()));
        const gulong handler =
            gtk.glib->signal_connect_data(widget, "activate", G_CALLBACK(on_activate),
                                          bindings.back().get(), nullptr, GConnectFlags{});
        items.try_emplace(entry.id, Item{widget, handler, entry.checkable});
        break;
      }
    }
    gtk.widget_set_sensitive(widget, entry.enabled);
    // An item never shown is exported as hidden.
    gtk.widget_show(widget);
    gtk.menu_shell_append(shell, widget);
  }
};

namespace {

constexpr const char* kEnded = "the tray has ended";

// Runs `change` on the toolkit's thread and resumes the awaiting coroutine on its own
// executor with the result; once the toolkit's loop has ended, resumes it with an error
// instead.
template <class R>
asio::awaitable<R> on_gtk_thread(GtkTray::Impl& impl, std::function<R()> change) {
  auto initiate = [&impl](auto handler, std::function<R()> change) {
    using Handler = decltype(handler);
    struct Call final : GtkTray::Impl::Change {
      Call(std::function<R()> c, Handler h)
          : change(std::move(c)), handler(std::move(h)), work(asio::make_work_guard(handler)) {}
      void finish(bool refused) override {
        R result = refused ? R(TrayError{kEnded}) : made();
        // Once the completion is posted the asker may resume, return and end its run time
        // before this thread gets on: nothing that counts as work on that run time may be
        // left here. The guard travels with the completion and is released on the run
        // time's own thread; the executor posted to counts nothing.
        auto executor =
            asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
        asio::post(executor,
                   [handler = std::move(handler), result = std::move(result),
                    work = std::move(work)]() mutable { std::move(handler)(std::move(result)); });
      }
      // The change's result; what it throws is its error, so that the asker still gets one.
      R made() {
        std::exception_ptr failure;
        R result = base::walled(failure, R(TrayError{}), [&] {
          base::fault_point::pass("tray change");
          return change();
        });
        if (failure) {
          result = R(TrayError{"the menu could not be changed: " + base::exception_text(failure)});
        }
        return result;
      }
      std::function<R()> change;
      Handler handler;
      asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };
    impl.ask(std::make_unique<Call>(std::move(change), std::move(handler)));
  };
  R result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      initiate, asio::use_awaitable, std::move(change));
  co_return result;
}

}  // namespace

GtkTray::GtkTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkTray::~GtkTray() {
  impl_->end(false);
  if (impl_->indicator != nullptr) impl_->gtk.glib->object_unref(impl_->indicator);
}

base::Result<std::unique_ptr<GtkTray>, TrayError> GtkTray::start(
    const std::vector<MenuEntry>& menu, const std::string& icon,
    std::function<void(TrayEvent)> on_event) {
  auto libraries = desktop::tray_libraries();
  if (!libraries) return libraries.error();
  const desktop::TrayLibraries& gtk = **libraries;
  static std::once_flag once;
  std::call_once(once, [&gtk] {
    // The worker already runs: GTK must not change the process's locale under it.
    gtk.disable_setlocale();
    gtk.glib->set_prgname("vorn-desktop");
    // The indicator exports the application name as its title, and an empty title is
    // refused by hosts.
    gtk.glib->set_application_name("Vorn Compute");
  });
  if (!gtk.init_check(nullptr, nullptr)) {
    const char* display = gtk.glib->getenv("DISPLAY");
    return TrayError{std::string("cannot open the display") +
                     (display != nullptr ? std::string(" '") + display + "'" : std::string())};
  }
  GError* error = nullptr;
  GDBusConnection* bus = gtk.glib->bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string reason = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) gtk.glib->error_free(error);
    return TrayError{"no D-Bus session bus: " + reason};
  }

  auto impl = std::make_unique<Impl>(gtk, bus);
  impl->on_event = std::move(on_event);
  impl->menu = gtk.menu_new();
  for (const MenuEntry& entry : menu) impl->append(impl->menu, entry);
  gtk.widget_show(impl->menu);

  impl->indicator =
      gtk.indicator_new("vorn-desktop", icon.c_str(), desktop::kIndicatorCategoryApplicationStatus);
  if (impl->indicator == nullptr) return TrayError{"cannot create the tray indicator"};
  gtk.indicator_set_menu(impl->indicator, impl->menu);
  // It starts Passive, which hosts hide.
  gtk.indicator_set_status(impl->indicator, desktop::kIndicatorStatusActive);
  return std::unique_ptr<GtkTray>(new GtkTray(std::move(impl)));
}

void GtkTray::run() {
  impl_->gtk.main();
  impl_->end(true);
}

void GtkTray::quit() {
  impl_->gtk.glib->idle_add(
      [](gpointer libraries) -> gboolean {
        base::walled_void(
            [&] { static_cast<const desktop::TrayLibraries*>(libraries)->main_quit(); },
            [](const std::string& text) { log_toolkit_failure("ending the loop", text); });
        return G_SOURCE_REMOVE;
      },
      const_cast<desktop::TrayLibraries*>(&impl_->gtk));
}

asio::awaitable<base::Result<bool, TrayError>> GtkTray::set_item_title(std::string id,
                                                                       std::string title) {
  Impl* impl = impl_.get();
  std::function<base::Result<bool, TrayError>()> change =
      [impl, id = std::move(id), title = std::move(title)]() -> base::Result<bool, TrayError> {
    auto found = impl->items.find(id);
    if (found == impl->items.end()) return false;
    impl->gtk.menu_item_set_label(found->second.widget, title.c_str());
    return true;
  };
  auto result = co_await on_gtk_thread(*impl, std::move(change));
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
    impl->gtk.glib->signal_handler_block(item.widget, item.handler);
    impl->gtk.check_menu_item_set_active(item.widget, checked);
    impl->gtk.glib->signal_handler_unblock(item.widget, item.handler);
    return {};
  };
  auto result = co_await on_gtk_thread(*impl, std::move(change));
  co_return result;
}

}  // namespace vorn_desktop::ui
