// Channels, event sinks, registrar, platform views, headless engines, the callback cache and the
// application, driven through a small plugin and the real wire bytes.
#include <gtest/gtest.h>

#include <thread>

#include "platform/engine/flutter.h"

namespace {

using Bytes = std::vector<uint8_t>;
const auto& methods() {
  return FlutterStandardMethodCodec::sharedInstance();
}
const auto& messages() {
  return FlutterStandardMessageCodec::sharedInstance();
}

// What the application side received from the platform side.
struct Received {
  // The name is copied rather than a reference to the engine kept, so a record can still be read
  // after that engine is gone.
  std::string engine;
  std::string channel;
  Bytes message;
};

// A plugin with a method channel "probe" and an event channel "probe/events".
class ProbePlugin : public FlutterPlugin, public FlutterStreamHandler {
 public:
  std::shared_ptr<FlutterMethodChannel> channel;
  // Holds the sink of the latest listen only. A test that needs an earlier stream's sink must copy
  // it before listening again.
  FlutterEventSink sink;
  std::vector<std::string> streamCalls;
  // Filled by "hold", which returns without answering, so a test can reply later, reply twice or
  // reply from another thread.
  FlutterResult held;
  bool sawBackground = false;

  // The method name picks the kind of answer: "echo" a value, "fail" an error, "none" a success
  // without a value. Each path answers once before returning, except "hold", which leaves the
  // answer to whoever takes `held`.
  void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) override {
    if (call.method() == "echo") return result(call.arguments());
    if (call.method() == "fail") return result(FlutterError::errorWithCode("bad", "no good"));
    if (call.method() == "none") return result();
    if (call.method() == "hold") {
      held = result;
      return;
    }
    if (call.method() == "invoke") {
      // This goes out while the incoming call is still being handled, so the application side has
      // the message before the caller has its reply.
      channel->invokeMethod("fromPlatform", call.arguments());
      return result();
    }
    result(FlutterMethodNotImplemented);
  }
  std::optional<FlutterError> onListenWithArguments(const FlutterValue& args,
                                                    FlutterEventSink events) override {
    // The description is stored as text, so an argument of 5 is logged as "listen 5" and a missing
    // one as "listen null".
    streamCalls.push_back("listen " + args.description());
    sink = events;
    return std::nullopt;
  }
  std::optional<FlutterError> onCancelWithArguments(const FlutterValue&) override {
    streamCalls.push_back("cancel");
    return std::nullopt;
  }
  void applicationDidEnterBackground() override { sawBackground = true; }
};

// Gives each test its own engine with the probe plugin attached, and plays the application side
// itself: `send` and `call` push bytes in, and `received` collects what comes out.
class EngineTest : public ::testing::Test {
 protected:
  // The order matters: the channels need the registrar's messenger, and the registrar needs the
  // plugin and its channel. The event channel is only a local here, yet its stream handler goes on
  // answering after SetUp returns.
  void SetUp() override {
    engine = FlutterEngine::initWithName("test-main");
    registrar = engine->registrarForPlugin("ProbePlugin");
    plugin = std::make_shared<ProbePlugin>();
    plugin->channel = FlutterMethodChannel::methodChannelWithName("probe", registrar->messenger());
    registrar->addMethodCallDelegate(plugin, plugin->channel);
    auto events = FlutterEventChannel::eventChannelWithName("probe/events", registrar->messenger());
    events->setStreamHandler(plugin);
    // The receiver is process-wide and captures this fixture, so it must not outlive the test. It
    // answers every message inline with "thanks", which lets tests read an answer as soon as the
    // sending call returns.
    FlutterEngine::setApplicationSide([this](FlutterEngine& e, const std::string& channel,
                                             Bytes message, FlutterBinaryReply reply) {
      received.push_back({e.name(), channel, std::move(message)});
      reply(methods().encodeSuccessEnvelope("thanks"));
    });
  }
  // The receiver goes first, so nothing sent during the engine's teardown can reach the fixture
  // through the captured `this`.
  void TearDown() override {
    FlutterEngine::setApplicationSide(nullptr);
    engine->destroyContext();
  }

  // Sends bytes from the application side and returns the reply bytes.
  Bytes send(const std::string& channel, const Bytes& message, FlutterEngine* on = nullptr) {
    // The reply callback writes to these locals, so this helper suits only methods that answer
    // before the dispatch returns. Tests using "hold" dispatch directly with their own callback
    // instead.
    Bytes reply;
    bool got = false;
    (on ? on : engine.get())
        ->binaryMessenger()
        ->dispatchFromApplication(channel, message, [&](Bytes r) {
          reply = std::move(r);
          got = true;
        });
    EXPECT_TRUE(got);
    return reply;
  }
  // Without `args` the call carries a null value, which an event channel's "listen" then logs as
  // "listen null".
  Bytes call(const std::string& channel, const std::string& method, FlutterValue args = {}) {
    return send(channel, methods().encodeMethodCall(FlutterMethodCall(method, std::move(args))));
  }

  std::shared_ptr<FlutterEngine> engine;
  FlutterPluginRegistrar* registrar = nullptr;
  std::shared_ptr<ProbePlugin> plugin;
  std::vector<Received> received;
};

TEST_F(EngineTest, MethodCallsAreAnsweredThroughTheWire) {
  // Nests a list of an integer, a double and a string inside a map, so one round trip covers
  // several value types. Comparing encoded bytes checks the envelope as well as the value.
  FlutterValue args = FlutterValue::map({{"a", FlutterValue::list({1, 2.5, "x"})}});
  EXPECT_EQ(call("probe", "echo", args), methods().encodeSuccessEnvelope(args));
  // A result given without a value has the same bytes as an explicit null success.
  EXPECT_EQ(call("probe", "none"), methods().encodeSuccessEnvelope(FlutterValue()));
  EXPECT_EQ(call("probe", "fail"),
            methods().encodeErrorEnvelope(FlutterError::errorWithCode("bad", "no good")));
  // An unimplemented method and a channel without a handler both give the empty reply, so the
  // caller cannot tell them apart.
  EXPECT_EQ(call("probe", "unknown"), Bytes{});
  EXPECT_EQ(call("nobody-listens", "echo"), Bytes{});
  // Bytes that are no method call get an error envelope; the plugin never sees them.
  auto env = methods().decodeEnvelope(send("probe", Bytes{0xff, 1, 2}));
  ASSERT_TRUE(std::holds_alternative<FlutterError>(env));
  EXPECT_EQ(std::get<FlutterError>(env).code(), "invalid-method-call");
}

TEST_F(EngineTest, LateReplyArrivesWhenGiven) {
  Bytes reply;
  bool got = false;
  engine->binaryMessenger()->dispatchFromApplication(
      "probe", methods().encodeMethodCall(FlutterMethodCall("hold", {})), [&](Bytes r) {
        reply = r;
        got = true;
      });
  // The handler has already returned here, so returning without an answer must not produce a reply
  // by itself.
  EXPECT_FALSE(got);
  EXPECT_FALSE(plugin->held.replied());
  // The task owns a copy of the result, and nothing runs until the loop below is pumped.
  platform::runOnMain([held = plugin->held] { held(7); });
  ASSERT_TRUE(platform::MainLoop::runUntil([&] { return got; }, std::chrono::seconds(5)));
  EXPECT_EQ(reply, methods().encodeSuccessEnvelope(7));
  // The copy in the task gave the answer, yet the plugin's own object reports it too: copies share
  // one replied state.
  EXPECT_TRUE(plugin->held.replied());
}

TEST_F(EngineTest, MisusedRepliesAreReported) {
  engine->binaryMessenger()->dispatchFromApplication(
      "probe", methods().encodeMethodCall(FlutterMethodCall("hold", {})), [](Bytes) {});
  // Death tests run their statement in a child process, so the answers given there leave this
  // object unanswered in the parent and it can be used again below.
  FlutterResult held = plugin->held;
  EXPECT_DEATH(
      {
        held(1);
        held(2);
      },
      "answered twice");
  EXPECT_DEATH(std::thread([held] { held(1); }).join(), "off the main thread");
  // The main-thread check in sendOnChannel is compiled in only with VN_DEBUG_CHECKS, so these
  // expectations depend on that build setting.
  EXPECT_DEATH(std::thread([ch = plugin->channel] { ch->invokeMethod("x", {}); }).join(),
               "off the main thread");
}

TEST_F(EngineTest, InvokeMethodReachesTheApplicationSide) {
  call("probe", "invoke", "payload");
  // Only the plugin's outgoing call is counted. The reply to "invoke" itself went to the callback
  // inside `send`.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].engine, "test-main");
  EXPECT_EQ(received[0].channel, "probe");
  EXPECT_EQ(methods().decodeMethodCall(received[0].message),
            FlutterMethodCall("fromPlatform", "payload"));

  std::optional<FlutterReply> answer;
  // The fixture's receiver replies inline, so `answer` is set before invokeMethod returns and no
  // loop has to run.
  plugin->channel->invokeMethod("ask", {}, [&](FlutterReply r) { answer = r; });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(std::get<FlutterValue>(*answer), FlutterValue("thanks"));
}

TEST_F(EngineTest, EventStreams) {
  EXPECT_EQ(call("probe/events", "listen", 5), methods().encodeSuccessEnvelope(FlutterValue()));
  // Copied because the second listen below overwrites `plugin->sink`, while this stream's sink is
  // still needed to show that it has gone quiet.
  FlutterEventSink first = plugin->sink;
  first(FlutterValue("one"));
  first(FlutterError::errorWithCode("e", "m"));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].channel, "probe/events");
  EXPECT_EQ(received[0].message, methods().encodeSuccessEnvelope("one"));
  EXPECT_EQ(received[1].message,
            methods().encodeErrorEnvelope(FlutterError::errorWithCode("e", "m")));

  // A second listen cancels the first stream; its sink goes quiet.
  call("probe/events", "listen", FlutterValue());
  first(FlutterValue("stale"));
  EXPECT_EQ(received.size(), 2u);
  // Ending the stream sends one empty message, not an envelope; later events on the same sink are
  // dropped.
  plugin->sink(FlutterEndOfEventStream);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_TRUE(received[2].message.empty());
  plugin->sink(FlutterValue("after end"));
  EXPECT_EQ(received.size(), 3u);

  // The plugin ending its stream does not count as a cancel, so the application's first cancel
  // still succeeds and reaches the handler. The next one finds nothing to cancel and gets an
  // error.
  EXPECT_EQ(call("probe/events", "cancel"), methods().encodeSuccessEnvelope(FlutterValue()));
  auto again = methods().decodeEnvelope(call("probe/events", "cancel"));
  EXPECT_TRUE(std::holds_alternative<FlutterError>(again));
  // The first "cancel" comes from the second listen, ahead of its own "listen null". The refused
  // last cancel never reached the plugin, which leaves four entries.
  EXPECT_EQ(plugin->streamCalls,
            (std::vector<std::string>{"listen 5", "cancel", "listen null", "cancel"}));

  // Opens a new stream, since the previous sink belongs to one that was ended and cancelled.
  call("probe/events", "listen");
  EXPECT_DEATH(std::thread([s = plugin->sink] { s(FlutterValue(1)); }).join(),
               "off the main thread");
}

class SolidView : public platform::View {
 public:
  using View::View;
};

// Makes solid red views and remembers what it was asked for, so a test can check how the creation
// message was decoded.
class SolidFactory : public FlutterPlatformViewFactory {
 public:
  struct Made : FlutterPlatformView {
    std::shared_ptr<platform::View> v;
    std::shared_ptr<platform::View> view() override { return v; }
  };
  FlutterValue lastArgs;
  platform::Rect lastFrame;
  // Weak, so the factory does not keep the view alive and the test can see when disposal frees it.
  std::weak_ptr<Made> lastMade;
  std::shared_ptr<FlutterPlatformView> createWithFrame(platform::Rect frame, int64_t,
                                                       const FlutterValue& args) override {
    lastArgs = args;
    lastFrame = frame;
    auto made = std::make_shared<Made>();
    made->v = std::make_shared<SolidView>(frame);
    made->v->setBackgroundColor({255, 0, 0, 255});
    lastMade = made;
    return made;
  }
};

TEST_F(EngineTest, PlatformViewsAreMadeShownAndDisposed) {
  auto factory = std::make_shared<SolidFactory>();
  registrar->registerViewFactory(factory, "solid");
  auto window = platform::Application::shared().keyWindow();
  // The window is shared by the whole process, so the test compares against this count instead of
  // assuming an empty window.
  size_t before = window->subviews().size();

  FlutterValue params = FlutterValue::map({{"color", "red"}});
  // "params" travels as bytes encoded separately with the message codec; the factory must receive
  // the decoded map.
  FlutterValue create = FlutterValue::map({{"id", 9},
                                           {"viewType", "solid"},
                                           {"width", 4.0},
                                           {"height", 2.0},
                                           {"params", messages().encode(params)}});
  EXPECT_EQ(call("flutter/platform_views", "create", create),
            methods().encodeSuccessEnvelope(FlutterValue()));
  EXPECT_EQ(factory->lastArgs, params);
  // The message gives only a size, so the frame starts at the origin: width 4.0 and height 2.0
  // become {0, 0, 4, 2}.
  EXPECT_EQ(factory->lastFrame, (platform::Rect{0, 0, 4, 2}));
  ASSERT_EQ(window->subviews().size(), before + 1);
  auto view = engine->platformView(9);
  ASSERT_TRUE(view);
  platform::Image image = view->snapshot();
  EXPECT_EQ(image.width, 4);
  EXPECT_EQ(image.height, 2);
  // In a 4 by 2 image, (3, 1) is the last column of the last row, so the fill reaches the far
  // corner.
  EXPECT_EQ(image.pixel(3, 1), (platform::Color{255, 0, 0, 255}));

  // The same id again, or an unknown type, is refused.
  EXPECT_TRUE(std::holds_alternative<FlutterError>(
      methods().decodeEnvelope(call("flutter/platform_views", "create", create))));
  FlutterValue unknown = FlutterValue::map({{"id", 10}, {"viewType", "nope"}});
  EXPECT_TRUE(std::holds_alternative<FlutterError>(
      methods().decodeEnvelope(call("flutter/platform_views", "create", unknown))));

  // Drops the test's own reference before disposal, so it cannot be what keeps the view alive.
  view.reset();
  EXPECT_EQ(call("flutter/platform_views", "dispose", 9),
            methods().encodeSuccessEnvelope(FlutterValue()));
  // Being back at the starting count also shows that the two refused creations added nothing to
  // the window.
  EXPECT_EQ(window->subviews().size(), before);
  EXPECT_TRUE(factory->lastMade.expired());
  EXPECT_FALSE(engine->platformView(9));
}

TEST(View, SnapshotDrawsSubviewsOverTheBackground) {
  platform::View root({0, 0, 4, 4});
  root.setBackgroundColor(platform::Color::black());
  // Covers columns 2 and 3 of rows 1 and 2, so (2, 1) and (3, 2) are its opposite corners and (1,
  // 0) lies just outside.
  auto child = std::make_shared<platform::View>(platform::Rect{2, 1, 2, 2});
  child->setBackgroundColor({0, 255, 0, 255});
  auto half = std::make_shared<platform::View>(platform::Rect{0, 0, 1, 1});
  half->setBackgroundColor({255, 255, 255, 128});
  root.addSubview(child);
  root.addSubview(half);
  platform::Image image = root.snapshot();
  EXPECT_EQ(image.pixel(0, 3), platform::Color::black());
  EXPECT_EQ(image.pixel(2, 1), (platform::Color{0, 255, 0, 255}));
  EXPECT_EQ(image.pixel(3, 2), (platform::Color{0, 255, 0, 255}));
  EXPECT_EQ(image.pixel(1, 0), platform::Color::black());
  platform::Color blended = image.pixel(0, 0);
  // White at alpha 128 over black gives 255 * 128 / 255 = 128, with 1 allowed for rounding. The
  // opaque background keeps the final alpha at 255.
  EXPECT_NEAR(blended.r, 128, 1);
  EXPECT_EQ(blended.a, 255);
  // The local pointer keeps the child alive after removal, so its cleared superview can be
  // checked.
  child->removeFromSuperview();
  EXPECT_EQ(root.subviews().size(), 1u);
  EXPECT_EQ(child->superview(), nullptr);
}

TEST_F(EngineTest, HeadlessEnginesRunAndHostPlugins) {
  std::vector<std::string> runs;
  // Observers are process-wide and this one captures a local, so it has to be removed before the
  // test returns.
  int token = FlutterEngine::addRunObserver([&](FlutterEngine& e) {
    runs.push_back(e.name() + " " + e.entrypoint() + " " + e.libraryURI());
  });
  auto idle = FlutterEngine::initWithName("bg", nullptr, true);
  auto bg = FlutterEngine::initWithName("bg", nullptr, true);
  EXPECT_EQ(FlutterEngine::engineNamed("bg"), bg);  // the newest while none runs
  EXPECT_FALSE(bg->hasPlugin("ProbePlugin"));
  FlutterPluginRegistrar* r = bg->registrarForPlugin("ProbePlugin");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(bg->hasPlugin("ProbePlugin"));
  // A plugin name can be claimed once per engine; the second request gets null, not the existing
  // registrar.
  EXPECT_EQ(bg->registrarForPlugin("ProbePlugin"), nullptr);
  // Separate messengers let both engines use a channel called "probe" without reaching each
  // other's plugin.
  EXPECT_NE(r->messenger(), registrar->messenger());

  auto second = std::make_shared<ProbePlugin>();
  second->channel = FlutterMethodChannel::methodChannelWithName("probe", r->messenger());
  r->addMethodCallDelegate(second, second->channel);
  std::weak_ptr<ProbePlugin> weakSecond = second;
  // From here on the test has only the weak pointer, so whether the plugin lives depends on what
  // the engine side holds.
  second.reset();

  EXPECT_TRUE(idle->runWithEntrypoint("dispatch", "package:app/bg.dart"));
  // An engine that is already running refuses to start again, and the observer is not told: `runs`
  // ends up with two entries, not three.
  EXPECT_FALSE(idle->runWithEntrypoint("again", std::nullopt));
  EXPECT_EQ(FlutterEngine::engineNamed("bg"), idle);  // the running one wins
  EXPECT_TRUE(bg->runWithEntrypoint(std::nullopt));
  // With both running, the one started last is found.
  EXPECT_EQ(FlutterEngine::engineNamed("bg"), bg);
  // A missing entrypoint becomes "main" and a missing library an empty string, hence the trailing
  // space in "bg main ".
  EXPECT_EQ(runs, (std::vector<std::string>{"bg dispatch package:app/bg.dart", "bg main "}));

  // Calls on the headless engine reach its own plugin instance; its calls out name the engine.
  Bytes reply;
  bg->binaryMessenger()->dispatchFromApplication(
      "probe", methods().encodeMethodCall(FlutterMethodCall("invoke", 1)),
      [&](Bytes b) { reply = b; });
  EXPECT_EQ(reply, methods().encodeSuccessEnvelope(FlutterValue()));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].engine, "bg");

  // The registrar keeps its delegates until the engine is torn down.
  EXPECT_FALSE(weakSecond.expired());
  bg->destroyContext();
  EXPECT_TRUE(weakSecond.expired());
  FlutterEngine::removeRunObserver(token);
  bg.reset();
  idle.reset();
  // The lookup by name does not keep engines alive: `idle` was never torn down explicitly, and
  // releasing it was enough.
  EXPECT_EQ(FlutterEngine::engineNamed("bg"), nullptr);
}

TEST(CallbackCache, LooksUpRegisteredHandles) {
  EXPECT_FALSE(FlutterCallbackCache::lookupCallbackInformation(77).has_value());
  FlutterCallbackCache::registerCallback(77, {"dispatcher", "", "package:app/main.dart"});
  auto info = FlutterCallbackCache::lookupCallbackInformation(77);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->callbackName, "dispatcher");
  EXPECT_EQ(info->callbackLibraryPath, "package:app/main.dart");
  // The cache is process-wide, so clearing it also keeps handle 77 from leaking into other tests.
  FlutterCallbackCache::clear();
  EXPECT_FALSE(FlutterCallbackCache::lookupCallbackInformation(77).has_value());
}

TEST_F(EngineTest, SuspendMovesToTheBackgroundLaterAndTellsDelegates) {
  auto& app = platform::Application::shared();
  registrar->addApplicationDelegate(plugin);
  std::vector<platform::ApplicationState> seen;
  int token = app.addStateObserver([&](platform::ApplicationState s) { seen.push_back(s); });
  ASSERT_EQ(app.state(), platform::ApplicationState::foreground);
  // The return value says only whether the selector is known. The move to the background happens
  // later, from the main loop.
  EXPECT_TRUE(app.performSelector("suspend"));
  EXPECT_FALSE(app.performSelector("explode"));
  EXPECT_EQ(app.state(), platform::ApplicationState::foreground);  // not yet
  ASSERT_TRUE(platform::MainLoop::runUntil(
      [&] { return app.state() == platform::ApplicationState::background; },
      std::chrono::seconds(5)));
  // runUntil stops as soon as the state changes, so this runs anything still queued before the
  // delegate's flag is read.
  platform::MainLoop::drain();
  EXPECT_TRUE(plugin->sawBackground);
  // Takes effect at once, and puts the shared application back in the state other tests start
  // from.
  app.enterForeground();
  EXPECT_EQ(seen,
            (std::vector<platform::ApplicationState>{platform::ApplicationState::background,
                                                     platform::ApplicationState::foreground}));
  // The observer writes to the local `seen`, so it must go before the test ends.
  app.removeStateObserver(token);
  app.setIdleTimerDisabled(true);
  EXPECT_TRUE(app.isIdleTimerDisabled());
  app.setIdleTimerDisabled(false);
}

TEST(MainLoop, RunOnMainKeepsOrderAndNeverRunsInline) {
  std::vector<int> order;
  bool inlineRun = false;
  platform::runOnMain([&] { inlineRun = true; });
  EXPECT_FALSE(inlineRun);
  std::thread t([&] {
    // The tasks append on the main thread, so `order` needs no lock although another thread posts
    // them.
    for (int i = 0; i < 100; ++i) platform::runOnMain([&order, i] { order.push_back(i); });
  });
  // The main loop is not pumped before the join, so all 100 tasks are queued first and must then
  // come out as 0 to 99.
  t.join();
  bool late = false;
  platform::runOnMainAfter(std::chrono::milliseconds(20), [&] { late = true; });
  ASSERT_TRUE(platform::MainLoop::runUntil([&] { return order.size() == 100 && late; },
                                           std::chrono::seconds(5)));
  EXPECT_TRUE(inlineRun);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(platform::isMainThread());
  bool offMain = true;
  std::thread([&] { offMain = !platform::isMainThread(); }).join();
  EXPECT_TRUE(offMain);
}

// Work that a stopping thread posts after teardown still runs, chained posts and timers included,
// and settle returns once none is left.
TEST(MainLoop, SettleRunsWhatStoppingThreadsPostThenReturns) {
  int ran = 0;
  std::thread stopping([&] {
    platform::runOnMain([&] {
      ++ran;
      // Posted from inside a task and due 30 ms later, so settle has to wait for it even though
      // nothing is ready meanwhile.
      platform::runOnMainAfter(std::chrono::milliseconds(30), [&] { ++ran; });
    });
  });
  stopping.join();
  EXPECT_TRUE(platform::MainLoop::settle(std::chrono::seconds(5)));
  EXPECT_EQ(ran, 2);
  // A loop that never goes quiet gives up at the deadline.
  std::function<void()> again = [&] { platform::runOnMain(again); };
  // Each run posts a copy of itself, so there is always more work and only the 300 ms deadline can
  // end settle.
  platform::runOnMain(again);
  EXPECT_FALSE(platform::MainLoop::settle(std::chrono::milliseconds(300)));
  // The copy still queued will now post this empty function, which ends the chain. Without that
  // the drain would never return, and it must finish before `again` goes out of scope.
  again = [] {};
  platform::MainLoop::drain();
}

}  // namespace
