// The tray icon's picture: the file "../resources/icon.png" when it holds a PNG picture,
// else built-in pixels; handed to the indicator as a PNG file at one fixed private path,
// else (no file can be written) as a theme icon name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ui/tray_shell.h"

namespace vorn_desktop::ui {

// 8-bit RGBA, rows top to bottom, no padding.
struct IconPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// 64 x 64: a white V on a round blue field, transparent around it.
IconPixels builtin_icon();

// The file's picture when it is a PNG (only the PNG decoder is asked, so a picture of
// another format under that name is refused); none on any failure.
std::optional<IconPixels> decode_png_file(const std::filesystem::path& path);

// decode_png_file of "../resources/icon.png" (relative to the working folder), else
// builtin_icon().
IconPixels tray_icon_pixels();

// Writes `pixels` as a PNG to `target`: to a new file beside it, renamed over it, so the
// indicator never reads a half-written picture. Folders are made as needed (owner-only).
base::Result<void, TrayError> write_png_file(const IconPixels& pixels,
                                             const std::filesystem::path& target);

// The absolute path the icon is written to: "tray-icon.png" in the agent's per-user data
// folder (beside the logs folder). The indicator keeps a relative path as given, and
// Quit leaves no time to clean up, so the path is fixed and reused.
base::Result<std::filesystem::path, TrayError> tray_icon_path();

// The theme icon (of the freedesktop naming rules, which every icon theme has) that the
// indicator shows when no picture file can be written.
inline constexpr const char* kFallbackIconName = "network-server";

// What the indicator is given: the path of a PNG file of `pixels` written to `target`
// (tray_icon_path(), when it could be formed) or, when that cannot be written (a
// read-only or full data folder), to "vorn-desktop-tray-icon.png" in `runtime_dir`;
// when neither can, kFallbackIconName. An icon problem never stops the tray: a fallback
// is logged as one WARN that says why and what is shown instead.
std::string place_tray_icon(const IconPixels& pixels,
                            const base::Result<std::filesystem::path, TrayError>& target,
                            const std::optional<std::filesystem::path>& runtime_dir);

}  // namespace vorn_desktop::ui
