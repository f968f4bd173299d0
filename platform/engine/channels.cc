/*
 * Carries method calls, replies and stream events over a binary messenger as encoded bytes.
 * Outgoing calls are encoded and sent, and reply bytes are decoded for the callback; incoming
 * bytes are decoded, passed to the installed handler and answered through its reply. Sinks of one
 * listen share a state with the channel's handler, so clearing its active flag silences every copy
 * at once. Channels hold the messenger weakly and send nothing once it is gone. Empty bytes mean
 * not-implemented as a method reply, but end of stream as an event.
 */
#include "platform/engine/channels.h"

#include <atomic>

#include "platform/engine/main_loop.h"

// --- FlutterResult ---

struct FlutterResult::State {
  std::function<void(FlutterReply)> deliver;
  // Changed with exchange, so one reply among all the copies gets past the test in reply().
  std::atomic<bool> replied{false};
};

FlutterResult::FlutterResult(std::function<void(FlutterReply)> deliver)
    : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void FlutterResult::reply(FlutterReply reply) const {
  platform::checkMainThread("a method call reply");
  if (!state_) return;
  if (state_->replied.exchange(true)) {
#ifdef VN_DEBUG_CHECKS
    // If the report returns, control goes on below, where deliver was already emptied by the first
    // reply, so nothing is sent twice.
    platform::debugReport("a method call was answered twice");
#else
    return;
#endif
  }
  // Moved out and cleared before the call, so what the callback captured is released after it
  // runs, even while other copies of the result live on.
  auto deliver = std::move(state_->deliver);
  state_->deliver = nullptr;
  if (deliver) deliver(std::move(reply));
}

bool FlutterResult::replied() const {
  return state_ && state_->replied.load();
}

// --- FlutterMethodChannel ---

FlutterMethodChannel::FlutterMethodChannel(std::string name,
                                           std::weak_ptr<FlutterBinaryMessenger> messenger)
    : name_(std::move(name)), messenger_(std::move(messenger)) {}

std::shared_ptr<FlutterMethodChannel> FlutterMethodChannel::methodChannelWithName(
    std::string name, FlutterBinaryMessenger* messenger) {
  std::weak_ptr<FlutterBinaryMessenger> weak;
  // weak_from_this gives an empty pointer unless a shared_ptr owns the messenger; the channel then
  // behaves as if the messenger were gone.
  if (messenger) weak = messenger->weak_from_this();
  return std::make_shared<FlutterMethodChannel>(std::move(name), std::move(weak));
}

namespace {

std::vector<uint8_t> encodeReply(const FlutterReply& reply) {
  const auto& codec = FlutterStandardMethodCodec::sharedInstance();
  if (const FlutterValue* v = std::get_if<FlutterValue>(&reply))
    return codec.encodeSuccessEnvelope(*v);
  if (const FlutterError* e = std::get_if<FlutterError>(&reply))
    return codec.encodeErrorEnvelope(*e);
  return {};  // not implemented
}

FlutterReply decodeReply(const std::vector<uint8_t>& bytes) {
  // Must come before decoding: decodeEnvelope would turn empty bytes into an "invalid-envelope"
  // error instead of not-implemented.
  if (bytes.empty()) return FlutterMethodNotImplemented;
  FlutterEnvelope env = FlutterStandardMethodCodec::sharedInstance().decodeEnvelope(bytes);
  if (FlutterValue* v = std::get_if<FlutterValue>(&env)) return std::move(*v);
  // Malformed bytes also end here, since decodeEnvelope reports them as a FlutterError rather than
  // failing.
  return std::get<FlutterError>(std::move(env));
}

}  // namespace

void FlutterMethodChannel::setMethodCallHandler(FlutterMethodCallHandler handler) {
  auto messenger = messenger_.lock();
  if (!messenger) return;
  if (!handler) {
    messenger->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  messenger->setMessageHandlerOnChannel(
      name_,
      [handler = std::move(handler)](std::vector<uint8_t> message, FlutterBinaryReply reply) {
        std::string error;
        auto call = FlutterStandardMethodCodec::sharedInstance().decodeMethodCall(message, &error);
        if (!call) {
          reply(FlutterStandardMethodCodec::sharedInstance().encodeErrorEnvelope(
              FlutterError::errorWithCode("invalid-method-call", error)));
          return;
        }
        // The result owns the reply callback, so a handler may keep the result and answer after it
        // has returned.
        handler(*call, FlutterResult(
                           [reply = std::move(reply)](FlutterReply r) { reply(encodeReply(r)); }));
      });
}

void FlutterMethodChannel::invokeMethod(const std::string& method, FlutterValue arguments) {
  platform::checkMainThread("invokeMethod");
  auto messenger = messenger_.lock();
  if (!messenger) return;
  messenger->sendOnChannel(name_, FlutterStandardMethodCodec::sharedInstance().encodeMethodCall(
                                      FlutterMethodCall(method, std::move(arguments))));
}

void FlutterMethodChannel::invokeMethod(const std::string& method, FlutterValue arguments,
                                        std::function<void(FlutterReply)> callback) {
  platform::checkMainThread("invokeMethod");
  auto messenger = messenger_.lock();
  if (!messenger) {
    // With no messenger the callback still gets its answer, before invokeMethod returns.
    if (callback) callback(FlutterMethodNotImplemented);
    return;
  }
  messenger->sendOnChannel(name_,
                           FlutterStandardMethodCodec::sharedInstance().encodeMethodCall(
                               FlutterMethodCall(method, std::move(arguments))),
                           [callback = std::move(callback)](std::vector<uint8_t> reply) {
                             if (callback) callback(decodeReply(reply));
                           });
}

// --- FlutterEventSink / FlutterEventChannel ---

struct FlutterEventSink::State {
  std::string channel;
  std::weak_ptr<FlutterBinaryMessenger> messenger;
  bool active = true;  // false once cancelled, replaced or ended
};

void FlutterEventSink::operator()(FlutterValue event) const {
  platform::checkMainThread("an event sink call");
  if (!state_ || !state_->active) return;
  if (auto m = state_->messenger.lock())
    m->sendOnChannel(state_->channel,
                     FlutterStandardMethodCodec::sharedInstance().encodeSuccessEnvelope(event));
}

void FlutterEventSink::operator()(FlutterError error) const {
  platform::checkMainThread("an event sink call");
  if (!state_ || !state_->active) return;
  if (auto m = state_->messenger.lock())
    m->sendOnChannel(state_->channel,
                     FlutterStandardMethodCodec::sharedInstance().encodeErrorEnvelope(error));
}

void FlutterEventSink::operator()(FlutterEndOfEventStreamType) const {
  platform::checkMainThread("an event sink call");
  if (!state_ || !state_->active) return;
  // Silences all copies of the sink, but the channel's handler keeps this state as its current
  // one, so a later "cancel" still reaches the stream handler.
  state_->active = false;
  if (auto m = state_->messenger.lock()) m->sendOnChannel(state_->channel, {});
}

FlutterEventChannel::FlutterEventChannel(std::string name,
                                         std::weak_ptr<FlutterBinaryMessenger> messenger)
    : name_(std::move(name)), messenger_(std::move(messenger)) {}

std::shared_ptr<FlutterEventChannel> FlutterEventChannel::eventChannelWithName(
    std::string name, FlutterBinaryMessenger* messenger) {
  std::weak_ptr<FlutterBinaryMessenger> weak;
  if (messenger) weak = messenger->weak_from_this();
  return std::make_shared<FlutterEventChannel>(std::move(name), std::move(weak));
}

void FlutterEventChannel::setStreamHandler(std::shared_ptr<FlutterStreamHandler> handler) {
  auto messenger = messenger_.lock();
  if (!messenger) return;
  if (!handler) {
    messenger->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  // The current listen's sink state, shared by the handler's invocations.
  auto current = std::make_shared<std::shared_ptr<FlutterEventSink::State>>();
  // Held weakly because the messenger stores the lambda below; a strong pointer in it would form a
  // cycle and keep the messenger alive.
  std::weak_ptr<FlutterBinaryMessenger> weakMessenger = messenger_;
  std::string channel = name_;
  messenger->setMessageHandlerOnChannel(name_, [handler, current, weakMessenger, channel](
                                                   std::vector<uint8_t> message,
                                                   FlutterBinaryReply reply) {
    const auto& codec = FlutterStandardMethodCodec::sharedInstance();
    std::string error;
    auto call = codec.decodeMethodCall(message, &error);
    if (!call) {
      reply(codec.encodeErrorEnvelope(FlutterError::errorWithCode("invalid-method-call", error)));
      return;
    }
    // Captures the reply and codec by reference, so it must be used before this call returns.
    auto answer = [&](std::optional<FlutterError> e) {
      reply(e ? codec.encodeErrorEnvelope(*e) : codec.encodeSuccessEnvelope(FlutterValue()));
    };
    if (call->method() == "listen") {
      // A listen during an earlier one: the old sinks go quiet first, then the handler hears a
      // cancel before the new listen. An error returned by that cancel is dropped, as the reply
      // belongs to the new listen.
      if (*current) {
        (*current)->active = false;
        *current = nullptr;
        handler->onCancelWithArguments(FlutterValue());
      }
      auto state = std::make_shared<FlutterEventSink::State>();
      state->channel = channel;
      state->messenger = weakMessenger;
      *current = state;
      // The state is already current and active here, so events the handler sends from inside this
      // call go out, ahead of the answer to the listen.
      answer(handler->onListenWithArguments(call->arguments(), FlutterEventSink(state)));
    } else if (call->method() == "cancel") {
      if (!*current) {
        answer(FlutterError::errorWithCode("error", "No active stream to cancel"));
        return;
      }
      (*current)->active = false;
      *current = nullptr;
      answer(handler->onCancelWithArguments(call->arguments()));
    } else {
      // An unknown method gets the empty reply, the same bytes encodeReply gives for
      // not-implemented.
      reply({});
    }
  });
}
