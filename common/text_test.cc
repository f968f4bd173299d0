#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Text, TrimsOnlyTheGivenCharactersAtTheEnds) {
  EXPECT_EQ(text::trimmed(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(text::trimmed("   "), "");
  EXPECT_EQ(text::trimmed(""), "");
  // Vertical tab belongs to the default set but not to kHttpSpace, so it stays.
  EXPECT_EQ(text::trimmed("\vvalue\v", text::kHttpSpace), "\vvalue\v");
  EXPECT_EQ(text::trimmed(" value\r\n", text::kHttpSpace), "value");
}

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(text::asciiLowered("Content-LENGTH \xC3\x89"), "content-length \xC3\x89");
  EXPECT_EQ(text::asciiUppered("get \xC3\xA9"), "GET \xC3\xA9");
  EXPECT_TRUE(text::equalsIgnoringAsciiCase("ETag", "etag"));
  EXPECT_FALSE(text::equalsIgnoringAsciiCase("ETag", "etags"));
  // These are É and é in UTF-8; they differ in a byte outside ASCII, which is not folded.
  EXPECT_FALSE(text::equalsIgnoringAsciiCase("\xC3\x89", "\xC3\xA9"));
  EXPECT_TRUE(text::startsWithIgnoringAsciiCase("Bytes=0-", "bytes="));
  EXPECT_FALSE(text::startsWithIgnoringAsciiCase("byte", "bytes="));
}

TEST(Text, HexDigitsInEitherCase) {
  EXPECT_EQ(text::hexDigitValue('0'), 0);
  EXPECT_EQ(text::hexDigitValue('9'), 9);
  EXPECT_EQ(text::hexDigitValue('a'), 10);
  EXPECT_EQ(text::hexDigitValue('F'), 15);
  // Includes the direct neighbours of the accepted ranges, where a bound wrong by one would show:
  // / and : around the digits, @ and G around A to F, ` and g around a to f.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'})
    EXPECT_EQ(text::hexDigitValue(c), -1) << c;
}

TEST(Text, DecimalsAreDigitsOnlyAndNeverWrap) {
  // The two values ending in 615 and 616 are the largest 64-bit number and the one after it.
  // Leading zeros are accepted, while signs, spaces and exponents are not.
  struct Case {
    const char* in;
    std::optional<std::uint64_t> out;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text::parseDecimal(c.in), c.out) << '"' << c.in << '"';
  EXPECT_EQ(text::parseDecimal("100", 100), 100u);
  EXPECT_EQ(text::parseDecimal("101", 100), std::nullopt);
}

TEST(Text, Utf8MustBeWellFormed) {
  struct Case {
    // A std::string rather than a pointer, so that the case with an embedded NUL keeps its full
    // length.
    std::string in;
    bool ok;
  } cases[] = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // cut short
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::isValidUtf8(c.in), c.ok) << testing::PrintToString(c.in);
}

TEST(Text, ReplacesEveryOccurrenceWithoutRescanning) {
  // The replacement contains the pattern, so scanning it again would find new matches without end.
  EXPECT_EQ(text::replacedAll("a.b.c", ".", ".."), "a..b..c");
  // The first two letters become one a, and the scan goes on behind them; the new a is not joined
  // with the last one to match again.
  EXPECT_EQ(text::replacedAll("aaa", "aa", "a"), "aa");
  EXPECT_EQ(text::replacedAll("abc", "", "x"), "abc");
  EXPECT_EQ(text::replacedAll("abc", "d", "x"), "abc");
  std::string s = "/x/y/x";
  text::replaceAll(s, "/x", "");
  EXPECT_EQ(s, "/y");
}

TEST(Text, Base64BothWaysAndStrictDecoding) {
  // RFC 4648, 10.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, encoded] : vectors) {
    EXPECT_EQ(text::base64Encoded(bytes), encoded);
    EXPECT_EQ(text::base64Decoded(encoded), std::string(bytes)) << encoded;
  }
  EXPECT_EQ(text::base64Encoded(std::string("\xff\xfe\0", 3)), "//4A");
  EXPECT_EQ(text::base64Decoded("//4A"), std::string("\xff\xfe\0", 3));
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n",
                          "Zm-v", "Zm_v", "=Zm9"}) {
    EXPECT_FALSE(text::base64Decoded(bad)) << bad;
  }
}

}  // namespace
