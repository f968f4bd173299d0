#include "common/scramble.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace {

struct FailureCase {
  std::string input;
  const char* error;
};

TEST(Unscramble, FailureTableInCheckOrder) {
  // The two cases built from this keep its payload from the fifth character on, so length and
  // digits are in order and the zero parameter alone causes the error.
  const std::string ok = scramble::scrambleText("abc", 0x21, 0x42);
  const FailureCase cases[] = {
      {"", scramble::kErrLength},
      {"41", scramble::kErrLength},
      {"41424", scramble::kErrLength},
      {"4142 3", scramble::kErrHex},
      {"41g2", scramble::kErrHex},
      {"4142\xc3\xa9", scramble::kErrHex},  // non-ASCII: even byte count, so the hex check
      {"41\xc3\xa9"
       "1",
       scramble::kErrLength},       // five bytes: the length check comes first
      {"zz00", scramble::kErrHex},  // hex before parameters
      {"0042" + ok.substr(4), scramble::kErrParameters},
      {"2100" + ok.substr(4), scramble::kErrParameters},
      {"0000", scramble::kErrParameters},
  };
  for (const auto& c : cases) {
    auto r = scramble::tryUnscramble(c.input);
    ASSERT_NE(r.error, nullptr) << c.input;
    EXPECT_STREQ(r.error, c.error) << c.input;
  }
}

TEST(Unscramble, FourDigitsRestoreTheEmptyText) {
  // Parameters 1 and 2 with no payload are a complete input, unlike the empty string, which fails
  // the length check.
  auto r = scramble::tryUnscramble("0102");
  EXPECT_EQ(r.error, nullptr);
  EXPECT_EQ(r.text, "");
}

TEST(Unscramble, DigitCaseDoesNotMatter) {
  std::string lower = scramble::scrambleText("Case Test", 0xab, 0xcd);
  std::string upper = lower, mixed = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case goes to the even positions, so both cases meet within one byte: the pair ab becomes
  // Ab.
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = upper[i];
  EXPECT_EQ(scramble::tryUnscramble(lower).text, "Case Test");
  EXPECT_EQ(scramble::tryUnscramble(upper).text, "Case Test");
  EXPECT_EQ(scramble::tryUnscramble(mixed).text, "Case Test");
}

TEST(Unscramble, MultiplesOfEightRotateByNothingButAreSubtracted) {
  for (std::uint8_t a : {0x08, 0x80, 0xf8}) {
    std::string s = scramble::scrambleText("rotation", a, 0x11);
    EXPECT_EQ(scramble::tryUnscramble(s).text, "rotation");
    // Worked by hand for one byte: key = a + 0x11 * M; the stored byte is (q + a) ^ key.
    std::uint8_t key = static_cast<std::uint8_t>(a + 0x11 * scramble::kKeyMultiplier);
    // The sum wraps to one byte before the XOR: 'r' is 0x72, and with a = 0xf8 the sum 0x16a
    // becomes 0x6a.
    std::uint8_t stored = static_cast<std::uint8_t>(static_cast<std::uint8_t>('r' + a) ^ key);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", stored);
    // Characters 0 to 3 hold the parameters, so the first payload byte is at 4 and 5.
    EXPECT_EQ(s.substr(4, 2), hex);
  }
}

TEST(Unscramble, LeadingNulOfThePayloadIsKept) {
  // The explicit length keeps the NUL; the literal alone would make an empty string.
  std::string plain("\0x", 2);
  auto r = scramble::tryUnscramble(scramble::scrambleText(plain, 0x13, 0x37));
  EXPECT_EQ(r.error, nullptr);
  EXPECT_EQ(r.text, plain);
}

TEST(Unscramble, TruncatedMultibyteSequenceFailsUtf8) {
  // Three sequences cut short, then an encoded surrogate and an overlong slash.
  for (std::string bad :
       {std::string("\xc3"), std::string("ab\xe2\x82"), std::string("\xf0\x9f\x98"),
        std::string("\xed\xa0\x80"), std::string("\xc0\xaf")}) {
    auto r = scramble::tryUnscramble(scramble::scrambleText(bad, 0x5c, 0x77));
    ASSERT_NE(r.error, nullptr);
    EXPECT_STREQ(r.error, scramble::kErrUtf8);
  }
}

TEST(Unscramble, RandomUtf8RoundTrips) {
  // The fixed seed gives the same texts in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string pieces[] = {"a", "Z", "/", "é", "€", "😀", "\n", "日本", std::string(1, '\0')};
  for (int i = 0; i < 500; ++i) {
    std::string text;
    int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) text += pieces[rng() % 8];
    // Modulo 255 plus 1 gives 1 to 255, because a zero parameter is refused.
    auto a = static_cast<std::uint8_t>(rng() % 255 + 1),
         b = static_cast<std::uint8_t>(rng() % 255 + 1);
    auto r = scramble::tryUnscramble(scramble::scrambleText(text, a, b));
    ASSERT_EQ(r.error, nullptr);
    ASSERT_EQ(r.text, text);
  }
}

TEST(Unscramble, CompileTimeLiteralsMatchTheRuntimeAlgorithm) {
  EXPECT_EQ(UNSCRAMBLE("vidplay/player"), "vidplay/player");
  EXPECT_EQ(UNSCRAMBLE(""), "");
  EXPECT_EQ(UNSCRAMBLE("Größe €"), "Größe €");
  // Parameters differ between literals, and none is zero.
  std::string_view s1 = SCRAMBLED("same"), s2 = SCRAMBLED("same");
  EXPECT_NE(s1, s2);
  EXPECT_NE(s1.substr(0, 2), "00");
  EXPECT_NE(s1.substr(2, 2), "00");
}

// A kept literal is restored once and read from the same storage on every later use, also when
// its first uses race on several threads.
TEST(Unscramble, KeptLiteralsAreRestoredOnceAndShared) {
  auto kept = [] { return UNSCRAMBLE_KEPT("Größe € and more than fifteen bytes"); };
  std::vector<std::string_view> seen(8);
  {
    std::vector<std::thread> threads;
    for (auto& view : seen) threads.emplace_back([&view, &kept] { view = kept(); });
    for (auto& t : threads) t.join();
  }
  for (std::string_view view : seen) {
    EXPECT_EQ(view, "Größe € and more than fifteen bytes");
    EXPECT_EQ(view.data(), kept().data());
  }
  EXPECT_EQ(UNSCRAMBLE_KEPT(""), "");
}

// Needs the unscrambleString that prints and aborts. The throwing definition has the same
// signature, so a program can link just one of them.
TEST(Unscramble, FatalFormPrintsTheMessageAndAborts) {
  EXPECT_DEATH(unscrambleString("41g2"), "Invalid string hex");
  EXPECT_DEATH(unscrambleString("abc"), "Invalid string length");
}

TEST(UnscrambleBytes, XorThenUtf8) {
  EXPECT_EQ(UNSCRAMBLE_BYTES("https"), "https");
  std::vector<std::uint8_t> v = {'h' ^ 0x21, 'i' ^ 0x21};
  EXPECT_EQ(unscrambleBytes(v, 0x21, false), "hi");
  EXPECT_EQ(unscrambleBytes(std::nullopt, 0x21, false), "");
  // 0xff cannot occur in UTF-8, so the result is empty text, the same as for missing input.
  EXPECT_EQ(unscrambleBytes(std::vector<std::uint8_t>{0xff ^ 0x21}, 0x21, false), "");
  // The doubled backslash stores the escape as six plain characters; the true argument below has
  // them turned into é after the XOR.
  std::string esc = "caf\\u00e9";
  std::vector<std::uint8_t> e;
  for (char c : esc) e.push_back(static_cast<std::uint8_t>(c ^ 0x33));
  EXPECT_EQ(unscrambleBytes(e, 0x33, true), "café");
}

}  // namespace
