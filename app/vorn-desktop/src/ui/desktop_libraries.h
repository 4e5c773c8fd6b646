// The desktop's libraries, loaded at run time when the tray starts: GLib, GObject and
// GIO, the toolkit (GTK 3), its picture library (gdk-pixbuf) and the Ayatana application
// indicator. The executable links none of them, so a headless agent maps neither a GUI
// library nor the GLib stack, and runs on a machine that has no GUI library installed.
// They are loaded into the one executable, never from a module beside it, which a
// self-update (it replaces that one file) would leave stale.
//
// Only the few entry points the tray uses are declared here, with the toolkit's objects
// as opaque pointers; GLib's own headers give its types and its entry points' types.
//
// Once loaded, a library stays loaded for the life of the process (a toolkit cannot be
// unloaded safely). Thread safety: the loaders may be called from any thread at once;
// the entry points have the toolkit's own rules (GTK only on the tray's thread).
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include "base/result.h"
#include "ui/tray_shell.h"

namespace vorn_desktop::ui::desktop {

// Objects of the libraries, only ever handled through pointers. Each is a GObject:
// GLibLibrary's object_unref and signal functions take them.
struct Widget;
struct Indicator;
struct Pixbuf;
struct PixbufLoader;

// The colour space of every picture here (8-bit RGB with or without alpha).
inline constexpr int kColorspaceRgb = 0;
// The indicator's category and status values.
inline constexpr int kIndicatorCategoryApplicationStatus = 0;
inline constexpr int kIndicatorStatusActive = 1;

// The functions of GLib, GObject and GIO that the tray calls itself, found through GIO,
// which links the other two. Loaded before the libraries that need them.
struct GLibLibrary {
  decltype(&::g_object_ref) object_ref;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_free) free;
  decltype(&::g_error_free) error_free;
  decltype(&::g_getenv) getenv;
  decltype(&::g_set_prgname) set_prgname;
  decltype(&::g_set_application_name) set_application_name;
  decltype(&::g_idle_add) idle_add;
  decltype(&::g_idle_add_full) idle_add_full;
  decltype(&::g_source_remove) source_remove;
  // g_signal_connect is a macro over this one.
  decltype(&::g_signal_connect_data) signal_connect_data;
  decltype(&::g_signal_handler_block) signal_handler_block;
  decltype(&::g_signal_handler_unblock) signal_handler_unblock;
  decltype(&::g_bus_get_sync) bus_get_sync;
};

struct PixbufLibrary {
  const GLibLibrary* glib;

  PixbufLoader* (*loader_new_with_type)(const char* image_type, GError** error);
  gboolean (*loader_write)(PixbufLoader* loader, const guchar* data, gsize size, GError** error);
  gboolean (*loader_close)(PixbufLoader* loader, GError** error);
  // The loader's picture, owned by the loader; null when none was decoded.
  Pixbuf* (*loader_get_pixbuf)(PixbufLoader* loader);
  int (*get_bits_per_sample)(const Pixbuf* pixbuf);
  gboolean (*get_has_alpha)(const Pixbuf* pixbuf);
  int (*get_n_channels)(const Pixbuf* pixbuf);
  int (*get_width)(const Pixbuf* pixbuf);
  int (*get_height)(const Pixbuf* pixbuf);
  int (*get_rowstride)(const Pixbuf* pixbuf);
  const guint8* (*read_pixels)(const Pixbuf* pixbuf);
  // A new picture with an alpha channel added (opaque, as no colour is substituted).
  Pixbuf* (*add_alpha)(const Pixbuf* pixbuf, gboolean substitute_color, guchar r, guchar g,
                       guchar b);
  // A picture over `data`, which must outlive it (no destroy function is given here).
  Pixbuf* (*new_from_data)(const guchar* data, int colorspace, gboolean has_alpha,
                           int bits_per_sample, int width, int height, int rowstride,
                           void (*destroy)(guchar* pixels, gpointer data), gpointer destroy_data);
  // The picture encoded as `type` into a new buffer that g_free releases; no options.
  gboolean (*save_to_bufferv)(Pixbuf* pixbuf, gchar** buffer, gsize* buffer_size, const char* type,
                              char** option_keys, char** option_values, GError** error);
};

struct TrayLibraries {
  const GLibLibrary* glib;
  PixbufLibrary pixbuf;

  void (*disable_setlocale)();
  gboolean (*init_check)(int* argc, char*** argv);
  void (*main)();
  void (*main_quit)();

  Widget* (*menu_new)();
  Widget* (*menu_item_new_with_label)(const char* label);
  Widget* (*check_menu_item_new_with_label)(const char* label);
  Widget* (*separator_menu_item_new)();
  void (*menu_item_set_submenu)(Widget* item, Widget* submenu);
  void (*menu_item_set_use_underline)(Widget* item, gboolean setting);
  void (*menu_item_set_label)(Widget* item, const char* label);
  void (*check_menu_item_set_active)(Widget* item, gboolean active);
  void (*menu_shell_append)(Widget* shell, Widget* child);
  void (*widget_show)(Widget* widget);
  void (*widget_set_sensitive)(Widget* widget, gboolean sensitive);

  // `icon` is a theme icon name or the absolute path of a picture file.
  Indicator* (*indicator_new)(const char* id, const char* icon, int category);
  void (*indicator_set_menu)(Indicator* indicator, Widget* menu);
  void (*indicator_set_status)(Indicator* indicator, int status);
};

// Loads GLib's table and the picture library (the first call; later calls give the same
// result). The error names the library and why it cannot be used (not found, not a
// library, an entry point missing). Libraries are found by their sonames, as the dynamic
// loader looks.
base::Result<const PixbufLibrary*, TrayError> pixbuf_library();

// Loads GLib's table, the picture library, the toolkit and the indicator (the first call;
// later calls give the same result).
base::Result<const TrayLibraries*, TrayError> tray_libraries();

// The tray's libraries once tray_libraries() has loaded them; null before.
const TrayLibraries* loaded_tray_libraries();

}  // namespace vorn_desktop::ui::desktop
