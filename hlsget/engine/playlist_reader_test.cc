/*
 * Feeds literal playlist texts to PlaylistReader::read and compares the returned value field by
 * field, with no network or disk involved. One test passes a media playlist that mixes many tags
 * and checks where each tag's effect lands; the other goes through a table of texts that must fail
 * with a given error kind, then one unusual key that must be accepted. ASSERT checks come before
 * the dereferences and indexing that rely on them.
 */
#include "hlsget/engine/playlist_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace hlsget {
namespace {

// What each tag says lands on the segments below it, with URIs as written (no resolution) and
// keys and sections named by their place in the playlist.
TEST(PlaylistReader, EachTagIntoThePlaylistValue) {
  const std::string text =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:5\n"
      "#EXT-X-DEFINE:NAME=\"dir\",VALUE=\"media\"\n"
      "#EXT-X-MAP:URI=\"{$dir}/init.mp4\",BYTERANGE=\"100@0\"\n"
      "#EXT-X-BITRATE:900\n#EXTINF:3.5,first\n#EXT-X-BYTERANGE:1000@100\n{$dir}/all.mp4\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"../k\",IV=0x0102\n#EXT-X-DISCONTINUITY\n"
      "#EXT-X-BYTERANGE:500\n{$dir}/all.mp4\n"
      "#EXT-X-KEY:METHOD=NONE\n#EXT-X-MAP:URI=\"init2.mp4\"\n#EXT-X-GAP\n"
      "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00Z\n#EXTINF:x,\ngap.m4s\n"
      "#EXTINF:2,\nlast.m4s\n#EXT-X-ENDLIST\n";
  // No variables are imported here, so "dir" can come only from the text's own EXT-X-DEFINE.
  const PlaylistReading reading = PlaylistReader::read(text, "http://h/a/p.m3u8");
  ASSERT_FALSE(reading.error);
  ASSERT_TRUE(reading.media);
  EXPECT_FALSE(reading.master);
  EXPECT_EQ(reading.variables, (hls::Variables{{"dir", "media"}}));
  EXPECT_EQ(reading.text.find("EXT-X-DEFINE"), std::string::npos);
  const hls::MediaPlaylist& p = *reading.media;
  EXPECT_EQ(p.version, 7);
  EXPECT_EQ(p.targetDuration, 4);
  EXPECT_EQ(p.mediaSequence, 5);
  EXPECT_TRUE(p.endList);
  // Set although the first segment is unencrypted: the key tag comes after that segment.
  EXPECT_EQ(p.firstKey.uri, "../k");

  ASSERT_EQ(p.keys.size(), 2u);
  EXPECT_EQ(p.keys[0].method, hls::KeyMethod::aes128);
  EXPECT_EQ(p.keys[0].uri, "../k");
  // A short IV is accepted and stays as written, not padded to 16 bytes.
  EXPECT_EQ(p.keys[0].iv, "0x0102");
  // METHOD=NONE gets an entry of its own, so segments after it point to key 1 instead of having no
  // key.
  EXPECT_EQ(p.keys[1].method, hls::KeyMethod::none);
  ASSERT_EQ(p.maps.size(), 2u);
  EXPECT_EQ(p.maps[0].uri, "media/init.mp4");
  EXPECT_EQ(p.maps[0].range, (ByteRange{0, 100}));
  EXPECT_EQ(p.maps[0].segmentsBefore, 0u);
  EXPECT_EQ(p.maps[1].key, 1u);
  // Two URI lines precede the second map tag, so it takes effect from segment index 2.
  EXPECT_EQ(p.maps[1].segmentsBefore, 2u);

  // `key` and `map` are indexes into p.keys and p.maps; nullopt means no such tag came before the
  // segment.
  struct Want {
    const char* uri;
    const char* duration;
    std::optional<ByteRange> range;
    std::optional<std::size_t> key;
    std::optional<std::size_t> map;
    bool discontinuity;
    bool gap;
  };
  // The second range has no offset, so it starts where the first ends: 100 + 1000 = 1100. The
  // second segment has no EXTINF and the third an unreadable one ("x"); both take the target
  // duration, 4. Discontinuity and gap mark one segment and do not carry over.
  const Want want[] = {
      {"media/all.mp4", "3.5", ByteRange{100, 1000}, std::nullopt, 0, false, false},
      {"media/all.mp4", "4", ByteRange{1100, 500}, 0, 0, true, false},
      {"gap.m4s", "4", std::nullopt, 1, 1, false, true},
      {"last.m4s", "2", std::nullopt, 1, 1, false, false},
  };
  ASSERT_EQ(p.segments.size(), std::size(want));
  for (std::size_t i = 0; i < p.segments.size(); ++i) {
    const hls::Segment& s = p.segments[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.uri, want[i].uri);
    EXPECT_EQ(s.duration, want[i].duration);
    EXPECT_EQ(s.range, want[i].range);
    EXPECT_EQ(s.key, want[i].key);
    EXPECT_EQ(s.map, want[i].map);
    EXPECT_EQ(s.discontinuity, want[i].discontinuity);
    EXPECT_EQ(s.gap, want[i].gap);
    EXPECT_EQ(s.sequence, 5 + i);
    // Unlike those two, a bitrate stays in force for the segments that follow, here all four.
    EXPECT_EQ(s.bitrate, "900");
  }
  EXPECT_EQ(p.segments[0].title, "first");
  EXPECT_EQ(p.segments[2].programDateTime, "2026-01-01T00:00:00Z");
}

TEST(PlaylistReader, WhatItRefuses) {
  struct Case {
    const char* text;
    ReadError::Kind kind;
  };
  const Case cases[] = {
      {"#EXTINF:1,\na.ts\n", ReadError::Kind::notAPlaylist},
      {"", ReadError::Kind::notAPlaylist},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\na.ts\n", ReadError::Kind::unsupported},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\na.ts\n", ReadError::Kind::unsupported},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0xZZ\na.ts\n",
       ReadError::Kind::unsupported},
      {"#EXTM3U\n#EXTINF:1,\n{$undefined}.ts\n", ReadError::Kind::unsupported},
  };
  for (const auto& c : cases) {
    const PlaylistReading reading = PlaylistReader::read(c.text, "http://h/p.m3u8");
    ASSERT_TRUE(reading.error) << c.text;
    EXPECT_EQ(reading.error->kind, c.kind) << c.text;
    // A failed reading must not hand out a partly read playlist beside its error.
    EXPECT_FALSE(reading.media || reading.master) << c.text;
  }
  // A key whose address is not http(s) is the file list's to refuse: as read, it is a key.
  const PlaylistReading skd =
      PlaylistReader::read("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"skd://k\"\na.ts\n", "x");
  ASSERT_TRUE(skd.media);
  EXPECT_EQ(skd.media->keys.at(0).uri, "skd://k");
}

}  // namespace
}  // namespace hlsget
