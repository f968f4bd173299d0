#include "hlsget/front/downloader_plugin.h"

#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/scramble.h"
#include "hlsget/engine/file_store.h"
#include "hlsget/engine/transfer.h"
#include "hlsget/front/normal_downloader.h"
#include "hlsget/front/plus_downloader.h"
#include "hlsget/front/task_manager.h"
#include "platform/engine/main_loop.h"
#include "platform/net/url/url_session.h"

namespace hlsget {

namespace {

// Process-wide: the registrant, set on the first registration, and whether the application's
// dispatcher said it is ready. Registration runs on the main thread; the ready flag is read from
// the downloaders' threads as well.
void (*registrantCallback)(FlutterEngine*) = nullptr;
// Atomic because each plugin sets and tests it under a lock of its own, and dispatcherReady()
// reads it under none.
std::atomic<bool> gDispatcherReady{false};
// Plugins alive (main thread).
int gLivePlugins = 0;

// Argument readers: missing or mistyped values take their defaults.
std::string textArgument(const FlutterValue& arguments, const std::string& key) {
  const FlutterValue* v = arguments.find(key);
  if (v == nullptr) return {};
  const std::string* s = v->asString();
  return s ? *s : std::string();
}

// The save folder: a text, "" when missing; none when present but not a text, which names no
// folder (the call is then refused as for a name that is not one path component).
std::optional<std::string> folderArgument(const FlutterValue& arguments, const std::string& key) {
  const FlutterValue* v = arguments.find(key);
  if (v == nullptr) return std::string();
  const std::string* s = v->asString();
  if (s == nullptr) return std::nullopt;
  return *s;
}

// The file name, or "" (a name that every downloader refuses) when the save folder is not text.
std::string fileNameArgument(const FlutterValue& arguments, const std::optional<std::string>& dir) {
  if (!dir) return {};
  return textArgument(arguments, UNSCRAMBLE("fileName"));
}

bool flagArgument(const FlutterValue& arguments, const std::string& key) {
  const FlutterValue* v = arguments.find(key);
  if (v == nullptr) return false;
  // A number is accepted as a flag too: 0 and 0.0 are false, other values true.
  if (auto b = v->asBool()) return *b;
  if (auto i = v->asInt64()) return *i != 0;
  if (auto d = v->asDouble()) return *d != 0.0;
  return false;
}

// An integer argument; none when missing or not an integer.
std::optional<std::int64_t> integerArgument(const FlutterValue& arguments, const std::string& key) {
  const FlutterValue* v = arguments.find(key);
  if (v == nullptr) return std::nullopt;
  return v->asInt64();
}

// One of the rendition choices of an HLS task, "audio" or "subtitles": a list of language ranges
// (track_choice.h), "all", or for subtitles "none". Missing (or null): not given. Anything else,
// a list item that is not a text or not a language range included, refuses the request.
void trackArgument(const FlutterValue& arguments, const std::string& key, bool noneAllowed,
                   std::optional<std::vector<std::string>>& given, bool& refused) {
  const FlutterValue* v = arguments.find(key);
  if (v == nullptr || v->isNone()) return;
  if (const std::string* s = v->asString()) {
    if (*s == UNSCRAMBLE("all")) {
      given = std::vector<std::string>{"*"};
    } else if (noneAllowed && *s == UNSCRAMBLE("none")) {
      given = std::vector<std::string>{};
    } else {
      refused = true;
    }
    return;
  }
  const FlutterList* list = v->asList();
  if (list == nullptr) {
    refused = true;
    return;
  }
  std::vector<std::string> ranges;
  for (const FlutterValue& item : *list) {
    const std::string* s = item.asString();
    if (s == nullptr || !isLanguageRange(*s)) {
      refused = true;
      return;
    }
    ranges.push_back(*s);
  }
  given = std::move(ranges);
}

TrackRequest trackArguments(const FlutterValue& arguments) {
  TrackRequest request;
  trackArgument(arguments, UNSCRAMBLE("audio"), false, request.given.audio, request.refused);
  trackArgument(arguments, UNSCRAMBLE("subtitles"), true, request.given.subtitles, request.refused);
  return request;
}

// The callback handle of "init": the first element of a list, when it is a number.
std::optional<std::int64_t> callbackHandle(const FlutterValue& arguments) {
  const FlutterList* list = arguments.asList();
  if (list == nullptr || list->empty()) return std::nullopt;
  const FlutterValue& first = list->front();
  if (auto i = first.asInt64()) return *i;
  if (const double* d = first.getIf<double>()) {
    // Casting a double outside the int64 range is undefined. The bounds lie just inside 2^63
    // (about 9.22e18), and NaN and the infinities are refused as well.
    if (std::isfinite(*d) && *d >= -9.2e18 && *d <= 9.2e18) return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::string operatingSystemVersion() {
  struct utsname name {};
  if (uname(&name) != 0) return {};
  return name.release;
}

// Both refusals in initDispatcher use this error, so a malformed handle and an unknown one look
// alike to the caller.
FlutterError invalidCallbackError() {
  return FlutterError::errorWithCode(UNSCRAMBLE("INVALID_CALLBACK"),
                                     UNSCRAMBLE("No callback is registered under this handle"));
}

}  // namespace

void DownloaderPlugin::registerWithRegistrar(FlutterPluginRegistrar* registrar) {
  registerWith(registrar);
}

void DownloaderPlugin::registerWith(FlutterPluginRegistrar* registrar) {
  if (registrantCallback == nullptr) registrantCallback = &DownloaderPlugin::registerInto;
  auto instance = create(registrar);
  if (registrar != nullptr && instance) registrar->addApplicationDelegate(instance);
}

// initDispatcher calls this through the registrant for the background engine, which thus gets a
// plugin instance of its own, with its own task manager, unless it already has one under this key.
void DownloaderPlugin::registerInto(FlutterEngine* registry) {
  if (registry == nullptr) return;
  const std::string key = UNSCRAMBLE("HlsgetPlugin");
  if (registry->hasPlugin(key)) return;
  FlutterPluginRegistrar* registrar = registry->registrarForPlugin(key);
  if (registrar == nullptr) return;
  if (registrantCallback == nullptr) registrantCallback = &DownloaderPlugin::registerInto;
  auto instance = create(registrar);
  if (instance) registrar->addApplicationDelegate(instance);
}

std::shared_ptr<DownloaderPlugin> DownloaderPlugin::create(FlutterPluginRegistrar* registrar) {
  if (registrar == nullptr) return nullptr;
  // The plugin is let go of on the main thread, whichever thread drops its last reference. Its
  // teardown closes the file store's queue and waits for the URL sessions' queues to be joined:
  // run on one of those threads (a task's last event, sent from the file store's queue as the
  // engine goes), it would wait for its own thread to end.
  auto plugin = std::shared_ptr<DownloaderPlugin>(new DownloaderPlugin(PassKey(), registrar),
                                                  [](DownloaderPlugin* p) {
                                                    if (platform::isMainThread()) {
                                                      delete p;
                                                    } else {
                                                      platform::runOnMain([p] { delete p; });
                                                    }
                                                  });
  registrar->addMethodCallDelegate(plugin, plugin->mainChannel_);
  std::weak_ptr<DownloaderPlugin> weak = plugin;
  plugin->taskManager_ =
      std::make_unique<TaskManager>(PlusDownloader::create(weak), NormalDownloader::create(weak));
  return plugin;
}

DownloaderPlugin::DownloaderPlugin(PassKey, FlutterPluginRegistrar* registrar) {
  ++gLivePlugins;
  // The engine is made here but not run, as its entry point arrives with "init". It must come
  // before the dispatcher channel, which is built on its messenger.
  backgroundEngine_ = FlutterEngine::initWithName(UNSCRAMBLE("hlsget-background"), nullptr, true);
  mainChannel_ = FlutterMethodChannel::methodChannelWithName(UNSCRAMBLE("hlsget/downloader"),
                                                             registrar->messenger());
  dispatcherChannel_ = FlutterMethodChannel::methodChannelWithName(
      UNSCRAMBLE("hlsget/downloader/background"), backgroundEngine_->binaryMessenger());
  registrar_ = registrar->weak_from_this();
}

DownloaderPlugin::~DownloaderPlugin() {
  // The downloaders are released before the shared sessions and the file queue are ended; a
  // NormalDownloader invalidates its own session as it is destroyed.
  taskManager_.reset();
  // The last downloader of the process ends what the library shares: its URL sessions and the
  // file store's queue, so that no thread of the library outlives the plugin.
  if (--gLivePlugins == 0) {
    detail::endSharedSessions();
    FileStore::shared().closeQueue();
    // This comes last because it waits for sessions that the steps above have ended.
    platform::UrlSession::waitForEndedSessions(std::chrono::seconds(5));
  }
}

// Nothing clears the flag once flushHeldEvents has set it, so a plugin made later in the process
// starts out ready and queues nothing.
bool DownloaderPlugin::dispatcherReady() {
  return gDispatcherReady.load();
}

// Callers may use the reference unchecked, since a missing task manager ends the process. The
// pointer is empty until create() fills it and again once the destructor has reset it.
TaskManager& DownloaderPlugin::taskManager() const {
  if (!taskManager_) {
    std::fputs("hlsget: the task manager is missing\n", stderr);
    std::abort();
  }
  return *taskManager_;
}

void DownloaderPlugin::handleMethodCall(const FlutterMethodCall& call, FlutterResult result) {
  handle(call, std::move(result));
}

void DownloaderPlugin::handle(const FlutterMethodCall& call, FlutterResult result) {
  const std::string& method = call.method();
  const FlutterValue& args = call.arguments();

  if (method == UNSCRAMBLE("getPlatformVersion")) {
    result(FlutterValue(UNSCRAMBLE("Linux ") + operatingSystemVersion()));
  } else if (method == UNSCRAMBLE("init")) {
    initDispatcher(args, std::move(result));
  } else if (method == UNSCRAMBLE("didInitDispatcherChannel")) {
    flushHeldEvents();
    result();
  } else if (method == UNSCRAMBLE("enqueue")) {
    std::string url = textArgument(args, UNSCRAMBLE("url"));
    bool plus = flagArgument(args, UNSCRAMBLE("plus"));
    auto folder = folderArgument(args, UNSCRAMBLE("saveDir"));
    std::string saveDir = folder.value_or(std::string());
    std::string fileName = fileNameArgument(args, folder);
    std::string headers = textArgument(args, UNSCRAMBLE("headers"));
    std::string taskId =
        plus ? taskManager().plus().enqueue(url, fileName, saveDir, headers,
                                            integerArgument(args, UNSCRAMBLE("maxBandwidth")),
                                            trackArguments(args))
             : taskManager().normal().enqueue(url, fileName, saveDir, headers);
    result(FlutterValue(std::move(taskId)));
  } else if (method == UNSCRAMBLE("cancel")) {
    taskManager().cancel(textArgument(args, UNSCRAMBLE("taskId")));
    result();
  } else if (method == UNSCRAMBLE("pause")) {
    taskManager().pause(textArgument(args, UNSCRAMBLE("taskId")));
    result();
  } else if (method == UNSCRAMBLE("resume")) {
    auto taskId = taskManager().resume(textArgument(args, UNSCRAMBLE("taskId")));
    if (taskId) {
      result(FlutterValue(std::move(*taskId)));
    } else {
      result();
    }
  } else if (method == UNSCRAMBLE("retry")) {
    std::string taskId = textArgument(args, UNSCRAMBLE("taskId"));
    std::string url = textArgument(args, UNSCRAMBLE("url"));
    auto folder = folderArgument(args, UNSCRAMBLE("saveDir"));
    std::string saveDir = folder.value_or(std::string());
    std::string fileName = fileNameArgument(args, folder);
    std::string headers = textArgument(args, UNSCRAMBLE("headers"));
    const TrackRequest tracks = trackArguments(args);
    result(FlutterValue(taskManager().retry(taskId, url, saveDir, fileName, headers,
                                            integerArgument(args, UNSCRAMBLE("maxBandwidth")),
                                            &tracks)));
  } else if (method == UNSCRAMBLE("remove")) {
    std::string taskId = textArgument(args, UNSCRAMBLE("taskId"));
    auto folder = folderArgument(args, UNSCRAMBLE("saveDir"));
    std::string saveDir = folder.value_or(std::string());
    std::string fileName = fileNameArgument(args, folder);
    taskManager().remove(taskId, saveDir, fileName);
    result();
  } else {
    result(FlutterMethodNotImplemented);
  }
}

void DownloaderPlugin::initDispatcher(const FlutterValue& arguments, FlutterResult result) {
  auto handle = callbackHandle(arguments);
  if (!handle) {
    result(invalidCallbackError());
    return;
  }
  auto info = FlutterCallbackCache::lookupCallbackInformation(*handle);
  if (!info) {
    result(invalidCallbackError());
    return;
  }
  backgroundEngine_->runWithEntrypoint(info->callbackName, info->callbackLibraryPath);
  if (registrantCallback != nullptr) registrantCallback(backgroundEngine_.get());
  if (auto registrar = registrar_.lock()) {
    // From here on this instance also answers calls on the dispatcher channel, so
    // "didInitDispatcherChannel" reaches the plugin whose queue holds the events.
    registrar->addMethodCallDelegate(shared_from_this(), dispatcherChannel_);
  }
  result();
}

void DownloaderPlugin::flushHeldEvents() {
  std::lock_guard<std::mutex> guard(queueLock_);
  // The flag changes under the lock that sendMessage holds while testing it. An event is therefore
  // either in the queue before the swap below or posted after the held ones, and none stays
  // behind.
  gDispatcherReady.store(true);
  std::vector<DownloadEvent> held;
  held.swap(messageQueue_);
  // Posted under the lock, so that no live event can overtake a held one.
  for (const DownloadEvent& event : held) postDelivery(event, true);
}

void DownloaderPlugin::sendMessage(const DownloadEvent& event) {
  std::lock_guard<std::mutex> guard(queueLock_);
  if (!gDispatcherReady.load()) {
    messageQueue_.push_back(event);
  } else {
    postDelivery(event, false);
  }
}

void DownloaderPlugin::postDelivery(const DownloadEvent& event, bool flush) {
  std::weak_ptr<DownloaderPlugin> weak = weak_from_this();
  // The list is built now, on the calling thread, because the event is a reference that may be
  // gone when the main thread runs this. The closure is mutable so that it can move the list out.
  platform::runOnMain([weak, flush, arguments = event.toValue()]() mutable {
    auto self = weak.lock();
    // A delivery that outlives its plugin is dropped.
    if (!self) return;
    std::string method = flush ? UNSCRAMBLE("downloadEvent") : UNSCRAMBLE("downloadEvent");
    self->dispatcherChannel_->invokeMethod(method, std::move(arguments));
  });
}

}  // namespace hlsget
