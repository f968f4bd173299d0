// The binary messenger of one engine: named channels carrying byte messages between the
// platform side (plugins) and the application side (the script host playing the Dart code).
//
// Messages from the application go to the handler installed for their channel, which answers
// through a reply callback exactly once; a channel without a handler answers the empty reply.
// Messages from the platform side go to the application side receiver that the host installs
// process-wide (FlutterEngine::setApplicationSide); the application may answer them.
//
// The empty reply means "no handler / not implemented". The empty message from the platform
// side on an event channel means "end of stream".
//
// Threads: main thread only. `sendOnChannel` off the main thread is reported (debug checks).
// Handlers and reply callbacks are called on the main thread, with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class FlutterEngine;

using FlutterBinaryReply = std::function<void(std::vector<uint8_t> reply)>;
using FlutterBinaryMessageHandler =
    std::function<void(std::vector<uint8_t> message, FlutterBinaryReply reply)>;

class FlutterBinaryMessenger : public std::enable_shared_from_this<FlutterBinaryMessenger> {
 public:
  explicit FlutterBinaryMessenger(FlutterEngine* engine) : engine_(engine) {}
  FlutterBinaryMessenger(const FlutterBinaryMessenger&) = delete;
  FlutterBinaryMessenger& operator=(const FlutterBinaryMessenger&) = delete;

  // Platform side: sends `message` to the application side on `channel`. `callback`, when given,
  // receives the application's reply (the empty reply when nobody there answers).
  void sendOnChannel(const std::string& channel, std::vector<uint8_t> message,
                     FlutterBinaryReply callback = {});
  // Platform side: installs (or, with an empty handler, removes) the handler of `channel`.
  void setMessageHandlerOnChannel(const std::string& channel, FlutterBinaryMessageHandler handler);
  bool hasHandlerOnChannel(const std::string& channel) const;

  // Application side: delivers `message` to the channel's handler. `reply` is called once, with
  // the empty reply when there is no handler. Main thread.
  void dispatchFromApplication(const std::string& channel, std::vector<uint8_t> message,
                               FlutterBinaryReply reply);

  // Drops every handler (the engine does this when it is torn down).
  void clearHandlers();

  // The engine this messenger belongs to (nullptr once the engine is gone).
  FlutterEngine* engine() const { return engine_; }
  void detachEngine() { engine_ = nullptr; }

 private:
  FlutterEngine* engine_;
  std::map<std::string, std::shared_ptr<FlutterBinaryMessageHandler>> handlers_;
};
