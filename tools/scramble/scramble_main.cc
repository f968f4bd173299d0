// scramble encode TEXT...  prints one stored hex literal per text (random non-zero parameters)
// scramble decode HEX...   prints the restored text of each, or dies with the routine's message
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "common/scramble.h"

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "encode") != 0 && std::strcmp(argv[1], "decode") != 0)) {
    std::fprintf(stderr, "usage: scramble encode TEXT... | scramble decode HEX...\n");
    return 2;
  }
  bool encode = std::strcmp(argv[1], "encode") == 0;
  std::random_device rd;
  for (int i = 2; i < argc; ++i) {
    std::string out;
    if (encode) {
      auto a = static_cast<std::uint8_t>(rd() % 255 + 1);
      auto b = static_cast<std::uint8_t>(rd() % 255 + 1);
      out = scramble::scrambleText(argv[i], a, b);
    } else {
      out = unscrambleString(argv[i]);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}
