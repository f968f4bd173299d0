// DeviceUtilsPlugin: screen brightness, keep-awake, output volume and storage space for the
// application side, on one method channel.
//
// Methods, in the order they are matched (names compared exactly):
//   getBrightness -> double (single precision) 0..1       setBrightness {brightness} -> none
//   noop -> none                                            isKeptOn -> bool
//   keepOn {on} -> none                                     getVolume -> double 0..1
//   setVolume {volume} -> none                              getFreeDiskSpace -> double MiB
//   getTotalDiskSpace -> double MiB                         anything else -> not implemented
// Missing arguments (no map, no entry, or a value that is not a number) read as 0 or false.
//
// Threads: main thread only (calls, the screen, the application and its key window).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/device/music_player.h"
#include "platform/device/volume_view.h"
#include "platform/engine/plugin.h"

namespace deviceutil {

class DeviceUtilsPlugin : public FlutterPlugin {
 public:
  // What the disk sizes are when the file system cannot be queried: UINT64_MAX >> 20.
  static constexpr double kUnknownDiskSize = 17592186044415.0;

  // `registerWithRegistrar:`: makes the channel and a plugin serving it.
  static void registerWithRegistrar(FlutterPluginRegistrar* registrar);

  // `measuredPath` replaces the path whose file system is measured (tests); empty means the
  // fixed one, "/".
  explicit DeviceUtilsPlugin(std::string measuredPath = {});

  void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) override;

  // Sizes of the measured file system in whole mebibytes.
  double getTotalDiskSize() const;
  double getAvailableDiskSize() const;
  // A byte count for people to read: fixed texts below 1 KiB, then KB, MB or GB with decimals.
  std::string fileSizeToString(std::uint64_t bytes) const;

  // Made on first use and kept for the life of the plugin (null until then).
  const std::shared_ptr<platform::VolumeView>& volumeView() const { return volumeView_; }
  const std::shared_ptr<platform::MusicPlayer>& musicController() const { return musicController_; }

 private:
  std::string measuredPath() const;
  void installVolumeView();

  std::string measuredPath_;
  std::shared_ptr<platform::VolumeView> volumeView_;
  std::shared_ptr<platform::MusicPlayer> musicController_;
};

// Byte count to whole mebibytes (truncating), or kUnknownDiskSize when there is none.
double mebibytes(std::optional<std::uint64_t> bytes);

}  // namespace deviceutil
