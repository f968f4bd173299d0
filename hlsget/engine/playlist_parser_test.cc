/*
 * Runs playlist texts through PlaylistParser and checks the records, the resolved addresses and
 * the saved copy of the text. ParserTest gives a test its own folder; parse() gathers what the
 * callback delivers, and saved() waits for the file store's queue before reading the copy back.
 * The plain TEST cases call resolveUri and headerFields directly and need no folder.
 */
#include "hlsget/engine/playlist_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hlsget/engine/file_store.h"
#include "hlsget/engine/transfer.h"

namespace hlsget {
namespace {

struct Parsed {
  // Tells a callback that never ran from one that delivered neither an error nor a record.
  bool called = false;
  std::optional<Error> error;
  std::shared_ptr<PlusFileInfo> info;
};

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs and neighbouring tests out of each
    // other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("parser-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The records' disk paths are expected below sub_, while the copy of the text lands in the
    // file plus_.
    sub_ = (dir_ / "N-plus").string();
    plus_ = (dir_ / "N").string();
  }
  void TearDown() override {
    // Every parse queues a copy of its text; let the copies land before the folder goes.
    FileStore::shared().ioQueue().sync([] {});
    std::filesystem::remove_all(dir_);
  }

  Parsed parse(const std::string& text,
               const std::string& base = "http://h.example/a/b/index.m3u8") {
    Parsed out;
    // The lambda writes to the local `out` by reference, so the callback has to run before
    // parsePlaylist returns; a later call would touch a dead object.
    PlaylistParser::parsePlaylist(
        base, sub_, plus_, text, "",
        [&](const std::optional<Error>& e, std::shared_ptr<PlusFileInfo> i) {
          out.called = true;
          out.error = e;
          out.info = std::move(i);
        });
    return out;
  }
  std::string saved() {
    FileStore::shared().ioQueue().sync([] {});  // the copy is written on the store's queue
    std::ifstream in(plus_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  std::string sub_, plus_;
};

// Mixes CRLF line ends, padded values and the three forms of a URI line: relative to the folder,
// rooted at the host (the port is kept) and absolute.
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
  const PlusFileInfo& info = *p.info;
  EXPECT_EQ(info.version, "3");
  EXPECT_EQ(info.targetduration, "4");
  EXPECT_EQ(info.mediaSequence, "7");
  EXPECT_EQ(info.playListType, "VOD");
  EXPECT_EQ(info.keyMethod, "AES-128");
  EXPECT_EQ(info.keyUri, "k.bin");
  EXPECT_EQ(info.keyIv, "0x0102");
  // One record for the key and three for the segments. The key comes first with index -1, so
  // segment i is found at position i + 1.
  ASSERT_EQ(info.fileInfos.size(), 4u);
  EXPECT_EQ(info.fileInfos[0]->index, -1);
  EXPECT_EQ(info.fileInfos[0]->oriUrlString(), "http://h.example:8080/a/b/k.bin");
  EXPECT_EQ(info.fileInfos[0]->diskPath(), sub_ + "/key.key");
  EXPECT_EQ(info.fileInfos[0]->duration, "");
  const char* urls[] = {"http://h.example:8080/a/b/seg0.ts",
                        "http://h.example:8080/root/seg1.ts?x=1", "https://cdn.example/seg2.ts"};
  const char* durations[] = {"4.0", "3.5", "2"};
  for (int i = 0; i < 3; ++i) {
    const auto& e = *info.fileInfos[i + 1];
    EXPECT_EQ(e.index, i);
    EXPECT_EQ(e.oriUrlString(), urls[i]);
    EXPECT_EQ(e.duration, durations[i]);
    EXPECT_EQ(e.diskPath(), sub_ + "/" + std::to_string(i) + ".ts");
    EXPECT_EQ(e.dataLength(), 0u);
  }
  // With no parent reference to rewrite, the copy equals the input byte for byte, CRLFs and the
  // padded version value included.
  EXPECT_EQ(saved(), text);
}

TEST_F(ParserTest, EntryRules) {
  struct Case {
    const char* name;
    const char* body;      // after "#EXTM3U\n"
    const char* expected;  // per segment: duration, '|', discontinuity 0/1, ';'
  };
  // A duration carries over to later segments until another tag replaces it, while a discontinuity
  // is used up by one segment. "#EXTINF:7" without its comma sets the duration to 10, neither 7
  // nor the earlier 1.
  const Case cases[] = {
      {"two duration tags, second wins", "#EXTINF:1,\n#EXTINF:2,\na.ts\n", "2|0;"},
      {"one tag for three segments", "#EXTINF:3,\na.ts\nb.ts\nc.ts\n", "3|0;3|0;3|0;"},
      {"tag without terminator falls back", "#EXTINF:1,\na.ts\n#EXTINF:7\nb.ts\n", "1|0;10|0;"},
      {"before any tag", "a.ts\n", "10|0;"},
      {"discontinuity marks the next only", "#EXTINF:1,\na.ts\n#EXT-X-DISCONTINUITY\nb.ts\nc.ts\n",
       "1|0;1|1;1|0;"},
      {"untrimmed duration", "#EXTINF: 5 ,x\na.ts\n", " 5 |0;"},
      {"playlist marker only in query", "seg.ts?next=other.m3u8\n", "10|0;"},
      {"blank lines and other tags", "\n\n#EXT-X-FOO:1\n  a.ts  \n\n", "10|0;"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(std::string("#EXTM3U\n") + c.body);
    ASSERT_TRUE(p.info) << c.name;
    std::string got;
    for (const auto& e : p.info->fileInfos) {
      got += e->duration + "|" + (e->hasDiscontiunity ? "1" : "0") + ";";
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// A text without the start line is an error with no record object. One with the start line but no
// segments succeeds with an empty list, and a key alone still makes one record.
TEST_F(ParserTest, NotAPlaylistAndEmptyPlaylists) {
  Parsed p = parse("#EXTINF:1,\na.ts\n");
  ASSERT_TRUE(p.called);
  ASSERT_TRUE(p.error);
  EXPECT_FALSE(p.info);

  p = parse("#EXTM3U\n#EXT-X-ENDLIST\n");
  ASSERT_TRUE(p.info);
  EXPECT_TRUE(p.info->fileInfos.empty());

  p = parse("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"/k\"\n");
  ASSERT_TRUE(p.info);
  ASSERT_EQ(p.info->fileInfos.size(), 1u);
  EXPECT_EQ(p.info->fileInfos[0]->index, -1);
  EXPECT_EQ(p.info->fileInfos[0]->oriUrlString(), "http://h.example/k");
  EXPECT_EQ(p.info->keyIv, "");
}

// The values are picked independently: the method and URI come from the first key tag, but the IV
// is 0xAA from the session data tag above it. The second key makes no record, so the three are one
// key and two segments.
TEST_F(ParserTest, FirstKeyAndIvAnywhereCount) {
  Parsed p = parse(
      "#EXTM3U\n#EXT-X-SESSION-DATA:DATA-ID=\"x\",IV=0xAA\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"one.key\"\n#EXTINF:1,\na.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"two.key\",IV=0xBB\nb.ts\n");
  ASSERT_TRUE(p.info);
  EXPECT_EQ(p.info->keyMethod, "SAMPLE-AES");
  EXPECT_EQ(p.info->keyUri, "one.key");
  EXPECT_EQ(p.info->keyIv, "0xAA");
  EXPECT_EQ(p.info->fileInfos.size(), 3u);
}

// "../x/a.ts" climbs from /a/b/ to /a/ and becomes /a/x/a.ts. The saved copy holds the absolute
// address too, so it differs from the input on that line.
TEST_F(ParserTest, ParentReferencesAreRewrittenAndSavedRewritten) {
  Parsed p = parse("#EXTM3U\n#EXTINF:1,\n../x/a.ts\n", "http://h.example/a/b/index.m3u8");
  ASSERT_TRUE(p.info);
  ASSERT_EQ(p.info->fileInfos.size(), 1u);
  EXPECT_EQ(p.info->fileInfos[0]->oriUrlString(), "http://h.example/a/x/a.ts");
  EXPECT_EQ(saved(), "#EXTM3U\n#EXTINF:1,\nhttp://h.example/a/x/a.ts\n");
}

// A rooted line takes scheme, host and port from `base` and not from `dir`: the fifth row has no
// port in `dir`, yet 8080 appears in the result, and the user part is dropped. A base without a
// host yields an empty one.
TEST(PlaylistParserResolve, Table) {
  struct Case {
    const char* line;
    const char* dir;
    const char* base;
    const char* expected;
  };
  const Case cases[] = {
      {"http://o/x.ts", "http://h/a", "http://h/a/p.m3u8", "http://o/x.ts"},
      {"https://o/x.ts", "http://h/a", "http://h/a/p.m3u8", "https://o/x.ts"},
      {"k.bin", "s://h/a/b", "s://h/a/b/p", "s://h/a/b/k.bin"},
      {"/r/x.ts", "http://h:81/a", "http://h:81/a/p.m3u8?q=/z", "http://h:81/r/x.ts"},
      {"/r/x.ts", "http://h/a", "http://u:pw@h:8080/a/p.m3u8", "http://h:8080/r/x.ts"},
      {"/r/x.ts", "https://[::1]:9/a", "https://[::1]:9/a/p.m3u8", "https://[::1]:9/r/x.ts"},
      {"/r/x.ts", "", "nohost", "http:///r/x.ts"},
      {"x.ts?a=1#f", "http://h:81/a", "http://h:81/a/p", "http://h:81/a/x.ts?a=1#f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlaylistParser::resolveUri(c.line, c.dir, c.base), c.expected) << c.line;
  }
}

// The slash in "token=x/y" must not count as the last folder separator, or the folder would become
// "/a/index.m3u8?token=x".
TEST_F(ParserTest, BaseDirectoryIgnoresTheQuery) {
  Parsed p = parse("#EXTM3U\na.ts\n", "http://h.example/a/index.m3u8?token=x/y");
  ASSERT_TRUE(p.info);
  EXPECT_EQ(p.info->fileInfos[0]->oriUrlString(), "http://h.example/a/a.ts");
}

TEST(PlaylistParserHeaders, JsonObjectTextsOnly) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Sorting keeps the comparison independent of the order in which the fields are returned.
  auto sorted = [](Fields f) {
    std::sort(f.begin(), f.end());
    return f;
  };
  EXPECT_EQ(
      sorted(PlaylistParser::headerFields(
          R"({"X-Client":"app","X-Count":3,"X-On":true,"X-Off":false,"X-F":2.5})")),
      (Fields{
          {"X-Client", "app"}, {"X-Count", "3"}, {"X-F", "2.5"}, {"X-Off", "0"}, {"X-On", "1"}}));
  // Broken JSON and valid JSON that is not an object are treated alike: an empty list, no error.
  for (const char* bad : {"", "[1,2]", "3", "{broken", "\"text\"", "null"}) {
    EXPECT_TRUE(PlaylistParser::headerFields(bad).empty()) << bad;
  }
  // Members that would add request lines of their own are left out.
  EXPECT_EQ(
      PlaylistParser::headerFields(R"({"A":"x\r\nEvil: 1","B C":"y","":"z","Ok":"v","N":null})"),
      (Fields{{"N", "null"}, {"Ok", "v"}}));
}

}  // namespace
}  // namespace hlsget
