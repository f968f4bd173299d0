/*
 * Answers method calls by comparing the method name and passing the work to the platform's screen,
 * application, audio session, music player or file system query. Arguments go through lenient
 * readers that turn a missing or unusable value into 0 or false instead of an error reply. The
 * volume view and the music player are made on demand and then kept by the plugin. Both disk sizes
 * pass through mebibytes, which also supplies the number that stands for a failed query.
 */
#include "deviceutil/device_utils_plugin.h"

#include <cstdio>

#include "common/scramble.h"
#include "platform/device/audio_session.h"
#include "platform/device/screen.h"
#include "platform/device/storage.h"

namespace deviceutil {
namespace {

const FlutterValue* argument(const FlutterMethodCall& call, const std::string& key) {
  const FlutterMap* map = call.arguments().asMap();
  // Null covers both arguments that are not a map and a key that is absent, so callers need one
  // check.
  return map ? map->find(std::string_view(key)) : nullptr;
}

// A number argument as the application side's number types convert: booleans are 0 or 1, and
// anything else (missing, text, lists) is 0.
double numberArgument(const FlutterMethodCall& call, const std::string& key) {
  const FlutterValue* v = argument(call, key);
  if (!v) return 0;
  // Tested before asDouble, so that true reads as 1 whatever asDouble makes of a boolean.
  if (const bool* b = v->getIf<bool>()) return *b ? 1 : 0;
  return v->asDouble().value_or(0);
}

bool boolArgument(const FlutterMethodCall& call, const std::string& key) {
  const FlutterValue* v = argument(call, key);
  if (!v) return false;
  if (const bool* b = v->getIf<bool>()) return *b;
  auto d = v->asDouble();
  // Any number other than zero is true, so 0.5 and -1 both count; a value with no number is false.
  return d && *d != 0;
}

std::string formatSize(const std::string& format, double value) {
  char buffer[64];
  // The format must hold exactly one conversion, and it must take a double, since value is passed
  // unchecked.
  int n = std::snprintf(buffer, sizeof buffer, format.c_str(), value);
  if (n < 0) return {};
  // snprintf returns the length the full text needs, which can exceed the buffer; at most 63
  // characters were stored before the NUL.
  return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

}  // namespace

double mebibytes(std::optional<std::uint64_t> bytes) {
  if (!bytes) return DeviceUtilsPlugin::kUnknownDiskSize;
  // The shift drops the fraction, so 1048575 bytes give 0. At most 44 bits remain, which a double
  // holds exactly.
  return static_cast<double>(*bytes >> 20);
}

void DeviceUtilsPlugin::registerWithRegistrar(FlutterPluginRegistrar* registrar) {
  auto channel =
      FlutterMethodChannel::methodChannelWithName(UNSCRAMBLE("deviceutil"), registrar->messenger());
  registrar->addMethodCallDelegate(std::make_shared<DeviceUtilsPlugin>(), channel);
}

DeviceUtilsPlugin::DeviceUtilsPlugin(std::string measuredPath)
    : measuredPath_(std::move(measuredPath)) {}

std::string DeviceUtilsPlugin::measuredPath() const {
  return measuredPath_.empty() ? UNSCRAMBLE("/") : measuredPath_;
}

// Each branch calls result exactly once, and a new branch must do so too. Setters answer with
// result() and no value.
void DeviceUtilsPlugin::handleMethodCall(const FlutterMethodCall& call, FlutterResult result) {
  const std::string& method = call.method();
  if (method == UNSCRAMBLE("getBrightness")) {
    // Brightness passes through float both ways, so 0.3 is read back as the double value of 0.3f.
    result(static_cast<float>(platform::Screen::mainScreen().brightness()));
  } else if (method == UNSCRAMBLE("setBrightness")) {
    float value = static_cast<float>(numberArgument(call, UNSCRAMBLE("brightness")));
    platform::Screen::mainScreen().setBrightness(value);
    result();
  } else if (method == UNSCRAMBLE("noop")) {
    result();
  } else if (method == UNSCRAMBLE("isKeptOn")) {
    result(platform::Application::shared().isIdleTimerDisabled());
  } else if (method == UNSCRAMBLE("keepOn")) {
    platform::Application::shared().setIdleTimerDisabled(boolArgument(call, UNSCRAMBLE("on")));
    result();
  } else if (method == UNSCRAMBLE("getVolume")) {
    // Reading the volume has a side effect: the first call adds a view to the key window, and
    // later calls find it in place.
    if (!volumeView_) installVolumeView();
    result(platform::AudioSession::shared().outputVolume());
  } else if (method == UNSCRAMBLE("setVolume")) {
    // Setting the volume uses the player alone and does not install the view.
    if (!musicController_) musicController_ = platform::MusicPlayer::applicationMusicPlayer();
    musicController_->setVolume(static_cast<float>(numberArgument(call, UNSCRAMBLE("volume"))));
    result();
  } else if (method == UNSCRAMBLE("getFreeDiskSpace")) {
    result(getAvailableDiskSize());
  } else if (method == UNSCRAMBLE("getTotalDiskSpace")) {
    result(getTotalDiskSize());
  } else {
    result(FlutterMethodNotImplemented);
  }
}

void DeviceUtilsPlugin::installVolumeView() {
  // With x at -100 and a width of 10 the view ends at -90, left of the window's visible area.
  volumeView_ = std::make_shared<platform::VolumeView>(platform::Rect{-100, 0, 10, 10});
  platform::Application::shared().keyWindow()->addSubview(volumeView_);
}

double DeviceUtilsPlugin::getTotalDiskSize() const {
  auto st = platform::fileSystemStatistics(measuredPath());
  return mebibytes(st ? std::optional(st->totalBytes()) : std::nullopt);
}

double DeviceUtilsPlugin::getAvailableDiskSize() const {
  auto st = platform::fileSystemStatistics(measuredPath());
  return mebibytes(st ? std::optional(st->availableBytes()) : std::nullopt);
}

std::string DeviceUtilsPlugin::fileSizeToString(std::uint64_t bytes) const {
  // The unit is picked from the exact byte count, before rounding. One byte less than 1 GB
  // therefore prints as 1024.0 MB, not 1.00 GB.
  if ((bytes >> 30) != 0) {
    return formatSize(UNSCRAMBLE("%.2f GB"), static_cast<double>(bytes) / (1ull << 30));
  }
  if ((bytes >> 20) != 0) {
    return formatSize(UNSCRAMBLE("%.1f MB"), static_cast<double>(bytes) / (1ull << 20));
  }
  if (bytes > 1023) {
    return formatSize(UNSCRAMBLE("%.1f KB"), static_cast<double>(bytes) / 1024);
  }
  // Only 0 to 1023 get here, and 10 is the first count with the other text.
  if (bytes < 10) return UNSCRAMBLE("A few bytes");
  return UNSCRAMBLE("Less than 1 KB");
}

}  // namespace deviceutil
