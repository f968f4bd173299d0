// The standard codecs against byte vectors worked out by hand from the wire form.
#include "platform/engine/codec.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;

// Joins byte pieces, so that an expected message can be written as header, padding and payload
// instead of one long literal.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes rep(size_t n, uint8_t b) {
  return Bytes(n, b);
}

const Bytes kOne = {0, 0, 0, 0, 0, 0, 0xf0, 0x3f};         // 1.0
const Bytes kOneAndHalf = {0, 0, 0, 0, 0, 0, 0xf8, 0x3f};  // 1.5

const auto& codec() {
  return FlutterStandardMessageCodec::sharedInstance();
}
const auto& methods() {
  return FlutterStandardMethodCodec::sharedInstance();
}

// One value and its exact wire form. The test below uses each entry in both directions, so the
// bytes must be the very ones the encoder writes, not just bytes that decode to the value.
struct Vector {
  const char* name;
  FlutterValue value;
  Bytes bytes;
};

// The aligned entries show how padding is counted. A lone double has its type byte at offset 0, so
// seven zero bytes bring the number to offset 8. In the list {"a", 1.5} the bytes up to the
// double's type byte fill offsets 0 to 5, so only two zero bytes are needed.
TEST(StandardMessageCodec, EncodesAndDecodesHandMadeVectors) {
  const Vector vectors[] = {
      {"none", FlutterValue(), {0}},
      {"true", true, {1}},
      {"false", false, {2}},
      {"int32", 1, {3, 1, 0, 0, 0}},
      {"negative int32", -2, {3, 0xfe, 0xff, 0xff, 0xff}},
      {"int64", FlutterValue::int64(0x100000000), {4, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"small int64 stays int64", FlutterValue::int64(7), {4, 7, 0, 0, 0, 0, 0, 0, 0}},
      {"double aligned to 8 from the start", 1.0, cat({{6}, rep(7, 0), kOne})},
      {"text", "hello", {7, 5, 'h', 'e', 'l', 'l', 'o'}},
      {"empty text", "", {7, 0}},
      {"UTF-8 text", "\xc3\xa9", {7, 2, 0xc3, 0xa9}},
      {"bytes", FlutterValue::Bytes{1, 2, 3}, {8, 3, 1, 2, 3}},
      {"int32 list aligned to 4", FlutterValue::Int32s{1, 2}, {9, 2, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
      {"int64 list aligned to 8", FlutterValue::Int64s{1},
       cat({{10, 1}, rep(6, 0), {1}, rep(7, 0)})},
      {"float64 list aligned to 8", FlutterValue::Float64s{1.0}, cat({{11, 1}, rep(6, 0), kOne})},
      {"float32 list aligned to 4", FlutterValue::Float32s{1.0f}, {14, 1, 0, 0, 0, 0, 0x80, 0x3f}},
      {"empty int32 list still pads", FlutterValue::Int32s{}, {9, 0, 0, 0}},
      {"list", FlutterValue::list({1, "a"}), {12, 2, 3, 1, 0, 0, 0, 7, 1, 'a'}},
      {"map", FlutterValue::map({{"a", true}}), {13, 1, 7, 1, 'a', 1}},
      {"map keeps order, any key type",
       FlutterValue::map({{"z", 0}, {1, nullptr}}),
       {13, 2, 7, 1, 'z', 3, 0, 0, 0, 0, 3, 1, 0, 0, 0, 0}},
      {"nested double aligned to the message start", FlutterValue::list({"a", 1.5}),
       cat({{12, 2, 7, 1, 'a', 6, 0, 0}, kOneAndHalf})},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(codec().encode(v.value), v.bytes);
    auto decoded = codec().decode(v.bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, v.value);
    // The held type is compared as well as the value: an int64 7 that came back as an int32 must
    // fail here, whatever operator== makes of the two.
    EXPECT_EQ(decoded->index(), v.value.index());
  }
}

TEST(StandardMessageCodec, SizeEscapesAt254And255) {
  struct Case {
    size_t n;
    Bytes header;
  };
  // These sizes sit on both sides of each change of header. 253 is the last size that fits in one
  // byte, because 254 and 255 are the escape marks; 0xffff is the last for 16 bits, and 0x10000 is
  // written low byte first as 0, 0, 1, 0.
  const Case cases[] = {
      {253, {7, 253}},
      {254, {7, 254, 254, 0}},
      {0xffff, {7, 254, 0xff, 0xff}},
      {0x10000, {7, 255, 0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::string text(c.n, 'x');
    Bytes expected = cat({c.header, Bytes(c.n, 'x')});
    EXPECT_EQ(codec().encode(text), expected);
    EXPECT_EQ(codec().decode(expected), FlutterValue(text));
  }
  // A list of 300 nones: size 300 = 0x012c after the 254 escape.
  FlutterList list(300);
  Bytes bytes = cat({{12, 254, 0x2c, 0x01}, rep(300, 0)});
  EXPECT_EQ(codec().encode(list), bytes);
  EXPECT_EQ(codec().decode(bytes), FlutterValue(list));
}

// There is no encoding half here: the decoder turns type 5 into an ordinary text, so the value no
// longer tells that it was a large integer.
TEST(StandardMessageCodec, LargeIntegerDecodesAsText) {
  EXPECT_EQ(codec().decode(Bytes{5, 2, '1', 'f'}), FlutterValue("1f"));
}

TEST(StandardMessageCodec, EmptyMessageIsNone) {
  EXPECT_EQ(codec().decode(Bytes{}), FlutterValue());
}

TEST(StandardMessageCodec, MalformedBytesAreRejected) {
  // Builds 600 one-element lists, each inside the one before, around a single none. The bytes are
  // well formed, so only the nesting limit of 512 can reject them.
  Bytes deep;
  for (int i = 0; i < 600; ++i) deep.insert(deep.end(), {12, 1});
  deep.push_back(0);
  // The "huge" entries declare up to 0xffffffff elements but bring almost no data, so the declared
  // size has to be checked against the bytes that are left. In the UTF-8 entries, c0 80 is a
  // two-byte spelling of U+0000 and ed a0 80 spells the surrogate U+D800; strict UTF-8 forbids
  // both.
  const std::pair<const char*, Bytes> cases[] = {
      {"unknown type", {15}},
      {"type 255", {255}},
      {"truncated int32", {3, 1, 0}},
      {"truncated int64", {4, 1, 0, 0, 0}},
      {"truncated double padding", {6, 0, 0}},
      {"truncated double", cat({{6}, rep(7, 0), {0, 0}})},
      {"truncated text", {7, 5, 'a'}},
      {"truncated size escape", {7, 254, 1}},
      {"truncated 32-bit size", {7, 255, 1, 0}},
      {"trailing bytes", {1, 0}},
      {"bad UTF-8", {7, 1, 0xff}},
      {"overlong UTF-8", {7, 2, 0xc0, 0x80}},
      {"surrogate in UTF-8", {7, 3, 0xed, 0xa0, 0x80}},
      {"huge list", {12, 255, 0xff, 0xff, 0xff, 0xff}},
      {"huge map", {13, 255, 0xff, 0xff, 0xff, 0x7f, 0}},
      {"huge int64 list", {10, 255, 0xff, 0xff, 0xff, 0xff, 0, 0}},
      {"truncated int32 list", {9, 1, 0, 0, 1, 0}},
      {"map missing a value", {13, 1, 0}},
      {"nesting too deep", deep},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_FALSE(codec().decode(bytes, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

TEST(StandardMethodCodec, MethodCallsAreNameThenArguments) {
  FlutterMethodCall bare("m", FlutterValue());
  Bytes bareBytes = {7, 1, 'm', 0};
  EXPECT_EQ(methods().encodeMethodCall(bare), bareBytes);
  EXPECT_EQ(methods().decodeMethodCall(bareBytes), bare);

  // The double's padding counts from the start of the whole call.
  FlutterMethodCall withDouble("f", 1.0);
  // The name fills offsets 0 to 2 and the double's type byte is at 3, so four zero bytes reach
  // offset 8. Counting from the start of the arguments would give seven.
  Bytes doubleBytes = cat({{7, 1, 'f', 6, 0, 0, 0, 0}, kOne});
  EXPECT_EQ(methods().encodeMethodCall(withDouble), doubleBytes);
  EXPECT_EQ(methods().decodeMethodCall(doubleBytes), withDouble);

  // In order: no bytes at all, an int32 where the name belongs, a name without arguments, and a
  // byte left over after the arguments.
  for (const Bytes& bad :
       {Bytes{}, Bytes{3, 1, 0, 0, 0, 0}, Bytes{7, 1, 'm'}, Bytes{7, 1, 'm', 0, 0}}) {
    std::string error;
    EXPECT_FALSE(methods().decodeMethodCall(bad, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

TEST(StandardMethodCodec, Envelopes) {
  Bytes ok = {0, 7, 2, 'o', 'k'};
  EXPECT_EQ(methods().encodeSuccessEnvelope("ok"), ok);
  EXPECT_EQ(std::get<FlutterValue>(methods().decodeEnvelope(ok)), FlutterValue("ok"));

  // The envelope byte counts for alignment too: it moves the type byte to offset 1, so six zero
  // bytes follow instead of the seven of a bare double.
  Bytes okDouble = cat({{0, 6}, rep(6, 0), kOne});
  EXPECT_EQ(methods().encodeSuccessEnvelope(1.0), okDouble);

  auto err = FlutterError::errorWithCode("c", "m", FlutterValue::list({1}));
  Bytes errBytes = {1, 7, 1, 'c', 7, 1, 'm', 12, 1, 3, 1, 0, 0, 0};
  EXPECT_EQ(methods().encodeErrorEnvelope(err), errBytes);
  EXPECT_EQ(std::get<FlutterError>(methods().decodeEnvelope(errBytes)), err);

  // An absent message and absent details are each written as a none, so the envelope still has
  // three values after its first byte.
  auto noMessage = FlutterError::errorWithCode("c");
  Bytes noMessageBytes = {1, 7, 1, 'c', 0, 0};
  EXPECT_EQ(methods().encodeErrorEnvelope(noMessage), noMessageBytes);
  EXPECT_EQ(std::get<FlutterError>(methods().decodeEnvelope(noMessageBytes)), noMessage);
}

// Besides the entries marked below, these are an empty reply, an unknown first byte, a success
// without a value, a success with a trailing byte, and an error that ends after its code.
TEST(StandardMethodCodec, BadEnvelopesDecodeToAnError) {
  const Bytes cases[] = {
      {},
      {2},
      {0},
      {0, 1, 1},
      {1, 3, 1, 0, 0, 0, 0, 0},  // code is not a text
      {1, 7, 1, 'c', 1, 0},      // message is not a text
      {1, 7, 1, 'c'},
  };
  for (const auto& bytes : cases) {
    auto env = methods().decodeEnvelope(bytes);
    ASSERT_TRUE(std::holds_alternative<FlutterError>(env));
    EXPECT_EQ(std::get<FlutterError>(env).code(), "invalid-envelope");
  }
}

TEST(FlutterValue, MapLookupAndConversions) {
  FlutterValue v = FlutterValue::map({{"id", FlutterValue::int64(42)}, {"name", "x"}, {3, true}});
  EXPECT_EQ(v["id"].asInt64(), 42);
  EXPECT_EQ(v["id"].asDouble(), 42.0);
  EXPECT_EQ(*v["name"].asString(), "x");
  // For a missing key operator[] gives a none value while find gives nullptr, so only find can
  // tell an absent key from one that holds none.
  EXPECT_TRUE(v["missing"].isNone());
  EXPECT_EQ(v.find("missing"), nullptr);
  // The entry with the integer key 3 is enough to make this false.
  EXPECT_FALSE(v.asMap()->hasTextKeys());
  EXPECT_FALSE(v["name"].asInt64().has_value());
  // A double with a fraction is refused, not rounded.
  EXPECT_FALSE(FlutterValue(1.5).asInt64().has_value());
  // Integers of other widths pick int32 when they fit.
  EXPECT_TRUE(FlutterValue(static_cast<long long>(5)).is<int32_t>());
  // 2 to the power 40 is outside the int32 range, so the value is held as int64.
  EXPECT_TRUE(FlutterValue(static_cast<uint64_t>(1) << 40).is<int64_t>());
  EXPECT_EQ(FlutterValue::list({1, 2.5, "a", nullptr}).description(), "[1, 2.5, a, null]");
}

}  // namespace
