// DownloaderPlugin: the download plugin's entry. It answers the application's calls on the main
// channel (and on the dispatcher channel once the background engine runs), turns each into an
// operation of its TaskManager, and carries download events to the application through a
// second, headless engine that runs an entry point the application chose.
//
// Events are held until the application's dispatcher, running in the background engine, calls
// "didInitDispatcherChannel"; from then on (process-wide) they are delivered at once. Every
// delivery is posted to the main thread, and held events are posted while `queueLock_` is held,
// so events reach the dispatcher channel in the order in which sendMessage accepted them.
//
// Threads: registration, handleMethodCall and deliveries run on the main thread; sendMessage may
// be called from any thread. No lock is held while a method is invoked on a channel.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hlsget/front/download_event.h"
#include "hlsget/front/download_event_receiver.h"
#include "platform/engine/flutter.h"

namespace hlsget {

class TaskManager;

class DownloaderPlugin : public FlutterPlugin,
                         public DownloadEventReceiver,
                         public std::enable_shared_from_this<DownloaderPlugin> {
 public:
  // `registerWithRegistrar:`: the host's registration entry; calls registerWith.
  static void registerWithRegistrar(FlutterPluginRegistrar* registrar);
  // Sets the process-wide registrant when unset, makes an instance for `registrar` and registers
  // it as an application delegate.
  static void registerWith(FlutterPluginRegistrar* registrar);
  // The registrant: registers a plugin instance into `registry` unless it has one already.
  static void registerInto(FlutterEngine* registry);

  // Construction with a registrar (there is no bare construction). The instance becomes the
  // method-call delegate of its main channel.
  static std::shared_ptr<DownloaderPlugin> create(FlutterPluginRegistrar* registrar);

  ~DownloaderPlugin() override;

  void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) override;
  void sendMessage(const DownloadEvent& event) override;

  TaskManager& taskManager() const;
  FlutterEngine& backgroundEngine() const { return *backgroundEngine_; }

  // Process-wide: whether the first "didInitDispatcherChannel" has arrived. For tests.
  static bool dispatcherReady();

  struct PassKey {
    explicit PassKey() = default;
  };
  DownloaderPlugin(PassKey, FlutterPluginRegistrar* registrar);

 private:
  void handle(const FlutterMethodCall& call, FlutterResult result);
  void initDispatcher(const FlutterValue& arguments, FlutterResult result);
  void flushHeldEvents();
  // Posts one delivery of `event` under `method` to the main thread, holding this weakly.
  void postDelivery(const DownloadEvent& event, bool flush);

  std::unique_ptr<TaskManager> taskManager_;
  std::shared_ptr<FlutterEngine> backgroundEngine_;
  std::shared_ptr<FlutterMethodChannel> mainChannel_;
  std::shared_ptr<FlutterMethodChannel> dispatcherChannel_;
  std::weak_ptr<FlutterPluginRegistrar> registrar_;
  std::vector<DownloadEvent> messageQueue_;
  std::mutex queueLock_;
};

}  // namespace hlsget

extern "C" __attribute__((visibility("default"))) void HlsgetPluginRegisterWithRegistrar(
    FlutterPluginRegistrar* registrar);
