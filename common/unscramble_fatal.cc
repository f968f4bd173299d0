// unscrambleString for vidplay and hlsget: a malformed literal is a fatal error.
#include <cstdio>
#include <cstdlib>

#include "common/scramble.h"

std::string unscrambleString(std::string_view stored) {
  auto r = scramble::tryUnscramble(stored);
  if (r.error) {
    std::fprintf(stderr, "Fatal error: %s\n", r.error);
    std::fflush(stderr);
    std::abort();
  }
  return std::move(r.text);
}
