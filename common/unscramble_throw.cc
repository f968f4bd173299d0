// unscrambleString for deviceutil and suspender: a malformed literal raises an invalid-argument
// error that nobody catches.
#include <stdexcept>

#include "common/scramble.h"

std::string unscrambleString(std::string_view stored) {
  auto r = scramble::tryUnscramble(stored);
  if (r.error) throw std::invalid_argument(r.error);
  return std::move(r.text);
}
