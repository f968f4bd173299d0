// A small plugin for the host's own tests. Channel "probe":
//   "echo" -> the arguments; "fail" -> an error; "later" -> the arguments, 30 ms later;
//   "fromThread" -> the arguments, answered from the main thread after work on another thread;
//   "emit" {"values":[...], "error":bool, "end":bool} -> events on "probe/events";
//   "invokeBack" -> calls "fromPlugin" with the arguments on the application side;
//   "startHeadless" {"handle":N} -> looks the handle up, runs an engine "probe-background" with
//       it, and registers a second instance there (its "invokeBack" names that engine);
//   "suspend" -> asks the application to go to the background; anything else: not implemented.
// View type "probe/view": a view filled with args {"rgba":[r,g,b,a]} (default opaque blue).
#include <memory>
#include <thread>
#include <vector>

#include "platform/engine/flutter.h"

namespace {

class ProbeView : public FlutterPlatformView {
 public:
  ProbeView(platform::Rect frame, platform::Color color)
      : view_(std::make_shared<platform::View>(frame)) {
    view_->setBackgroundColor(color);
  }
  std::shared_ptr<platform::View> view() override { return view_; }

 private:
  std::shared_ptr<platform::View> view_;
};

class ProbeViewFactory : public FlutterPlatformViewFactory {
 public:
  std::shared_ptr<FlutterPlatformView> createWithFrame(platform::Rect frame, int64_t,
                                                       const FlutterValue& args) override {
    platform::Color color{0, 0, 255, 255};
    if (const FlutterList* rgba = args["rgba"].asList(); rgba && rgba->size() == 4) {
      auto c = [&](size_t i) { return static_cast<uint8_t>((*rgba)[i].asInt64().value_or(0)); };
      color = {c(0), c(1), c(2), c(3)};
    }
    return std::make_shared<ProbeView>(frame, color);
  }
};

class ProbePlugin : public FlutterPlugin,
                    public FlutterStreamHandler,
                    public std::enable_shared_from_this<ProbePlugin> {
 public:
  static void registerWith(FlutterPluginRegistrar* registrar) {
    auto plugin = std::make_shared<ProbePlugin>();
    plugin->channel_ = FlutterMethodChannel::methodChannelWithName("probe", registrar->messenger());
    registrar->addMethodCallDelegate(plugin, plugin->channel_);
    auto events = FlutterEventChannel::eventChannelWithName("probe/events", registrar->messenger());
    events->setStreamHandler(plugin);
    registrar->addApplicationDelegate(plugin);
    registrar->registerViewFactory(std::make_shared<ProbeViewFactory>(), "probe/view");
  }

  // The engine drops its plugins on the main thread; the threads only post there, so they end
  // without it.
  ~ProbePlugin() override {
    for (auto& t : workers_) t.join();
  }

  void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) override {
    const std::string& m = call.method();
    const FlutterValue& args = call.arguments();
    if (m == "echo") return result(args);
    if (m == "fail") return result(FlutterError::errorWithCode("probe-failed", "it failed", args));
    if (m == "later") {
      platform::runOnMainAfter(std::chrono::milliseconds(30), [result, args] { result(args); });
      return;
    }
    if (m == "fromThread") {
      workers_.emplace_back(
          [result, args] { platform::runOnMain([result, args] { result(args); }); });
      return;
    }
    if (m == "emit") {
      if (const FlutterList* values = args["values"].asList())
        for (const auto& v : *values) sink_(v);
      if (args["error"].asBool().value_or(false))
        sink_(FlutterError::errorWithCode("probe-event", "bad event"));
      if (args["end"].asBool().value_or(false)) sink_(FlutterEndOfEventStream);
      return result();
    }
    if (m == "invokeBack") {
      channel_->invokeMethod("fromPlugin", args);
      return result();
    }
    if (m == "startHeadless") {
      auto info =
          FlutterCallbackCache::lookupCallbackInformation(args["handle"].asInt64().value_or(0));
      if (!info) return result(FlutterError::errorWithCode("no-callback", "unknown handle"));
      if (!background_)
        background_ = FlutterEngine::initWithName("probe-background", nullptr, true);
      background_->runWithEntrypoint(info->callbackName, info->callbackLibraryPath);
      if (!background_->hasPlugin("ProbePlugin"))
        if (FlutterPluginRegistrar* r = background_->registrarForPlugin("ProbePlugin"))
          registerWith(r);
      return result();
    }
    if (m == "suspend") {
      platform::Application::shared().suspend();
      return result("ok");
    }
    result(FlutterMethodNotImplemented);
  }

  std::optional<FlutterError> onListenWithArguments(const FlutterValue& args,
                                                    FlutterEventSink events) override {
    sink_ = events;
    if (!args.isNone()) sink_(FlutterValue::map({{"listening", args}}));
    return std::nullopt;
  }
  std::optional<FlutterError> onCancelWithArguments(const FlutterValue&) override {
    sink_ = FlutterEventSink();
    return std::nullopt;
  }
  void applicationDidEnterBackground() override {
    channel_->invokeMethod("sawBackground", FlutterValue());
  }

 private:
  std::shared_ptr<FlutterMethodChannel> channel_;
  FlutterEventSink sink_;
  std::shared_ptr<FlutterEngine> background_;
  std::vector<std::thread> workers_;  // "fromThread" work, joined when the plugin goes
};

}  // namespace

extern "C" void ProbePluginRegisterWithRegistrar(FlutterPluginRegistrar* registrar) {
  ProbePlugin::registerWith(registrar);
}
