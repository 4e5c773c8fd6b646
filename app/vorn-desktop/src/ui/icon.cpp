/*
 * Makes the tray icon's picture and puts it where the indicator can read it. decode_png_file
 * refuses a file that does not end with the PNG end chunk, feeds the rest to GdkPixbuf's PNG
 * loader, and copies the result into tight RGBA rows through from_pixbuf; builtin_icon draws a
 * fallback picture pixel by pixel. write_png_file encodes pixels with GdkPixbuf and replaces the
 * target through a temporary file, and place_tray_icon tries two paths before falling back to a
 * theme icon name. GLib objects are held by the Unref deleter, so early returns free what was
 * made.
 */
#include "ui/icon.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "base/log.h"
#include "config/directories.h"
#include "platform/read_file.h"
#include "ui/desktop_libraries.h"
#include "ui/log_target.h"

namespace vorn_desktop::ui {
namespace {

using desktop::GLibLibrary;
using desktop::Pixbuf;
using desktop::PixbufLibrary;

// Deleter for GObject handles: unique_ptr calls it only for a non-null pointer, so a failed
// constructor needs no check before its wrapper goes.
struct Unref {
  const GLibLibrary* glib;
  void operator()(void* object) const { glib->object_unref(object); }
};
using PixbufPtr = std::unique_ptr<Pixbuf, Unref>;
using LoaderPtr = std::unique_ptr<desktop::PixbufLoader, Unref>;

// Frees `error` and returns its message, or "unknown error" when none was set; callers that only
// need the error freed drop the text.
std::string take_message(const GLibLibrary& glib, GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) glib.error_free(error);
  return text;
}

// Distance from point p to the segment a-b.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  // t is p projected onto the line a-b, in units of the segment, clamped so the nearest point
  // stays between the ends; e.g. p=(32,10), a=(19,19), b=(32,46) gives a negative t, so the
  // distance is to a, hypot(13,-9), about 15.8.
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

std::optional<IconPixels> from_pixbuf(const PixbufLibrary& gdk, Pixbuf* decoded) {
  // A picture without alpha gets an opaque alpha channel from add_alpha (FALSE: no colour made
  // transparent); one with alpha gets an extra reference, so rgba owns one either way.
  if (decoded == nullptr || gdk.get_bits_per_sample(decoded) != 8) return std::nullopt;
  PixbufPtr rgba(gdk.get_has_alpha(decoded) ? static_cast<Pixbuf*>(gdk.glib->object_ref(decoded))
                                            : gdk.add_alpha(decoded, FALSE, 0, 0, 0),
                 Unref{gdk.glib});
  if (!rgba || gdk.get_n_channels(rgba.get()) != 4) return std::nullopt;
  IconPixels pixels;
  pixels.width = gdk.get_width(rgba.get());
  pixels.height = gdk.get_height(rgba.get());
  // Rows may be padded up to the rowstride; only width*4 bytes of each are copied, which gives
  // IconPixels its padding-free rows.
  const int stride = gdk.get_rowstride(rgba.get());
  const guchar* data = gdk.read_pixels(rgba.get());
  const std::size_t row = static_cast<std::size_t>(pixels.width) * 4;
  pixels.rgba.reserve(row * static_cast<std::size_t>(pixels.height));
  for (int y = 0; y < pixels.height; ++y) {
    const guchar* start = data + static_cast<std::ptrdiff_t>(y) * stride;
    pixels.rgba.insert(pixels.rgba.end(), start, start + row);
  }
  return pixels;
}

}  // namespace

IconPixels builtin_icon() {
  IconPixels icon;
  icon.width = 64;
  icon.height = 64;
  icon.rgba.resize(64 * 64 * 4);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      // Pixel centres are tested against a disc of radius 30 around (32,32) and two arms from
      // (19,19) and (45,19) to (32,46), 3.5 wide on each side; pixel (31,45) has centre
      // (31.5,45.5), about 0.7 from the tip, so it is white, and untouched pixels stay zero, fully
      // transparent.
      const double cx = x + 0.5, cy = y + 0.5;
      std::uint8_t* p = &icon.rgba[static_cast<std::size_t>(y * 64 + x) * 4];
      if (std::hypot(cx - 32, cy - 32) > 30) continue;  // transparent
      const bool stroke = std::min(segment_distance(cx, cy, 19, 19, 32, 46),
                                   segment_distance(cx, cy, 45, 19, 32, 46)) <= 3.5;
      p[0] = stroke ? 255 : 30;
      p[1] = stroke ? 255 : 111;
      p[2] = stroke ? 255 : 217;
      p[3] = 255;
    }
  }
  return icon;
}

std::optional<IconPixels> decode_png_file(const std::filesystem::path& path) {
  // An icon is a few KiB; the bound keeps a mistaken file from filling the memory.
  const std::optional<std::string> file = platform::read_file_start(path, 64 * 1024 * 1024);
  if (!file) return std::nullopt;
  const std::string& bytes = *file;
  // The decoder makes a picture of a cut-off file too, with the missing rows blank: a
  // whole PNG ends with its IEND chunk.
  static constexpr std::string_view kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  // A file shorter than the marker, or with anything after it, is refused before any library is
  // loaded.
  if (bytes.size() < kEnd.size() ||
      std::string_view(bytes).substr(bytes.size() - kEnd.size()) != kEnd) {
    return std::nullopt;
  }

  auto library = desktop::pixbuf_library();
  if (!library) return std::nullopt;
  const PixbufLibrary& gdk = **library;
  GError* error = nullptr;
  LoaderPtr loader(gdk.loader_new_with_type("png", &error), Unref{gdk.glib});
  if (!loader) {
    take_message(*gdk.glib, error);
    return std::nullopt;
  }
  const bool written = gdk.loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                        bytes.size(), &error) != FALSE;
  // A failed write does not return yet: the loader is still closed below, and error is cleared so
  // the close can report its own.
  if (!written) take_message(*gdk.glib, error);
  error = nullptr;
  // Closed in any case: an unclosed loader complains when it is finalised.
  const bool closed = gdk.loader_close(loader.get(), &error) != FALSE;
  if (!closed) take_message(*gdk.glib, error);
  if (!written || !closed) return std::nullopt;
  // from_pixbuf takes its own reference or makes a new picture, and refuses a null one; the loader
  // is released only after the pixels are copied.
  return from_pixbuf(gdk, gdk.loader_get_pixbuf(loader.get()));
}

IconPixels tray_icon_pixels() {
  if (auto pixels = decode_png_file("../resources/icon.png")) return std::move(*pixels);
  return builtin_icon();
}

base::Result<void, TrayError> write_png_file(const IconPixels& pixels,
                                             const std::filesystem::path& target) {
  auto library = desktop::pixbuf_library();
  if (!library) return library.error();
  const PixbufLibrary& gdk = **library;
  // The pixbuf reads pixels.rgba in place with no destroy callback, so `pixels` must outlive it;
  // it is dropped at return.
  PixbufPtr pixbuf(
      gdk.new_from_data(pixels.rgba.data(), desktop::kColorspaceRgb, TRUE, 8, pixels.width,
                        pixels.height, pixels.width * 4, nullptr, nullptr),
      Unref{gdk.glib});
  if (!pixbuf) return TrayError{"cannot make a picture of the icon's pixels"};
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk.save_to_bufferv(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr, &error)) {
    return TrayError{"cannot encode the icon as PNG: " + take_message(*gdk.glib, error)};
  }
  std::unique_ptr<gchar, decltype(GLibLibrary::free)> encoded(buffer, gdk.glib->free);

  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return TrayError{"cannot create " + target.parent_path().string() + ": " + ec.message()};
  std::string temp = target.string() + ".XXXXXX";
  // mkostemp fills the X's of temp with a unique name in place; O_CLOEXEC keeps the descriptor
  // from child processes.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return TrayError{"cannot create " + temp + ": " + std::strerror(errno)};
  bool ok = true;
  // A short write continues from where it stopped and EINTR retries; a zero-byte write counts as
  // failure, so the loop cannot spin.
  for (gsize done = 0; ok && done < size;) {
    const ssize_t n = ::write(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<gsize>(n);
  }
  const int saved = errno;
  ok = (::close(fd) == 0) && ok;
  // On failure the temp file is removed and the target keeps whatever it held before.
  if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return {};
  const std::string reason = std::strerror(ok ? errno : saved);
  ::unlink(temp.c_str());
  return TrayError{"cannot write " + target.string() + ": " + reason};
}

base::Result<std::filesystem::path, TrayError> tray_icon_path() {
  auto logs = config::directories::logs_dir();
  if (!logs) return TrayError{logs.error().display()};
  // In place: a path would also convert to the error type.
  return base::Result<std::filesystem::path, TrayError>(boost::system::in_place_value,
                                                        logs->parent_path() / "tray-icon.png");
}

std::string place_tray_icon(const IconPixels& pixels,
                            const base::Result<std::filesystem::path, TrayError>& target,
                            const std::optional<std::filesystem::path>& runtime_dir) {
  // why gathers each failed attempt's reason in order, so the single WARN at a fallback tells all
  // of them; success at `target` logs nothing.
  std::string why;
  if (target) {
    auto written = write_png_file(pixels, *target);
    if (written) return target->string();
    why = written.error().message;
  } else {
    why = "no data folder for the tray icon: " + target.error().message;
  }
  if (runtime_dir) {
    const std::filesystem::path instead = *runtime_dir / "vorn-desktop-tray-icon.png";
    auto written = write_png_file(pixels, instead);
    if (written) {
      VORN_WARN(kLogTarget, "Tray icon: {}; it is written to {} instead", why, instead.string());
      return instead.string();
    }
    why += "; " + written.error().message;
  } else {
    why += "; no runtime folder (XDG_RUNTIME_DIR) to write it to instead";
  }
  VORN_WARN(kLogTarget, "Tray icon: {}; the theme icon {} is shown instead", why,
            kFallbackIconName);
  return kFallbackIconName;
}

}  // namespace vorn_desktop::ui
