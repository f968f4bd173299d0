/*
 * Turns values, method calls and reply envelopes into tagged bytes and back. Writing goes through
 * writeValue, which appends one tag and its payload and recurses into lists and maps; reading goes
 * through Reader::readValue, which mirrors it case by case. Both sides count padding from the
 * start of the whole message, so a value's bytes can depend on where it stands. The method codec
 * adds its leading bytes to the same buffer and reads them with the same Reader to keep those
 * positions equal. Reading failures come back as a text with a byte position.
 */
#include "platform/engine/codec.h"

#include "common/text.h"

#include <bit>
#include <cstring>

// Numbers are copied to and from the buffer as they lie in memory, with no byte swapping.
static_assert(std::endian::native == std::endian::little, "the wire form is little-endian");

namespace {

// The first byte of each value, followed by its payload. Both directions depend on these numbers,
// so changing one breaks the exchange with the other side.
enum Tag : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,
  kFloat64 = 6,
  kString = 7,
  kUInt8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// Bounds the recursion of readValue. The outermost value has depth 0, so one at depth 512 is still
// read and one at 513 is refused.
constexpr int kMaxDepth = 512;

// Sizes take one, three or five bytes: 253 is the single byte 253; 254 becomes 254, 254, 0; 300
// becomes 254, 44, 1; 65536 becomes 255, 0, 0, 1, 0. The values 254 and 255 are markers, which is
// why the short form stops at 253.
void writeSize(FlutterBytes& out, size_t n) {
  if (n < 254) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(254);
    uint16_t v = static_cast<uint16_t>(n);
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 2);
  } else {
    out.push_back(255);
    uint32_t v = static_cast<uint32_t>(n);
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
  }
}

// Pads to a multiple of a, counted from the start of the buffer. In a success envelope holding a
// double, the envelope byte and the tag fill two bytes, so six zeros follow and the number starts
// at byte 8.
void align(FlutterBytes& out, size_t a) {
  while (out.size() % a) out.push_back(0);
}

template <class T>
void writeRaw(FlutterBytes& out, T v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof(T));
}

// The padding comes after the size and is written for an empty list too, since the reader skips it
// before it looks at the elements. Three int32 values at the start of a buffer take tag, size, two
// zeros and twelve bytes: sixteen in all.
template <class T>
void writeTypedList(FlutterBytes& out, uint8_t tag, const std::vector<T>& v) {
  out.push_back(tag);
  writeSize(out, v.size());
  align(out, sizeof(T));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(v.data());
  out.insert(out.end(), p, p + v.size() * sizeof(T));
}

// Reads forward through bytes it does not own, which must outlive it. pos_ never passes the end,
// so data_.size() - pos_ is the number of bytes left and cannot wrap.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : data_(bytes) {}

  bool atEnd() const { return pos_ == data_.size(); }
  const std::string& error() const { return error_; }

  // Keeps the first failure, with the position at that moment, and returns false so that callers
  // can fail and return in one statement.
  bool fail(std::string what) {
    if (error_.empty()) error_ = std::move(what) + " at byte " + std::to_string(pos_);
    return false;
  }

  bool readByte(uint8_t& b) {
    if (pos_ >= data_.size()) return fail("truncated message");
    b = data_[pos_++];
    return true;
  }

  // Copies with memcpy because the position need not be aligned for T: an int32 directly after its
  // tag can start at an odd byte.
  template <class T>
  bool readRaw(T& v) {
    if (data_.size() - pos_ < sizeof(T)) return fail("truncated message");
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }

  // The inverse of writeSize. It also accepts a long form holding a small number, so 254, 5, 0
  // reads as 5.
  bool readSize(size_t& n) {
    uint8_t b = 0;
    if (!readByte(b)) return false;
    if (b < 254) {
      n = b;
    } else if (b == 254) {
      uint16_t v = 0;
      if (!readRaw(v)) return false;
      n = v;
    } else {
      uint32_t v = 0;
      if (!readRaw(v)) return false;
      n = v;
    }
    return true;
  }

  // Skips to the next multiple of a without looking at the padding bytes. At position 2 with a =
  // 8, the remainder is 2 and six bytes are skipped.
  bool alignTo(size_t a) {
    size_t m = pos_ % a;
    if (m == 0) return true;
    size_t pad = a - m;
    if (data_.size() - pos_ < pad) return fail("truncated padding");
    pos_ += pad;
    return true;
  }

  bool readText(std::string& s) {
    size_t n;
    if (!readSize(n)) return false;
    if (data_.size() - pos_ < n) return fail("truncated text");
    const uint8_t* p = data_.data() + pos_;
    // Checked before the position moves, so the error names the byte where the text begins.
    if (!text::isValidUtf8(std::string_view(reinterpret_cast<const char*>(p), n)))
      return fail("text is not UTF-8");
    s.assign(reinterpret_cast<const char*>(p), n);
    pos_ += n;
    return true;
  }

  template <class T>
  bool readTypedList(std::vector<T>& v) {
    size_t n;
    if (!readSize(n)) return false;
    if (sizeof(T) > 1 && !alignTo(sizeof(T))) return false;
    // Dividing the bytes left avoids an overflow in n * sizeof(T), and the test comes before
    // resize so that a false count cannot ask for a huge list. With ten bytes left, 10 / 4 = 2, so
    // a count of three int32 values is refused.
    if ((data_.size() - pos_) / sizeof(T) < n) return fail("truncated list");
    v.resize(n);
    if (n) std::memcpy(v.data(), data_.data() + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
    return true;
  }

  // Reads one value with everything nested in it. On false, out may be partly filled and the
  // position is wherever reading stopped, so callers give up on the whole message.
  bool readValue(FlutterValue& out, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    uint8_t tag = 0;
    if (!readByte(tag)) return false;
    switch (tag) {
      case kNull:
        out = FlutterValue();
        return true;
      case kTrue:
        out = FlutterValue(true);
        return true;
      case kFalse:
        out = FlutterValue(false);
        return true;
      case kInt32: {
        int32_t v = 0;
        if (!readRaw(v)) return false;
        out = FlutterValue(v);
        return true;
      }
      case kInt64: {
        int64_t v = 0;
        if (!readRaw(v)) return false;
        out = FlutterValue(v);
        return true;
      }
      case kFloat64: {
        // A double is padded to eight bytes, whereas the int32 and int64 cases read straight after
        // the tag; the writer makes the same distinction.
        if (!alignTo(8)) return false;
        double v = 0;
        if (!readRaw(v)) return false;
        out = FlutterValue(v);
        return true;
      }
      // A large integer travels as text and is handed on as a string value. writeValue has no case
      // that produces this tag, so such a value is written back as kString.
      case kLargeInt:
      case kString: {
        std::string s;
        if (!readText(s)) return false;
        out = FlutterValue(std::move(s));
        return true;
      }
      case kUInt8List: {
        FlutterValue::Bytes v;
        if (!readTypedList(v)) return false;
        out = FlutterValue(std::move(v));
        return true;
      }
      case kInt32List: {
        FlutterValue::Int32s v;
        if (!readTypedList(v)) return false;
        out = FlutterValue(std::move(v));
        return true;
      }
      case kInt64List: {
        FlutterValue::Int64s v;
        if (!readTypedList(v)) return false;
        out = FlutterValue(std::move(v));
        return true;
      }
      case kFloat32List: {
        FlutterValue::Float32s v;
        if (!readTypedList(v)) return false;
        out = FlutterValue(std::move(v));
        return true;
      }
      case kFloat64List: {
        FlutterValue::Float64s v;
        if (!readTypedList(v)) return false;
        out = FlutterValue(std::move(v));
        return true;
      }
      case kList: {
        size_t n;
        if (!readSize(n)) return false;
        // Every element takes at least one byte.
        if (data_.size() - pos_ < n) return fail("truncated list");
        FlutterList list;
        list.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          // The element is added first and then filled in place, which spares a move.
          list.emplace_back();
          if (!readValue(list.back(), depth + 1)) return false;
        }
        out = FlutterValue(std::move(list));
        return true;
      }
      case kMap: {
        size_t n;
        if (!readSize(n)) return false;
        // Each entry needs at least a tag for the key and one for the value, hence two bytes: with
        // five bytes left, a count of three is refused.
        if ((data_.size() - pos_) / 2 < n) return fail("truncated map");
        FlutterMap map;
        for (size_t i = 0; i < n; ++i) {
          FlutterValue k, v;
          if (!readValue(k, depth + 1) || !readValue(v, depth + 1)) return false;
          map.append(std::move(k), std::move(v));
        }
        out = FlutterValue(std::move(map));
        return true;
      }
      default:
        // Steps back over the tag so that the error names its own position: a bad first byte is
        // reported at byte 0, not 1.
        --pos_;
        return fail("unknown type " + std::to_string(tag));
    }
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

const FlutterStandardMessageCodec& FlutterStandardMessageCodec::sharedInstance() {
  static const FlutterStandardMessageCodec codec;
  return codec;
}

// Appends to a buffer that may already hold bytes, which lets callers put envelope bytes or
// earlier values in front and still get the right padding. The visitor picks the overload by
// stored type, not by magnitude: 5 as int32 takes five bytes, as int64 nine.
void FlutterStandardMessageCodec::writeValue(FlutterBytes& out, const FlutterValue& value) {
  struct Writer {
    FlutterBytes& out;
    void operator()(std::monostate) const { out.push_back(kNull); }
    void operator()(bool b) const { out.push_back(b ? kTrue : kFalse); }
    void operator()(int32_t v) const {
      out.push_back(kInt32);
      writeRaw(out, v);
    }
    void operator()(int64_t v) const {
      out.push_back(kInt64);
      writeRaw(out, v);
    }
    void operator()(double v) const {
      out.push_back(kFloat64);
      align(out, 8);
      writeRaw(out, v);
    }
    void operator()(const std::string& s) const {
      out.push_back(kString);
      writeSize(out, s.size());
      out.insert(out.end(), s.begin(), s.end());
    }
    // Single bytes need no alignment, so the data follows the size directly.
    void operator()(const FlutterValue::Bytes& v) const {
      out.push_back(kUInt8List);
      writeSize(out, v.size());
      out.insert(out.end(), v.begin(), v.end());
    }
    void operator()(const FlutterValue::Int32s& v) const { writeTypedList(out, kInt32List, v); }
    void operator()(const FlutterValue::Int64s& v) const { writeTypedList(out, kInt64List, v); }
    void operator()(const FlutterValue::Float32s& v) const { writeTypedList(out, kFloat32List, v); }
    void operator()(const FlutterValue::Float64s& v) const { writeTypedList(out, kFloat64List, v); }
    void operator()(const FlutterList& l) const {
      out.push_back(kList);
      writeSize(out, l.size());
      for (const auto& v : l) writeValue(out, v);
    }
    void operator()(const FlutterMap& m) const {
      out.push_back(kMap);
      writeSize(out, m.size());
      for (const auto& [k, v] : m) {
        writeValue(out, k);
        writeValue(out, v);
      }
    }
  };
  std::visit(Writer{out}, value.storage());
}

FlutterBytes FlutterStandardMessageCodec::encode(const FlutterValue& value) const {
  FlutterBytes out;
  writeValue(out, value);
  return out;
}

std::optional<FlutterValue> FlutterStandardMessageCodec::decode(std::span<const uint8_t> bytes,
                                                                std::string* error) const {
  // An empty message stands for none here, whereas decodeMethodCall fails on it as truncated.
  if (bytes.empty()) return FlutterValue();
  Reader r(bytes);
  FlutterValue v;
  bool ok = r.readValue(v, 0);
  // A message is exactly one value; bytes left over make it fail even though the value itself was
  // read.
  if (ok && !r.atEnd()) ok = r.fail("trailing bytes");
  if (!ok) {
    if (error) *error = r.error();
    return std::nullopt;
  }
  return v;
}

const FlutterStandardMethodCodec& FlutterStandardMethodCodec::sharedInstance() {
  static const FlutterStandardMethodCodec codec;
  return codec;
}

// The name and the arguments are two values in a row with no count or envelope byte; a call
// without arguments still needs the second value.
FlutterBytes FlutterStandardMethodCodec::encodeMethodCall(const FlutterMethodCall& call) const {
  FlutterBytes out;
  FlutterStandardMessageCodec::writeValue(out, FlutterValue(call.method()));
  FlutterStandardMessageCodec::writeValue(out, call.arguments());
  return out;
}

std::optional<FlutterMethodCall> FlutterStandardMethodCodec::decodeMethodCall(
    std::span<const uint8_t> bytes, std::string* error) const {
  Reader r(bytes);
  FlutterValue method, args;
  bool ok = r.readValue(method, 0);
  // The chain of ok tests stops at the first failure, so the arguments are read only after a text
  // name.
  if (ok && !method.isString()) ok = r.fail("method name is not a text");
  if (ok) ok = r.readValue(args, 0);
  if (ok && !r.atEnd()) ok = r.fail("trailing bytes");
  if (!ok) {
    if (error) *error = r.error();
    return std::nullopt;
  }
  return FlutterMethodCall(*method.asString(), std::move(args));
}

// The leading 0 marks success and shifts everything after it by one byte, which the padding takes
// into account.
FlutterBytes FlutterStandardMethodCodec::encodeSuccessEnvelope(const FlutterValue& result) const {
  FlutterBytes out{0};
  FlutterStandardMessageCodec::writeValue(out, result);
  return out;
}

// After the leading 1 come three values: code, message and details. An absent message is written
// as none, because the reader expects all three.
FlutterBytes FlutterStandardMethodCodec::encodeErrorEnvelope(const FlutterError& error) const {
  FlutterBytes out{1};
  FlutterStandardMessageCodec::writeValue(out, FlutterValue(error.code()));
  FlutterStandardMessageCodec::writeValue(
      out, error.message() ? FlutterValue(*error.message()) : FlutterValue());
  FlutterStandardMessageCodec::writeValue(out, error.details());
  return out;
}

FlutterEnvelope FlutterStandardMethodCodec::decodeEnvelope(std::span<const uint8_t> bytes) const {
  // Failures come back as an ordinary FlutterError, so a caller cannot tell them from an error
  // sent by the other side except by the code.
  auto invalid = [](const std::string& what) -> FlutterEnvelope {
    return FlutterError::errorWithCode("invalid-envelope", what);
  };
  if (bytes.empty()) return invalid("empty reply");
  Reader r(bytes);
  uint8_t kind = 0;
  // Cannot fail, since empty input has already returned. Reading the kind through the Reader
  // leaves it at position 1, as the writer's padding assumes.
  r.readByte(kind);
  if (kind == 0) {
    FlutterValue v;
    if (!r.readValue(v, 0)) return invalid(r.error());
    if (!r.atEnd()) {
      r.fail("trailing bytes");
      return invalid(r.error());
    }
    return v;
  }
  if (kind == 1) {
    FlutterValue code, message, details;
    if (!r.readValue(code, 0) || !r.readValue(message, 0) || !r.readValue(details, 0))
      return invalid(r.error());
    // Types are checked after all three values are read, and these two messages carry no byte
    // position, unlike those from the Reader.
    if (!code.isString()) return invalid("error code is not a text");
    if (!message.isNone() && !message.isString()) return invalid("error message is not a text");
    if (!r.atEnd()) {
      r.fail("trailing bytes");
      return invalid(r.error());
    }
    // A message of none stays nullopt, which keeps it distinct from an empty text.
    std::optional<std::string> msg;
    if (message.isString()) msg = *message.asString();
    return FlutterError::errorWithCode(*code.asString(), std::move(msg), std::move(details));
  }
  return invalid("unknown envelope kind " + std::to_string(kind));
}
