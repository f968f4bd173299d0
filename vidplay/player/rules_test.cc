#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_folder.h"
#include "vidplay/player/source_rules.h"
#include "vidplay/player/text_numbers.h"

namespace fs = std::filesystem;
using namespace vidplay;

// Refused input gives no value rather than zero, so "" and "0" stay distinct. Both limits are
// tested from each side: 9223372036854775807 is accepted and one more is refused, while the
// negative side reaches one further.
TEST(TextNumbers, Integers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"-0", 0},
      {"007", 7},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4.2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-4", std::nullopt},
      {"++4", std::nullopt},
      {"-+4", std::nullopt},
      {"--4", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInteger(c.text), c.want) << c.text;
}

TEST(TextNumbers, Floats) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-1", -1.0},
      {"2", 2.0},
      {".5", 0.5},
      {"1e-1", 0.1},
      {" 1.5", std::nullopt},
      {"1.5 ", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1.5x", std::nullopt},
      {"+-1", std::nullopt},
      {"1e999", std::nullopt},
      {"0x1p3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFloatLiteral(c.text), c.want) << c.text;
  // NaN compares unequal even to itself, so it cannot sit in the table above and is checked
  // through isnan. The assertion comes first because dereferencing an empty optional is undefined.
  auto nan = parseFloatLiteral("nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(TextNumbers, Truncation) {
  EXPECT_EQ(truncateToInt64(4.7), 4);
  EXPECT_EQ(truncateToInt64(-4.7), -4);
  EXPECT_EQ(truncateToInt64(NAN), std::nullopt);
  EXPECT_EQ(truncateToInt64(INFINITY), std::nullopt);
  EXPECT_EQ(truncateToInt64(1e30), INT64_MAX);
  EXPECT_EQ(truncateToInt64(-1e30), INT64_MIN);
}

class Sniffing : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  testsupport::TempFolder tmp_{"vidplay-rules"};
  fs::path dir_ = tmp_.path();
};

TEST_F(Sniffing, PlaylistFiles) {
  EXPECT_TRUE(source::looksLikePlaylistFile(write("a", "#EXTM3U\n#EXT-X-VERSION:3\n")));
  // A byte order mark, then CRLF, a line feed and two spaces: the sniffer drops them in that order
  // before it compares the tag.
  EXPECT_TRUE(source::looksLikePlaylistFile(write("b", "\xEF\xBB\xBF\r\n\n  #EXTM3U\n")));
  EXPECT_FALSE(source::looksLikePlaylistFile(write("c", "")));
  EXPECT_FALSE(source::looksLikePlaylistFile(write("d", "#EXTINF:1,\n")));
  EXPECT_FALSE(source::looksLikePlaylistFile(write("e",
                                                   "\x00\x00\x00\x18"
                                                   "ftypisom")));
  EXPECT_FALSE(source::looksLikePlaylistFile((dir_ / "missing").string()));
  // The first 256 bytes end inside a two-byte character: not valid UTF-8, not a playlist.
  std::string cut = "#EXTM3U\n" + std::string(247, '#') + "\xC3\xA9";
  // 8 header bytes and 247 fillers make 255, so byte 256 is 0xC3 and its continuation byte 0xA9
  // falls outside the sniffed window.
  ASSERT_EQ(cut.size(), 257u);
  EXPECT_FALSE(source::looksLikePlaylistFile(write("f", cut)));
  // One filler fewer: 8 + 246 + 2 = 256, so the character ends exactly at the window's edge.
  std::string whole = "#EXTM3U\n" + std::string(246, '#') + "\xC3\xA9";
  EXPECT_TRUE(source::looksLikePlaylistFile(write("g", whole)));
}

TEST(SourceRules, Addresses) {
  struct Case {
    const char* url;
    bool playlist;
    bool relay;
  } cases[] = {
      {"https://cdn.test/v/index.m3u8", true, true},
      {"https://cdn.test/v/INDEX.M3U8?token=1", true, true},
      {"https://cdn.test/v/clip.mp4?u=x.m3u8", true, false},
      {"https://cdn.test/manifest(format=m3u8-aapl)", true, true},
      {"https://cdn.test/v/clip.mp4", false, false},
      {"https://cdn.test/v/clip.MKV", false, false},
      {"https://cdn.test/v/clip", false, true},
      {"https://cdn.test/v/clip.bin", false, true},
      {"https://cdn.test/", false, true},
      {"https://cdn.test", false, true},
      // The path's escapes are decoded before its extension is read.
      {"HTTP://CDN.TEST/v/clip%2EMP4", false, false},
      {"https://cdn.test/v/a%20b.mp4", false, false},
      {"https://cdn.test/v/a b.m3u8", true, true},
      // Other schemes are addresses too: the engine is given those it plays directly.
      {"file:///media/clip.mkv", false, false},
      {"rtsp://cam.local/live", false, true},
  };
  for (const auto& c : cases) {
    auto a = source::parseAddress(c.url);
    ASSERT_TRUE(a) << c.url;
    EXPECT_EQ(source::isPlaylistAddress(*a), c.playlist) << c.url;
    EXPECT_EQ(source::needsRelay(*a), c.relay) << c.url;
  }
  EXPECT_FALSE(source::parseAddress("not a url"));
  EXPECT_FALSE(source::parseAddress("relative/path.mp4"));
  EXPECT_FALSE(source::parseAddress(""));
  // An http(s) address that the URL layer cannot load (no host, a port past 65535) is none.
  EXPECT_FALSE(source::parseAddress("http:clip.m3u8"));
  EXPECT_FALSE(source::parseAddress("http://cdn.test:99999/x.m3u8"));
}

TEST(SourceRules, LocalNames) {
  EXPECT_TRUE(source::hasPlayableLocalExtension("/m/clip.MP4"));
  EXPECT_FALSE(source::hasPlayableLocalExtension("/m/clip.mkv"));
  EXPECT_FALSE(source::hasPlayableLocalExtension("/m/mp4"));
  EXPECT_EQ(source::aliasPathFor("/m/clip.mkv", 7), "/m/clip.mkv.vidplay-alias.7.mp4");
  EXPECT_EQ(source::aliasPathFor("/m/clip.mkv", -12), "/m/clip.mkv.vidplay-alias.-12.mp4");
  EXPECT_EQ(source::directoryOf("/m/d/index.m3u8"), "/m/d");
  EXPECT_EQ(source::directoryOf("/index.m3u8"), "/");
  // The dot belongs to a folder, and only the last component is searched.
  EXPECT_EQ(source::pathExtension("/a.b/c"), "");
  EXPECT_EQ(source::pathExtension("/a/.hidden"), "");
  EXPECT_EQ(source::pathExtension("/a/x.tar.gz"), "gz");
}

TEST(SourceRules, LoopbackAddressesInMessagesNameTheOpenedSource) {
  const std::string alias = "http://127.0.0.1:4567/0123abcd/remote/entry.m3u8";
  const std::string app = "https://cdn.example/show/index.m3u8";
  struct Case {
    const char* message;
    const char* want;
  } cases[] = {
      {"HTTP 404 Not Found (http://127.0.0.1:4567/0123abcd/r/AbC.ts)",
       "HTTP 404 Not Found (https://cdn.example/show/index.m3u8)"},
      {"Could not fetch http://127.0.0.1:4567/0123abcd/remote/entry.m3u8: refused",
       "Could not fetch https://cdn.example/show/index.m3u8: refused"},
      {"uri=http://127.0.0.1:4567/x and \"/0123abcd/p\"",
       "uri=https://cdn.example/show/index.m3u8 and \"https://cdn.example/show/index.m3u8\""},
      // Another port, and messages without addresses, stay as they are.
      {"origin http://127.0.0.1:45678/a failed", "origin http://127.0.0.1:45678/a failed"},
      {"Internal data stream error.", "Internal data stream error."},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source::nameSourceInMessage(c.message, alias, app), c.want) << c.message;
  }
  // No alias (a file played directly): nothing to replace.
  EXPECT_EQ(source::nameSourceInMessage("x 127.0.0.1:4567", "", app), "x 127.0.0.1:4567");
}
