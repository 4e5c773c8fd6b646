// The tray icon's picture: the PNG-only decoding, the built-in pixels and the file
// handed to the indicator.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/log.h"
#include "test_support/temp_dir.h"
#include "ui/icon.h"

namespace vorn_desktop::ui {
namespace {

// Fills the pixels row by row, four bytes per pixel, with each channel worked out from x and y so
// that neighbouring pixels differ and alpha varies too; the casts wrap to 0–255. For example, the
// pixel at x=2, y=3 is {14, 15, 5, 253}.
IconPixels gradient(int width, int height) {
  IconPixels p{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      p.rgba.insert(p.rgba.end(),
                    {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5),
                     static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(255 - x)});
    }
  }
  return p;
}

// Saves the pixels in `format` ("jpeg", "bmp", "png") with gdk-pixbuf.
void save_as(const IconPixels& pixels, const std::filesystem::path& path, const char* format,
             bool alpha = true) {
  // Wraps the caller's bytes with a rowstride of width * 4 and no destroy function, so `pixels`
  // must outlive the pixbuf, which it does until the unref at the end.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(pixels.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, pixels.width,
                               pixels.height, pixels.width * 4, nullptr, nullptr);
  GdkPixbuf* target = pixbuf;
  // Without alpha, the picture is composited onto a black RGB pixbuf, so the saved file carries no
  // alpha channel; JPEG needs this, and the "rgb.png" case below relies on it.
  if (!alpha) {
    target = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, pixels.width, pixels.height);
    gdk_pixbuf_fill(target, 0);
    gdk_pixbuf_composite(pixbuf, target, 0, 0, pixels.width, pixels.height, 0, 0, 1, 1,
                         GDK_INTERP_NEAREST, 255);
  }
  GError* error = nullptr;
  ASSERT_TRUE(gdk_pixbuf_save(target, path.c_str(), format, &error, nullptr))
      << (error ? error->message : "");
  // Only the composited copy is separate from `pixbuf`, so it alone needs its own unref.
  if (target != pixbuf) g_object_unref(target);
  g_object_unref(pixbuf);
}

// 64 × 64 pixels × 4 bytes is 16384; byte 3 is the alpha of pixel (0, 0), and (32 * 64 + 32) * 4 +
// 3 is the alpha of pixel (32, 32).
TEST(TrayIcon, BuiltInPixelsAre64By64Rgba) {
  IconPixels icon = builtin_icon();
  EXPECT_EQ(icon.width, 64);
  EXPECT_EQ(icon.height, 64);
  EXPECT_EQ(icon.rgba.size(), 16384u);
  EXPECT_EQ(icon.rgba[3], 0);                         // a transparent corner
  EXPECT_EQ(icon.rgba[(32 * 64 + 32) * 4 + 3], 255);  // an opaque middle
}

// The first write makes the missing folders; the second write to the same path must replace that
// file with the 20 × 10 gradient, alpha included.
TEST(TrayIcon, WrittenPngReadsBackAndReplacesTheOldFileWhole) {
  test_support::TempDir temp;
  const auto target = temp.path() / "deep" / "er" / "tray-icon.png";
  ASSERT_TRUE(write_png_file(builtin_icon(), target));
  IconPixels picture = gradient(20, 10);
  ASSERT_TRUE(write_png_file(picture, target));
  auto decoded = decode_png_file(target);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 20);
  EXPECT_EQ(decoded->height, 10);
  EXPECT_EQ(decoded->rgba, picture.rgba);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

// The decoder must go by content and not by file name: a real PNG without alpha is accepted, while
// JPEG or BMP data named .png, plain text, an empty file, a PNG cut in half and a missing file are
// all refused.
TEST(TrayIcon, OnlyPngPicturesAreTaken) {
  test_support::TempDir temp;
  const IconPixels picture = gradient(16, 16);
  save_as(picture, temp.path() / "rgb.png", "png", false);
  save_as(picture, temp.path() / "jpeg.png", "jpeg", false);
  save_as(picture, temp.path() / "bmp.png", "bmp");
  test_support::write_file(temp.path() / "text.png", "not a picture");
  test_support::write_file(temp.path() / "empty.png", "");
  std::string png = test_support::read_file(temp.path() / "rgb.png");
  test_support::write_file(temp.path() / "cut.png", png.substr(0, png.size() / 2));

  // A PNG without alpha comes back as RGBA with every alpha byte at 255, so the size is 16 × 16 ×
  // 4.
  auto rgb = decode_png_file(temp.path() / "rgb.png");  // no alpha channel: opaque RGBA
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->rgba.size(), 16u * 16u * 4u);
  EXPECT_EQ(rgb->rgba[3], 255);
  for (const char* name : {"jpeg.png", "bmp.png", "text.png", "empty.png", "cut.png", "none.png"}) {
    EXPECT_FALSE(decode_png_file(temp.path() / name)) << name;
  }
}

// The working folder is set to temp/bin, so the picture is looked for in temp/resources/icon.png;
// the builtin pixels stand in until a real PNG is there.
TEST(TrayIcon, TheFileUpOneFolderInResourcesElseTheBuiltInPixels) {
  test_support::TempDir temp;
  std::filesystem::create_directories(temp.path() / "resources");
  std::filesystem::create_directories(temp.path() / "bin");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path() / "bin");

  EXPECT_EQ(tray_icon_pixels().rgba, builtin_icon().rgba);  // no file
  save_as(gradient(8, 8), temp.path() / "resources" / "icon.png", "jpeg", false);
  EXPECT_EQ(tray_icon_pixels().rgba, builtin_icon().rgba);  // a JPEG named icon.png
  ASSERT_TRUE(write_png_file(gradient(8, 8), temp.path() / "resources" / "icon.png"));
  EXPECT_EQ(tray_icon_pixels().rgba, gradient(8, 8).rgba);

  // Restores the process's working folder, which every later test shares.
  std::filesystem::current_path(previous);
}

// An icon that cannot be written where it belongs goes to the runtime folder, else the
// indicator is given a theme icon name; never a failure, and one warning for a fallback.
TEST(TrayIcon, PlacedInTheDataFolderElseTheRuntimeFolderElseByName) {
  // `arrange` prepares the data folder before the call; `data_folder_known` false hands over an
  // error instead of a path; `runtime` unset means no runtime folder at all.
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path& data)> arrange;
    bool data_folder_known;
    std::optional<std::string> runtime;  // relative to the test's folder
    enum { Data, Runtime, Name } shown;
    std::vector<std::string> warns_of;  // parts of the one warning
  };
  // A non-empty folder named tray-icon.png makes the write to the data folder fail.
  const auto dir_in_the_way = [](const std::filesystem::path& data) {
    std::filesystem::create_directories(data / "tray-icon.png" / "keep");
  };
  const Case cases[] = {
      {"a writable data folder", {}, true, "run", Case::Data, {}},
      {"a folder in the icon's place",
       dir_in_the_way,
       true,
       "run",
       Case::Runtime,
       {"Tray icon: cannot write ", "tray-icon.png: ", "; it is written to ",
        "/run/vorn-desktop-tray-icon.png instead"}},
      {"a data folder that cannot be made",
       [](const std::filesystem::path& data) { test_support::write_file(data, "a file"); },
       true,
       "run",
       Case::Runtime,
       {"Tray icon: cannot create "}},
      {"no data folder",
       {},
       false,
       "run",
       Case::Runtime,
       {"Tray icon: no data folder for the tray icon: no home", "vorn-desktop-tray-icon.png"}},
      {"neither folder writable",
       dir_in_the_way,
       true,
       "file/run",
       Case::Name,
       {"cannot create ", "the theme icon network-server is shown instead"}},
      {"no runtime folder",
       dir_in_the_way,
       true,
       std::nullopt,
       Case::Name,
       {"no runtime folder (XDG_RUNTIME_DIR)", "the theme icon network-server is shown instead"}},
  };
  const IconPixels picture = gradient(12, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir temp;
    const auto data = temp.path() / "data";
    // A regular file named "file" is made in every case, so the runtime folder "file/run" can
    // never be created.
    test_support::write_file(temp.path() / "file", "a file");
    if (c.arrange) c.arrange(data);
    using Target = base::Result<std::filesystem::path, TrayError>;
    // in_place_value is needed to build the value side of the result rather than its error side.
    const Target target = c.data_folder_known
                              ? Target(boost::system::in_place_value, data / "tray-icon.png")
                              : Target(TrayError{"no home"});
    std::optional<std::filesystem::path> runtime;
    if (c.runtime) runtime = temp.path() / *c.runtime;

    base::log::ScopedCapture capture;
    const std::string shown = place_tray_icon(picture, target, runtime);
    switch (c.shown) {
      case Case::Data:
        EXPECT_EQ(shown, (data / "tray-icon.png").string());
        break;
      case Case::Runtime:
        EXPECT_EQ(shown, (*runtime / "vorn-desktop-tray-icon.png").string());
        break;
      case Case::Name:
        EXPECT_EQ(shown, kFallbackIconName);
        break;
    }
    // Whichever folder got the file, it must decode to the picture that was given.
    if (c.shown != Case::Name) {
      auto decoded = decode_png_file(shown);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->rgba, picture.rgba);
    }
    const auto messages = capture.sink().messages();
    // The message is streamed only when the check fails, that is when `messages` is not empty, so
    // front() has an element.
    if (c.warns_of.empty()) {
      EXPECT_TRUE(messages.empty()) << messages.front();
      continue;
    }
    // Each fallback gives exactly one warning, and every listed part must appear in it.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(capture.sink().entries().front().level, base::log::Level::Warn);
    for (const auto& part : c.warns_of)
      EXPECT_NE(messages[0].find(part), std::string::npos) << part << "\n" << messages[0];
  }
}

}  // namespace
}  // namespace vorn_desktop::ui
