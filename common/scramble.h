// Literals stored scrambled and restored at the point of use.
//
// A stored literal is hexadecimal text: parameter byte A, parameter byte B, then one scrambled
// byte per byte of the plain text's UTF-8 form. `SCRAMBLED("text")` makes the stored form at
// compile time, so only the hex reaches the binary; `UNSCRAMBLE("text")` restores it where it is
// used, on every use (nothing is cached). `UNSCRAMBLE_KEPT("text")` restores a constant text once,
// on its first use, and keeps it for the code that needs it again and again (what every request
// of the loopback server writes and compares): still only the hex in the binary.
//
// Thread safety: everything here is pure and may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scramble {

// The key multiplier M, shared by every deliverable and by the scrambler.
inline constexpr std::uint8_t kKeyMultiplier = 0x35;

// The four failures, in the order they are checked.
inline constexpr const char* kErrLength = "Invalid string length";
inline constexpr const char* kErrHex = "Invalid string hex";
inline constexpr const char* kErrParameters = "Invalid string parameters";
inline constexpr const char* kErrUtf8 = "Invalid string UTF-8";

// Restores a stored literal without ending the process: `error` is one of the messages above
// (and `text` empty) when the literal is malformed. Throws std::bad_alloc when there is no memory
// for the text (the caller's handling of that, not the end of the process).
struct Restored {
  std::string text;
  const char* error = nullptr;
};
Restored tryUnscramble(std::string_view stored);

// Scrambles `plain` with parameters a and b (both non-zero). Used by the tool and by tests; the
// compile-time form below is the same algorithm.
std::string scrambleText(std::string_view plain, std::uint8_t a, std::uint8_t b);

constexpr std::uint8_t rotl8(std::uint8_t x, unsigned n) {
  n &= 7u;
  return n == 0 ? x : static_cast<std::uint8_t>((x << n) | (x >> (8u - n)));
}
constexpr std::uint8_t rotr8(std::uint8_t x, unsigned n) {
  n &= 7u;
  return n == 0 ? x : static_cast<std::uint8_t>((x >> n) | (x << (8u - n)));
}

template <std::size_t N>
struct StoredHex {
  char data[N];
  constexpr std::string_view view() const { return {data, N}; }
};

constexpr std::uint32_t literalSeed(const char* text, std::size_t n, std::uint32_t salt) {
  std::uint32_t h = 2166136261u ^ salt;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<std::uint8_t>(text[i]);
    h *= 16777619u;
  }
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h;
}

// N counts the literal's terminating NUL, which is not part of the text.
template <std::size_t N>
consteval StoredHex<2 * (N - 1) + 4> scrambleLiteral(const char (&text)[N], std::uint32_t salt) {
  constexpr char kDigits[] = "0123456789abcdef";
  const std::uint32_t seed = literalSeed(text, N - 1, salt);
  // A: one literal in four takes a multiple of 8 (rotation by nothing); never 0.
  std::uint8_t a = static_cast<std::uint8_t>(seed & 0xff);
  if ((seed >> 24) % 4 == 0) a = static_cast<std::uint8_t>(a & 0xf8);
  if (a == 0) a = 0x48;
  std::uint8_t b = static_cast<std::uint8_t>((seed >> 8) & 0xff);
  if (b == 0) b = 0x9d;
  StoredHex<2 * (N - 1) + 4> out{};
  auto put = [&](std::size_t at, std::uint8_t v) {
    out.data[at] = kDigits[v >> 4];
    out.data[at + 1] = kDigits[v & 15];
  };
  put(0, a);
  put(2, b);
  std::uint8_t key = b;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    key = static_cast<std::uint8_t>(a + key * kKeyMultiplier);
    std::uint8_t y = static_cast<std::uint8_t>(static_cast<std::uint8_t>(text[i]) + a);
    std::uint8_t x = rotl8(y, a % 8);
    put(4 + 2 * i, static_cast<std::uint8_t>(x ^ key));
  }
  return out;
}

// A byte-scrambled literal: every byte of the UTF-8 text XOR one key chosen per literal.
template <std::size_t N>
struct StoredBytes {
  std::array<std::uint8_t, N> bytes;
  std::uint8_t key;
};

template <std::size_t N>
consteval StoredBytes<N - 1> scrambleBytesLiteral(const char (&text)[N], std::uint32_t salt) {
  std::uint8_t key = static_cast<std::uint8_t>(literalSeed(text, N - 1, salt) >> 16);
  if (key == 0) key = 0x5a;
  StoredBytes<N - 1> out{};
  out.key = key;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    out.bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(text[i]) ^ key);
  }
  return out;
}

// The plain text of a literal of N bytes, restored from its stored form once (UNSCRAMBLE_KEPT).
// Trivially destructible on purpose: it is never torn down before the code that reads it.
template <std::size_t N>
struct KeptText {
  explicit KeptText(std::string_view stored);
  std::string_view view() const { return {data, N}; }
  char data[N == 0 ? 1 : N];
};

}  // namespace scramble

// Restores a stored literal. On a malformed literal it does not return: in `vidplay` and
// `hlsget` it prints the message and aborts; in `deviceutil` and `suspender` it throws
// std::invalid_argument with the message, which nobody catches. Which of the two is linked in
// is decided by the library the deliverable links (common_fatal or common_throw).
std::string unscrambleString(std::string_view stored);

// XORs each byte with `key` and decodes the result as UTF-8 (as 7-bit ASCII with \uXXXX escapes
// when `nonLossy`); returns the empty text when there are no bytes or they do not decode.
std::string unscrambleBytes(const std::optional<std::vector<std::uint8_t>>& bytes, std::uint8_t key,
                            bool nonLossy);

template <std::size_t N>
scramble::KeptText<N>::KeptText(std::string_view stored) : data{} {
  const std::string plain = ::unscrambleString(stored);
  // The stored form holds one byte per byte of the literal.
  for (std::size_t i = 0; i < N && i < plain.size(); ++i) data[i] = plain[i];
}

#define VN_SCRAMBLE_SALT_ (static_cast<std::uint32_t>(__COUNTER__) * 2654435761u + __LINE__)

// The stored hex of a literal, made at compile time.
#define SCRAMBLED(text)                                                                   \
  ([]() -> std::string_view {                                                             \
    static constexpr auto kStored = ::scramble::scrambleLiteral(text, VN_SCRAMBLE_SALT_); \
    return kStored.view();                                                                \
  }())

// The literal restored from its stored form, at the point of use.
#define UNSCRAMBLE(text) (::unscrambleString(SCRAMBLED(text)))

// A constant literal restored on its first use and kept from then on, as a std::string_view.
// The plain text lives in storage of the literal's own (no heap, nothing to destroy, so that it
// stays valid for code that runs while the process or library ends). Thread-safe: the first use
// restores it once, whichever thread it is on.
#define UNSCRAMBLE_KEPT(text)                                                   \
  ([]() -> std::string_view {                                                   \
    static const ::scramble::KeptText<sizeof(text) - 1> kKept(SCRAMBLED(text)); \
    return kKept.view();                                                        \
  }())

// A byte-scrambled literal restored at the point of use.
#define UNSCRAMBLE_BYTES(text)                                                                 \
  ([]() -> std::string {                                                                       \
    static constexpr auto kStored = ::scramble::scrambleBytesLiteral(text, VN_SCRAMBLE_SALT_); \
    return ::unscrambleBytes(                                                                  \
        std::vector<std::uint8_t>(kStored.bytes.begin(), kStored.bytes.end()), kStored.key,    \
        false);                                                                                \
  }())
