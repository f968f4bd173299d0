#include "hlsget/engine/local_playlist_writer.h"

#include "hlsget/engine/playlist_loader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace hlsget {
namespace {

std::shared_ptr<SubFileInfo> entry(std::int64_t index, std::string duration, std::string path,
                                   bool discontinuity = false) {
  auto e = std::make_shared<SubFileInfo>();
  e->index = index;
  e->duration = std::move(duration);
  e->setDiskPath(std::move(path));
  e->hasDiscontinuity = discontinuity;
  return e;
}

TEST(LocalPlaylistWriter, EmptyRecordIsHeaderThenEnd) {
  EXPECT_EQ(LocalPlaylistWriter::makeLocalPlaylist(TaskFileList{}), "#EXTM3U\n#EXT-X-ENDLIST\n");
}

// The header values as a playlist writes them, read and written back (a playlist without
// segments).
TEST(LocalPlaylistWriter, HeaderLines) {
  struct Case {
    const char* version;
    const char* target;
    const char* type;
    const char* sequence;
    const char* expected;
  };
  const Case cases[] = {
      {"3", "10", "VOD", "0",
       "#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-PLAYLIST-TYPE:VOD\n"
       "#EXT-X-MEDIA-SEQUENCE:0\n"},
      {"3", "10.5", "VOD", "0",
       "#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MEDIA-SEQUENCE:0\n"},
      {"3", " 10", "", "5",
       "#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:5\n"},
      {"007", "+3", "EVENT", "-2",
       "#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:3\n#EXT-X-PLAYLIST-TYPE:EVENT\n"
       "#EXT-X-MEDIA-SEQUENCE:-2\n"},
      {"+-1", "99999999999999999999", "", "x", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("#EXTM3U\n#EXT-X-VERSION:") + c.version +
                             "\n#EXT-X-TARGETDURATION:" + c.target +
                             "\n#EXT-X-PLAYLIST-TYPE:" + c.type +
                             "\n#EXT-X-MEDIA-SEQUENCE:" + c.sequence + "\n";
    auto out = PlaylistLoader::parseText("http://h/a/p.m3u8", "/D/N-plus", text);
    ASSERT_TRUE(out.info) << text;
    EXPECT_EQ(LocalPlaylistWriter::makeLocalPlaylist(*out.info),
              std::string("#EXTM3U\n") + c.expected + "#EXT-X-ENDLIST\n")
        << c.version << "|" << c.target << "|" << c.sequence;
  }
}

// A list made by hand: the first key tag's attributes of its playlist.
std::shared_ptr<const hls::MediaPlaylist> keyed(std::string method, std::string iv = "") {
  auto playlist = std::make_shared<hls::MediaPlaylist>();
  playlist->firstKey = hls::KeyAttributes{std::move(method), "k.bin", std::move(iv)};
  return playlist;
}

TEST(LocalPlaylistWriter, KeyLineWithAndWithoutIv) {
  TaskFileList info;
  info.playlist = keyed("AES-128");
  info.fileInfos.push_back(entry(-1, "", "/d/N-plus/key.key"));
  EXPECT_EQ(LocalPlaylistWriter::makeLocalPlaylist(info),
            "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"/d/N-plus/key.key\"\n#EXT-X-ENDLIST\n");
  info.playlist = keyed("AES-128", "0x00112233445566778899aabbccddeeff");
  EXPECT_EQ(LocalPlaylistWriter::makeLocalPlaylist(info),
            "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"/d/N-plus/key.key\","
            "IV=0x00112233445566778899aabbccddeeff\n#EXT-X-ENDLIST\n");
}

TEST(LocalPlaylistWriter, SegmentsDurationsAndDiscontinuities) {
  TaskFileList info;
  info.playlist = keyed("AES-128");
  info.fileInfos = {
      entry(-1, "", "/d/N-plus/key.key"), entry(0, "4.004", "/d/N-plus/0.ts"),
      entry(1, "", "/d/N-plus/1.ts"),     entry(2, "abc", "/d/N-plus/2.ts", true),
      entry(3, "1e1", "/d/N-plus/3.ts"),  entry(4, " 2", "/d/N-plus/4.ts"),
      entry(5, "inf", "/d/N-plus/5.ts"),  entry(6, "-1.5", "/d/N-plus/6.ts"),
  };
  EXPECT_EQ(LocalPlaylistWriter::makeLocalPlaylist(info),
            "#EXTM3U\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"/d/N-plus/key.key\"\n"
            "#EXTINF:4.004000,\n/d/N-plus/0.ts\n"
            "#EXTINF:0.000000,\n/d/N-plus/1.ts\n"
            "#EXT-X-DISCONTINUITY\n"
            "#EXTINF:0.000000,\n/d/N-plus/2.ts\n"
            "#EXTINF:10.000000,\n/d/N-plus/3.ts\n"
            "#EXTINF:0.000000,\n/d/N-plus/4.ts\n"
            "#EXTINF:0.000000,\n/d/N-plus/5.ts\n"
            "#EXTINF:-1.500000,\n/d/N-plus/6.ts\n"
            "#EXT-X-ENDLIST\n");
}

}  // namespace
}  // namespace hlsget

namespace hlsget {
namespace {

std::shared_ptr<TaskFileList> parsed(const std::string& text) {
  auto out = PlaylistLoader::parseText("http://h/a/p.m3u8", "/D/N-plus", text);
  EXPECT_TRUE(out.info) << text;
  return out.info;
}

// The source puts the media sequence before the playlist type and the copy puts it after: the
// header order is the writer's own, not the source's. The IV needs version 2, which the recorded 3
// already covers, so the version is unchanged.
TEST(LocalPlaylistWriterCopy, PlainTsWithOneKeyIsWrittenAsBefore) {
  auto info = parsed(
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\",IV=0x0a0b\n"
      "#EXTINF:1.000000,\nseg0.ts\n#EXTINF:0.500000,\nseg1.ts\n#EXT-X-ENDLIST\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(LocalPlaylistWriter::makeLocalPlaylist(*info),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"/D/N-plus/key.key\",IV=0x0a0b\n"
            "#EXTINF:1.000000,\n/D/N-plus/0.ts\n#EXTINF:0.500000,\n/D/N-plus/1.ts\n"
            "#EXT-X-ENDLIST\n");
}

// METHOD=NONE before the first segment adds nothing, since playback starts clear. The first key
// covers two segments and is written once, the second brings its own file and IV, and the later
// NONE is written because it ends encryption.
TEST(LocalPlaylistWriterCopy, EveryChangeIsStated) {
  auto info = parsed(
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXT-X-DISCONTINUITY-SEQUENCE:2\n#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-KEY:METHOD=NONE\n#EXTINF:2,\na.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXTINF:2,\nb.ts\n#EXTINF:2,\nc.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\",IV=0x01\n#EXTINF:2,\nd.ts\n"
      "#EXT-X-KEY:METHOD=NONE\n#EXT-X-DISCONTINUITY\n"
      "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00Z\n#EXTINF:2,\ne.ts\n"
      "#EXT-X-GAP\n#EXTINF:2,\nf.ts\n#EXT-X-ENDLIST\n");
  ASSERT_TRUE(info);
  // The gap segment takes the path gap.ts instead of a number, while the segments with files are
  // numbered 0 to 4 without a break.
  EXPECT_EQ(LocalPlaylistWriter::makeLocalPlaylist(*info),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:2\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXTINF:2.000000,\n/D/N-plus/0.ts\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"/D/N-plus/key.key\"\n"
            "#EXTINF:2.000000,\n/D/N-plus/1.ts\n#EXTINF:2.000000,\n/D/N-plus/2.ts\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"/D/N-plus/key-1.key\",IV=0x01\n"
            "#EXTINF:2.000000,\n/D/N-plus/3.ts\n"
            "#EXT-X-KEY:METHOD=NONE\n#EXT-X-DISCONTINUITY\n"
            "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00Z\n#EXTINF:2.000000,\n/D/N-plus/4.ts\n"
            "#EXT-X-GAP\n#EXTINF:2.000000,\n/D/N-plus/gap.ts\n#EXT-X-ENDLIST\n");
}

// The source states no version, so the 6 comes wholly from the initialisation sections. The two
// ranges of v.mp4 become 0.mp4 and 1.mp4, and their shared section is written once. The source has
// no end tag, but the copy gets one.
TEST(LocalPlaylistWriterCopy, SectionsAndRangesBecomeFilesOfTheirOwn) {
  auto info = parsed(
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"v.mp4\",BYTERANGE=\"10@0\"\n"
      "#EXT-X-BYTERANGE:20@10\n#EXTINF:2,\nv.mp4\n#EXT-X-BYTERANGE:20\n#EXTINF:2,\nv.mp4\n"
      "#EXT-X-MAP:URI=\"w.mp4\"\n#EXTINF:2,\nw1.m4s\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(LocalPlaylistWriter::makeLocalPlaylist(*info),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:2\n"
            "#EXT-X-MAP:URI=\"/D/N-plus/init-0.mp4\"\n#EXTINF:2.000000,\n/D/N-plus/0.mp4\n"
            "#EXTINF:2.000000,\n/D/N-plus/1.mp4\n"
            "#EXT-X-MAP:URI=\"/D/N-plus/init-1.mp4\"\n#EXTINF:2.000000,\n/D/N-plus/2.m4s\n"
            "#EXT-X-ENDLIST\n");
}

// Without segments there is nothing to play or decrypt: an initialisation section is no key and
// is not written as one.
TEST(LocalPlaylistWriterCopy, ASectionWithoutSegmentsIsNotWrittenAsAKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"v.mp4\"\n#EXT-X-ENDLIST\n",
       "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-ENDLIST\n"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n"
       "#EXT-X-MAP:URI=\"v.mp4\"\n#EXT-X-ENDLIST\n",
       "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-ENDLIST\n"},
  };
  for (const auto& [text, expected] : cases) {
    auto info = parsed(text);
    ASSERT_TRUE(info);
    EXPECT_EQ(LocalPlaylistWriter::makeLocalPlaylist(*info), expected) << text;
  }
}

TEST(LocalPlaylistWriterCopy, LocalMasterNamesTheLocalMediaPlaylists) {
  TaskFileList info;
  info.fromMaster = true;
  info.masterVersion = 4;
  info.variantAttributes = "BANDWIDTH=900000,CODECS=\"avc1.4d401e,mp4a.40.2\",AUDIO=\"aud\"";
  info.localMediaPath = "/D/N-plus/main.m3u8";
  Rendition audio;
  audio.type = "AUDIO";
  audio.attributes = "TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\", DEFAULT=YES,URI=\"http://h/a.m3u8\"";
  audio.playlist = std::make_shared<TaskFileList>();
  audio.localPath = "/D/N-plus/media-0.m3u8";
  Rendition captions;
  captions.type = "CLOSED-CAPTIONS";
  captions.attributes = "TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"cc1\",INSTREAM-ID=\"CC1\"";
  info.renditions = {audio, captions};
  EXPECT_EQ(LocalPlaylistWriter::makeLocalPlaylist(info),
            "#EXTM3U\n#EXT-X-VERSION:4\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",DEFAULT=YES,"
            "URI=\"/D/N-plus/media-0.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"cc1\",INSTREAM-ID=\"CC1\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=900000,CODECS=\"avc1.4d401e,mp4a.40.2\",AUDIO=\"aud\"\n"
            "/D/N-plus/main.m3u8\n");
}

}  // namespace
}  // namespace hlsget
