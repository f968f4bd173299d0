#include "hlsget/engine/local_playlist_writer.h"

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
  e->hasDiscontiunity = discontinuity;
  return e;
}

TEST(LocalPlaylistWriter, EmptyRecordIsHeaderThenEnd) {
  EXPECT_EQ(LocalPlaylistWriter::makeLocalPlaylist(PlusFileInfo{}), "#EXTM3U\n#EXT-X-ENDLIST\n");
}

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
      {"3", " 10", "", "5", "#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:5\n"},
      {"007", "+3", "EVENT", "-2",
       "#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:3\n#EXT-X-PLAYLIST-TYPE:EVENT\n"
       "#EXT-X-MEDIA-SEQUENCE:-2\n"},
      {"+-1", "99999999999999999999", "", "x", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    PlusFileInfo info;
    info.version = c.version;
    info.targetduration = c.target;
    info.playListType = c.type;
    info.mediaSequence = c.sequence;
    EXPECT_EQ(LocalPlaylistWriter::makeLocalPlaylist(info),
              std::string("#EXTM3U\n") + c.expected + "#EXT-X-ENDLIST\n")
        << c.version << "|" << c.target << "|" << c.sequence;
  }
}

TEST(LocalPlaylistWriter, KeyLineWithAndWithoutIv) {
  PlusFileInfo info;
  info.keyMethod = "AES-128";
  info.fileInfos.push_back(entry(-1, "", "/d/N-plus/key.key"));
  EXPECT_EQ(LocalPlaylistWriter::makeLocalPlaylist(info),
            "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"/d/N-plus/key.key\"\n#EXT-X-ENDLIST\n");
  info.keyIv = "0x00112233445566778899aabbccddeeff";
  EXPECT_EQ(LocalPlaylistWriter::makeLocalPlaylist(info),
            "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"/d/N-plus/key.key\","
            "IV=0x00112233445566778899aabbccddeeff\n#EXT-X-ENDLIST\n");
}

TEST(LocalPlaylistWriter, SegmentsDurationsAndDiscontinuities) {
  PlusFileInfo info;
  info.keyMethod = "AES-128";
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
