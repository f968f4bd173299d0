// The values a method channel carries besides plain FlutterValues: a method call (name and
// arguments), an error reply, and the markers for "not implemented" and "end of event stream".
//
// Threads: plain values, usable on any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/engine/value.h"

class FlutterMethodCall {
 public:
  FlutterMethodCall() = default;
  FlutterMethodCall(std::string method, FlutterValue arguments)
      : method_(std::move(method)), arguments_(std::move(arguments)) {}
  static FlutterMethodCall methodCallWithMethodName(std::string method, FlutterValue arguments) {
    return FlutterMethodCall(std::move(method), std::move(arguments));
  }

  const std::string& method() const { return method_; }
  // None when the caller passed no arguments.
  const FlutterValue& arguments() const { return arguments_; }

  friend bool operator==(const FlutterMethodCall&, const FlutterMethodCall&) = default;

 private:
  std::string method_;
  FlutterValue arguments_;
};

// An error reply (or error event): a code, an optional message and optional details.
class FlutterError {
 public:
  FlutterError() = default;
  static FlutterError errorWithCode(std::string code, std::optional<std::string> message = {},
                                    FlutterValue details = {}) {
    FlutterError e;
    e.code_ = std::move(code);
    e.message_ = std::move(message);
    e.details_ = std::move(details);
    return e;
  }

  const std::string& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }
  const FlutterValue& details() const { return details_; }

  friend bool operator==(const FlutterError&, const FlutterError&) = default;

 private:
  std::string code_;
  std::optional<std::string> message_;
  FlutterValue details_;
};

// The reply that says the handler does not know the method. On the wire it is the empty reply.
struct FlutterMethodNotImplementedType {
  friend bool operator==(FlutterMethodNotImplementedType, FlutterMethodNotImplementedType) {
    return true;
  }
};
inline constexpr FlutterMethodNotImplementedType FlutterMethodNotImplemented{};

// Sent to an event sink to end the stream. On the wire it is the empty message.
struct FlutterEndOfEventStreamType {
  friend bool operator==(FlutterEndOfEventStreamType, FlutterEndOfEventStreamType) { return true; }
};
inline constexpr FlutterEndOfEventStreamType FlutterEndOfEventStream{};
