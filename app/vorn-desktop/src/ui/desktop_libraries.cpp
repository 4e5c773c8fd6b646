/*
 * Loads the desktop libraries by soname at run time and fills tables of function pointers from
 * their entry points, each table built once per process in a function-local static. The picture
 * library's table needs GLib's, so load_pixbuf first loads GLib through loaded_once and keeps a
 * pointer to that shared table. load_tray fills a TrayLibraries from the picture library, the
 * toolkit and the indicator in turn, then copies the GLib pointer up. A successful tray_libraries
 * call publishes the result in an atomic pointer that loaded_tray_libraries reads.
 */
#include "ui/desktop_libraries.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "platform/loaded_library.h"

namespace vorn_desktop::ui::desktop {
namespace {

constexpr const char* kGLibLibrary = "libgio-2.0.so.0";
constexpr const char* kPixbufLibrary = "libgdk_pixbuf-2.0.so.0";
constexpr const char* kToolkitLibrary = "libgtk-3.so.0";
constexpr const char* kIndicatorLibrary = "libayatana-appindicator3.so.1";

// One loaded library and the first entry point it lacked, in the tray's error.
class Library {
 public:
  // Loads `name`; false with the loader's reason in `error` when it cannot.
  bool open(const std::string& name, TrayError& error) {
    // Built in place and kept even when loading fails, so load_error() and name() stay readable
    // from library_ afterwards.
    library_.emplace(name);
    if (!library_->loaded()) {
      error = TrayError{"cannot load a desktop library: " + library_->load_error()};
    }
    return library_->loaded();
  }

  template <class Fn>
  void bind(Fn& fn, const char* symbol) {
    // Only after open returned true: every loader here returns before binding when open fails, as
    // library_ would otherwise be empty.
    library_->bind(fn, symbol);
  }

  // False with the first missing entry point named in `error`.
  bool complete(TrayError& error) const {
    // A missing symbol does not stop the binding; the check comes once after all binds, and the
    // error names what missing() reports.
    if (library_->missing().empty()) return true;
    error = TrayError{"the desktop library " + library_->name() + " has no entry point " +
                      library_->missing()};
    return false;
  }

 private:
  std::optional<platform::LoadedLibrary> library_;
};

bool load_glib(const std::string& name, GLibLibrary& out, TrayError& error) {
  Library library;
  if (!library.open(name, error)) return false;
  library.bind(out.object_ref, "g_object_ref");
  library.bind(out.object_unref, "g_object_unref");
  library.bind(out.free, "g_free");
  library.bind(out.error_free, "g_error_free");
  library.bind(out.getenv, "g_getenv");
  library.bind(out.set_prgname, "g_set_prgname");
  library.bind(out.set_application_name, "g_set_application_name");
  library.bind(out.idle_add, "g_idle_add");
  library.bind(out.idle_add_full, "g_idle_add_full");
  library.bind(out.source_remove, "g_source_remove");
  library.bind(out.signal_connect_data, "g_signal_connect_data");
  library.bind(out.signal_handler_block, "g_signal_handler_block");
  library.bind(out.signal_handler_unblock, "g_signal_handler_unblock");
  library.bind(out.bus_get_sync, "g_bus_get_sync");
  return library.complete(error);
}

// The table that `load` fills from `name`, loaded by the first call for that table.
template <class Table, bool (*load)(const std::string&, Table&, TrayError&)>
const base::Result<Table, TrayError>& loaded_once(const char* name) {
  // One static per (Table, load) pair, initialised once even under concurrent first calls. The
  // first caller's `name` decides the result for every later call. A failure is kept too, so later
  // calls get the same error.
  static const base::Result<Table, TrayError> loaded = [name]() -> base::Result<Table, TrayError> {
    Table table{};
    TrayError error;
    // The TrayError converts into the Result's error side; `table` is only returned when every
    // entry point was bound.
    if (!load(name, table, error)) return error;
    return table;
  }();
  return loaded;
}

bool load_pixbuf(const std::string& name, PixbufLibrary& out, TrayError& error) {
  const auto& glib = loaded_once<GLibLibrary, load_glib>(kGLibLibrary);
  if (!glib) {
    error = glib.error();
    return false;
  }
  // Points into the static in loaded_once, which lives until the process ends, so the pointer
  // stays valid.
  out.glib = &*glib;
  Library library;
  if (!library.open(name, error)) return false;
  library.bind(out.loader_new_with_type, "gdk_pixbuf_loader_new_with_type");
  library.bind(out.loader_write, "gdk_pixbuf_loader_write");
  library.bind(out.loader_close, "gdk_pixbuf_loader_close");
  library.bind(out.loader_get_pixbuf, "gdk_pixbuf_loader_get_pixbuf");
  library.bind(out.get_bits_per_sample, "gdk_pixbuf_get_bits_per_sample");
  library.bind(out.get_has_alpha, "gdk_pixbuf_get_has_alpha");
  library.bind(out.get_n_channels, "gdk_pixbuf_get_n_channels");
  library.bind(out.get_width, "gdk_pixbuf_get_width");
  library.bind(out.get_height, "gdk_pixbuf_get_height");
  library.bind(out.get_rowstride, "gdk_pixbuf_get_rowstride");
  library.bind(out.read_pixels, "gdk_pixbuf_read_pixels");
  library.bind(out.add_alpha, "gdk_pixbuf_add_alpha");
  library.bind(out.new_from_data, "gdk_pixbuf_new_from_data");
  library.bind(out.save_to_bufferv, "gdk_pixbuf_save_to_bufferv");
  return library.complete(error);
}

bool load_toolkit(const std::string& name, TrayLibraries& out, TrayError& error) {
  Library library;
  if (!library.open(name, error)) return false;
  library.bind(out.disable_setlocale, "gtk_disable_setlocale");
  library.bind(out.init_check, "gtk_init_check");
  library.bind(out.main, "gtk_main");
  library.bind(out.main_quit, "gtk_main_quit");
  library.bind(out.menu_new, "gtk_menu_new");
  library.bind(out.menu_item_new_with_label, "gtk_menu_item_new_with_label");
  library.bind(out.check_menu_item_new_with_label, "gtk_check_menu_item_new_with_label");
  library.bind(out.separator_menu_item_new, "gtk_separator_menu_item_new");
  library.bind(out.menu_item_set_submenu, "gtk_menu_item_set_submenu");
  library.bind(out.menu_item_set_use_underline, "gtk_menu_item_set_use_underline");
  library.bind(out.menu_item_set_label, "gtk_menu_item_set_label");
  library.bind(out.check_menu_item_set_active, "gtk_check_menu_item_set_active");
  library.bind(out.menu_shell_append, "gtk_menu_shell_append");
  library.bind(out.widget_show, "gtk_widget_show");
  library.bind(out.widget_set_sensitive, "gtk_widget_set_sensitive");
  return library.complete(error);
}

bool load_indicator(const std::string& name, TrayLibraries& out, TrayError& error) {
  Library library;
  if (!library.open(name, error)) return false;
  library.bind(out.indicator_new, "app_indicator_new");
  library.bind(out.indicator_set_menu, "app_indicator_set_menu");
  library.bind(out.indicator_set_status, "app_indicator_set_status");
  return library.complete(error);
}

base::Result<TrayLibraries, TrayError> load_tray() {
  TrayLibraries libraries{};
  TrayError error;
  // Short-circuit order: the picture library (and GLib through it), then the toolkit, then the
  // indicator. The first failure ends the load, and `error` holds only that one. This
  // PixbufLibrary is the tray's own copy, filled separately from the one pixbuf_library keeps,
  // though both share GLib's table.
  if (!load_pixbuf(kPixbufLibrary, libraries.pixbuf, error) ||
      !load_toolkit(kToolkitLibrary, libraries, error) ||
      !load_indicator(kIndicatorLibrary, libraries, error)) {
    return error;
  }
  // Set only after load_pixbuf succeeded, since that is when pixbuf.glib has been filled.
  libraries.glib = libraries.pixbuf.glib;
  return libraries;
}

// Atomic because tray_libraries may run on one thread while loaded_tray_libraries reads on
// another.
std::atomic<const TrayLibraries*> process_tray{nullptr};

}  // namespace

base::Result<const PixbufLibrary*, TrayError> pixbuf_library() {
  const auto& loaded = loaded_once<PixbufLibrary, load_pixbuf>(kPixbufLibrary);
  if (!loaded) return loaded.error();
  return &*loaded;
}

base::Result<const TrayLibraries*, TrayError> tray_libraries() {
  // A failed load is kept as well: later calls return the same error and never retry.
  static const base::Result<TrayLibraries, TrayError> loaded = load_tray();
  if (!loaded) return loaded.error();
  // Stored on every successful call, with the same address each time. A failed load never stores,
  // so loaded_tray_libraries keeps returning null.
  process_tray.store(&*loaded);
  return &*loaded;
}

const TrayLibraries* loaded_tray_libraries() { return process_tray.load(); }

}  // namespace vorn_desktop::ui::desktop
