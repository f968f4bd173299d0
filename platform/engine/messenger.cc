/*
 * Routes byte messages by channel name, in both directions, for one engine. Outgoing messages go
 * through `engine_`; once that is detached, the callback gets the empty reply immediately.
 * Incoming ones are looked up in `handlers_`, which has no lock because access is meant for the
 * main thread.
 */
#include "platform/engine/messenger.h"

#include "platform/engine/engine.h"
#include "platform/engine/main_loop.h"

void FlutterBinaryMessenger::sendOnChannel(const std::string& channel, std::vector<uint8_t> message,
                                           FlutterBinaryReply callback) {
  platform::checkMainThread("sending a message to the application side");
  if (engine_) {
    engine_->sendToApplication(channel, std::move(message), std::move(callback));
  } else if (callback) {
    callback({});
  }
}

void FlutterBinaryMessenger::setMessageHandlerOnChannel(const std::string& channel,
                                                        FlutterBinaryMessageHandler handler) {
  platform::checkMainThread("setting a channel handler");
  if (handler)
    handlers_[channel] = std::make_shared<FlutterBinaryMessageHandler>(std::move(handler));
  else
    handlers_.erase(channel);
}

bool FlutterBinaryMessenger::hasHandlerOnChannel(const std::string& channel) const {
  return handlers_.count(channel) != 0;
}

void FlutterBinaryMessenger::dispatchFromApplication(const std::string& channel,
                                                     std::vector<uint8_t> message,
                                                     FlutterBinaryReply reply) {
  platform::checkMainThread("delivering a message from the application side");
  auto it = handlers_.find(channel);
  if (it == handlers_.end()) {
    // A caller may pass no reply callback; a handler, by contrast, is handed a do-nothing one and
    // can call it unchecked.
    if (reply) reply({});
    return;
  }
  // Keep the handler alive while it runs, even if it replaces itself.
  std::shared_ptr<FlutterBinaryMessageHandler> handler = it->second;
  (*handler)(
      std::move(message), reply ? std::move(reply) : [](std::vector<uint8_t>) {});
}

void FlutterBinaryMessenger::clearHandlers() {
  // Release outside the map, since a handler's captures may touch the messenger when destroyed.
  auto old = std::move(handlers_);
  // A moved-from map has no guaranteed contents, so it is emptied before the old handlers are
  // destroyed.
  handlers_.clear();
  old.clear();
}
