// The plugin through the engine's channels, on the scripted media engine: dispatch and error
// replies, reply and event order, event streams, registration, the registry and the views.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "platform/engine/engine.h"
#include "platform/engine/main_loop.h"
#include "platform/media/fake_media_engine.h"
#include "vidplay/player/player_platform_view.h"
#include "vidplay/player/player_registry.h"
#include "vidplay/player/video_player_plugin.h"

using namespace vidplay;
using platform::FakeMediaEngine;
using platform::MediaTime;
using platform::VideoGravity;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The channel names and the view type must match the plugin's own, since calls, events and views
// are found by these texts.
const char kMethods[] = "vidplay/player";
const char kEvents[] = "vidplay/player/events";
const char kViewType[] = "vidplay/player/view";

// One engine with a registered plugin, and a log of what its application side receives.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& registry = PlayerRegistry::shared();
    // The registry is shared by the whole process, so players, views and the handler of an earlier
    // test are cleared first. The reset also clears `engine`, so the scripted engine has to be set
    // after it.
    registry.resetForTesting();
    media_ = std::make_shared<FakeMediaEngine>();
    registry.engine = media_;
    // Installed before the engine is made, so no message is missed. It logs only successful
    // envelopes on the event channel, as "name=value".
    FlutterEngine::setApplicationSide([this](FlutterEngine& engine, const std::string& channel,
                                             std::vector<uint8_t> message, FlutterBinaryReply) {
      if (channel != kEvents || message.empty()) return;
      auto env = FlutterStandardMethodCodec::sharedInstance().decodeEnvelope(message);
      if (auto* v = std::get_if<FlutterValue>(&env)) {
        // Events are marked only when they stand out: those of another engine start with its name,
        // as in "second:playing=false", and those of a player other than the last one called end
        // with "#" and its id.
        std::string who = engine.name() == "main" ? "" : engine.name() + ":";
        log_.push_back(who + (*v)["event"].description() + "=" + (*v)["value"].description() +
                       ((*v)["playerId"] == FlutterValue::int64(lastId_)
                            ? ""
                            : "#" + (*v)["playerId"].description()));
      }
    });
    engine_ = addEngine("main");
  }
  void TearDown() override {
    // Players go first, while engines and handler still exist. Then the application side is
    // removed, because it holds `this`, and the engines are destroyed. The final drain runs
    // whatever was still posted, so it cannot leak into the next test.
    PlayerRegistry::shared().resetForTesting();
    FlutterEngine::setApplicationSide(nullptr);
    FlutterEngine::destroyAll();
    engines_.clear();
    platform::MainLoop::drain();
  }

  // Registering makes the new plugin the receiver of player events, so the engine added last gets
  // them. The list keeps the engines alive until the end of the test.
  std::shared_ptr<FlutterEngine> addEngine(const std::string& name) {
    auto engine = FlutterEngine::initWithName(name);
    engine->runWithEntrypoint(std::nullopt);
    VideoPlayerPlugin::registerWithRegistrar(engine->registrarForPlugin("VidplayPlugin"));
    engines_.push_back(engine);
    return engine;
  }

  // Sends a call and lets the main loop run what it posted; the reply is logged in order.
  void call(const std::string& method, FlutterValue args, FlutterEngine* engine = nullptr) {
    // Remembered before sending, so that events caused by this very call are logged without an id.
    if (auto v = args["playerId"].asInt64()) lastId_ = *v;
    send(engine ? *engine : *engine_, kMethods, FlutterMethodCall(method, std::move(args)));
  }
  void listen(FlutterEngine& engine) { send(engine, kEvents, FlutterMethodCall("listen", {})); }
  void cancel(FlutterEngine& engine) { send(engine, kEvents, FlutterMethodCall("cancel", {})); }
  // Encodes the call as the application would and logs the reply in the same list as the events,
  // which is what lets tests check their relative order. With `drain` false, posted work stays
  // pending, and the next message gets in ahead of it.
  void send(FlutterEngine& engine, const std::string& channel, const FlutterMethodCall& c,
            bool drain = true) {
    const auto& codec = FlutterStandardMethodCodec::sharedInstance();
    engine.binaryMessenger()->dispatchFromApplication(
        channel, codec.encodeMethodCall(c), [this, channel](std::vector<uint8_t> reply) {
          // Replies to "listen" and "cancel" come over the event channel and are left out of the
          // log.
          if (channel != kMethods) return;
          // In the method codec an empty reply means that the method is not implemented; it is not
          // an envelope and must not be decoded.
          if (reply.empty()) return log_.push_back("reply:notImplemented");
          auto env = FlutterStandardMethodCodec::sharedInstance().decodeEnvelope(reply);
          if (auto* e = std::get_if<FlutterError>(&env)) {
            log_.push_back("reply:" + e->code() + ":" + e->message().value_or(""));
          } else {
            log_.push_back("reply:" + std::get<FlutterValue>(env).description());
          }
        });
    if (drain) platform::MainLoop::drain();
  }
  std::vector<std::string> take() {
    // Drains first, so work posted by direct changes to the scripted engine, which do not go
    // through `send`, is in the log too.
    platform::MainLoop::drain();
    return std::exchange(log_, {});
  }
  static FlutterValue id(int64_t v) {
    return FlutterValue::map({{"playerId", FlutterValue::int64(v)}});
  }
  static FlutterValue args(std::initializer_list<FlutterMap::Entry> entries) {
    return FlutterValue::map(entries);
  }

  std::shared_ptr<FakeMediaEngine> media_;
  std::shared_ptr<FlutterEngine> engine_;
  std::vector<std::shared_ptr<FlutterEngine>> engines_;
  std::vector<std::string> log_;
  int64_t lastId_ = 0;
};

TEST_F(PluginTest, DispatchAndErrorReplies) {
  auto& registry = PlayerRegistry::shared();
  const std::string badArgs = "reply:INVALID_ARGUMENTS:Arguments must be a map";
  const std::string badId = "reply:INVALID_PLAYER_ID:playerId is missing or not an integer";
  const std::string badRate = "reply:INVALID_RATE:rate must be a number from 0.0625 to 16";
  struct Case {
    const char* method;
    FlutterValue args;
    std::string reply;
  } cases[] = {
      {"anything", FlutterValue(), badArgs},
      {"play", FlutterValue::list({1}), badArgs},
      {"play", args({{int32_t{1}, int32_t{2}}}), badArgs},
      {"play", args({}), badId},
      {"play", args({{"playerId", " 42"}}), badId},
      {"play", args({{"playerId", "4.2"}}), badId},
      {"play", args({{"playerId", true}}), badId},
      {"play", args({{"playerId", 1e300}}), badId},
      {"play", args({{"playerId", -1e300}}), badId},
      {"play", args({{"playerId", 9223372036854775808.0}}), badId},
      {"nope", args({{"playerId", "x"}}), badId},
      {"nope", id(1), "reply:notImplemented"},
      {"Play", id(1), "reply:notImplemented"},
      {"seek", id(2), "reply:MISSING_POSITION:positionMs is missing or not an integer"},
      {"seek", args({{"playerId", int32_t{2}}, {"positionMs", "1.5"}}),
       "reply:MISSING_POSITION:positionMs is missing or not an integer"},
      {"seek", args({{"playerId", int32_t{2}}, {"positionMs", 1e30}}),
       "reply:MISSING_POSITION:positionMs is missing or not an integer"},
      {"seek", args({{"playerId", int32_t{2}}, {"positionMs", -1e30}}),
       "reply:MISSING_POSITION:positionMs is missing or not an integer"},
      {"seek", args({{"playerId", int32_t{2}}, {"positionMs", "99999999999999999999"}}),
       "reply:MISSING_POSITION:positionMs is missing or not an integer"},
      {"setRate", id(2), badRate},
      {"setRate", args({{"playerId", int32_t{2}}, {"rate", 0.0}}), badRate},
      {"setRate", args({{"playerId", int32_t{2}}, {"rate", int32_t{-1}}}), badRate},
      {"setRate", args({{"playerId", int32_t{2}}, {"rate", std::nan("")}}), badRate},
      {"setRate", args({{"playerId", int32_t{2}}, {"rate", "fast"}}), badRate},
      {"setRate", args({{"playerId", int32_t{2}}, {"rate", "inf"}}), badRate},
      // Outside what the engine plays: far below (0 as a float), just past either end, huge.
      {"setRate", args({{"playerId", int32_t{2}}, {"rate", 1e-50}}), badRate},
      {"setRate", args({{"playerId", int32_t{2}}, {"rate", 0.0624}}), badRate},
      {"setRate", args({{"playerId", int32_t{2}}, {"rate", 16.001}}), badRate},
      {"setRate", args({{"playerId", int32_t{2}}, {"rate", 1e300}}), badRate},
      {"setRate", args({{"playerId", int32_t{2}}, {"rate", HUGE_VAL}}), badRate},
      {"setRate", args({{"playerId", int32_t{2}}, {"rate", "0.0625"}}), "reply:null"},
      {"setRate", args({{"playerId", int32_t{2}}, {"rate", int32_t{16}}}), "reply:null"},
      {"setBoxFit", id(3), "reply:null"},
      {"dispose", id(3), "reply:null"},
      {"open", id(5), "reply:MISSING_SOURCE:Neither a path nor an address was given"},
      {"open", args({{"playerId", int32_t{5}}, {"path", ""}, {"url", ""}}),
       "reply:MISSING_SOURCE:Neither a path nor an address was given"},
      {"open", args({{"playerId", int32_t{5}}, {"path", "/no/such/file.mp4"}}),
       "reply:INVALID_SOURCE:The source cannot be opened"},
      {"open", args({{"playerId", int32_t{5}}, {"url", "::"}}),
       "reply:INVALID_SOURCE:The source cannot be opened"},
  };
  for (const auto& c : cases) {
    call(c.method, c.args);
    auto got = take();
    ASSERT_FALSE(got.empty()) << c.method << " " << c.args.description();
    EXPECT_EQ(got.front(), c.reply) << c.method << " " << c.args.description();
  }
  // Only "open" and accepted rates created players (5, 2); seek, setBoxFit, dispose and failed
  // checks made none.
  EXPECT_EQ(registry.playerCount(), 2u);
  EXPECT_FALSE(registry.existingPlayer(INT64_MAX));
  EXPECT_FALSE(registry.existingPlayer(INT64_MIN));
  EXPECT_EQ(registry.existingPlayer(2)->desiredRate(), 16.0f);
  EXPECT_TRUE(registry.existingPlayer(5));

  // Ids as text and fractional numbers.
  call("create", args({{"playerId", "+42"}}));
  call("create", args({{"playerId", 4.7}}));
  call("play", id(9));
  EXPECT_THAT(take(), ElementsAre("reply:null", "reply:null", "reply:null"));
  EXPECT_TRUE(registry.existingPlayer(42));
  EXPECT_TRUE(registry.existingPlayer(4));
  EXPECT_TRUE(registry.existingPlayer(9));
  call("setRate", args({{"playerId", int32_t{9}}, {"rate", "1.5"}}));
  EXPECT_EQ(registry.existingPlayer(9)->desiredRate(), 1.5f);
}

TEST_F(PluginTest, RepliesComeBeforeTheirEvents) {
  listen(*engine_);
  call("create", id(1));
  EXPECT_THAT(take(), ElementsAre("reply:null", "playing=false", "buffering=false"));
  call("open", args({{"playerId", int32_t{1}}, {"url", "https://cdn.test/a.mp4"}}));
  EXPECT_THAT(take(), ElementsAre("reply:null", "opened=true", "buffering=false", "position=0",
                                  "duration=0", "buffered=0", "playing=false", "completed=false",
                                  "rate=1", "buffered=0"));
  media_->lastItem()->becomeReady(MediaTime::make(4000, 1000));
  take();
  // The late reply of "seek": after its start events, once the engine ends the seek.
  call("seek", args({{"playerId", int32_t{1}}, {"positionMs", int32_t{1000}}}));
  EXPECT_THAT(take(), ElementsAre("completed=false", "position=1000"));
  media_->lastPlayer()->completeSeek();
  auto end = take();
  EXPECT_THAT(end, ::testing::Contains("reply:null"));
  EXPECT_THAT(end, ::testing::Contains("position=1000"));
  call("setRate", args({{"playerId", int32_t{1}}, {"rate", 2.0}}));
  EXPECT_THAT(take(), ElementsAre("reply:null", "rate=2"));
  // Disposing a playing player: the stop burst alone (not the engine's pause report or the
  // item's last time). A second dispose replies and emits nothing.
  call("dispose", id(1));
  call("dispose", id(1));
  EXPECT_THAT(take(),
              ElementsAre("reply:null", "playing=false", "buffering=false", "completed=false",
                          "position=0", "duration=0", "buffered=0", "opened=false", "reply:null"));
}

TEST_F(PluginTest, NothingReachesACancelledOrAbsentListener) {
  call("create", id(1));  // nobody listens: dropped, not queued
  EXPECT_THAT(take(), ElementsAre("reply:null"));
  listen(*engine_);
  // A new listener gets no replay of the current state, only what happens from now on.
  EXPECT_THAT(take(), IsEmpty());
  // Events already posted when the stream is cancelled are dropped as well.
  send(*engine_, kMethods, FlutterMethodCall("pause", id(1)), /*drain=*/false);
  cancel(*engine_);
  call("pause", id(1));
  // One reply for each of the two pauses. Replies do not depend on the event stream, so cancelling
  // it does not affect them.
  EXPECT_THAT(take(), ElementsAre("reply:null", "reply:null"));
  listen(*engine_);
  call("pause", id(1));
  EXPECT_THAT(take(), ElementsAre("reply:null", "playing=false", "buffering=false"));
}

TEST_F(PluginTest, EventsGoToTheNewestPluginOnly) {
  listen(*engine_);
  auto second = addEngine("second");
  listen(*second);
  // Both plugins work on the one shared registry, so the older one can still command players, but
  // their events go to the handler registered last. The pair appears twice because the call first
  // creates player 1, which reports itself paused, and then pauses it.
  call("pause", id(1), engine_.get());  // a command through the older plugin
  EXPECT_THAT(take(), ElementsAre("reply:null", "second:playing=false", "second:buffering=false",
                                  "second:playing=false", "second:buffering=false"));
}

// ---- Registry and views ----

class ViewTest : public PluginTest {
 protected:
  // Creates a 320 by 240 view the way the host does, with encoded arguments; no arguments at all
  // are sent as an empty byte list. The result is null if the native view is of another type.
  std::shared_ptr<PlayerLayerView> makeView(int64_t viewId, FlutterValue params) {
    std::vector<uint8_t> bytes;
    if (!params.isNone()) bytes = FlutterStandardMessageCodec::sharedInstance().encode(params);
    auto error = engine_->createPlatformView(kViewType, viewId, bytes, {320, 240});
    EXPECT_FALSE(error) << (error ? error->code() : "");
    return std::dynamic_pointer_cast<PlayerLayerView>(engine_->platformView(viewId));
  }
};

TEST_F(ViewTest, CreationArguments) {
  auto& registry = PlayerRegistry::shared();
  // Without arguments the view identifier is the player id, and creating the view also creates
  // that player.
  auto plain = makeView(11, FlutterValue());
  ASSERT_TRUE(plain);
  ASSERT_TRUE(registry.existingPlayer(11));
  EXPECT_EQ(plain->player(), registry.existingPlayer(11)->player());
  EXPECT_EQ(plain->videoGravity(), VideoGravity::resizeAspect);
  EXPECT_EQ(plain->backgroundColor(), platform::Color::black());

  // Unlike method calls, views do not read an id given as text: "5" is passed over, the view
  // identifier 12 is used, and no player 5 appears. The fit in the same map still counts.
  auto text = makeView(12, args({{"playerId", "5"}, {"fit", "cover"}}));
  EXPECT_EQ(text->player(), registry.existingPlayer(12)->player());
  EXPECT_FALSE(registry.existingPlayer(5));
  EXPECT_EQ(text->videoGravity(), VideoGravity::resizeAspectFill);

  // Fit words are compared exactly, so "FILL" is as unknown as a number, and both give the default
  // that keeps the whole picture.
  struct Case {
    FlutterValue fit;
    VideoGravity want;
  } fits[] = {{"cover", VideoGravity::resizeAspectFill}, {"fill", VideoGravity::resize},
              {"FILL", VideoGravity::resizeAspect},      {"contain", VideoGravity::resizeAspect},
              {"none", VideoGravity::resizeAspect},      {int32_t{3}, VideoGravity::resizeAspect}};
  int64_t viewId = 20;
  for (const auto& c : fits) {
    // 4.9 is cut to 4, so the views of this loop, each with an identifier of its own, share player
    // 4.
    auto v = makeView(viewId++, args({{"playerId", 4.9}, {"fit", c.fit}}));
    EXPECT_EQ(v->videoGravity(), c.want) << c.fit.description();
    EXPECT_EQ(v->player(), registry.existingPlayer(4)->player());
  }
  ASSERT_TRUE(registry.viewsOf(4));
  // The engine keeps the views alive after `v` goes out of scope. Otherwise the pruning at each
  // registration would have removed the earlier ones, and the count would fall short of six.
  EXPECT_EQ(registry.viewsOf(4)->size(), std::size(fits));
}

TEST_F(ViewTest, FitDetachAndDeadReferences) {
  auto& registry = PlayerRegistry::shared();
  auto a = makeView(1, args({{"playerId", int32_t{7}}}));
  auto b = makeView(2, args({{"playerId", int32_t{7}}}));
  call("setBoxFit", args({{"playerId", int32_t{7}}, {"fit", "fill"}}));
  EXPECT_EQ(a->videoGravity(), VideoGravity::resize);
  EXPECT_EQ(b->videoGravity(), VideoGravity::resize);
  // Leaving out the fit resets it to the default; it does not mean keeping the "fill" set before.
  call("setBoxFit", id(7));  // no fit: the default
  EXPECT_EQ(a->videoGravity(), VideoGravity::resizeAspect);

  // Destroying one view leaves the other and the player working; its reference goes.
  ASSERT_TRUE(engine_->disposePlatformView(1));
  a.reset();
  call("setBoxFit", args({{"playerId", int32_t{7}}, {"fit", "cover"}}));
  EXPECT_EQ(b->videoGravity(), VideoGravity::resizeAspectFill);
  // Only the reference to `b` is left of the two.
  EXPECT_EQ(registry.viewsOf(7)->size(), 1u);

  // Disposing the player detaches its views for good, even from a new player of that id.
  auto old = registry.existingPlayer(7);
  call("dispose", id(7));
  // The test still holds the native view, so it outlives its player and has to let go of it.
  EXPECT_EQ(b->player(), nullptr);
  EXPECT_EQ(registry.viewsOf(7), nullptr);
  EXPECT_TRUE(old->isDisposed());
  // Makes a second player under id 7. The old view was forgotten on dispose, so it is not attached
  // to the new player and stays black.
  call("play", id(7));
  ASSERT_TRUE(registry.existingPlayer(7));
  EXPECT_NE(registry.existingPlayer(7), old);
  EXPECT_EQ(b->player(), nullptr);
  auto img = b->snapshot();
  EXPECT_EQ(img.pixel(160, 120), platform::Color::black());

  // Unregistering a view never registered removes only dead references.
  registry.unregisterView(nullptr, 7);
  // An id without a player or views is accepted, and asking does not leave an empty list behind.
  registry.disposePlayer(12345);  // nothing there: nothing happens
  EXPECT_EQ(registry.viewsOf(12345), nullptr);
}

TEST_F(ViewTest, PictureScaling) {
  // The view makes player 3 and the open below reuses it, so `lastPlayer()` is the one this view
  // shows.
  auto view = makeView(1, args({{"playerId", int32_t{3}}, {"fit", "contain"}}));
  call("open", args({{"playerId", int32_t{3}}, {"url", "https://cdn.test/a.mp4"}}));
  auto frame =
      std::make_shared<platform::VideoFrame>(platform::VideoFrame::filled(160, 90, 255, 255, 255));
  media_->lastPlayer()->setVideoFrame(frame);
  auto white = platform::Color::white();
  auto black = platform::Color::black();
  // 16:9 into 320x240: contain leaves 30-pixel bars above and below.
  auto img = view->snapshot();
  EXPECT_EQ(img.pixel(160, 10), black);
  EXPECT_EQ(img.pixel(160, 120), white);
  EXPECT_EQ(img.pixel(160, 230), black);
  // Cover scales by 240 / 90, about 2.67, to roughly 427x240. The height fits exactly and about 53
  // columns are cut off on each side, so points near the edges are white too.
  call("setBoxFit", args({{"playerId", int32_t{3}}, {"fit", "cover"}}));
  img = view->snapshot();
  EXPECT_EQ(img.pixel(160, 2), white);
  EXPECT_EQ(img.pixel(2, 237), white);
  // Fill stretches width and height separately, by 2 and about 2.67, so the picture reaches the
  // corners without being cropped.
  call("setBoxFit", args({{"playerId", int32_t{3}}, {"fit", "fill"}}));
  img = view->snapshot();
  EXPECT_EQ(img.pixel(1, 1), white);
  EXPECT_EQ(img.pixel(318, 238), white);
}

}  // namespace
