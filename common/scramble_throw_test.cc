/*
 * Checks, when linked with the throwing unscrambleString, that malformed inputs raise
 * std::invalid_argument with the exact message and that a compile-time literal still decodes.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/scramble.h"

TEST(UnscrambleThrowing, RaisesInvalidArgumentWithTheExactMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Invalid string length"},
      {"12x4", "Invalid string hex"},
      {"0012", "Invalid string parameters"},
  };
  for (auto [input, message] : cases) {
    try {
      unscrambleString(input);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << input;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  EXPECT_EQ(UNSCRAMBLE("deviceutil"), "deviceutil");
}
