// The device's main screen and its brightness, 0..1.
//
// Brightness lives in the first writable backlight under /sys/class/backlight (a folder with
// `brightness` and `max_brightness`, the first in name order whose `brightness` this process may
// write and whose maximum is above 0). Without one, the host keeps the brightness of its own
// in-memory screen (starting at 1.0). The folder searched can be changed with
// VN_BACKLIGHT_DIR in the environment (read when the screen is first used) or with
// `setBacklightFolder`, so that tests can point it at a folder of their own.
//
// Threads: every member may be called from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

namespace platform {

class Screen {
 public:
  static constexpr const char* kDefaultBacklightFolder = "/sys/class/backlight";

  // The device's main screen, created on first use and never destroyed.
  static Screen& mainScreen();

  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The current brightness, 0..1. When the backlight still holds the level that the last
  // `setBrightness` wrote, the value given then is returned unchanged (so 0.5 reads back as 0.5
  // although the hardware has whole steps); otherwise the level divided by the maximum.
  double brightness();
  // Sets the brightness; values outside 0..1 are clamped, NaN is ignored. On a backlight the
  // level becomes value × maximum, rounded to the nearest step.
  void setBrightness(double value);

  // The backlight folder in use, if any (searched again on every call, so a backlight that
  // appears or goes away is followed).
  std::optional<std::filesystem::path> backlight();

  // Searches `folder` instead of the default from now on, and forgets the last value set.
  void setBacklightFolder(std::filesystem::path folder);
  std::filesystem::path backlightFolder();

 private:
  Screen();

  struct Backlight {
    std::filesystem::path path;
    long maximum = 0;
  };
  std::optional<Backlight> findBacklightLocked() const;

  std::mutex mutex_;
  std::filesystem::path folder_;
  double memoryBrightness_ = 1.0;
  // What the last setBrightness wrote to a backlight: the folder, the level and the value given.
  struct LastSet {
    std::filesystem::path path;
    long level = 0;
    double value = 0;
  };
  std::optional<LastSet> lastSet_;
};

}  // namespace platform
