// FlutterEngine: one engine with its binary messenger, its plugin registry, its platform views,
// and whether it runs an entry point. The host makes the main engine ("main"); a plugin may make
// headless engines and run them. Every engine is in a process-wide list, so the host can find one
// by name and hear when one runs.
//
// The engine serves the built-in channel "flutter/platform_views" (standard method codec):
//   "create" {"id": int, "viewType": text, "width": double, "height": double,
//             "params": bytes (optional, the creation arguments in the factory's codec)}
//   "dispose" {"id": int} (or the id alone)
// Created views are added to the application's key window at (0, 0, width, height); disposed
// ones are removed from it and released.
//
// FlutterCallbackCache maps a callback handle (a 64-bit integer the application side hands out)
// to the entry point it names.
//
// Threads: FlutterEngine is main thread only. FlutterCallbackCache may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/messenger.h"
#include "platform/engine/plugin.h"

// The Dart project of an engine; our engines need nothing from it (pass nullptr).
class FlutterDartProject {};

class FlutterEngine : public std::enable_shared_from_this<FlutterEngine> {
 public:
  // `initWithName:project:allowHeadlessExecution:`. The engine does not run until
  // runWithEntrypoint is called.
  static std::shared_ptr<FlutterEngine> initWithName(
      std::string name, std::shared_ptr<FlutterDartProject> project = nullptr,
      bool allowHeadlessExecution = true);
  ~FlutterEngine();
  FlutterEngine(const FlutterEngine&) = delete;
  FlutterEngine& operator=(const FlutterEngine&) = delete;

  // `runWithEntrypoint:libraryURI:`: the engine runs `entrypoint` (none: "main") of `libraryURI`
  // (none: the main library, reported as ""). Run observers hear about it. False, and nothing
  // happens, when the engine already runs.
  bool runWithEntrypoint(std::optional<std::string> entrypoint,
                         std::optional<std::string> libraryURI = std::nullopt);
  bool isRunning() const { return running_; }
  const std::string& entrypoint() const { return entrypoint_; }
  const std::string& libraryURI() const { return libraryURI_; }

  const std::string& name() const { return name_; }
  bool allowsHeadlessExecution() const { return allowHeadless_; }

  FlutterBinaryMessenger* binaryMessenger() const { return messenger_.get(); }

  // Plugin registry: `hasPlugin:` and `registrarForPlugin:`. A key has at most one registrar;
  // registrarForPlugin answers nullptr for a key that already has one.
  bool hasPlugin(const std::string& key) const;
  FlutterPluginRegistrar* registrarForPlugin(const std::string& key);

  // Platform views (also reached through the "flutter/platform_views" channel).
  // Creates a view of `viewType` with `id`, decoding `params` with the factory's codec; on
  // failure returns the error (unknown type, id in use, undecodable arguments).
  std::optional<FlutterError> createPlatformView(const std::string& viewType, int64_t id,
                                                 const std::vector<uint8_t>& params,
                                                 platform::Size size);
  // Removes the view from its window and releases it; false when there is no such view.
  bool disposePlatformView(int64_t id);
  // The native view of a live platform view, or nullptr.
  std::shared_ptr<platform::View> platformView(int64_t id) const;
  bool hasViewFactory(const std::string& viewType) const;

  // Tears the engine down: disposes its views, drops its channel handlers, registrars and what
  // they keep. The engine stays in memory while referenced, but is no longer running.
  void destroyContext();

  // --- Process-wide ---
  // Every live engine, oldest first.
  static std::vector<std::shared_ptr<FlutterEngine>> allEngines();
  // The engine named `name`: the most recently run one with that name, else the most recently
  // made one; nullptr when none lives.
  static std::shared_ptr<FlutterEngine> engineNamed(const std::string& name);
  // Called whenever an engine starts running (read its entrypoint() and libraryURI()).
  static int addRunObserver(std::function<void(FlutterEngine&)> observer);
  static void removeRunObserver(int token);
  // The application side: receives every message any engine's platform side sends, with the
  // engine. Without one, such messages are dropped (callbacks get the empty reply).
  using ApplicationSide =
      std::function<void(FlutterEngine& engine, const std::string& channel,
                         std::vector<uint8_t> message, FlutterBinaryReply reply)>;
  static void setApplicationSide(ApplicationSide side);
  // Tears down every live engine (destroyContext on each, oldest first), for an orderly exit:
  // each engine's views are disposed, its channel handlers dropped, then its registrars release
  // the plugins, whose destructors stop their players, servers, sessions and queues (a headless
  // engine a plugin keeps goes with that plugin). The caller then lets the main loop settle
  // (MainLoop::settle), so that what the plugins' threads post as they stop runs and lets go.
  static void destroyAll();

  // Internal: registrars hand their view factories to the engine here.
  void addViewFactory(const std::string& viewType, std::shared_ptr<FlutterPlatformViewFactory> f);
  // Internal: the messenger hands platform-side messages here.
  void sendToApplication(const std::string& channel, std::vector<uint8_t> message,
                         FlutterBinaryReply reply);

 private:
  FlutterEngine(std::string name, bool allowHeadless);
  void installPlatformViewsChannel();

  std::string name_;
  bool allowHeadless_;
  bool running_ = false;
  std::string entrypoint_;
  std::string libraryURI_;
  uint64_t runSerial_ = 0;
  uint64_t madeSerial_ = 0;
  std::shared_ptr<FlutterBinaryMessenger> messenger_;
  std::map<std::string, std::shared_ptr<FlutterPluginRegistrar>> registrars_;
  std::map<std::string, std::shared_ptr<FlutterPlatformViewFactory>> factories_;
  std::map<int64_t, std::shared_ptr<FlutterPlatformView>> views_;
};

struct FlutterCallbackInformation {
  std::string callbackName;
  std::string callbackClassName;
  std::string callbackLibraryPath;
};

class FlutterCallbackCache {
 public:
  // `lookupCallbackInformation:`: the callback registered under `handle`, or nullopt.
  static std::optional<FlutterCallbackInformation> lookupCallbackInformation(int64_t handle);
  // Registers (or replaces) the callback of `handle`; the host does this for the application.
  static void registerCallback(int64_t handle, FlutterCallbackInformation info);
  static void clear();
};
