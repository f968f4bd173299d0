// VideoPlayerPlugin: the method channel through which the application drives every player, the
// event channel that carries all player events, and the factory of the player views. It keeps
// no player state: players live in PlayerRegistry::shared(), addressed by player id.
//
// Threads: main thread only. Events reach the sink from the main queue, one posted task each,
// in the order the players emitted them, never within the call that produced them.
#pragma once

#include <memory>
#include <optional>

#include "platform/engine/plugin.h"

namespace vidplay {

class VideoPlayerPlugin : public FlutterPlugin,
                          public FlutterStreamHandler,
                          public std::enable_shared_from_this<VideoPlayerPlugin> {
 public:
  // Creates a plugin with its channels and view factory in the registrar's engine, and points
  // the registry's events at it (replacing any earlier plugin). Returns the plugin.
  static std::shared_ptr<VideoPlayerPlugin> registerWithRegistrar(
      FlutterPluginRegistrar* registrar);

  VideoPlayerPlugin();
  // The last plugin of the process ends what the library shares for the process: the shared URL
  // session (its delivery thread joined) and the media engine's threads.
  ~VideoPlayerPlugin() override;

  void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) override;
  std::optional<FlutterError> onListenWithArguments(const FlutterValue& arguments,
                                                    FlutterEventSink events) override;
  std::optional<FlutterError> onCancelWithArguments(const FlutterValue& arguments) override;

  // Passes one event map to the sink, or drops it while nobody listens.
  void sendEvent(const FlutterValue& event);

 private:
  FlutterEventSink eventSink_;
};

}  // namespace vidplay
