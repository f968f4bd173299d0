/*
 * Reads and sets screen brightness as a fraction from 0 to 1, through the first usable backlight
 * in a folder or, without one, through a value in memory. Each call searches the folder again
 * under the mutex, so backlights may come and go. The last value written is remembered with its
 * level, so that rounding to hardware steps doesn't show when it is read back.
 */
#include "platform/device/screen.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace platform {
namespace {

// Empty when the file can't be opened or doesn't start with a number; text after the number is
// ignored.
std::optional<long> readLevel(const std::filesystem::path& file) {
  std::ifstream in(file);
  long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

bool writeLevel(const std::filesystem::path& file, long level) {
  std::ofstream out(file, std::ios::out | std::ios::trunc);
  if (!out) return false;
  out << level << '\n';
  // Flushed here so that a failed write shows in the stream's state before it is returned.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

Screen& Screen::mainScreen() {
  static Screen* screen = new Screen();
  return *screen;
}

Screen::Screen() {
  const char* env = std::getenv("VN_BACKLIGHT_DIR");
  folder_ =
      (env && *env) ? std::filesystem::path(env) : std::filesystem::path(kDefaultBacklightFolder);
}

// The caller must hold mutex_, since this reads folder_.
std::optional<Screen::Backlight> Screen::findBacklightLocked() const {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  // The error_code forms make a missing or unreadable folder end the loop instead of throwing.
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the choice the same each time.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    const auto brightnessFile = entry / "brightness";
    auto maximum = readLevel(entry / "max_brightness");
    // A maximum of zero or less can't serve as the divisor in brightness().
    if (!maximum || *maximum <= 0) continue;
    if (!readLevel(brightnessFile)) continue;
    if (::access(brightnessFile.c_str(), W_OK) != 0) continue;
    return Backlight{entry, *maximum};
  }
  return std::nullopt;
}

double Screen::brightness() {
  std::lock_guard lock(mutex_);
  auto light = findBacklightLocked();
  if (!light) return memoryBrightness_;
  auto level = readLevel(light->path / "brightness");
  if (!level) return memoryBrightness_;
  // With a maximum of 10, setting 0.33 writes level 3. While the file still says 3 this returns
  // 0.33; if something else writes 5, the result is 0.5.
  if (lastSet_ && lastSet_->path == light->path && lastSet_->level == *level) {
    return lastSet_->value;
  }
  return std::clamp(static_cast<double>(*level) / static_cast<double>(light->maximum), 0.0, 1.0);
}

void Screen::setBrightness(double value) {
  if (std::isnan(value)) return;
  value = std::clamp(value, 0.0, 1.0);
  std::lock_guard lock(mutex_);
  auto light = findBacklightLocked();
  if (light) {
    long level = std::lround(value * static_cast<double>(light->maximum));
    if (writeLevel(light->path / "brightness", level)) {
      lastSet_ = LastSet{light->path, level, value};
      return;
    }
  }
  // Reached without a usable backlight or after a failed write. The remembered level is dropped,
  // and the value lives in memory only.
  lastSet_.reset();
  memoryBrightness_ = value;
}

std::optional<std::filesystem::path> Screen::backlight() {
  std::lock_guard lock(mutex_);
  auto light = findBacklightLocked();
  if (!light) return std::nullopt;
  return light->path;
}

void Screen::setBacklightFolder(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
  // The remembered level belongs to a backlight in the previous folder.
  lastSet_.reset();
}

std::filesystem::path Screen::backlightFolder() {
  std::lock_guard lock(mutex_);
  return folder_;
}

}  // namespace platform
