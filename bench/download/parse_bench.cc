// parse_bench: how long the download engine takes to read a media playlist into its task record
// (tags, attribute lists, addresses resolved, one entry per file: the reading and the task's file
// list).
//
//   parse_bench PLAYLIST ROUNDS
//
// Parses the file ROUNDS times (as if fetched from http://127.0.0.1/v/index.m3u8) and prints one
// JSON line {"medianMs":M,"minMs":A,"maxMs":B,"segments":N}. Exits 1 when the text does not parse.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hlsget/engine/playlist_loader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: parse_bench PLAYLIST ROUNDS\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const int rounds = std::max(1, std::atoi(argv[2]));
  std::vector<double> ms;
  std::size_t segments = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto out = hlsget::PlaylistLoader::parseText("http://127.0.0.1/v/index.m3u8", "/tmp/bench-plus",
                                                 text.str());
    const auto end = std::chrono::steady_clock::now();
    if (!out.info) return 1;
    segments = out.info->segments.size();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("{\"medianMs\":%.3f,\"minMs\":%.3f,\"maxMs\":%.3f,\"segments\":%zu}\n",
              ms[ms.size() / 2], ms.front(), ms.back(), segments);
  return 0;
}
