/*
 * Feeds arbitrary bytes to tryUnscramble and traps when a result without an error is not valid
 * UTF-8.
 */
#include <cstddef>
#include <cstdint>

#include "common/scramble.h"
#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = scramble::tryUnscramble(in);
  if (!r.error && !text::isValidUtf8(r.text)) __builtin_trap();
  return 0;
}
