/*
 * Keeps a process-wide list of engines and ties each one to its messenger, plugin registrars, view
 * factories and live platform views. Plugins enter through a registrar, which keeps them alive and
 * passes their view factories to the engine; create and dispose messages on the platform views
 * channel then use those factories. Teardown runs in a fixed order: views, channel handlers,
 * plugins, factories. The engine state is guarded by being used on the main thread, while the
 * callback table at the end has its own mutex.
 */
#include "platform/engine/engine.h"

#include <algorithm>
#include <mutex>

#include "platform/engine/application.h"
#include "platform/engine/main_loop.h"

namespace {

const char kPlatformViewsChannel[] = "flutter/platform_views";

// The engines are held weakly, so being listed doesn't keep one alive. One serial counter numbers
// both the making and the running of engines, so a later event has the larger number.
struct Globals {
  std::vector<std::weak_ptr<FlutterEngine>> engines;
  uint64_t serial = 0;
  int nextToken = 1;
  std::vector<std::pair<int, std::function<void(FlutterEngine&)>>> runObservers;
  FlutterEngine::ApplicationSide applicationSide;
};

// Main thread only; never destroyed, since engines may die during exit.
Globals& globals() {
  static Globals* g = new Globals;
  return *g;
}

}  // namespace

// --- FlutterPluginRegistrar ---

FlutterPluginRegistrar::FlutterPluginRegistrar(FlutterEngine* engine, std::string key)
    : engine_(engine), key_(std::move(key)) {}

FlutterBinaryMessenger* FlutterPluginRegistrar::messenger() const {
  return engine_ ? engine_->binaryMessenger() : nullptr;
}

void FlutterPluginRegistrar::addMethodCallDelegate(std::shared_ptr<FlutterPlugin> delegate,
                                                   std::shared_ptr<FlutterMethodChannel> channel) {
  platform::checkMainThread("addMethodCallDelegate");
  if (!delegate || !channel) return;
  // The delegate is held twice, here and by the handler's capture. Releasing the registrar
  // therefore can't destroy it while the handler exists, which is why destroyContext drops the
  // handlers first.
  kept_.push_back(delegate);
  channel->setMethodCallHandler([delegate](const FlutterMethodCall& call, FlutterResult result) {
    delegate->handleMethodCall(call, std::move(result));
  });
}

void FlutterPluginRegistrar::addApplicationDelegate(
    std::shared_ptr<FlutterApplicationLifeCycleDelegate> delegate) {
  platform::checkMainThread("addApplicationDelegate");
  if (!delegate) return;
  kept_.push_back(delegate);
  platform::Application::shared().addDelegate(delegate);
}

void FlutterPluginRegistrar::registerViewFactory(
    std::shared_ptr<FlutterPlatformViewFactory> factory, const std::string& factoryId) {
  platform::checkMainThread("registerViewFactory");
  if (!factory || !engine_) return;
  engine_->addViewFactory(factoryId, std::move(factory));
}

// The list is moved out before its objects are destroyed, so a plugin destructor that reaches back
// to this registrar finds an empty list and not one in the middle of being cleared.
void FlutterPluginRegistrar::release() {
  auto kept = std::move(kept_);
  kept_.clear();
  kept.clear();
}

// --- FlutterEngine ---

FlutterEngine::FlutterEngine(std::string name, bool allowHeadless)
    : name_(std::move(name)), allowHeadless_(allowHeadless) {}

std::shared_ptr<FlutterEngine> FlutterEngine::initWithName(std::string name,
                                                           std::shared_ptr<FlutterDartProject>,
                                                           bool allowHeadlessExecution) {
  platform::checkMainThread("FlutterEngine::initWithName");
  // The constructor is private, so std::make_shared can't call it.
  std::shared_ptr<FlutterEngine> engine(new FlutterEngine(std::move(name), allowHeadlessExecution));
  // The messenger gets a plain pointer, because an owning one would form a cycle. The destructor
  // detaches it, since the messenger is shared and could outlive the engine.
  engine->messenger_ = std::make_shared<FlutterBinaryMessenger>(engine.get());
  engine->madeSerial_ = ++globals().serial;
  engine->installPlatformViewsChannel();
  auto& list = globals().engines;
  std::erase_if(list, [](const auto& w) { return w.expired(); });
  list.push_back(engine);
  return engine;
}

FlutterEngine::~FlutterEngine() {
  destroyContext();
  messenger_->detachEngine();
  // By now the weak references to this engine have expired, so its own entry is removed because
  // lock() gives nothing, together with other expired entries.
  std::erase_if(globals().engines, [this](const std::weak_ptr<FlutterEngine>& w) {
    auto s = w.lock();
    return !s || s.get() == this;
  });
}

bool FlutterEngine::runWithEntrypoint(std::optional<std::string> entrypoint,
                                      std::optional<std::string> libraryURI) {
  platform::checkMainThread("runWithEntrypoint");
  if (running_) return false;
  // Set before the observers are called, so an observer that tries to run this engine again gets
  // false instead of a second round.
  running_ = true;
  entrypoint_ = entrypoint.value_or("main");
  libraryURI_ = libraryURI.value_or("");
  runSerial_ = ++globals().serial;
  // The loop works on a copy, so observers may add or remove observers while it runs. Such changes
  // count from the next run: one removed during this round is still called in it.
  auto observers = globals().runObservers;
  for (const auto& [token, fn] : observers) fn(*this);
  return true;
}

bool FlutterEngine::hasPlugin(const std::string& key) const {
  return registrars_.count(key) != 0;
}

// The engine owns the registrar and the caller only borrows the pointer. destroyContext empties
// the registry, after which the key can be registered again.
FlutterPluginRegistrar* FlutterEngine::registrarForPlugin(const std::string& key) {
  platform::checkMainThread("registrarForPlugin");
  if (registrars_.count(key)) return nullptr;
  auto registrar = std::make_shared<FlutterPluginRegistrar>(this, key);
  registrars_[key] = registrar;
  return registrar.get();
}

void FlutterEngine::addViewFactory(const std::string& viewType,
                                   std::shared_ptr<FlutterPlatformViewFactory> factory) {
  factories_[viewType] = std::move(factory);
}

bool FlutterEngine::hasViewFactory(const std::string& viewType) const {
  return factories_.count(viewType) != 0;
}

std::optional<FlutterError> FlutterEngine::createPlatformView(const std::string& viewType,
                                                              int64_t id,
                                                              const std::vector<uint8_t>& params,
                                                              platform::Size size) {
  platform::checkMainThread("createPlatformView");
  auto it = factories_.find(viewType);
  if (it == factories_.end())
    return FlutterError::errorWithCode("unregistered_view_type",
                                       "no view factory is registered for " + viewType);
  if (views_.count(id))
    return FlutterError::errorWithCode("recreating_view",
                                       "a view with id " + std::to_string(id) + " exists");
  // Holds the factory for the length of the call, even if its own code replaces the registration
  // or tears the engine down.
  auto factory = it->second;
  FlutterValue args;
  // Without a codec, or with empty params, the factory receives none as its arguments.
  if (const FlutterStandardMessageCodec* codec = factory->createArgsCodec();
      codec && !params.empty()) {
    std::string error;
    auto decoded = codec->decode(params, &error);
    if (!decoded) return FlutterError::errorWithCode("invalid_arguments", error);
    args = std::move(*decoded);
  }
  platform::Rect frame{0, 0, size.width, size.height};
  auto platformView = factory->createWithFrame(frame, id, args);
  if (!platformView)
    return FlutterError::errorWithCode("create_failed", "the factory made no view");
  views_[id] = platformView;
  // A platform view without a native view stays registered under its id, but nothing is added to
  // the window.
  if (auto view = platformView->view())
    platform::Application::shared().keyWindow()->addSubview(view);
  return std::nullopt;
}

bool FlutterEngine::disposePlatformView(int64_t id) {
  platform::checkMainThread("disposePlatformView");
  auto it = views_.find(id);
  if (it == views_.end()) return false;
  // The entry leaves the map before any view code runs, so a nested dispose of the same id returns
  // false. The native view is taken out of its parent before this reference to the platform view
  // is dropped.
  auto platformView = std::move(it->second);
  views_.erase(it);
  if (auto view = platformView->view()) view->removeFromSuperview();
  platformView.reset();
  return true;
}

std::shared_ptr<platform::View> FlutterEngine::platformView(int64_t id) const {
  auto it = views_.find(id);
  return it == views_.end() ? nullptr : it->second->view();
}

void FlutterEngine::installPlatformViewsChannel() {
  messenger_->setMessageHandlerOnChannel(
      kPlatformViewsChannel, [this](std::vector<uint8_t> message, FlutterBinaryReply reply) {
        const auto& codec = FlutterStandardMethodCodec::sharedInstance();
        // Both this helper and reply return nothing, so "return fail(...)" answers and leaves the
        // handler in one step, which keeps it to one reply per message.
        auto fail = [&](const std::string& code, const std::string& text) {
          reply(codec.encodeErrorEnvelope(FlutterError::errorWithCode(code, text)));
        };
        std::string error;
        auto call = codec.decodeMethodCall(message, &error);
        if (!call) return fail("invalid-method-call", error);
        const FlutterValue& args = call->arguments();
        if (call->method() == "create") {
          auto id = args["id"].asInt64();
          const std::string* type = args["viewType"].asString();
          if (!id || !type) return fail("invalid_arguments", "create needs an id and a viewType");
          // A size that is missing or not a number becomes 0. Integers are accepted, because
          // asDouble converts them.
          platform::Size size{args["width"].asDouble().value_or(0),
                              args["height"].asDouble().value_or(0)};
          std::vector<uint8_t> params;
          // Params of another type than a byte list are treated as absent, not as an error.
          if (auto* p = args["params"].getIf<FlutterValue::Bytes>()) params = *p;
          if (auto e = createPlatformView(*type, *id, params, size))
            return reply(codec.encodeErrorEnvelope(*e));
          return reply(codec.encodeSuccessEnvelope(FlutterValue()));
        }
        if (call->method() == "dispose") {
          // Takes both forms, so {"id": 5} and a bare 5 dispose the same view.
          auto id = args.isMap() ? args["id"].asInt64() : args.asInt64();
          if (!id) return fail("invalid_arguments", "dispose needs an id");
          if (!disposePlatformView(*id))
            return fail("unknown_view", "no view with id " + std::to_string(*id));
          return reply(codec.encodeSuccessEnvelope(FlutterValue()));
        }
        // The empty reply tells the caller that the method is not implemented.
        reply({});
      });
}

// May run more than once: after destroyAll the destructor calls it again, and that pass normally
// finds the containers already empty.
void FlutterEngine::destroyContext() {
  running_ = false;
  std::vector<int64_t> ids;
  // The ids are copied first because disposePlatformView erases from views_, which would
  // invalidate the iterator of a loop over it.
  for (const auto& [id, v] : views_) ids.push_back(id);
  for (int64_t id : ids) disposePlatformView(id);
  if (messenger_) messenger_->clearHandlers();
  // The registry is emptied before the plugins are released, so a plugin destructor that asks the
  // engine sees no registrars. The registrar objects themselves are freed last, after the
  // factories.
  auto registrars = std::move(registrars_);
  registrars_.clear();
  for (auto& [key, r] : registrars) r->release();
  auto factories = std::move(factories_);
  factories_.clear();
  factories.clear();
  registrars.clear();
}

std::vector<std::shared_ptr<FlutterEngine>> FlutterEngine::allEngines() {
  std::vector<std::shared_ptr<FlutterEngine>> out;
  for (const auto& w : globals().engines)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

std::shared_ptr<FlutterEngine> FlutterEngine::engineNamed(const std::string& name) {
  std::shared_ptr<FlutterEngine> best;
  // A running engine beats a stopped one; two running ones compare by run, two stopped ones by
  // making. Say A is made as 1, B as 2, and A runs as 3: A is chosen. Once A is torn down it no
  // longer runs, and B wins with 2 over 1.
  auto better = [](const FlutterEngine& a, const FlutterEngine& b) {
    if (a.running_ != b.running_) return a.running_;
    if (a.running_) return a.runSerial_ > b.runSerial_;
    return a.madeSerial_ > b.madeSerial_;
  };
  for (auto& e : allEngines())
    if (e->name_ == name && (!best || better(*e, *best))) best = e;
  return best;
}

int FlutterEngine::addRunObserver(std::function<void(FlutterEngine&)> observer) {
  int token = globals().nextToken++;
  globals().runObservers.emplace_back(token, std::move(observer));
  return token;
}

void FlutterEngine::removeRunObserver(int token) {
  std::erase_if(globals().runObservers, [token](const auto& o) { return o.first == token; });
}

void FlutterEngine::setApplicationSide(ApplicationSide side) {
  globals().applicationSide = std::move(side);
}

void FlutterEngine::sendToApplication(const std::string& channel, std::vector<uint8_t> message,
                                      FlutterBinaryReply reply) {
  // A copy, so the application side may replace itself during the call without destroying the
  // function being run. A missing reply is exchanged for one that does nothing, so the receiver
  // can call it without a test.
  auto side = globals().applicationSide;
  if (side) {
    side(
        *this, channel, std::move(message), reply ? std::move(reply) : [](std::vector<uint8_t>) {});
  } else if (reply) {
    reply({});
  }
}

void FlutterEngine::destroyAll() {
  // allEngines returns owning pointers, so an engine stays valid through the loop even when
  // tearing down an earlier one drops its last other owner.
  for (auto& e : allEngines()) e->destroyContext();
}

// --- FlutterCallbackCache ---

namespace {
struct CallbackTable {
  std::mutex mutex;
  std::map<int64_t, FlutterCallbackInformation> entries;
};
// Never destroyed, so threads still running during exit can use the table and its mutex.
CallbackTable& callbacks() {
  static CallbackTable* t = new CallbackTable;
  return *t;
}
}  // namespace

std::optional<FlutterCallbackInformation> FlutterCallbackCache::lookupCallbackInformation(
    int64_t handle) {
  std::lock_guard<std::mutex> lock(callbacks().mutex);
  auto it = callbacks().entries.find(handle);
  if (it == callbacks().entries.end()) return std::nullopt;
  // The entry is copied while the lock is held, so a later replace or clear doesn't affect what
  // the caller got.
  return it->second;
}

void FlutterCallbackCache::registerCallback(int64_t handle, FlutterCallbackInformation info) {
  std::lock_guard<std::mutex> lock(callbacks().mutex);
  callbacks().entries[handle] = std::move(info);
}

void FlutterCallbackCache::clear() {
  std::lock_guard<std::mutex> lock(callbacks().mutex);
  callbacks().entries.clear();
}
