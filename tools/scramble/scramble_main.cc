// scramble: makes and restores stored literals (common/scramble.h), for people and scripts.
//
//   scramble encode TEXT...   one stored hex literal per TEXT, each on its own line
//   scramble decode HEX...    the restored text of each HEX, each on its own line
//   scramble --help
//
// `encode` picks the two parameter bytes at random for every literal, so two runs give different
// hex for the same text; every one of them decodes to the text. `decode` checks every HEX before
// it prints anything: when one does not decode, standard output stays empty and each bad one is
// named on standard error with the routine's reason, with exit status 2 (as for bad usage). The
// tool never ends the process the way a plugin does on a malformed literal of its own.
//
// Threads: main thread only.
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/scramble.h"

namespace {

constexpr char kUsage[] =
    "usage: scramble encode TEXT...\n"
    "       scramble decode HEX...\n"
    "\n"
    "encode  prints one stored literal (hexadecimal text) per TEXT. The two parameter bytes are\n"
    "        chosen at random for each literal, so the same TEXT gives different hex on every\n"
    "        run; each of them decodes to TEXT.\n"
    "decode  prints the text restored from each HEX, one per line. When any HEX does not decode\n"
    "        (too short or odd length, a non-hex character, a zero parameter byte, a result that\n"
    "        is not UTF-8) nothing is printed, each bad one is named with its reason, and the\n"
    "        exit status is 2.\n";

int usage(const char* problem) {
  if (problem) std::fprintf(stderr, "scramble: %s\n", problem);
  std::fputs(kUsage, problem ? stderr : stdout);
  return problem ? 2 : 0;
}

// What the routine's message means, for a person reading it.
const char* explanation(const char* error) {
  std::string_view e = error;
  if (e == scramble::kErrLength) return "fewer than 4 hex digits, or an odd number of them";
  if (e == scramble::kErrHex) return "a character that is not a hex digit";
  if (e == scramble::kErrParameters) return "the first or second byte is 00";
  if (e == scramble::kErrUtf8) return "the restored bytes are not UTF-8";
  return "";
}

void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("a command is missing (encode or decode)");
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") return usage(nullptr);
  if (command != "encode" && command != "decode")
    return usage(("unknown command \"" + std::string(command) + "\"").c_str());
  if (argc < 3)
    return usage(command == "encode" ? "encode needs at least one TEXT"
                                     : "decode needs at least one HEX");

  if (command == "encode") {
    std::random_device rd;
    for (int i = 2; i < argc; ++i) {
      auto a = static_cast<std::uint8_t>(rd() % 255 + 1);
      auto b = static_cast<std::uint8_t>(rd() % 255 + 1);
      printLine(scramble::scrambleText(argv[i], a, b));
    }
    return 0;
  }

  std::vector<std::string> texts;
  int bad = 0;
  for (int i = 2; i < argc; ++i) {
    scramble::Restored r = scramble::tryUnscramble(argv[i]);
    if (r.error) {
      std::fprintf(stderr, "scramble: cannot decode \"%s\": %s (%s)\n", argv[i], r.error,
                   explanation(r.error));
      ++bad;
    } else {
      texts.push_back(std::move(r.text));
    }
  }
  if (bad) return 2;
  for (const auto& t : texts) printLine(t);
  return 0;
}
