/*
 * Turns method-channel calls into operations on the players in the shared registry, and forwards
 * the events those players emit to the application's event sink. A call passes through
 * `handleMethodCall`, which checks the arguments and the player id, looks the handler up by name
 * and runs it; the handler parses its own arguments before it touches a player. Replies go out at
 * once, except for seeks and track switches, whose replies travel with a callback. Events take the
 * opposite path: registry handler, task on the main loop, `sendEvent`, sink. A process-wide count
 * of live plugins decides when the shared network and media threads are shut down.
 */
#include "vidplay/player/video_player_plugin.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <string>

#include "platform/engine/main_loop.h"
#include "platform/media/gst_threads.h"
#include "platform/net/url/url_session.h"
#include "vidplay/player/arguments.h"
#include "vidplay/player/player_names.h"
#include "vidplay/player/player_platform_view.h"
#include "vidplay/player/player_registry.h"
#include "vidplay/player/video_player.h"

namespace vidplay {

namespace {
// Plugins alive (main thread).
int gLivePlugins = 0;
}  // namespace

VideoPlayerPlugin::VideoPlayerPlugin() {
  // Paired with the decrement in the destructor. The count is a plain int, so plugins must be
  // created and destroyed on the main thread.
  ++gLivePlugins;
}

VideoPlayerPlugin::~VideoPlayerPlugin() {
  // With two plugins alive, destroying the first leaves 1 and returns here, so the second keeps
  // its network session and media threads.
  if (--gLivePlugins > 0) return;
  platform::UrlSession::endShared();
  platform::endMediaThreads();
  // Waits after both shutdowns have been requested, and for five seconds at most, so a session
  // that is slow to end cannot hold up the exit indefinitely.
  platform::UrlSession::waitForEndedSessions(std::chrono::seconds(5));
}

std::shared_ptr<VideoPlayerPlugin> VideoPlayerPlugin::registerWithRegistrar(
    FlutterPluginRegistrar* registrar) {
  auto plugin = std::make_shared<VideoPlayerPlugin>();
  auto methods =
      FlutterMethodChannel::methodChannelWithName(names::methodChannel(), registrar->messenger());
  registrar->addMethodCallDelegate(plugin, methods);
  auto events =
      FlutterEventChannel::eventChannelWithName(names::eventChannel(), registrar->messenger());
  events->setStreamHandler(plugin);
  registrar->registerViewFactory(std::make_shared<PlayerViewFactory>(registrar->messenger()),
                                 names::viewType());
  // The registry is shared by the process and can outlive this plugin. A strong pointer in its
  // handler would keep the plugin alive, and the destructor's shutdown would not run.
  std::weak_ptr<VideoPlayerPlugin> weak = plugin;
  PlayerRegistry::shared().eventHandler = [weak](FlutterValue event) {
    // Spares posting a task for a plugin already gone. The task locks the pointer again, because
    // the plugin can also go between posting and running.
    if (weak.expired()) return;
    platform::runOnMain([weak, event = std::move(event)] {
      if (auto self = weak.lock()) self->sendEvent(event);
    });
  };
  return plugin;
}

std::optional<FlutterError> VideoPlayerPlugin::onListenWithArguments(const FlutterValue&,
                                                                     FlutterEventSink events) {
  eventSink_ = std::move(events);
  return std::nullopt;
}

std::optional<FlutterError> VideoPlayerPlugin::onCancelWithArguments(const FlutterValue&) {
  // An empty sink makes `sendEvent` drop events, including those already posted but not yet run
  // when the listener cancelled.
  eventSink_ = FlutterEventSink();
  return std::nullopt;
}

void VideoPlayerPlugin::sendEvent(const FlutterValue& event) {
  if (eventSink_) eventSink_(event);
}

namespace {

FlutterError errorReply(std::string code, std::string message) {
  return FlutterError::errorWithCode(std::move(code), std::move(message));
}

// One method of the channel: the player's id and the call's arguments (a map with text keys) in,
// exactly one reply through `result`, now or later.
using MethodHandler = void (*)(std::int64_t id, const FlutterMap& args,
                               const FlutterResult& result);

void createMethod(std::int64_t id, const FlutterMap&, const FlutterResult& result) {
  // Called for its effect: the registry makes the player if the id has none and keeps it, so the
  // returned pointer is not needed.
  PlayerRegistry::shared().playerFor(id);
  result();
}

void openMethod(std::int64_t id, const FlutterMap& args, const FlutterResult& result) {
  auto address = textArgument(argumentIn(args, names::argUrl()));
  auto path = textArgument(argumentIn(args, names::argPath()));
  platform::HttpHeaders headers = headersArgument(argumentIn(args, names::argHeaders()));
  // A missing start position means the beginning, and a missing autoplay flag below means true.
  std::int64_t start = integerArgument(argumentIn(args, names::argStartPosition())).value_or(0);
  bool autoplay = boolArgument(argumentIn(args, names::argAutoplay()), true);
  auto player = PlayerRegistry::shared().playerFor(id);
  try {
    // `PlayerOpenError` is itself a `std::exception`, so its handler must come first; otherwise
    // both source errors would be reported as a general open failure.
    player->open(address, path, headers, start, autoplay);
    result();
  } catch (const PlayerOpenError& e) {
    if (e.code() == PlayerOpenError::Code::missingSource) {
      result(errorReply(names::errMissingSourceCode(), names::errMissingSourceMessage()));
    } else {
      result(errorReply(names::errInvalidSourceCode(), names::errInvalidSourceMessage()));
    }
  } catch (const std::exception& e) {
    result(errorReply(names::errOpenFailedCode(), e.what()));
  }
}

void playMethod(std::int64_t id, const FlutterMap&, const FlutterResult& result) {
  PlayerRegistry::shared().playerFor(id)->play();
  result();
}

void pauseMethod(std::int64_t id, const FlutterMap&, const FlutterResult& result) {
  PlayerRegistry::shared().playerFor(id)->pause();
  result();
}

void stopMethod(std::int64_t id, const FlutterMap&, const FlutterResult& result) {
  PlayerRegistry::shared().playerFor(id)->stop();
  result();
}

void seekMethod(std::int64_t id, const FlutterMap& args, const FlutterResult& result) {
  // Parsed before the registry is asked, so a call without a usable position does not create a
  // player.
  auto position = integerArgument(argumentIn(args, names::argPosition()));
  if (!position) {
    result(errorReply(names::errMissingPositionCode(), names::errMissingPositionMessage()));
    return;
  }
  // The callback holds its own copy of `result`, since the seek can end after this method has
  // returned.
  PlayerRegistry::shared().playerFor(id)->seek(*position, [result] { result(); });
}

void setRateMethod(std::int64_t id, const FlutterMap& args, const FlutterResult& result) {
  // The range test below is a negated "inside" test because NaN fails every comparison: 0.0625 and
  // 16 pass, while 0.05, 17 and NaN are refused. `setRate` relies on this check.
  auto rate = numberArgument(argumentIn(args, names::argRate()));
  // NaN, 0, negatives, and rates beyond what the engine plays.
  if (!rate || !(*rate >= VideoPlayer::kMinimumRate && *rate <= VideoPlayer::kMaximumRate)) {
    result(errorReply(names::errInvalidRateCode(), names::errInvalidRateMessage()));
    return;
  }
  PlayerRegistry::shared().playerFor(id)->setRate(*rate);
  result();
}

void setBoxFitMethod(std::int64_t id, const FlutterMap& args, const FlutterResult& result) {
  auto fit = textArgument(argumentIn(args, names::argFit())).value_or(names::defaultFit());
  PlayerRegistry::shared().applyBoxFit(id, fit);
  result();
}

void disposeMethod(std::int64_t id, const FlutterMap&, const FlutterResult& result) {
  PlayerRegistry::shared().disposePlayer(id);
  result();
}

// The reply of a track switch: none, or an error reply's code and message.
VideoPlayer::TrackReply trackReply(const FlutterResult& result) {
  // Captures `result` by value, because the switch may finish after the caller's reference is
  // gone.
  return [result](std::optional<std::pair<std::string, std::string>> error) {
    if (error) {
      result(errorReply(std::move(error->first), std::move(error->second)));
    } else {
      result();
    }
  };
}

// A track switch asks an existing player (it creates none).
void selectAudioMethod(std::int64_t id, const FlutterMap& args, const FlutterResult& result) {
  // The track id is checked before the player, so a bad id sent to an unknown player is answered
  // as an invalid track.
  auto track = integerArgument(argumentIn(args, names::argTrackId()));
  if (!track) {
    result(errorReply(names::errInvalidTrackCode(), names::errInvalidAudioTrackMessage()));
    return;
  }
  auto player = PlayerRegistry::shared().existingPlayer(id);
  if (!player) {
    result(errorReply(names::errUnknownPlayerCode(), names::errUnknownPlayerMessage()));
    return;
  }
  player->selectAudio(*track, trackReply(result));
}

// "trackId" absent or null hides the subtitles.
void selectSubtitlesMethod(std::int64_t id, const FlutterMap& args, const FlutterResult& result) {
  // Three cases: absent or null leaves `track` empty and hides the subtitles, an integer selects
  // that track, and anything else is an error rather than a request to hide.
  const FlutterValue* value = argumentIn(args, names::argTrackId());
  std::optional<std::int64_t> track;
  if (value && !value->isNone()) {
    track = integerArgument(value);
    if (!track) {
      result(errorReply(names::errInvalidTrackCode(), names::errInvalidSubtitlesTrackMessage()));
      return;
    }
  }
  auto player = PlayerRegistry::shared().existingPlayer(id);
  if (!player) {
    result(errorReply(names::errUnknownPlayerCode(), names::errUnknownPlayerMessage()));
    return;
  }
  player->selectSubtitles(track, trackReply(result));
}

// The channel's methods by name (kept plain: the names are the channel's public vocabulary).
MethodHandler methodNamed(const std::string& method) {
  // Built once, on the first call. A new channel method needs an entry here, or it is answered as
  // not implemented.
  static const std::map<std::string, MethodHandler, std::less<>> handlers{
      {"create", &createMethod},
      {"open", &openMethod},
      {"play", &playMethod},
      {"pause", &pauseMethod},
      {"stop", &stopMethod},
      {"seek", &seekMethod},
      {"setRate", &setRateMethod},
      {"setBoxFit", &setBoxFitMethod},
      {"dispose", &disposeMethod},
      {"selectAudio", &selectAudioMethod},
      {"selectSubtitles", &selectSubtitlesMethod},
  };
  auto it = handlers.find(method);
  return it == handlers.end() ? nullptr : it->second;
}

}  // namespace

// The checks run in a fixed order: argument map, player id, method name. An unknown method sent
// without a player id therefore gets the player id error, not the "not implemented" reply.
void VideoPlayerPlugin::handleMethodCall(const FlutterMethodCall& call, FlutterResult result) {
  const FlutterMap* args = call.arguments().asMap();
  if (!args || !args->hasTextKeys()) {
    result(errorReply(names::errInvalidArgumentsCode(), names::errInvalidArgumentsMessage()));
    return;
  }
  const auto playerId = integerArgument(argumentIn(*args, names::argPlayerId()));
  if (!playerId) {
    result(errorReply(names::errInvalidPlayerIdCode(), names::errInvalidPlayerIdMessage()));
    return;
  }
  MethodHandler handler = methodNamed(call.method());
  if (!handler) {
    result(FlutterMethodNotImplemented);
    return;
  }
  // Handlers receive `args` and `result` by reference, valid only during this call; whatever a
  // later reply needs must be copied.
  handler(*playerId, *args, result);
}

}  // namespace vidplay
