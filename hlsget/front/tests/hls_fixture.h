// A small HLS stream served from memory by the test origin: a playlist with an AES-128 key and
// `segments` segments of pseudo-random bytes, under `prefix` ("/v" serves /v/index.m3u8).
#pragma once

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hlsget/front/tests/vidhost_session.h"
#include "tests/support/origin/test_origin.h"

namespace hlsget::testing {

struct HlsStream {
  std::string playlistUrl;
  std::string key;
  std::vector<std::string> segments;  // bodies, in playlist order
  std::string prefix;

  std::uint64_t totalBytes() const {
    std::uint64_t n = key.size();
    for (const auto& s : segments) n += s.size();
    return n;
  }
  std::string segmentPath(std::size_t i) const {
    return prefix + "/seg" + std::to_string(i) + ".ts";
  }
};

inline HlsStream serveHls(testsupport::TestOrigin& origin, const std::string& prefix,
                          std::size_t segments, std::size_t segmentBytes, unsigned seed = 1) {
  HlsStream s;
  s.prefix = prefix;
  s.key = randomBytes(16, seed * 977);
  std::ostringstream m3u8;
  m3u8 << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
       << "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n";
  for (std::size_t i = 0; i < segments; ++i) {
    s.segments.push_back(randomBytes(segmentBytes + i, seed * 31 + static_cast<unsigned>(i)));
    origin.addBody(s.segmentPath(i), s.segments.back(), "video/mp2t");
    m3u8 << "#EXTINF:2.000,\nseg" << i << ".ts\n";
  }
  m3u8 << "#EXT-X-ENDLIST\n";
  origin.addBody(prefix + "/key.bin", s.key);
  origin.addBody(prefix + "/index.m3u8", m3u8.str(), "application/vnd.apple.mpegurl");
  s.playlistUrl = origin.url(prefix + "/index.m3u8");
  return s;
}

// Checks that the local playlist at `playlistPath` names the key and every segment by absolute
// paths whose files are byte-identical to what the origin serves.
inline void expectDownloadedCopy(const HlsStream& s, const std::string& playlistPath) {
  std::string text = readFile(playlistPath);
  std::vector<std::string> paths;
  std::string keyPath;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto uri = line.find("URI=\"");
    if (line.rfind("#EXT-X-KEY", 0) == 0 && uri != std::string::npos) {
      keyPath = line.substr(uri + 5, line.find('"', uri + 5) - uri - 5);
    } else if (!line.empty() && line[0] != '#') {
      paths.push_back(line);
    }
  }
  ASSERT_EQ(paths.size(), s.segments.size()) << text;
  ASSERT_FALSE(keyPath.empty()) << text;
  ASSERT_EQ(keyPath[0], '/') << keyPath;
  EXPECT_EQ(readFile(keyPath), s.key) << keyPath;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ASSERT_EQ(paths[i][0], '/') << paths[i];
    EXPECT_TRUE(readFile(paths[i]) == s.segments[i]) << "segment " << i << " at " << paths[i];
  }
}

}  // namespace hlsget::testing
