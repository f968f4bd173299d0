// The standard message codec and the standard method codec: the wire form of every value, call
// and reply, byte for byte the engine's standard codecs.
//
// Message form: one type byte, then the value. Types: 0 none, 1 true, 2 false, 3 int32 (4 bytes),
// 4 int64 (8 bytes), 5 large integer as hex text (decoded as text), 6 double (8 bytes, aligned to
// 8), 7 text (size + UTF-8), 8 byte list, 9 int32 list (aligned to 4), 10 int64 list (aligned to
// 8), 11 float64 list (aligned to 8), 12 list (size + values), 13 map (size + key/value pairs),
// 14 float32 list (aligned to 4). Numbers are little-endian. A size below 254 is one byte; 254 is
// followed by a 16-bit size, 255 by a 32-bit size. Alignment counts from the start of the message,
// padding with zero bytes.
//
// Method calls: the method name (a text value) then the arguments (a value). Replies: a success
// envelope is the byte 0 then the result value; an error envelope is the byte 1 then the code
// (text), the message (text or none) and the details (any value). The empty reply means "not
// implemented".
//
// Threads: the codecs keep no state; every member may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/engine/method_call.h"
#include "platform/engine/value.h"

using FlutterBytes = std::vector<uint8_t>;

class FlutterStandardMessageCodec {
 public:
  static const FlutterStandardMessageCodec& sharedInstance();

  FlutterBytes encode(const FlutterValue& value) const;
  // Decodes one whole message. The empty message decodes to none. Malformed bytes (unknown type,
  // truncated, trailing bytes, bad UTF-8, nesting deeper than 512) give nullopt and, when `error`
  // is given, a short description there.
  std::optional<FlutterValue> decode(std::span<const uint8_t> bytes,
                                     std::string* error = nullptr) const;

  // Appends one value to `out`, whose start is the start of the message (for alignment).
  static void writeValue(FlutterBytes& out, const FlutterValue& value);
};

// A decoded reply envelope: the result value, or the error.
using FlutterEnvelope = std::variant<FlutterValue, FlutterError>;

class FlutterStandardMethodCodec {
 public:
  static const FlutterStandardMethodCodec& sharedInstance();

  FlutterBytes encodeMethodCall(const FlutterMethodCall& call) const;
  // nullopt when the bytes are not a method name followed by one value.
  std::optional<FlutterMethodCall> decodeMethodCall(std::span<const uint8_t> bytes,
                                                    std::string* error = nullptr) const;

  FlutterBytes encodeSuccessEnvelope(const FlutterValue& result) const;
  FlutterBytes encodeErrorEnvelope(const FlutterError& error) const;
  // Decodes a success or error envelope. Bytes that are not an envelope decode to a FlutterError
  // with code "invalid-envelope" and a message saying what is wrong; never throws. The empty
  // reply (not implemented) is not an envelope: test for it before calling.
  FlutterEnvelope decodeEnvelope(std::span<const uint8_t> bytes) const;
};
