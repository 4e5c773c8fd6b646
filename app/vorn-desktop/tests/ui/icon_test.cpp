// The tray icon's picture: the PNG-only decoding, the built-in pixels and the file
// handed to the indicator.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "ui/icon.h"

namespace vorn_desktop::ui {
namespace {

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
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(pixels.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, pixels.width,
                               pixels.height, pixels.width * 4, nullptr, nullptr);
  GdkPixbuf* target = pixbuf;
  if (!alpha) {
    target = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, pixels.width, pixels.height);
    gdk_pixbuf_fill(target, 0);
    gdk_pixbuf_composite(pixbuf, target, 0, 0, pixels.width, pixels.height, 0, 0, 1, 1,
                         GDK_INTERP_NEAREST, 255);
  }
  GError* error = nullptr;
  ASSERT_TRUE(gdk_pixbuf_save(target, path.c_str(), format, &error, nullptr))
      << (error ? error->message : "");
  if (target != pixbuf) g_object_unref(target);
  g_object_unref(pixbuf);
}

TEST(TrayIcon, BuiltInPixelsAre64By64Rgba) {
  IconPixels icon = builtin_icon();
  EXPECT_EQ(icon.width, 64);
  EXPECT_EQ(icon.height, 64);
  EXPECT_EQ(icon.rgba.size(), 16384u);
  EXPECT_EQ(icon.rgba[3], 0);                         // a transparent corner
  EXPECT_EQ(icon.rgba[(32 * 64 + 32) * 4 + 3], 255);  // an opaque middle
}

TEST(TrayIcon, WrittenPngReadsBackAndReplacesTheOldFileWhole) {
  testing_fs::TempDir temp;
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

TEST(TrayIcon, OnlyPngPicturesAreTaken) {
  testing_fs::TempDir temp;
  const IconPixels picture = gradient(16, 16);
  save_as(picture, temp.path() / "rgb.png", "png", false);
  save_as(picture, temp.path() / "jpeg.png", "jpeg", false);
  save_as(picture, temp.path() / "bmp.png", "bmp");
  testing_fs::write_file(temp.path() / "text.png", "not a picture");
  testing_fs::write_file(temp.path() / "empty.png", "");
  std::string png = testing_fs::read_file(temp.path() / "rgb.png");
  testing_fs::write_file(temp.path() / "cut.png", png.substr(0, png.size() / 2));

  auto rgb = decode_png_file(temp.path() / "rgb.png");  // no alpha channel: opaque RGBA
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->rgba.size(), 16u * 16u * 4u);
  EXPECT_EQ(rgb->rgba[3], 255);
  for (const char* name : {"jpeg.png", "bmp.png", "text.png", "empty.png", "cut.png", "none.png"}) {
    EXPECT_FALSE(decode_png_file(temp.path() / name)) << name;
  }
}

TEST(TrayIcon, TheFileUpOneFolderInResourcesElseTheBuiltInPixels) {
  testing_fs::TempDir temp;
  std::filesystem::create_directories(temp.path() / "resources");
  std::filesystem::create_directories(temp.path() / "bin");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path() / "bin");

  EXPECT_EQ(tray_icon_pixels().rgba, builtin_icon().rgba);  // no file
  save_as(gradient(8, 8), temp.path() / "resources" / "icon.png", "jpeg", false);
  EXPECT_EQ(tray_icon_pixels().rgba, builtin_icon().rgba);  // a JPEG named icon.png
  ASSERT_TRUE(write_png_file(gradient(8, 8), temp.path() / "resources" / "icon.png"));
  EXPECT_EQ(tray_icon_pixels().rgba, gradient(8, 8).rgba);

  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace vorn_desktop::ui
