/*
 * Turns method calls from the application into calls on players found by id in the shared
 * registry, and carries the players' events back to the application's event sink. Registration
 * wires both directions: a call arrives at the method handler, which checks its arguments, acts on
 * the registry or a player and answers through the result callback. Events travel the other way,
 * from the registry's handler through a task on the main loop to the sink. A count of live plugins
 * decides when the process-wide URL session and media threads are shut down.
 */
#include "vidplay/player/video_player_plugin.h"

#include <chrono>
#include <cmath>
#include <exception>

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
  ++gLivePlugins;
}

// Only the destructor that brings the count to zero goes on to the shutdown, so with two plugins
// alive the first to go returns at once. The wait comes after both shutdown requests and is given
// a limit of five seconds.
VideoPlayerPlugin::~VideoPlayerPlugin() {
  if (--gLivePlugins > 0) return;
  platform::UrlSession::endShared();
  platform::endMediaThreads();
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
  // The registry is shared by the process, so a strong pointer in its handler would keep the
  // plugin alive and its destructor from running.
  std::weak_ptr<VideoPlayerPlugin> weak = plugin;
  PlayerRegistry::shared().eventHandler = [weak](FlutterValue event) {
    // This check merely spares a useless task; the lock inside the task is the one that counts,
    // since the plugin may go away before the task runs.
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
  // An empty sink is what makes `sendEvent` drop events until the next listen.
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

}  // namespace

// Arguments and player id are checked before the method name, so an unknown method without a valid
// id gets an argument error, not "not implemented".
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
  const std::int64_t id = *playerId;
  auto& registry = PlayerRegistry::shared();
  const std::string& method = call.method();

  if (method == "create") {
    registry.playerFor(id);
    result();
  } else if (method == "open") {
    auto address = textArgument(argumentIn(*args, names::argUrl()));
    auto path = textArgument(argumentIn(*args, names::argPath()));
    HeaderMap headers = headersArgument(argumentIn(*args, names::argHeaders()));
    std::int64_t start = integerArgument(argumentIn(*args, names::argStartPosition())).value_or(0);
    bool autoplay = boolArgument(argumentIn(*args, names::argAutoplay()), true);
    auto player = registry.playerFor(id);
    try {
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
  } else if (method == "play") {
    registry.playerFor(id)->play();
    result();
  } else if (method == "pause") {
    registry.playerFor(id)->pause();
    result();
  } else if (method == "stop") {
    registry.playerFor(id)->stop();
    result();
  } else if (method == "seek") {
    auto position = integerArgument(argumentIn(*args, names::argPosition()));
    if (!position) {
      result(errorReply(names::errMissingPositionCode(), names::errMissingPositionMessage()));
      return;
    }
    // The callback holds its own copy of `result` because the seek may end after this method has
    // returned.
    registry.playerFor(id)->seek(*position, [result] { result(); });
  } else if (method == "setRate") {
    // The range test is written as a negated "inside" because comparisons with NaN are false:
    // "below or above" would let NaN through. Both ends pass, so 0.0625 and 16 are accepted and
    // 0.05 is refused.
    auto rate = numberArgument(argumentIn(*args, names::argRate()));
    // NaN, 0, negatives, and rates beyond what the engine plays.
    if (!rate || !(*rate >= VideoPlayer::kMinimumRate && *rate <= VideoPlayer::kMaximumRate)) {
      result(errorReply(names::errInvalidRateCode(), names::errInvalidRateMessage()));
      return;
    }
    registry.playerFor(id)->setRate(*rate);
    result();
  } else if (method == "setBoxFit") {
    auto fit = textArgument(argumentIn(*args, names::argFit())).value_or(names::defaultFit());
    registry.applyBoxFit(id, fit);
    result();
  } else if (method == "dispose") {
    registry.disposePlayer(id);
    result();
  } else {
    result(FlutterMethodNotImplemented);
  }
}

}  // namespace vidplay
