/*
 * Feeds playlist texts to the loader and its helpers and checks the resulting file lists, errors
 * and choices, without any request being made. Media playlists go through parsePlaylist by way of
 * the ParserTest fixture, which returns the finished result because such a load completes before
 * the call returns. Masters go through parseText instead, since parsePlaylist would go on to fetch
 * the variant. The track choice tests need no folder and call the matching and selection functions
 * directly. Many tests are tables whose case name or input is printed on failure.
 */
#include "hlsget/engine/playlist_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "hlsget/engine/file_store.h"
#include "hlsget/engine/playlist_reader.h"
#include "hlsget/engine/transfer.h"
#include "hlsget/engine/variant_choice.h"
#include "platform/net/url/uri_resolver.h"
#include "tests/support/temp_folder.h"

namespace hlsget {
namespace {

// `called` separates a completion that never ran from one that ran; without it both pointers being
// empty would look alike.
struct Parsed {
  bool called = false;
  std::optional<platform::UrlError> error;
  std::shared_ptr<TaskFileList> info;
};

// `sub_` is the folder for keys, sections and segments, and `plus_` the path at which the playlist
// text is saved. Nothing is downloaded, so the tests compare paths and addresses, not file
// contents, except for the saved text.
class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sub_ = (dir_ / "N-plus").string();
    plus_ = (dir_ / "N").string();
  }
  void TearDown() override {
    // Every parse queues a copy of its text; let the copies land before the folder goes.
    FileStore::shared().ioQueue().sync([] {});
  }

  Parsed parse(const std::string& text,
               const std::string& base = "http://h.example/a/b/index.m3u8") {
    Parsed out;
    PlaylistLoader::parsePlaylist(
        base, sub_, plus_, text, "",
        [&](const std::optional<platform::UrlError>& e, std::shared_ptr<TaskFileList> i) {
          out.called = true;
          out.error = e;
          out.info = std::move(i);
        });
    return out;
  }
  // Returns an empty string if the file was never written. Without the wait, the stream could open
  // before the copy exists.
  std::string saved() {
    FileStore::shared().ioQueue().sync([] {});  // the copy is written on the store's queue
    std::ifstream in(plus_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Has to be declared before `dir_`, which is initialised from it: members are initialised in
  // order of declaration.
  testsupport::TempFolder folder_{"parser-test"};
  const std::filesystem::path dir_ = folder_.path();
  std::string sub_, plus_;
};

// One text with CRLF line ends, spaces around a value and a base with a port, so that trimming and
// address resolution are checked together.
TEST_F(ParserTest, HeaderValuesKeyAndSegments) {
  const std::string text =
      "#EXTM3U\r\n#EXT-X-VERSION: 3 \r\n#EXT-X-TARGETDURATION:4\r\n#EXT-X-MEDIA-SEQUENCE:7\r\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\r\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x0102\r\n"
      "#EXTINF:4.0,\r\nseg0.ts\r\n#EXTINF:3.5,title\r\n/root/seg1.ts?x=1\r\n"
      "#EXTINF:2,\r\nhttps://cdn.example/seg2.ts\r\n#EXT-X-ENDLIST\r\n";
  Parsed p = parse(text, "http://h.example:8080/a/b/index.m3u8");
  ASSERT_TRUE(p.called);
  ASSERT_FALSE(p.error);
  const TaskFileList& info = *p.info;
  const hls::MediaPlaylist& playlist = *info.playlist;
  EXPECT_EQ(playlist.version, 3);
  EXPECT_EQ(playlist.targetDuration, 4);
  EXPECT_EQ(playlist.mediaSequence, 7);
  EXPECT_EQ(playlist.playlistType, "VOD");
  EXPECT_EQ(playlist.firstKey.method, "AES-128");
  EXPECT_EQ(playlist.firstKey.uri, "k.bin");
  EXPECT_EQ(playlist.firstKey.iv, "0x0102");
  // One key and three segments. The key is listed first with index -1, which is why segment i is
  // found at i + 1 below.
  ASSERT_EQ(info.fileInfos.size(), 4u);
  EXPECT_EQ(info.fileInfos[0]->index, -1);
  EXPECT_EQ(info.fileInfos[0]->oriUrlString(), "http://h.example:8080/a/b/k.bin");
  EXPECT_EQ(info.fileInfos[0]->diskPath(), sub_ + "/key.key");
  EXPECT_EQ(info.fileInfos[0]->duration, "");
  // The three forms of URI: relative to the playlist's folder, relative to the host's root (the
  // port is kept, and so is the query), and absolute, which ignores the base.
  const char* urls[] = {"http://h.example:8080/a/b/seg0.ts",
                        "http://h.example:8080/root/seg1.ts?x=1", "https://cdn.example/seg2.ts"};
  // Durations stay text as written, so "4.0" must not turn into "4".
  const char* durations[] = {"4.0", "3.5", "2"};
  for (int i = 0; i < 3; ++i) {
    const auto& e = *info.fileInfos[i + 1];
    EXPECT_EQ(e.index, i);
    EXPECT_EQ(e.oriUrlString(), urls[i]);
    EXPECT_EQ(e.duration, durations[i]);
    EXPECT_EQ(e.diskPath(), sub_ + "/" + std::to_string(i) + ".ts");
    EXPECT_EQ(e.dataLength(), 0u);
  }
  // The saved copy equals the input byte for byte, including the CRs and the spaces that the
  // parser trimmed from the version value.
  EXPECT_EQ(saved(), text);
}

// Each case lists what the segments should carry: "3|0;6|0;" means two segments, of 3 and 6
// seconds, neither after a discontinuity.
TEST_F(ParserTest, EntryRules) {
  struct Case {
    const char* name;
    const char* body;      // after "#EXTM3U\n"
    const char* expected;  // per segment: duration, '|', discontinuity 0/1, ';'
  };
  // A duration tag applies to one segment. Without its own, a segment takes the target duration,
  // or 10 if there is none. In "1|0;10|1;10|0;" a.ts has its tag, b.ts falls back to 10 and
  // carries the discontinuity, and c.ts falls back too but no longer carries it.
  const Case cases[] = {
      {"two duration tags, second wins", "#EXTINF:1,\n#EXTINF:2,\na.ts\n", "2|0;"},
      {"a segment without its own tag lasts the target duration",
       "#EXT-X-TARGETDURATION:6\n#EXTINF:3,\na.ts\nb.ts\n", "3|0;6|0;"},
      {"tag without comma", "#EXTINF:1,\na.ts\n#EXTINF:7\nb.ts\n", "1|0;7|0;"},
      {"before any tag, no target duration", "a.ts\n", "10|0;"},
      {"discontinuity marks the next only", "#EXTINF:1,\na.ts\n#EXT-X-DISCONTINUITY\nb.ts\nc.ts\n",
       "1|0;10|1;10|0;"},
      {"a discontinuity sequence is no discontinuity",
       "#EXT-X-DISCONTINUITY-SEQUENCE:4\n#EXTINF:1,\na.ts\n", "1|0;"},
      {"duration trimmed, title apart", "#EXTINF: 5 ,x, y\na.ts\n", "5|0;"},
      {"playlist marker only in query", "#EXTINF:1,\nseg.ts?next=other.m3u8\n", "1|0;"},
      {"a media playlist named like one", "#EXTINF:1,\nnext.m3u8\n", "1|0;"},
      {"blank lines, comments and other tags", "\n\n# c\n#EXT-X-FOO:1\n#EXTINF:2,\n  a.ts  \n\n",
       "2|0;"},
      {"parts and hints are no segments",
       "#EXT-X-PART:DURATION=1,URI=\"p0.mp4\"\n#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"p1.mp4\"\n"
       "#EXTINF:2,\na.ts\n",
       "2|0;"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(std::string("#EXTM3U\n") + c.body);
    ASSERT_TRUE(p.info) << c.name;
    std::string got;
    for (const auto& e : p.info->fileInfos) {
      got += e->duration + "|" + (e->hasDiscontinuity ? "1" : "0") + ";";
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The missing #EXTM3U line makes the first text an error. The second has the line but no segments,
// which is a valid, empty list and not an error.
TEST_F(ParserTest, NotAPlaylistAndEmptyPlaylists) {
  Parsed p = parse("#EXTINF:1,\na.ts\n");
  ASSERT_TRUE(p.called);
  ASSERT_TRUE(p.error);
  EXPECT_FALSE(p.info);

  p = parse("#EXTM3U\n#EXT-X-ENDLIST\n");
  ASSERT_TRUE(p.info);
  EXPECT_TRUE(p.info->fileInfos.empty());
  EXPECT_TRUE(p.info->playlist->endList);
}

// What every segment is encrypted with, written as "method:key address:iv" per segment ("-" for
// a clear one), and the key files made.
std::string keysOf(const TaskFileList& info) {
  std::string out;
  for (const auto& s : info.segments) {
    // A segment counts as clear both when it has no key and when its key has no file to fetch.
    if (!s.key || !s.key->file) {
      out += "-;";
      continue;
    }
    out += s.key->method + ":" + s.key->file->oriUrlString().substr(16) + ":" + s.key->iv + ";";
  }
  return out;
}

// A key tag holds for all segments after it until the next one changes it. `keyFiles` counts the
// files to fetch, not the tags.
TEST_F(ParserTest, KeysApplyToTheSegmentsThatFollow) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
    std::size_t keyFiles;
  };
  // In the rotation case three tags name two addresses. k1 comes back for the fifth segment but is
  // fetched once, hence 2 files. An absent IV shows as nothing after the last colon.
  const Case cases[] = {
      {"rotation every two segments",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\",IV=0x02\n#EXTINF:1,\nc.ts\n#EXTINF:1,\nd.ts\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXTINF:1,\ne.ts\n",
       "AES-128:/a/b/k1:;AES-128:/a/b/k1:;AES-128:/a/b/k2:0x02;AES-128:/a/b/k2:0x02;"
       "AES-128:/a/b/k1:;",
       2},
      {"clear, then encrypted, then clear",
       "#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\na.ts\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n"
       "#EXTINF:1,\nb.ts\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\nc.ts\n",
       "-;AES-128:/a/b/k:;-;", 1},
      {"attributes in any order, spaces after commas",
       "#EXT-X-KEY:IV=0x0A, URI=\"k,1\", METHOD=AES-128\n#EXTINF:1,\na.ts\n"
       "#EXT-X-KEY:URI=\"/k2?t=1\",METHOD=AES-128\n#EXTINF:1,\nb.ts\n",
       "AES-128:/a/b/k,1:0x0A;AES-128:/k2?t=1:;", 2},
      {"parts and session keys name no segment key",
       "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"s\"\n#EXT-X-PART:DURATION=1,URI=\"p.mp4\"\n"
       "#EXTINF:1,\na.ts\n",
       "-;", 0},
      {"a non-identity key beside an identity one",
       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"identity\"\n#EXTINF:1,\na.ts\n",
       "AES-128:/a/b/k:;", 1},
  };
  for (const auto& c : cases) {
    Parsed p = parse(std::string("#EXTM3U\n") + c.body);
    ASSERT_TRUE(p.info) << c.name;
    EXPECT_EQ(keysOf(*p.info), c.expected) << c.name;
    std::vector<std::string> keyFiles;
    for (const auto& e : p.info->fileInfos) {
      if (e->kind == EntryKind::key) keyFiles.push_back(e->diskPath());
    }
    // Must be an ASSERT, because the path checks below index into the list.
    ASSERT_EQ(keyFiles.size(), c.keyFiles) << c.name;
    if (!keyFiles.empty()) {
      EXPECT_EQ(keyFiles[0], sub_ + "/key.key") << c.name;
    }
    // The first key file is key.key and the second key-1.key, numbered in order of first use.
    if (keyFiles.size() > 1) {
      EXPECT_EQ(keyFiles[1], sub_ + "/key-1.key") << c.name;
    }
  }
}

// Each text has one obstacle: two methods that are not AES-128, a foreign KEYFORMAT, an skd
// address, a key without URI and an IV that is not hexadecimal. In the last one the first segment
// is clear and usable, yet the whole playlist is refused.
TEST_F(ParserTest, WhatACopyCannotCarryFails) {
  const char* cases[] = {
      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXTINF:1,\na.ts\n",
      "#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI=\"k\"\n#EXTINF:1,\na.ts\n",
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"com.example.drm\"\n#EXTINF:1,\na.ts\n",
      "#EXT-X-KEY:METHOD=AES-128,URI=\"skd://key\"\n#EXTINF:1,\na.ts\n",
      "#EXT-X-KEY:METHOD=AES-128\n#EXTINF:1,\na.ts\n",
      "#EXTINF:1,\na.ts\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0xZZ\n#EXTINF:1,\nb.ts\n",
  };
  for (const char* body : cases) {
    Parsed p = parse(std::string("#EXTM3U\n") + body);
    ASSERT_TRUE(p.called) << body;
    ASSERT_TRUE(p.error) << body;
    EXPECT_TRUE(p.error->is(platform::UrlErrorCode::unsupportedURL)) << body;
    // The message has to survive the conversion to UrlError, as the code alone does not tell which
    // obstacle was met.
    EXPECT_FALSE(p.error->message.empty());
    EXPECT_FALSE(p.info);
  }
}

// Covers ranges with and without an offset, initialization sections that change midway, and the
// extensions given to the local files.
TEST_F(ParserTest, ByteRangesSectionsAndExtensions) {
  Parsed p = parse(
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MAP:URI=\"main.mp4\",BYTERANGE=\"700@0\"\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:1000@700\nmain.mp4\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:500\nmain.mp4\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:300\nother.mp4\n"
      "#EXT-X-MAP:URI=\"init2.m4s\"\n#EXTINF:1,\nSEG.M4S?t=1\n"
      "#EXTINF:1,\nsub.vtt\n#EXTINF:1,\naudio.aac\n#EXTINF:1,\nplay.php?f=1.ts\n");
  ASSERT_TRUE(p.info);
  struct Want {
    const char* path;
    std::optional<ByteRange> range;
    const char* map;
  };
  // ByteRange holds start, then length, the reverse of the tag's order: 1000@700 becomes {700,
  // 1000}. A range without an offset starts where the last one ended, so 500 starts at 700 + 1000
  // = 1700 and the next at 1700 + 500 = 2200. Extensions are lowercased and ignore the query, so
  // SEG.M4S?t=1 gives .m4s; play.php is stored as .ts.
  const Want want[] = {
      {"/0.mp4", ByteRange{700, 1000}, "/init-0.mp4"},
      {"/1.mp4", ByteRange{1700, 500}, "/init-0.mp4"},
      {"/2.mp4", ByteRange{2200, 300}, "/init-0.mp4"},
      {"/3.m4s", std::nullopt, "/init-1.m4s"},
      {"/4.vtt", std::nullopt, "/init-1.m4s"},
      {"/5.aac", std::nullopt, "/init-1.m4s"},
      {"/6.ts", std::nullopt, "/init-1.m4s"},
  };
  const auto& segments = p.info->segments;
  ASSERT_EQ(segments.size(), std::size(want));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].file->diskPath(), sub_ + want[i].path) << i;
    EXPECT_EQ(segments[i].file->byteRange(), want[i].range) << i;
    // A section applies until another replaces it: init-0 to the first three segments, init-1 to
    // the other four.
    ASSERT_TRUE(segments[i].map) << i;
    EXPECT_EQ(segments[i].map->diskPath(), sub_ + want[i].map) << i;
  }
  EXPECT_EQ(segments[0].map->byteRange(), (ByteRange{0, 700}));
  EXPECT_EQ(segments[0].map->oriUrlString(), "http://h.example/a/b/main.mp4");
  // Two sections, seven segments, each section listed before the segments it applies to.
  ASSERT_EQ(p.info->fileInfos.size(), 9u);
  EXPECT_EQ(p.info->fileInfos[0]->kind, EntryKind::map);
  // Index 4 follows from the order: the first section at 0, its three segments at 1 to 3, then the
  // second section.
  EXPECT_EQ(p.info->fileInfos[4]->kind, EntryKind::map);
}

TEST_F(ParserTest, HeaderTagsGapsAndDates) {
  Parsed p = parse(
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:10\n"
      "#EXT-X-DISCONTINUITY-SEQUENCE:3\n#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-START:TIME-OFFSET=1.5,PRECISE=YES\n"
      "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00.000Z\n#EXTINF:2,\na.ts\n"
      "#EXT-X-GAP\n#EXTINF:2,\nb.ts\n#EXTINF:2,\nc.ts\n#EXT-X-ENDLIST\n");
  ASSERT_TRUE(p.info);
  const TaskFileList& info = *p.info;
  EXPECT_EQ(info.playlist->mediaSequence, 10);
  EXPECT_EQ(info.playlist->discontinuitySequence, 3);
  EXPECT_TRUE(info.playlist->independentSegments);
  // The attribute list of the start tag is kept as written, not split into values.
  EXPECT_EQ(info.playlist->start, "TIME-OFFSET=1.5,PRECISE=YES");
  EXPECT_TRUE(info.playlist->endList);
  ASSERT_EQ(info.segments.size(), 3u);
  EXPECT_EQ(info.segments[0].programDateTime, "2026-01-01T00:00:00.000Z");
  // A gap keeps its place among the segments but has no file, so code that walks `segments` must
  // test `file` before using it.
  EXPECT_TRUE(info.segments[1].gap);
  EXPECT_FALSE(info.segments[1].file);
  // The gap is not fetched, and does not take a number.
  ASSERT_EQ(info.fileInfos.size(), 2u);
  // The two lists no longer line up: c.ts is segments[2] but fileInfos[1], and is stored as 1.ts.
  EXPECT_EQ(info.fileInfos[1]->diskPath(), sub_ + "/1.ts");
  EXPECT_EQ(info.fileInfos[1]->oriUrlString(), "http://h.example/a/b/c.ts");
}

// With an initialization section, AES-128 segments are to be decrypted on arrival. The file entry
// therefore holds the key and the IV, while the segment itself states no key.
TEST_F(ParserTest, AesOverFragmentedMp4IsStoredDecrypted) {
  Parsed p = parse(
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:1,\na.m4s\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x0102\n#EXTINF:1,\nb.m4s\n");
  ASSERT_TRUE(p.info);
  const auto& s = p.info->segments;
  ASSERT_EQ(s.size(), 2u);
  for (const auto& r : s) {
    ASSERT_TRUE(r.file->decryptKey);
    EXPECT_EQ(r.file->decryptKey->diskPath(), sub_ + "/key.key");
    // The encrypted bytes get a path of their own, so the final path is never the target of the
    // download itself.
    EXPECT_EQ(r.file->downloadPath(), r.file->diskPath() + ".enc");
    EXPECT_FALSE(r.key && r.key->file);  // the copy states no key for it
  }
  // The IV implied by the media sequence number, and the one written.
  EXPECT_EQ(s[0].file->decryptIv, std::string(15, '\0') + "\x05");
  // A short written IV is padded on the left: 0x0102 becomes fourteen zero bytes, then 01 02.
  EXPECT_EQ(s[1].file->decryptIv, std::string(14, '\0') + "\x01\x02");
  // The section comes before the key: it is clear.
  EXPECT_FALSE(s[0].map->decryptKey);
}

// The tags in the text make it a master, whatever the variants' addresses look like; two of the
// cases use names without .m3u8.
TEST_F(ParserTest, MasterKnownByItsContent) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::int64_t> maxBandwidth;
    const char* variant;
  };
  // With a limit of 600, 900 is too high and 500 beats 100. With a limit of 10 neither 900 nor 500
  // fits, so the lower one, 500, is taken. The I-frame stream is listed first in its case but is
  // not a variant to choose.
  const Case cases[] = {
      {"first variant by default",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900\nindex.m3u\n#EXT-X-STREAM-INF:BANDWIDTH=100\nx."
       "m3u8\n",
       std::nullopt, "http://h.example/a/b/index.m3u"},
      {"a variant without .m3u8",
       "#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"i.m3u8\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"a,b\"\nplaylist.php?f=1\n",
       std::nullopt, "http://h.example/a/b/playlist.php?f=1"},
      {"highest bandwidth not above the limit",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900\nhi\n#EXT-X-STREAM-INF:BANDWIDTH=500\nmid\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=100\nlo\n",
       600, "http://h.example/a/b/mid"},
      {"none fits: the lowest",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900\nhi\n#EXT-X-STREAM-INF:BANDWIDTH=500\nmid\n", 10,
       "http://h.example/a/b/mid"},
  };
  for (const auto& c : cases) {
    PlaylistLoader::LoadOptions options;
    options.maxBandwidth = c.maxBandwidth;
    auto out = PlaylistLoader::parseText("http://h.example/a/b/m.m3u8", sub_, c.text, options);
    ASSERT_TRUE(out.master) << c.name;
    EXPECT_EQ(out.variant, c.variant) << c.name;
  }
}

// The accepted ranges are "*" alone, or a first part of letters followed by parts of letters or
// digits, joined by single hyphens, with at most eight characters a part. So "abcdefghi" and
// "en-123456789" fail by one character, and "1en" by its digit in the first part.
TEST(TrackChoice, LanguageRangesAndTheirMatches) {
  for (const char* good :
       {"*", "en", "EN", "en-US", "zh-Hant-TW", "de-1996", "abcdefgh-12345678"}) {
    EXPECT_TRUE(isLanguageRange(good)) << good;
  }
  for (const char* bad : {"", "-", "en-", "-en", "e n", "en_US", "1en", "abcdefghi", "en--US",
                          "en-*", "**", "en-123456789"}) {
    EXPECT_FALSE(isLanguageRange(bad)) << bad;
  }
  struct Case {
    const char* range;
    std::optional<std::string> language;
    bool matches;
  };
  // A range matches a language equal to it, or one that continues it after a hyphen, ignoring
  // case: "en" takes "EN-us" but not "eng". It does not work backwards, as "en-US" refuses "en". A
  // rendition without a language is matched by "*" only.
  const Case cases[] = {
      {"en", "en", true},          {"en", "EN-us", true},     {"EN-US", "en-us", true},
      {"en", "eng", false},        {"en-US", "en", false},    {"de", "de-CH-1996", true},
      {"en", std::nullopt, false}, {"*", std::nullopt, true}, {"*", "fr", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(languageMatches(c.range, c.language), c.matches)
        << c.range << " " << c.language.value_or("(none)");
  }
}

// The renditions a choice keeps of the variant's groups, in the order the local master lists
// them.
TEST(TrackChoice, RenditionsKeptOfAMaster) {
  // Two entries test exclusion: "mute" has no LANGUAGE, so only "*" can keep it, and "fr2" speaks
  // French but sits in a group that the variant does not name.
  const std::string text =
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"us\",LANGUAGE=\"en-US\",URI=\"us.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",LANGUAGE=\"en\",DEFAULT=YES,URI=\"en."
      "m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"fr\",LANGUAGE=\"fr\",URI=\"fr.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"mute\",URI=\"x.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"other\",NAME=\"fr2\",LANGUAGE=\"fr\",URI=\"o.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"s-de\",LANGUAGE=\"de-CH\",URI=\"d.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"s-en\",LANGUAGE=\"en\",DEFAULT=YES,"
      "URI=\"e.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"cc\",LANGUAGE=\"en\","
      "INSTREAM-ID=\"CC1\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\",SUBTITLES=\"s\",CLOSED-CAPTIONS=\"cc\"\nv.m3u8\n";
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    // No list and an empty list differ for subtitles: no list keeps all of them, an empty one
    // keeps none. For audio both give the default rendition.
    List audio;
    List subtitles;
    std::vector<std::string> names;
    // Whether the variant still names its subtitle group. It must not when no subtitles are kept,
    // or the local master would refer to a group it does not contain.
    bool subtitlesAttribute;
  };
  // The default audio comes first and the rest follow in the master's order, whatever the order of
  // the choice: {"fr", "en"} gives en, us, fr. Audio that matches nothing falls back to the
  // default, since "es" still gives "en", whereas unmatched subtitles are simply dropped. Closed
  // captions stay in every case.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"en", "s-de", "s-en", "cc"}, true},
      {List{{"fr"}}, List{{"*"}}, {"fr", "s-de", "s-en", "cc"}, true},
      {List{{"fr", "en"}}, List{std::vector<std::string>{}}, {"en", "us", "fr", "cc"}, false},
      {List{{"en-us"}}, List{{"DE"}}, {"us", "s-de", "cc"}, true},
      {List{{"*"}}, List{{"en", "de"}}, {"en", "us", "fr", "mute", "s-de", "s-en", "cc"}, true},
      {List{{"es"}}, List{{"es"}}, {"en", "cc"}, false},
      {List{std::vector<std::string>{}}, std::nullopt, {"en", "s-de", "s-en", "cc"}, true},
  };
  const auto lines = hls::lines(text);
  // readMaster expects the lines after #EXTM3U, so the first one is left out.
  auto master =
      PlaylistReader::readMaster(std::vector<std::string_view>(lines.begin() + 1, lines.end()));
  ASSERT_EQ(master->variants.size(), 1u);
  for (const auto& c : cases) {
    TrackChoice choice{c.audio, c.subtitles};
    SCOPED_TRACE(choice.describe());
    auto kept = detail::renditionsFor(*master, master->variants.front(), choice);
    std::vector<std::string> names;
    for (const auto& r : kept)
      names.push_back(*hls::AttributeList::parse(r.attributes).get("NAME"));
    EXPECT_EQ(names, c.names);
    const std::string attributes =
        detail::variantAttributesFor(master->variants.front(), kept, choice);
    // Looks for the whole attribute with its group name, so a changed group would fail as well as
    // a missing one.
    EXPECT_EQ(attributes.find("SUBTITLES=\"s\"") != std::string::npos, c.subtitlesAttribute);
    EXPECT_NE(attributes.find("CLOSED-CAPTIONS=\"cc\""), std::string::npos);
  }
  // Absent, the variant's attributes are those written.
  EXPECT_EQ(detail::variantAttributesFor(master->variants.front(), {}, {}),
            master->variants.front().attributes);
}

}  // namespace
}  // namespace hlsget
