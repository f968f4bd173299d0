// Method channels and event channels on a binary messenger, with the standard method codec.
//
// Threads: everything here runs on the main thread. A reply (FlutterResult), a sink call
// (FlutterEventSink) or `invokeMethod` made on another thread is reported (debug checks); work
// done elsewhere hops to the main thread first (platform::runOnMain).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/engine/codec.h"
#include "platform/engine/messenger.h"
#include "platform/engine/method_call.h"
#include "platform/engine/value.h"

// What a reply can be: a value (none is the empty success), an error, or not-implemented.
using FlutterReply = std::variant<FlutterValue, FlutterError, FlutterMethodNotImplementedType>;

// The reply callback of one method call. Copyable; all copies share one reply: it must be given
// exactly once, on the main thread. A second reply is reported (debug checks).
//   result();                              // none
//   result(FlutterValue("ok"));  result(42);  result(map);
//   result(FlutterError::errorWithCode("bad", "message"));
//   result(FlutterMethodNotImplemented);
class FlutterResult {
 public:
  FlutterResult() = default;
  explicit FlutterResult(std::function<void(FlutterReply)> deliver);

  void operator()() const { reply(FlutterValue()); }
  void operator()(FlutterValue value) const { reply(std::move(value)); }
  void operator()(FlutterError error) const { reply(std::move(error)); }
  void operator()(FlutterMethodNotImplementedType) const { reply(FlutterMethodNotImplemented); }
  void reply(FlutterReply reply) const;

  // True once a reply has been given (through any copy).
  bool replied() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using FlutterMethodCallHandler = std::function<void(const FlutterMethodCall&, FlutterResult)>;

class FlutterMethodChannel : public std::enable_shared_from_this<FlutterMethodChannel> {
 public:
  // `methodChannelWithName:binaryMessenger:`. The channel keeps the messenger weakly.
  static std::shared_ptr<FlutterMethodChannel> methodChannelWithName(
      std::string name, FlutterBinaryMessenger* messenger);

  const std::string& name() const { return name_; }

  // Installs the handler of calls from the application side (an empty handler removes it). The
  // handler stays installed on the messenger after the channel object is gone. Calls whose bytes
  // do not decode are answered with an error envelope ("invalid-method-call") and never reach it.
  void setMethodCallHandler(FlutterMethodCallHandler handler);

  // `invokeMethod:arguments:`: sends a call to the application side without waiting for a reply.
  void invokeMethod(const std::string& method, FlutterValue arguments = {});
  // The same, with the application's reply passed to `callback` (on the main thread).
  void invokeMethod(const std::string& method, FlutterValue arguments,
                    std::function<void(FlutterReply)> callback);

  FlutterMethodChannel(std::string name, std::weak_ptr<FlutterBinaryMessenger> messenger);

 private:
  std::string name_;
  std::weak_ptr<FlutterBinaryMessenger> messenger_;
};

// The sink of one listen: takes a value (an event), a FlutterError (an error event) or
// FlutterEndOfEventStream. Copyable. Once the stream is cancelled, listened to again or ended,
// calls are dropped. Main thread only (reported otherwise). An empty sink drops everything.
class FlutterEventSink {
 public:
  FlutterEventSink() = default;

  void operator()(FlutterValue event) const;
  void operator()(FlutterError error) const;
  void operator()(FlutterEndOfEventStreamType) const;
  explicit operator bool() const { return static_cast<bool>(state_); }

  struct State;
  explicit FlutterEventSink(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// `onListenWithArguments:eventSink:` and `onCancelWithArguments:`; each returns an error to
// report to the application side, or nullopt for none. Called on the main thread.
class FlutterStreamHandler {
 public:
  virtual ~FlutterStreamHandler() = default;
  virtual std::optional<FlutterError> onListenWithArguments(const FlutterValue& arguments,
                                                            FlutterEventSink events) = 0;
  virtual std::optional<FlutterError> onCancelWithArguments(const FlutterValue& arguments) = 0;
};

// Application side protocol on the wire (standard method codec): the call "listen" (with
// arguments) starts a stream, "cancel" ends it; each is answered with a success envelope of none
// or an error envelope. A listen while already listening first cancels the earlier stream.
// Events travel platform -> application as success envelopes, error events as error envelopes,
// and the end of the stream as the empty message.
class FlutterEventChannel : public std::enable_shared_from_this<FlutterEventChannel> {
 public:
  // `eventChannelWithName:binaryMessenger:`. The channel keeps the messenger weakly.
  static std::shared_ptr<FlutterEventChannel> eventChannelWithName(
      std::string name, FlutterBinaryMessenger* messenger);

  const std::string& name() const { return name_; }

  // Installs the stream handler (kept strongly by the messenger's handler); nullptr removes it.
  void setStreamHandler(std::shared_ptr<FlutterStreamHandler> handler);

  FlutterEventChannel(std::string name, std::weak_ptr<FlutterBinaryMessenger> messenger);

 private:
  std::string name_;
  std::weak_ptr<FlutterBinaryMessenger> messenger_;
};
